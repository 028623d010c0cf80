// The settings file: read whole, its encoding decided here, and looked up
// with the shared INI rules (common/profile_text.h). UTF-8 with or without a
// byte order mark; UTF-16 with its mark; any other file that is not valid
// UTF-8 is text in the ANSI code page, as files written for the system's own
// INI reader are.
#include <cstdlib>

#include "common/profile_text.h"
#include "platform/win32/win32_internal.h"

namespace plat {

namespace {

constexpr DWORD kLargestFile = 16u << 20;  // a settings file is a few lines

// The file's bytes with two zero bytes after them; nullptr when unreadable.
char* ReadWholeFile(const char* path, DWORD* size) {
    win32::WidePath wide(path);
    if (!wide.ok()) return nullptr;
    HANDLE h = ::CreateFileW(wide.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER length;
    char* bytes = nullptr;
    if (::GetFileSizeEx(h, &length) && length.QuadPart <= kLargestFile) {
        const DWORD want = static_cast<DWORD>(length.QuadPart);
        bytes = static_cast<char*>(std::malloc(want + 2u));
        DWORD got = 0;
        if (bytes != nullptr && (want == 0 || ::ReadFile(h, bytes, want, &got, nullptr))) {
            bytes[got] = '\0';
            bytes[got + 1] = '\0';
            *size = got;
        } else {
            std::free(bytes);
            bytes = nullptr;
        }
    }
    ::CloseHandle(h);
    return bytes;
}

// UTF-16 units as a zero-terminated UTF-8 heap text.
char* FromUtf16(const char16_t* units, std::size_t count) {
    const std::size_t need = kv::Utf16ToUtf8(units, count, nullptr, 0);
    char* text = static_cast<char*>(std::malloc(need + 1));
    if (text == nullptr) return nullptr;
    kv::Utf16ToUtf8(units, count, text, need);
    text[need] = '\0';
    return text;
}

// The file's text as UTF-8 (a heap text the caller frees), or nullptr.
char* DecodeSettingsText(char* bytes, DWORD size, const char** start) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    if (size >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool bigEndian = b[0] == 0xFE;
        const std::size_t count = (size - 2) / 2;
        auto* units = static_cast<char16_t*>(std::malloc((count + 1) * sizeof(char16_t)));
        if (units == nullptr) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char lo = b[2 + 2 * i + (bigEndian ? 1 : 0)], hi = b[2 + 2 * i + (bigEndian ? 0 : 1)];
            units[i] = static_cast<char16_t>(lo | (hi << 8));
        }
        char* text = FromUtf16(units, count);
        std::free(units);
        *start = text;
        return text;
    }
    if (size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        *start = bytes + 3;
        return bytes;
    }
    if (kv::IsValidUtf8(bytes, size)) {
        *start = bytes;
        return bytes;
    }
    const int units = ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
    if (units <= 0) return nullptr;
    auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)));
    if (wide == nullptr) return nullptr;
    ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), wide, units);
    char* text = FromUtf16(reinterpret_cast<const char16_t*>(wide), static_cast<std::size_t>(units));
    std::free(wide);
    *start = text;
    return text;
}

}  // namespace

uint32_t ReadProfileString(const char* section, const char* key, char* buf, uint32_t cap, const char* path) {
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    if (!section || !path) return 0;
    DWORD size = 0;
    char* bytes = ReadWholeFile(path, &size);
    if (bytes == nullptr) return 0;
    const char* start = nullptr;
    char* text = DecodeSettingsText(bytes, size, &start);
    uint32_t copied = text == nullptr ? 0
                      : key       ? kv::FindProfileValue(start, section, key, buf, cap)
                                  : kv::ListProfileKeys(start, section, buf, cap);
    if (text != bytes) std::free(text);
    std::free(bytes);
    // A value cut to the buffer ends at a whole character.
    if (key && copied == cap - 1) {
        copied = static_cast<uint32_t>(kv::Utf8WholePrefix(buf, copied));
        buf[copied] = '\0';
    }
    return copied;
}

}  // namespace plat
