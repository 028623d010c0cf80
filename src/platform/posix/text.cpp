// Text conversion (UTF-8 is the Linux "ANSI code page") and the user's
// standard folders.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_internal.h"

namespace plat {
namespace {

// Decodes one code point at s; *used gets the bytes taken. An invalid
// sequence gives U+FFFD for its longest valid beginning (at least one byte),
// so decoding always moves on.
uint32_t DecodeOne(const unsigned char* s, std::size_t* used) {
    const unsigned char b = s[0];
    if (b < 0x80) {
        *used = 1;
        return b;
    }
    int more;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        *used = 1;
        return 0xFFFD;
    }
    std::size_t i = 1;
    for (; i <= static_cast<std::size_t>(more); ++i) {
        const unsigned char c = s[i];  // a terminator stops this, as it is no continuation byte
        const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (c < min || c > max) {
            *used = i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    *used = i;
    return cp;
}

}  // namespace

int AnsiToUtf16(const char* text, char16_t* out, int cap) {
    if (text == nullptr || cap < 0 || (cap > 0 && out == nullptr)) {
        SetLastError(posix::kErrorInvalidParameter);
        return 0;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    int units = 0;
    for (;;) {
        std::size_t used;
        const uint32_t cp = *s == 0 ? 0 : DecodeOne(s, &used);
        const int need = cp >= 0x10000 ? 2 : 1;
        if (units > 0x7FFFFFFF - need) {
            SetLastError(posix::kErrorInvalidParameter);
            return 0;
        }
        if (cap > 0) {
            if (units + need > cap) {
                SetLastError(posix::kErrorInsufficientBuffer);
                return 0;
            }
            if (need == 2) {
                out[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[units + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out[units] = static_cast<char16_t>(cp);
            }
        }
        units += need;
        if (cp == 0) return units;
        s += used;
    }
}

bool ShellFolderPath(int csidl, char* buf260) {
    constexpr int kAppData = 26, kLocalAppData = 28, kPersonal = 5;
    const char* env;
    const char* fallback;
    switch (csidl) {
        case kAppData: env = "XDG_CONFIG_HOME"; fallback = ".config"; break;
        case kLocalAppData: env = "XDG_DATA_HOME"; fallback = ".local/share"; break;
        case kPersonal: env = "XDG_DOCUMENTS_DIR"; fallback = "Documents"; break;
        default: SetLastError(kErrorNotSupported); return false;
    }
    if (buf260 == nullptr) return false;
    buf260[0] = '\0';
    char path[512];
    const char* value = std::getenv(env);
    int n;
    if (value != nullptr && value[0] == '/') {  // relative values are to be ignored
        n = std::snprintf(path, sizeof path, "%s", value);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            SetLastError(kErrorFileNotFound);
            return false;
        }
        n = std::snprintf(path, sizeof path, "%s%s%s", home, home[std::strlen(home) - 1] == '/' ? "" : "/",
                          fallback);
    }
    if (n < 0 || n >= 260) {
        SetLastError(posix::kErrorInsufficientBuffer);
        return false;
    }
    if (csidl == kPersonal) {
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(kErrorFileNotFound);
            return false;
        }
    }
    std::memcpy(buf260, path, static_cast<std::size_t>(n) + 1);
    return true;
}

}  // namespace plat
