// Text conversion, the transcript, strict failure and the Java standard
// streams of the test runtime.
#include "fakejvm.h"

#include <cstdlib>
#include <cstring>

namespace fakejvm {

// ---------------------------------------------------------------- text

std::string WideToUtf8(const std::wstring& text) {
    // The conversion treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return std::string();
    // The first call measures, the second fills. With an explicit length no terminator is counted,
    // so n is the exact size and embedded nulls survive.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    // Same two-step conversion as WideToUtf8, and the same reason for answering empty text early.
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Reads the text in the process's ANSI code page, the encoding VM option strings are treated as
// here. Null and empty both give an empty result.
std::wstring AnsiToWide(const char* text) {
    if (text == nullptr || *text == '\0') return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    // A length of -1 makes the count include the terminator: "abc" gives n = 4 and is cut to 3. A
    // failed conversion gives 0 and stays empty.
    out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return out;
}

// Keeps a value on one transcript line by escaping quotes and control characters. Backslashes pass
// through unchanged, so a Windows path reads as usual.
std::string Quote(const std::string& utf8) {
    std::string out = "\"";
    // As unsigned char, UTF-8 bytes from 0x80 up fall outside the control range and are copied; as
    // signed values they would be negative and count as below 0x20.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Pads to eight digits: 65538, which is JNI_VERSION_1_2, becomes 0x00010002.
std::string Hex32(unsigned long value) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%08lx", value);
    return buffer;
}

// Turns the JNI form "java/lang/String" into the Java form "java.lang.String"; Slashed goes the
// other way.
std::string Dotted(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '/') c = '.';
    return out;
}

std::string Slashed(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '.') c = '/';
    return out;
}

// ---------------------------------------------------------------- paths

std::wstring ModuleDirectory() {
    HMODULE self = nullptr;
    // Looking up the address of this very function finds the module that holds this code rather
    // than the launcher's executable. The reference count stays as it was, so a later FreeLibrary
    // can still unload the module.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ModuleDirectory), &self);
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    size_t slash = path.find_last_of(L"\\/");
    // The trailing separator is kept because callers append a file name directly.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring EnvironmentPath(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    // Unset, empty and too long all give an empty path. For a value that does not fit, the call
    // returns the size it needs, which is at least the buffer's.
    if (n == 0 || n >= 32768) return std::wstring();
    std::wstring value(buffer, n);
    // A Unix path such as "/tmp/a" becomes "Z:\tmp\a", Z: being where Wine maps the root directory
    // by default. A path starting with two slashes is left as it is.
    if (value.size() > 1 && value[0] == L'/' && value[1] != L'/') {
        for (wchar_t& c : value)
            if (c == L'/') c = L'\\';
        value = L"Z:" + value;
    }
    return value;
}

// ---------------------------------------------------------------- transcript

namespace {

SRWLOCK g_transcriptLock = SRWLOCK_INIT;
HANDLE g_transcript = INVALID_HANDLE_VALUE;
// Set before the open, so a failure is reported once and later lines are dropped quietly.
bool g_transcriptTried = false;

// Opens the transcript on first use. The caller must hold g_transcriptLock, which guards the
// handle and the flag.
HANDLE TranscriptHandle() {
    if (!g_transcriptTried) {
        g_transcriptTried = true;
        std::wstring path = EnvironmentPath(L"KELVORA_FAKEJVM_TRANSCRIPT");
        if (path.empty()) path = ModuleDirectory() + L"fakejvm.transcript";
        // With append access alone, each write lands at the current end of the file, and
        // OPEN_ALWAYS keeps what is already there. The share flags let others read, append to or
        // delete the file meanwhile.
        g_transcript = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (g_transcript == INVALID_HANDLE_VALUE) {
            // Goes to stderr and not through Record, which would try to take the lock already held
            // here.
            fprintf(stderr, "fakejvm: cannot open the transcript %s (error %lu)\n", WideToUtf8(path).c_str(),
                    GetLastError());
            fflush(stderr);
        }
    }
    return g_transcript;
}

}  // namespace

// Line and newline go out in one write under the lock, so lines from several threads do not mix.
// WriteFile bypasses the C runtime's buffers, so a line recorded just before abort() is not lost
// with them.
void Record(const std::string& line) {
    std::string text = line + "\n";
    AcquireSRWLockExclusive(&g_transcriptLock);
    HANDLE h = TranscriptHandle();
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    ReleaseSRWLockExclusive(&g_transcriptLock);
}

std::string Who() {
    ThreadEnv* t = CurrentEnv();
    return t ? "env" + std::to_string(t->number) : std::string("vm");
}

// Does not return. Callers go on to use the value they checked, for example a pointer, with no
// branch of their own.
void Misuse(const char* function, const std::string& what) {
    std::string line = Who() + " MISUSE " + function + ": " + what;
    Record(line);
    fprintf(stderr, "fakejvm: %s\n", line.c_str());
    fflush(stderr);
    abort();
}

void Unexpected(const char* slot) {
    std::string line = Who() + " UNEXPECTED " + slot;
    Record(line);
    fprintf(stderr, "fakejvm: %s: the launcher called a JNI function it must not use\n", line.c_str());
    fflush(stderr);
    abort();
}

// ---------------------------------------------------------------- Java streams

namespace {

// Starts on the process's stream and moves to a PrintStream when SetJavaStream is called. Until
// then printStream has no meaning; afterwards null stands for a stream set to null.
struct JavaStream {
    bool console = true;       // still the process's own stream
    bool consoleClosed = false;
    Object* printStream = nullptr;
};

// Guards both streams and also the closed flag and handle of their target files, so a file cannot
// be closed by CloseJavaStream between the check and the write in JavaWrite.
SRWLOCK g_streamLock = SRWLOCK_INIT;
JavaStream g_streams[2];

const char* StreamName(StreamId which) { return which == StreamId::Out ? "System.out" : "System.err"; }

}  // namespace

void SetJavaStream(StreamId which, Object* printStream) {
    AcquireSRWLockExclusive(&g_streamLock);
    JavaStream& s = g_streams[which == StreamId::Out ? 0 : 1];
    // There is no way back to the console: a later call can just swap one PrintStream for another.
    s.console = false;
    s.printStream = printStream;
    ReleaseSRWLockExclusive(&g_streamLock);
}

void JavaWrite(StreamId which, const std::string& utf8, bool line) {
    std::string dropped;
    AcquireSRWLockExclusive(&g_streamLock);
    JavaStream& s = g_streams[which == StreamId::Out ? 0 : 1];
    if (s.console) {
        if (s.consoleClosed) {
            dropped = "closed";
        } else {
            FILE* f = which == StreamId::Out ? stdout : stderr;
            // A C stream in its default text mode turns "\n" into "\r\n" on Windows; the direct
            // file write below has to spell out both characters.
            std::string text = line ? utf8 + "\n" : utf8;
            fwrite(text.data(), 1, text.size(), f);
            fflush(f);
        }
    } else if (s.printStream == nullptr) {
        dropped = "null";
    } else {
        Object* file = s.printStream->target;
        if (file == nullptr || file->closed) {
            dropped = "closed";
        } else {
            std::string text = line ? utf8 + "\r\n" : utf8;
            DWORD written = 0;
            if (!WriteFile(file->handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
                dropped = "failed (error " + std::to_string(GetLastError()) + ")";
        }
    }
    // The stream lock is released before Record takes the transcript lock, so the two are never
    // held together.
    ReleaseSRWLockExclusive(&g_streamLock);
    // A PrintStream never throws: like Java, a failed write is silent for
    // the application; the transcript notes it.
    if (!dropped.empty()) Record(std::string("app ") + StreamName(which) + " write dropped: " + dropped);
}

void CloseJavaStream(StreamId which) {
    AcquireSRWLockExclusive(&g_streamLock);
    JavaStream& s = g_streams[which == StreamId::Out ? 0 : 1];
    if (s.console) {
        s.consoleClosed = true;  // the launcher shares the C runtime's stream: leave it open
    } else if (s.printStream != nullptr && s.printStream->target != nullptr && !s.printStream->target->closed) {
        s.printStream->target->closed = true;
        CloseHandle(s.printStream->target->handle);
        s.printStream->target->handle = INVALID_HANDLE_VALUE;
    }
    ReleaseSRWLockExclusive(&g_streamLock);
}

}  // namespace fakejvm
