// kelvora_probe_identity FILE
//
// Reads what Explorer shows of FILE (it is never run), and prints one item a
// line:
//   version-size <GetFileVersionInfoSizeA>
//   fixed <file version> <product version> <file type>   (VS_FIXEDFILEINFO, dotted)
//   translation <language> <code page>                     (hexadecimal, 4 digits)
//   string <name> <VerQueryValueA text> | string <name> missing
//   icons <ExtractIconExA(FILE, -1) count>
//   extracted <ExtractIconExA(FILE, 0, large, small, 1) result>
//   large <width>x<height> | small <width>x<height>        (of the extracted icons)
// Exit status 2 when FILE carries no version information.
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <vector>

namespace {

// The icon handle stays the caller's: this only reads it, and main destroys it afterwards. A null
// handle, which is what main passes when nothing was extracted, prints "none".
void PrintIconSize(const char* label, HICON icon) {
    ICONINFO info;
    if (!icon || !GetIconInfo(icon, &info)) {
        std::printf("%s none\n", label);
        return;
    }
    BITMAP bitmap;
    // A monochrome icon has no colour bitmap. Its mask then holds two images stacked, AND above
    // XOR, so a 32x32 icon has a 32x64 mask and the height is halved below.
    HBITMAP shown = info.hbmColor ? info.hbmColor : info.hbmMask;
    if (GetObjectA(shown, sizeof bitmap, &bitmap) == sizeof bitmap) {
        const long height = info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2;
        std::printf("%s %ldx%ld\n", label, static_cast<long>(bitmap.bmWidth), height);
    } else {
        std::printf("%s unknown\n", label);
    }
    // GetIconInfo made these bitmaps for the caller, so they are deleted here, after the last use
    // of `shown`. Destroying the icon does not free them.
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
}

}  // namespace

int main(int argc, char** argv) {
    // Text mode would turn each "\n" into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvora_probe_identity FILE\n");
        return 2;
    }
    const char* file = argv[1];
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &handle);
    std::printf("version-size %lu\n", static_cast<unsigned long>(size));
    int status = 0;
    // A file without version information still gets its icon lines. Only the final status tells
    // the difference.
    if (size == 0) {
        status = 2;
    } else {
        // VerQueryValueA returns pointers into this buffer rather than copies, so `fixed`,
        // `translation` and `text` are valid only inside this block.
        std::vector<char> data(size);
        if (!GetFileVersionInfoA(file, 0, size, data.data())) return 2;
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed && length >= sizeof *fixed) {
            // Each DWORD packs two 16-bit parts, the high one first: 0x00010002 in dwFileVersionMS
            // prints as 1.2.
            auto part = [](DWORD v, int high) { return static_cast<unsigned>(high ? HIWORD(v) : LOWORD(v)); };
            std::printf("fixed %u.%u.%u.%u %u.%u.%u.%u %lu\n", part(fixed->dwFileVersionMS, 1),
                        part(fixed->dwFileVersionMS, 0), part(fixed->dwFileVersionLS, 1), part(fixed->dwFileVersionLS, 0),
                        part(fixed->dwProductVersionMS, 1), part(fixed->dwProductVersionMS, 0),
                        part(fixed->dwProductVersionLS, 1), part(fixed->dwProductVersionLS, 0),
                        static_cast<unsigned long>(fixed->dwFileType));
        }
        WORD* translation = nullptr;
        // The length is in bytes, so 4 means one language and code page pair. Further pairs are
        // not printed.
        if (VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) &&
            length >= 4)
            std::printf("translation %04X %04X\n", static_cast<unsigned>(translation[0]), static_cast<unsigned>(translation[1]));
        const char* names[] = {"CompanyName",  "FileDescription", "FileVersion", "InternalName",
                               "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};
        for (const char* name : names) {
            char query[128];
            // The block name is fixed, not built from the translation read above. Strings stored
            // only under another language or code page therefore print as "missing".
            std::snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
            char* text = nullptr;
            if (VerQueryValueA(data.data(), query, reinterpret_cast<void**>(&text), &length) && text)
                std::printf("string %s %s\n", name, text);
            else
                std::printf("string %s missing\n", name);
        }
    }
    // Index -1 with null arrays counts the icons and extracts nothing, so there is nothing to
    // destroy.
    std::printf("icons %u\n", ExtractIconExA(file, -1, nullptr, nullptr, 0));
    HICON large = nullptr, small = nullptr;
    // When no icon is extracted both handles keep their null value, which the calls below rely on.
    std::printf("extracted %u\n", ExtractIconExA(file, 0, &large, &small, 1));
    PrintIconSize("large", large);
    PrintIconSize("small", small);
    if (large) DestroyIcon(large);
    if (small) DestroyIcon(small);
    return status;
}
