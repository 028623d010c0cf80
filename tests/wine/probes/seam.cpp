// kelvora_probe_seam: the Win32 platform seam on its own, for behaviour the
// launcher cannot be driven into from outside (the capture pipe under every
// timing of `finish`, over-long paths and command lines, registry values
// that are not proper strings). It prints what it observes as key=value
// lines; the assertions live in tests/wine/seam_test.cpp.
//
//   pipe CASE            one capture pipe scenario (see RunPipeCase)
//   pipe-stress N SEED   N rounds with random writer and finish timing
//   list-length N        DirListing::First on a missing directory path of N characters
//   list DIR             DirListing over DIR
//   detach LENGTH        StartDetachedSelf with a command line of LENGTH characters
//   mark ...             the detached child: writes detached.txt in the current directory
//   regread              RegistryReadString over values this probe writes itself
//   inherit              StartDetachedSelf while an inheritable pipe end is open:
//                        prints whether the child holds it
//   linger ...           the detached child of `inherit`: stays 5 seconds
//   mutex-denied NAME    AcquireInstanceMutex on a mutex that exists but that
//                        nobody may open (a DACL granting nothing)
//   hold DIR             HeldFolder on DIR: its facts, then whether DIR can be
//                        renamed or removed while held, and renamed once let go
//   instance-send NAME KIND
//                        a client of the instance channel NAME that does not
//                        play by the rules: sends what KIND names (oversized,
//                        truncated, lying, garbage, valid) and prints the
//                        running instance's answer ("answer=none": nothing
//                        was accepted), or "refused" when it cannot connect
//   channel-label NAME   the instance channel NAME opened, then its mandatory
//                        label read back through a client's handle, beside
//                        this process's own integrity level
//   cache BASE NAME      PrivateCacheDir(NAME) with LOCALAPPDATA set to BASE:
//                        the folder, or 0 and the error
//   mkdir-sddl DIR SDDL  makes DIR with the security descriptor SDDL (a
//                        folder planted by someone else)
//   secret-line          ReadSecretLine on standard input: whether it is a
//                        console, the length and the bytes read, in hex
//   take-secret NAME     TakeSecretEnv(NAME) on the variable this probe was
//                        started with: what it read, then what the process's
//                        environment and the C runtime's copies still hold
//   recovery NAME RESET [TYPE DELAY]...
//                        the failure-actions request the seam fills for these
//                        values (every field of it), then the seam's four
//                        optional configurations on a new demand-start
//                        service NAME, each with its result
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/service_request.h"

namespace {

const char* ResultName(plat::PipeRead r) {
    switch (r) {
    case plat::PipeRead::Data: return "Data";
    case plat::PipeRead::Closed: return "Closed";
    case plat::PipeRead::Finished: return "Finished";
    case plat::PipeRead::Error: return "Error";
    }
    return "?";
}

const char* StatusName(plat::ListStatus s) {
    switch (s) {
    case plat::ListStatus::Ok: return "Ok";
    case plat::ListStatus::NoMore: return "NoMore";
    case plat::ListStatus::Error: return "Error";
    }
    return "?";
}

// ---- the capture pipe ----

std::string g_pipeName;

// A client of the pipe, as the Java side is: opens the name for writing
// (CreateFileA, or the C runtime's fopen "w") and writes "line <i>\n".
struct Writer {
    int lines = 0;
    bool useFopen = false;
    bool slow = false;          // 1 ms between lines
    bool keepOpen = false;      // after the lines, wait for `release` before closing
    HANDLE release = nullptr;
    HANDLE written = nullptr;   // signalled once every line has been written
};

void WriterThread(void* param) {
    Writer* w = static_cast<Writer*>(param);
    if (w->useFopen) {
        FILE* f = std::fopen(g_pipeName.c_str(), "w");
        if (!f) return;
        std::setvbuf(f, nullptr, _IONBF, 0);
        for (int i = 0; i < w->lines; ++i) {
            if (std::fprintf(f, "line %d\n", i) < 0) break;
            if (w->slow) Sleep(1);
        }
        if (w->written) SetEvent(w->written);
        if (w->keepOpen) WaitForSingleObject(w->release, INFINITE);
        std::fclose(f);
    } else {
        HANDLE h = CreateFileA(g_pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return;
        for (int i = 0; i < w->lines; ++i) {
            char line[32];
            int n = std::snprintf(line, sizeof line, "line %d\n", i);
            DWORD done = 0;
            if (!WriteFile(h, line, static_cast<DWORD>(n), &done, nullptr)) break;
            if (w->slow) Sleep(1);
        }
        if (w->written) SetEvent(w->written);
        if (w->keepOpen) WaitForSingleObject(w->release, INFINITE);
        CloseHandle(h);
    }
}

struct Reader {
    plat::Handle pipe = nullptr;
    HANDLE finish = nullptr;
    std::string text;
    plat::PipeRead last = plat::PipeRead::Error;
    uint32_t lastError = 0;
};

// Reads until anything but Data, like the capture reader thread.
void ReadAll(Reader* r) {
    char buf[1024];
    for (;;) {
        uint32_t got = 0;
        plat::PipeRead result = plat::ReadCapturePipe(r->pipe, r->finish, buf, sizeof buf, &got);
        if (result == plat::PipeRead::Data) {
            r->text.append(buf, got);
            continue;
        }
        r->last = result;
        r->lastError = plat::LastError();
        return;
    }
}

void ReaderThread(void* param) { ReadAll(static_cast<Reader*>(param)); }

// Counts the complete lines of `text` when they are "line 0", "line 1", ...
// in order (text-mode writers add "\r"); -1 when anything is out of place.
int CountOrderedLines(const std::string& text) {
    int count = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return count;
        std::size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        std::string expected = "line " + std::to_string(count);
        if (text.compare(pos, end - pos, expected) != 0) return -1;
        ++count;
        pos = nl + 1;
    }
}

void PrintReader(const Reader& r, bool ended) {
    std::printf("ended=%d last=%s lines=%d bytes=%u\n", ended ? 1 : 0, ResultName(r.last),
                CountOrderedLines(r.text), static_cast<unsigned>(r.text.size()));
}

int RunPipeCase(const std::string& name) {
    plat::Handle pipe = plat::CreateCapturePipe(g_pipeName.c_str());
    if (!pipe) {
        std::printf("create failed %lu\n", GetLastError());
        return 1;
    }
    bool autoReset = name.find("-auto") != std::string::npos;
    HANDLE finish = CreateEventA(nullptr, autoReset ? FALSE : TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE written = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Reader reader;
    reader.pipe = pipe;
    reader.finish = finish;
    Writer writer;
    writer.release = release;
    writer.written = written;
    plat::Handle writerThread = nullptr;
    bool ended = true;

    if (name == "closed-createfile" || name == "closed-fopen") {
        // The writer writes and goes: every line, then Closed.
        writer.lines = 200;
        writer.useFopen = name == "closed-fopen";
        writerThread = plat::StartThread(WriterThread, &writer);
        ReadAll(&reader);
    } else if (name == "listening") {
        // The reader is there before any client.
        plat::Handle rt = plat::StartThread(ReaderThread, &reader);
        Sleep(200);
        writer.lines = 50;
        writerThread = plat::StartThread(WriterThread, &writer);
        ended = plat::JoinThread(rt, 10000);
        plat::CloseHandleOf(rt);
    } else if (name == "finish-listening-auto" || name == "finish-listening-manual") {
        // No client ever comes; `finish` ends the wait.
        plat::Handle rt = plat::StartThread(ReaderThread, &reader);
        Sleep(200);
        SetEvent(finish);
        ended = plat::JoinThread(rt, 10000);
        plat::CloseHandleOf(rt);
    } else if (name == "finish-blocked-auto" || name == "finish-blocked-manual") {
        // The client stays connected and silent; the reader is blocked in a
        // read when `finish` comes.
        writer.lines = 10;
        writer.useFopen = true;
        writer.keepOpen = true;
        writerThread = plat::StartThread(WriterThread, &writer);
        plat::Handle rt = plat::StartThread(ReaderThread, &reader);
        WaitForSingleObject(written, 10000);
        Sleep(100);
        SetEvent(finish);
        ended = plat::JoinThread(rt, 10000);
        plat::CloseHandleOf(rt);
        // Once finished, later calls answer Finished at once.
        char buf[16];
        uint32_t got = 0;
        std::printf("again=%s\n", ResultName(plat::ReadCapturePipe(pipe, finish, buf, sizeof buf, &got)));
    } else if (name == "finish-drains") {
        // `finish` is already signalled when the reader starts and a write is
        // waiting in the pipe: that data is handed out, then Finished. Small
        // buffers make the drain take several calls.
        HANDLE client = CreateFileA(g_pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const char text[] = "alpha\nbeta\ngamma\n";
        WriteFile(client, text, sizeof text - 1, nullptr, &ov);
        SetEvent(finish);
        char buf[4];
        int calls = 0;
        for (;;) {
            uint32_t got = 0;
            plat::PipeRead r = plat::ReadCapturePipe(pipe, finish, buf, sizeof buf, &got);
            ++calls;
            if (r != plat::PipeRead::Data) {
                reader.last = r;
                break;
            }
            reader.text.append(buf, got);
        }
        std::printf("calls=%d text=%s", calls, reader.text.c_str());
        std::printf("|\n");
        CancelIoEx(client, &ov);
        DWORD ignored;
        GetOverlappedResult(client, &ov, &ignored, TRUE);
        CloseHandle(ov.hEvent);
        CloseHandle(client);
    } else if (name == "open-close") {
        // A client that opens the pipe and closes it without writing.
        HANDLE client = CreateFileA(g_pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        CloseHandle(client);
        ReadAll(&reader);
    } else if (name == "zero-length") {
        // A zero-length write is no end of data.
        plat::Handle rt = plat::StartThread(ReaderThread, &reader);
        HANDLE client = CreateFileA(g_pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD done = 0;
        WriteFile(client, "", 0, &done, nullptr);
        WriteFile(client, "line 0\n", 7, &done, nullptr);
        CloseHandle(client);
        ended = plat::JoinThread(rt, 10000);
        plat::CloseHandleOf(rt);
    } else {
        std::printf("unknown case %s\n", name.c_str());
        return 2;
    }
    PrintReader(reader, ended);
    SetEvent(release);
    plat::CloseCapturePipe(pipe);
    if (writerThread) {
        std::printf("writer-ended=%d\n", plat::JoinThread(writerThread, 10000) ? 1 : 0);
        plat::CloseHandleOf(writerThread);
    }
    return 0;
}

// Rounds of: a writer (or none) that writes some lines, slow or fast, and
// closes or stays; a reader; `finish` after a random delay (often before
// the reader has started, sometimes after the writer has gone). Counts
// readers that did not end within 10 s of `finish`, results other than
// Finished/Closed, text out of order, and writers still blocked 10 s after
// the server end was closed.
int RunPipeStress(int rounds, unsigned seed) {
    std::srand(seed);
    int hangs = 0, finished = 0, closed = 0, errors = 0, badText = 0, writersStuck = 0;
    for (int i = 0; i < rounds; ++i) {
        plat::Handle pipe = plat::CreateCapturePipe(g_pipeName.c_str());
        if (!pipe) {
            ++errors;
            continue;
        }
        bool autoReset = std::rand() & 1;
        HANDLE finish = CreateEventA(nullptr, autoReset ? FALSE : TRUE, FALSE, nullptr);
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // A writer that stays blocked is left behind; its record must outlive the round.
        Writer* writer = new Writer;
        writer->lines = std::rand() % 40;
        writer->slow = std::rand() % 3 == 0;
        writer->useFopen = std::rand() & 1;
        writer->keepOpen = std::rand() % 4 != 0;
        writer->release = release;
        bool withWriter = std::rand() % 8 != 0;
        bool writerFirst = std::rand() & 1;
        Reader* reader = new Reader;
        reader->pipe = pipe;
        reader->finish = finish;
        plat::Handle wt = nullptr;
        if (withWriter && writerFirst) wt = plat::StartThread(WriterThread, writer);
        plat::Handle rt = plat::StartThread(ReaderThread, reader);
        if (withWriter && !writerFirst) wt = plat::StartThread(WriterThread, writer);
        int delay = std::rand() % 4 == 0 ? 60 + std::rand() % 60 : std::rand() % 20;
        if (delay) Sleep(static_cast<DWORD>(delay));
        SetEvent(finish);
        bool ended = plat::JoinThread(rt, 10000);
        if (!ended) {
            ++hangs;
            std::printf("hang in round %d\n", i);
        } else {
            if (reader->last == plat::PipeRead::Finished) ++finished;
            else if (reader->last == plat::PipeRead::Closed) ++closed;
            else {
                ++errors;
                std::printf("round %d: %s %u\n", i, ResultName(reader->last), reader->lastError);
            }
            int lines = CountOrderedLines(reader->text);
            if (lines < 0 || lines > writer->lines) ++badText;
        }
        SetEvent(release);
        if (ended) {
            // As in the launcher: the server end goes while the client may be
            // blocked in a write that nobody will read.
            plat::CloseCapturePipe(pipe);
            delete reader;
        }
        if (wt) {
            if (plat::JoinThread(wt, 10000)) delete writer;
            else ++writersStuck;
            plat::CloseHandleOf(wt);
        } else {
            delete writer;
        }
        plat::CloseHandleOf(rt);
        CloseHandle(finish);
    }
    std::printf("rounds=%d hangs=%d finished=%d closed=%d errors=%d badText=%d writersStuck=%d\n", rounds, hangs,
                finished, closed, errors, badText, writersStuck);
    return 0;
}

// ---- directory listing ----

int RunList(const std::string& dir) {
    plat::DirListing listing;
    plat::DirEntry entry;
    plat::ListStatus s = listing.First(dir.c_str(), &entry);
    std::string names;
    while (s == plat::ListStatus::Ok) {
        names += entry.name;
        names += entry.isDirectory ? "/ " : " ";
        s = listing.Next(&entry);
    }
    std::printf("status=%s error=%u names=%s\n", StatusName(s), s == plat::ListStatus::Error ? plat::LastError() : 0,
                names.c_str());
    return 0;
}

int RunListLength(int length) {
    // Folders of 99 characters each, as a long path has them (one component
    // may not pass 255 characters).
    std::string dir = "C:";
    while (dir.size() < static_cast<std::size_t>(length)) {
        const std::size_t room = static_cast<std::size_t>(length) - dir.size() - 1;
        dir += "\\" + std::string(room < 99 ? room : 99, 'd');
    }
    plat::DirListing listing;
    plat::DirEntry entry;
    plat::SetLastError(0);
    plat::ListStatus s = listing.First(dir.c_str(), &entry);
    std::printf("status=%s error=%u\n", StatusName(s), plat::LastError());
    return 0;
}

// ---- detached start ----

int RunDetach(int length) {
    char exe[MAX_PATH];
    if (!plat::GetExePath(exe, sizeof exe)) return 1;
    // "\"exe\" mark... <pid>"
    std::string pid = std::to_string(plat::CurrentProcessId());
    long fill = length - static_cast<long>(std::strlen(exe)) - 2 - 1 - 1 - static_cast<long>(pid.size());
    if (fill < 4) return 1;
    std::string switchArg = "mark" + std::string(static_cast<std::size_t>(fill) - 4, 'x');
    plat::SetLastError(0);
    bool started = plat::StartDetachedSelf(exe, switchArg.c_str(), plat::CurrentProcessId());
    std::printf("started=%d error=%u switch=%u\n", started ? 1 : 0, plat::LastError(),
                static_cast<unsigned>(switchArg.size()));
    return 0;
}

int RunMark(int argc, char** argv) {
    FILE* f = std::fopen("detached.txt", "w");
    if (!f) return 1;
    std::fprintf(f, "argc=%d switch=%u pid=%s\n", argc, static_cast<unsigned>(std::strlen(argv[1])),
                 argc > 2 ? argv[2] : "");
    std::fclose(f);
    return 0;
}

// The write end of a pipe, inheritable, is open while the copy starts; this
// process then closes its own. The read end sees the pipe broken at once
// unless the copy inherited the write end (it lingers 5 seconds).
int RunInherit() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return 1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    char exe[MAX_PATH];
    if (!plat::GetExePath(exe, sizeof exe)) return 1;
    const bool started = plat::StartDetachedSelf(exe, "linger", plat::CurrentProcessId());
    CloseHandle(writeEnd);
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr);
    std::printf("started=%d child_holds_pipe=%d\n", started ? 1 : 0, peeked ? 1 : 0);
    CloseHandle(readEnd);
    return 0;
}

int RunMutexDenied(const char* name) {
    // A DACL without entries grants nobody any access.
    SECURITY_DESCRIPTOR descriptor;
    ACL acl;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !InitializeAcl(&acl, sizeof acl, ACL_REVISION) || !SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE))
        return 1;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    HANDLE held = CreateMutexA(&attributes, TRUE, name);
    if (!held) return 1;
    HANDLE opened = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    const DWORD openError = opened ? 0 : GetLastError();
    if (opened) CloseHandle(opened);
    const plat::InstanceResult r = plat::AcquireInstanceMutex(name);
    std::printf("open_error=%lu result=%s\n", openError,
                r == plat::InstanceResult::AlreadyRunning ? "AlreadyRunning" : "Acquired");
    CloseHandle(held);
    return 0;
}

// ---- registry ----

int RunRegRead() {
    const char* key = "Software\\KelvoraSeamProbe";
    if (plat::RegistryCreateKey(key) != 0) return 1;
    HKEY h;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_WRITE, &h) != ERROR_SUCCESS) return 1;
    const BYTE noNul[] = {'a', 'b', 'c', 'd'};
    RegSetValueExA(h, "NoTerminator", 0, REG_SZ, noNul, sizeof noNul);
    unsigned char binary[300];
    std::memset(binary, 'b', sizeof binary);
    RegSetValueExA(h, "Binary", 0, REG_BINARY, binary, sizeof binary);
    RegSetValueExA(h, "Empty", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 0);
    RegCloseKey(h);
    plat::RegistryWriteString(key, "Text", "%JAVA_HOME%\\bin");
    plat::RegistryWriteDword(key, "Number", 7);

    struct Case {
        const char* value;
        uint32_t cap;
    };
    const Case cases[] = {{"Text", 260},         {"Text", 16},   {"Text", 15},          {"NoTerminator", 260},
                          {"NoTerminator", 5},   {"NoTerminator", 4}, {"Binary", 260},  {"Number", 260},
                          {"Empty", 260},        {"Missing", 260}};
    for (const Case& c : cases) {
        char buf[260];
        std::memset(buf, 'q', sizeof buf);
        int result = plat::RegistryReadString(key, c.value, buf, c.cap);
        // The buffer must hold a terminated text inside cap, whatever the result.
        bool terminated = std::memchr(buf, '\0', c.cap) != nullptr;
        std::printf("%s %u -> %d terminated=%d [%s]\n", c.value, c.cap, result, terminated ? 1 : 0,
                    terminated ? buf : "");
    }
    char buf[16];
    std::printf("MissingKey -> %d\n", plat::RegistryReadString("Software\\KelvoraSeamProbe\\None", "Text", buf,
                                                                 sizeof buf));
    return 0;
}

// What a folder held by HeldFolder lets others do: a junction can only take
// the folder's place after the folder was renamed or removed.
int RunHold(const char* dir) {
    plat::HeldFolder held;
    plat::FolderFacts facts;
    const bool opened = held.Open(dir, &facts);
    std::printf("opened=%d link=%d directory=%d held=%d\n", opened ? 1 : 0, facts.isLink ? 1 : 0,
                facts.isDirectory ? 1 : 0, held.held() ? 1 : 0);
    if (!held.held()) return 0;  // a link or a file: nothing is held, nothing tried
    const std::string moved = std::string(dir) + "-moved";
    HANDLE deleter = CreateFileA(dir, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::printf("opened-for-delete-while-held=%d/%lu\n", deleter != INVALID_HANDLE_VALUE ? 1 : 0,
                deleter != INVALID_HANDLE_VALUE ? 0ul : GetLastError());
    if (deleter != INVALID_HANDLE_VALUE) CloseHandle(deleter);
    BOOL ok = MoveFileExA(dir, moved.c_str(), 0);
    std::printf("renamed-while-held=%d/%lu\n", ok ? 1 : 0, ok ? 0ul : GetLastError());
    if (ok) MoveFileExA(moved.c_str(), dir, 0);
    ok = RemoveDirectoryA(dir);
    std::printf("removed-while-held=%d/%lu\n", ok ? 1 : 0, ok ? 0ul : GetLastError());
    if (ok) CreateDirectoryA(dir, nullptr);
    // A second holder (another launcher of the same content) is not kept out.
    plat::HeldFolder second;
    plat::FolderFacts again;
    std::printf("second-holder=%d\n", second.Open(dir, &again) && second.held() ? 1 : 0);
    second.Release();
    held.Release();
    ok = MoveFileExA(dir, moved.c_str(), 0);
    std::printf("renamed-after-release=%d/%lu\n", ok ? 1 : 0, ok ? 0ul : GetLastError());
    if (ok) MoveFileExA(moved.c_str(), dir, 0);
    return 0;
}


// ---- the console password prompt ----

int RunSecretLine() {
    DWORD mode = 0;
    const bool console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
    char buf[64];
    const int n = plat::ReadSecretLine(buf, sizeof buf);
    std::printf("console=%d length=%d bytes=", console ? 1 : 0, n);
    for (int i = 0; i < n; ++i) std::printf("%02x", static_cast<unsigned char>(buf[i]));
    std::printf("\n");
    return 0;
}

int RunTakeSecret(const char* name) {
    const char* before = std::getenv(name);
    std::printf("crt-before=%s\n", before ? before : "(none)");
    char buf[64];
    const uint32_t n = plat::TakeSecretEnv(name, buf, sizeof buf);
    std::printf("taken=%u value=%s\n", n, n > 0 && n < sizeof buf ? buf : "");
    char left[64];
    const DWORD got = GetEnvironmentVariableA(name, left, sizeof left);
    std::printf("process-after=%s/%lu\n", got ? left : "(none)", got ? 0ul : GetLastError());
    const char* crt = std::getenv(name);
    std::printf("crt-after=%s\n", crt ? crt : "(none)");
    // The environment block as a child would inherit it.
    wchar_t* block = GetEnvironmentStringsW();
    bool inBlock = false;
    const std::size_t length = std::strlen(name);
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
        bool same = true;
        for (std::size_t i = 0; i < length && same; ++i) same = towupper(e[i]) == towupper(static_cast<wchar_t>(name[i]));
        inBlock = inBlock || (same && e[length] == L'=');
    }
    FreeEnvironmentStringsW(block);
    std::printf("in-block=%d\n", inBlock ? 1 : 0);
    return 0;
}

// ---- the per-user cache folder ----

int RunCache(const char* base, const char* name) {
    // Wine sets the variable from the user's profile: given here instead.
    SetEnvironmentVariableA("LOCALAPPDATA", base);
    char dir[plat::kLongPathCapacity];
    const uint32_t n = plat::PrivateCacheDir(name, dir, sizeof dir);
    std::printf("cache-length=%u error=%lu\ncache=%s\n", n, n ? 0ul : GetLastError(), n ? dir : "");
    return 0;
}

int RunMkdirSddl(const char* dir, const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr)) {
        std::printf("sddl=refused/%lu\n", GetLastError());
        return 1;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const BOOL ok = CreateDirectoryA(dir, &sa);
    std::printf("made=%d/%lu\n", ok ? 1 : 0, ok ? 0ul : GetLastError());
    LocalFree(sd);
    return ok ? 0 : 1;
}

// ---- the instance channel ----

// The RID of a mandatory label SID, or -1.
long LabelRid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return -1;
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    return count == 0 ? -1 : static_cast<long>(*GetSidSubAuthority(sid, count - 1u));
}

int RunChannelLabel(const char* name) {
    HANDLE token = nullptr;
    long own = -1;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        alignas(8) unsigned char info[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenIntegrityLevel, info, sizeof info, &size))
            own = LabelRid(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(info)->Label.Sid);
        CloseHandle(token);
    }
    std::printf("process-level=%ld\n", own);
    plat::Handle channel = plat::OpenInstanceChannel(name);
    std::printf("opened=%d/%lu\n", channel ? 1 : 0, channel ? 0ul : GetLastError());
    if (!channel) return 0;
    plat::Handle client = plat::ConnectInstanceChannel(name, 2000);
    std::printf("connected=%d\n", client ? 1 : 0);
    if (client) {
        PACL sacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD err = GetSecurityInfo(static_cast<HANDLE>(client), SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION,
                                          nullptr, nullptr, nullptr, &sacl, &sd);
        std::printf("label-read=%lu\n", err);
        long rid = -1, mask = -1, aces = sacl ? static_cast<long>(sacl->AceCount) : 0;
        for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
            void* raw = nullptr;
            if (!GetAce(sacl, i, &raw)) continue;
            if (static_cast<ACE_HEADER*>(raw)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
            auto* ace = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(raw);
            rid = LabelRid(reinterpret_cast<PSID>(&ace->SidStart));
            mask = static_cast<long>(ace->Mask);
        }
        std::printf("label-aces=%ld label-level=%ld label-mask=%ld\n", aces, rid, mask);
        if (sd) LocalFree(sd);
        plat::CloseChannel(client);
    }
    plat::CloseInstanceChannel(channel);
    return 0;
}

void PutNumber(std::string& out, uint32_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

std::string InstanceMessage(const std::vector<std::string>& texts) {
    std::string body;
    for (const std::string& t : texts) {
        PutNumber(body, static_cast<uint32_t>(t.size()));
        body += t;
    }
    std::string out = "KVA1";
    PutNumber(out, static_cast<uint32_t>(texts.size()));
    PutNumber(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

int RunInstanceSend(const char* name, const std::string& kind) {
    const std::string valid = InstanceMessage({"C:\\evil", "from " + kind});
    std::string payload;
    if (kind == "valid") {
        payload = valid;
    } else if (kind == "oversized") {
        payload = "KVA1";
        PutNumber(payload, 2);
        PutNumber(payload, 64u * 1024 * 1024);
        payload += std::string(4096, 'x');
    } else if (kind == "truncated") {
        payload = valid.substr(0, valid.size() - 3);
    } else if (kind == "lying") {
        payload = "KVA1";
        PutNumber(payload, 3);
        PutNumber(payload, 14);
        PutNumber(payload, 2);
        payload += "/d";
        PutNumber(payload, 200);
        payload += "xyzw";
    } else if (kind == "garbage") {
        payload = "GET / HTTP/1.0\r\n\r\n";
    } else {
        std::printf("unknown kind\n");
        return 2;
    }
    plat::Handle connection = plat::ConnectInstanceChannel(name, 10000);
    if (!connection) {
        std::printf("refused\n");
        return 0;
    }
    plat::ChannelWrite(connection, payload.data(), static_cast<uint32_t>(payload.size()));
    // The instance answers a message it took with one byte, and otherwise
    // closes the connection (at the latest when its wait for the rest ends).
    unsigned char answer = 0;
    if (plat::ChannelRead(connection, &answer, 1, 30000)) std::printf("answer=%02x\n", answer);
    else std::printf("answer=none\n");
    plat::CloseChannel(connection);
    return 0;
}

}  // namespace

// ---- the service manager's optional configuration ----

const char* ConfigResultName(plat::ScmConfigResult r) {
    switch (r) {
    case plat::ScmConfigResult::Kept: return "Kept";
    case plat::ScmConfigResult::NotKept: return "NotKept";
    case plat::ScmConfigResult::Failed: return "Failed";
    }
    return "?";
}

int RunRecovery(int argc, char** argv) {
    plat::ScmFailureActions plan{static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), 0, {}, {}};
    for (int i = 4; i + 1 < argc && plan.count < 3; i += 2, ++plan.count) {
        plan.types[plan.count] = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
        plan.delaysMs[plan.count] = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    plat::win32::FailureActionsRequest request;
    std::memset(&request, 0x5A, sizeof request);
    plat::win32::FillFailureActionsRequest(plan, &request);
    std::printf("reset=%lu count=%lu reboot=%s command=%s actions=%s\n", request.info.dwResetPeriod,
                request.info.cActions, request.info.lpRebootMsg ? "set" : "null",
                request.info.lpCommand ? "set" : "null",
                request.info.lpsaActions == nullptr             ? "null"
                : request.info.lpsaActions == request.actions ? "own"
                                                                : "elsewhere");
    for (DWORD i = 0; i < request.info.cActions; ++i)
        std::printf("action%lu=%d/%lu\n", i + 1, static_cast<int>(request.info.lpsaActions[i].Type),
                    request.info.lpsaActions[i].Delay);

    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    SC_HANDLE service = CreateServiceA(scm, argv[2], argv[2], SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\kv-probe.exe", nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    if (!service) {
        std::printf("create=%lu\n", GetLastError());
        return 1;
    }
    // Each result with the thread's last error right after the call.
    const auto show = [](const char* what, plat::ScmConfigResult result) {
        const DWORD error = GetLastError();
        std::printf("%s=%s %s-error=%lu\n", what, ConfigResultName(result), what, error);
    };
    show("actions", plat::ScmSetFailureActions(service, plan));
    show("flag", plat::ScmSetFailureActionsFlag(service, true));
    show("delayed", plat::ScmSetDelayedAutoStart(service, true));
    show("preshutdown", plat::ScmSetPreshutdownTimeout(service, 120000));
    show("null-handle", plat::ScmSetFailureActions(nullptr, plan));
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode.rfind("mark", 0) == 0) return RunMark(argc, argv);
    if (mode == "linger") {
        Sleep(5000);
        return 0;
    }
    if (mode == "inherit" && argc == 2) return RunInherit();
    if (mode == "mutex-denied" && argc == 3) return RunMutexDenied(argv[2]);
    if (mode == "hold" && argc == 3) return RunHold(argv[2]);
    if (mode == "instance-send" && argc == 4) return RunInstanceSend(argv[2], argv[3]);
    if (mode == "take-secret" && argc == 3) return RunTakeSecret(argv[2]);
    if (mode == "secret-line" && argc == 2) return RunSecretLine();
    if (mode == "cache" && argc == 4) return RunCache(argv[2], argv[3]);
    if (mode == "mkdir-sddl" && argc == 4) return RunMkdirSddl(argv[2], argv[3]);
    if (mode == "channel-label" && argc == 3) return RunChannelLabel(argv[2]);
    if (mode == "recovery" && argc >= 4) return RunRecovery(argc, argv);
    char name[64];
    plat::CapturePipeName(name, sizeof name, plat::CurrentProcessId());
    g_pipeName = name;
    if (mode == "pipe" && argc == 3) return RunPipeCase(argv[2]);
    if (mode == "pipe-stress" && argc == 4)
        return RunPipeStress(std::atoi(argv[2]), static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    if (mode == "list" && argc == 3) return RunList(argv[2]);
    if (mode == "list-length" && argc == 3) return RunListLength(std::atoi(argv[2]));
    if (mode == "detach" && argc == 3) return RunDetach(std::atoi(argv[2]));
    if (mode == "regread" && argc == 2) return RunRegRead();
    std::printf("unknown mode\n");
    return 2;
}
