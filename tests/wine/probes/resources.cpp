// kelvora_probe_resources FILE [ID...]
//
// Loads FILE as a data file (it is never run) and prints, in binary mode so
// that the bytes arrive unchanged:
//   acp <code page>
//   string <id> A <count> <LoadStringA text in the ANSI code page>
//   string <id> W <count> <LoadStringW text converted to UTF-8>
//   rcdata 16000 <size> | rcdata 16000 missing
// one line per item. Exit status 2 when FILE cannot be loaded.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvora_probe_resources FILE [ID...]\n");
        return 2;
    }
    HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], GetLastError());
        return 2;
    }
    std::printf("acp %u\n", GetACP());
    std::vector<char> text(1 << 17);
    std::vector<wchar_t> wide(1 << 16);
    std::vector<char> utf8(1 << 18);
    for (int i = 2; i < argc; ++i) {
        unsigned id = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
        int count = LoadStringA(module, id, text.data(), static_cast<int>(text.size()));
        std::printf("string %u A %d ", id, count);
        std::fwrite(text.data(), 1, count > 0 ? static_cast<size_t>(count) : 0, stdout);
        std::printf("\n");
        int wcount = LoadStringW(module, id, wide.data(), static_cast<int>(wide.size()));
        int bytes = wcount > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide.data(), wcount, utf8.data(),
                                                     static_cast<int>(utf8.size()), nullptr, nullptr)
                               : 0;
        std::printf("string %u W %d ", id, wcount);
        std::fwrite(utf8.data(), 1, bytes > 0 ? static_cast<size_t>(bytes) : 0, stdout);
        std::printf("\n");
    }
    HRSRC archive = FindResourceA(module, MAKEINTRESOURCEA(16000), MAKEINTRESOURCEA(10));
    if (archive)
        std::printf("rcdata 16000 %lu\n", SizeofResource(module, archive));
    else
        std::printf("rcdata 16000 missing\n");
    FreeLibrary(module);
    return 0;
}
