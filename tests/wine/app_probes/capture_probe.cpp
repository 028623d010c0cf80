// kelvora_probe_capture MODE [ARGS]: drives the launcher's output capture
// with a writer thread in the role of the Java side, which opens the capture
// pipe by name as a file and writes to it.
//
//   lines          the writer sends "first line\r\nsecond ", "line\r\nand a
//                  partial" and closes its end; then the capture is finished
//   blocked        the writer connects and writes nothing; the reader blocks
//                  in its read; the capture is finished after 100 ms
//   drain          the writer sends 40 lines and stays connected; finish
//   unconnected    no writer ever connects; finish
//   stress N SEED  N rounds of: a few lines written before the finish, a
//                  writer racing with it, a random pause (0-2 ms), finish
//   squatted       another process (this probe as "squat PID") makes the
//                  pipe's name first, with room for more instances, and
//                  keeps opening the name as a client to write "squatter
//                  line" into whatever instance it reaches; then the pipe is
//                  opened, read for 500 ms and the capture finished. Prints
//                  "open=<0|1>" before the usual lines.
//
// Prints "finish=1" (the reader ended) or "finish=0", then
// "captured=<text>" with \r and \n escaped; stress prints
// "rounds=<n> bad=<k>" and the first bad round. Exit status 0, or 1 when
// something went wrong outside the capture (the pipe could not be made).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/capture.h"

namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Captured() {
    static char buffer[kv::kCaptureCapacity];
    std::size_t n = kv::ReadCapturedOutput(buffer, sizeof buffer);
    return std::string(buffer, n);
}

HANDLE Connect() {
    return ::CreateFileA(kv::CapturePipeNameText(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool Write(HANDLE h, const std::string& text) {
    DWORD written = 0;
    return ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

bool Setup(HANDLE* writer, bool connect) {
    kv::ClearCapturedOutput();
    if (!kv::OpenCapturePipe()) {
        std::printf("cannot create the pipe (%lu)\n", ::GetLastError());
        return false;
    }
    *writer = INVALID_HANDLE_VALUE;
    if (connect) {
        *writer = Connect();
        if (*writer == INVALID_HANDLE_VALUE) {
            std::printf("cannot open the pipe (%lu)\n", ::GetLastError());
            return false;
        }
    }
    if (!kv::StartCaptureReader()) {
        std::printf("cannot start the reader\n");
        return false;
    }
    return true;
}

void Show(bool finished) {
    std::printf("finish=%d\ncaptured=%s\n", finished ? 1 : 0, Escaped(Captured()).c_str());
}

// ---- stress ----

struct Racer {
    HANDLE writer;
    int lines;
    volatile LONG stop;
    std::string written;
};

DWORD WINAPI RaceWrites(void* arg) {
    Racer* r = static_cast<Racer*>(arg);
    for (int i = 0; i < r->lines && !r->stop; ++i) {
        std::string line = "r" + std::to_string(i) + "\r\n";
        if (!Write(r->writer, line)) break;  // the pipe went away
        r->written += line;
    }
    return 0;
}

unsigned g_seed = 1;
unsigned Random(unsigned below) {
    g_seed = g_seed * 1103515245u + 12345u;
    return (g_seed >> 16) % below;
}

int Stress(int rounds, unsigned seed) {
    g_seed = seed;
    int bad = 0;
    std::string firstBad;
    for (int round = 0; round < rounds; ++round) {
        HANDLE writer;
        if (!Setup(&writer, true)) return 1;
        std::string before;
        int beforeLines = static_cast<int>(Random(5));
        for (int i = 0; i < beforeLines; ++i) {
            std::string line = "b" + std::to_string(round) + "-" + std::to_string(i) + "\r\n";
            Write(writer, line);
            before += line;
        }
        Racer racer{writer, static_cast<int>(Random(30)), 0, std::string()};
        HANDLE thread = ::CreateThread(nullptr, 0, RaceWrites, &racer, 0, nullptr);
        ::Sleep(Random(3));
        bool finished = kv::FinishOutputCapture();
        racer.stop = 1;
        bool writerEnded = thread && ::WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
        if (thread) ::CloseHandle(thread);
        if (!writerEnded) {
            std::printf("round %d: the writer did not end after the finish\n", round);
            return 1;
        }
        ::CloseHandle(writer);

        std::string got = Captured();
        std::string all = before + racer.written;
        std::string problem;
        if (!finished) problem = "the reader did not end";
        else if (all.compare(0, got.size(), got) != 0) problem = "not a prefix of what was written";
        else if (got.size() < before.size()) problem = "lines written before the finish are missing";
        else if (!got.empty() && got.back() != '\n') problem = "a partial line was delivered";
        if (!problem.empty()) {
            if (bad++ == 0) {
                firstBad = "round " + std::to_string(round) + ": " + problem + "; written=" + Escaped(all) +
                           " captured=" + Escaped(got);
            }
        }
    }
    std::printf("rounds=%d bad=%d\n", rounds, bad);
    if (bad > 0) std::printf("%s\n", firstBad.c_str());
    return 0;
}

// ---- squatted ----

std::string ReadyEventName(unsigned long pid) { return "kelvora-squatter-ready-" + std::to_string(pid); }

// The other process: holds \\.\pipe\<pid> before the launcher makes it,
// with its own client on its own instance so that a later client can reach
// only another instance, then writes into any instance it can open.
int Squat(unsigned long pid) {
    const std::string name = "\\\\.\\pipe\\" + std::to_string(pid);
    HANDLE own = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    if (own == INVALID_HANDLE_VALUE) return 1;
    HANDLE self = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (self == INVALID_HANDLE_VALUE) return 1;
    HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, ReadyEventName(pid).c_str());
    if (!ready) return 1;
    ::SetEvent(ready);
    for (int i = 0; i < 500; ++i) {
        HANDLE other = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (other != INVALID_HANDLE_VALUE) {
            Write(other, "squatter line\r\n");
            ::CloseHandle(other);
        }
        ::Sleep(10);
    }
    return 0;
}

int Squatted(const char* self) {
    const unsigned long pid = ::GetCurrentProcessId();
    HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, ReadyEventName(pid).c_str());
    std::string command = std::string("\"") + self + "\" squat " + std::to_string(pid);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!ready || !::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("cannot start the squatter (%lu)\n", ::GetLastError());
        return 1;
    }
    if (::WaitForSingleObject(ready, 20000) != WAIT_OBJECT_0) {
        std::printf("the squatter did not get ready\n");
        return 1;
    }
    kv::ClearCapturedOutput();
    std::fflush(stdout);
    const bool open = kv::OpenCapturePipe();
    std::printf("open=%d\n", open ? 1 : 0);
    if (open && !kv::StartCaptureReader()) {
        std::printf("cannot start the reader\n");
        return 1;
    }
    ::Sleep(500);
    Show(kv::FinishOutputCapture());
    ::TerminateProcess(pi.hProcess, 0);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "squat" && argc > 2) return Squat(std::strtoul(argv[2], nullptr, 10));
    if (mode == "squatted") return Squatted(argv[0]);
    HANDLE writer = INVALID_HANDLE_VALUE;
    if (mode == "lines") {
        if (!Setup(&writer, true)) return 1;
        Write(writer, "first line\r\nsecond ");
        Write(writer, "line\r\nand a partial");
        ::CloseHandle(writer);
        ::Sleep(100);  // the reader sees the broken pipe by itself
        Show(kv::FinishOutputCapture());
        return 0;
    }
    if (mode == "blocked") {
        if (!Setup(&writer, true)) return 1;
        ::Sleep(100);
        Show(kv::FinishOutputCapture());
        ::CloseHandle(writer);
        return 0;
    }
    if (mode == "drain") {
        if (!Setup(&writer, true)) return 1;
        for (int i = 0; i < 40; ++i) Write(writer, "line " + std::to_string(i) + std::string(i * 7, '.') + "\r\n");
        Show(kv::FinishOutputCapture());
        ::CloseHandle(writer);
        return 0;
    }
    if (mode == "unconnected") {
        if (!Setup(&writer, false)) return 1;
        ::Sleep(50);
        Show(kv::FinishOutputCapture());
        return 0;
    }
    if (mode == "stress" && argc > 3) return Stress(std::atoi(argv[2]), static_cast<unsigned>(std::atoi(argv[3])));
    std::printf("usage: kelvora_probe_capture lines|blocked|drain|unconnected|stress N SEED|squatted\n");
    return 2;
}
