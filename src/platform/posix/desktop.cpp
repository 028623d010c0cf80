// The windowed launcher's operations on Linux: the Linux launcher is never a
// windowed program, has no message boxes, resources or consoles to allocate;
// the kind of a standard stream is what fstat says.
#include <sys/stat.h>

#include <cstdio>

#include "platform/posix/posix_internal.h"

namespace plat {

bool IsWindowedProgram() { return false; }

StreamKind StandardStreamKind(int stream) {
    struct stat st;
    if ((stream != 1 && stream != 2) || ::fstat(stream, &st) != 0) return StreamKind::None;
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return StreamKind::FileOrPipe;
    return StreamKind::Device;
}

bool DesktopVisible() { return false; }

bool ShowMessageBox(const char16_t*, const char16_t*, bool) {
    SetLastError(kErrorNotSupported);
    return false;
}

bool FindVersionResource(const unsigned char**, uint32_t*) {
    SetLastError(kErrorNotSupported);
    return false;
}

bool OpenOwnConsole() {
    SetLastError(kErrorNotSupported);
    return false;
}

int Utf16ToAnsi(const char16_t* text, char* out, int cap) {
    if (text == nullptr || out == nullptr || cap <= 0) {
        SetLastError(posix::kErrorInvalidParameter);
        return 0;
    }
    int n = 0;
    auto put = [&](unsigned char byte) {
        if (n >= cap - 1) return false;
        out[n++] = static_cast<char>(byte);
        return true;
    };
    for (const char16_t* p = text; *p; ++p) {
        uint32_t cp = *p;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = '?';  // a lone surrogate
        }
        bool ok;
        if (cp < 0x80) {
            ok = put(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            ok = n + 2 < cap && put(0xC0 | (cp >> 6)) && put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            ok = n + 3 < cap && put(0xE0 | (cp >> 12)) && put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
        } else {
            ok = n + 4 < cap && put(0xF0 | (cp >> 18)) && put(0x80 | ((cp >> 12) & 0x3F)) &&
                 put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
        }
        if (!ok) {
            out[0] = '\0';
            SetLastError(posix::kErrorInsufficientBuffer);
            return 0;
        }
    }
    out[n] = '\0';
    return n + 1;
}

}  // namespace plat
