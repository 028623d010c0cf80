// kelvora_probe_process: a small Windows program whose behaviour the tests
// of the harness itself choose.
//
//   print OUT ERR        writes "OUT\n" to stdout and "ERR\n" to stderr (text mode)
//   exit N               ends with ExitProcess(N) (N may be negative)
//   sleep MS             sleeps MS milliseconds, then ends with 0
//   detach GO DONE       starts "await GO DONE" as a detached child that
//                        inherits the standard handles, and ends at once
//   await GO DONE        waits until the file GO exists, then writes DONE
//   bare EXE ARG...      runs EXE with its arguments as Explorer starts a
//                        program: no standard handles (none inherited, none
//                        given), no console; waits for it and ends with its
//                        exit code. Wine's own messages of the child still
//                        reach this process's Linux standard error.
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Await(const char* go, const char* done) {
    while (GetFileAttributesA(go) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    FILE* f = std::fopen(done, "w");
    if (!f) return 1;
    std::fputs("done\n", f);
    std::fclose(f);
    return 0;
}

int Detach(const char* go, const char* done) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\" await \"" + go + "\" \"" + done + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                        DETACHED_PROCESS | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
        std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
}

int Bare(int argc, char** argv) {
    std::string command;
    for (int i = 2; i < argc; ++i) {
        if (!command.empty()) command += ' ';
        command += std::string("\"") + argv[i] + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // and all three handles null
    PROCESS_INFORMATION info{};
    // Wine answers ERROR_INTERNAL_ERROR when the new process died inside
    // Wine's own start-up, before any of the program ran (seen once on a
    // loaded CI machine, 54 ms into a test). Windows never gives it for a
    // program that exists, so that one code is tried again, twice at most;
    // any other failure, or a third 1359, ends the probe with every code.
    std::string codes;
    for (int attempt = 0;; ++attempt) {
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            break;
        const DWORD code = GetLastError();
        codes += (codes.empty() ? "" : ", ") + std::to_string(code);
        if (code != ERROR_INTERNAL_ERROR || attempt == 2) {
            std::fprintf(stderr, "CreateProcess failed: %s\n", codes.c_str());
            return 1;
        }
        Sleep(250);
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "print" && argc == 4) {
        std::printf("%s\n", argv[2]);
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", argv[3]);
        return 0;
    }
    if (command == "exit" && argc == 3) ExitProcess(static_cast<UINT>(std::strtol(argv[2], nullptr, 0)));
    if (command == "sleep" && argc == 3) {
        Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (command == "detach" && argc == 4) return Detach(argv[2], argv[3]);
    if (command == "await" && argc == 4) return Await(argv[2], argv[3]);
    if (command == "bare" && argc >= 3) return Bare(argc, argv);
    std::fprintf(stderr, "usage: kelvora_probe_process print OUT ERR | exit N | sleep MS | "
                         "detach GO DONE | await GO DONE | bare EXE ARG...\n");
    return 2;
}
