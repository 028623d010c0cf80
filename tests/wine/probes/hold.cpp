// kelvora_probe_hold: keeps a file open without sharing, so that no other
// process can open it for reading or writing.
//
//   hold FILE MS     opens FILE (GENERIC_READ, share mode 0, OPEN_EXISTING),
//                    prints "held" once it is open, keeps it open for MS
//                    milliseconds, then ends with 0. When the file cannot be
//                    opened it prints "error N" (GetLastError) and ends with 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "hold") != 0) {
        std::fprintf(stderr, "usage: kelvora_probe_hold hold FILE MS\n");
        return 2;
    }
    HANDLE file = CreateFileA(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    CloseHandle(file);
    return 0;
}
