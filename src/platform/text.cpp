// The seam's text conversions: UTF-8 inside the launcher, UTF-16 where the
// system or the VM wants it. The same on both sides.
#include <cstring>

#include "common/secret_text.h"
#include "common/unicode_text.h"
#include "platform/platform.h"

namespace plat {

namespace {
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
}  // namespace

// Measures first, converts second. The result counts UTF-16 units with the closing zero, so "ab"
// gives 3, and cap 0 asks for that size; a result of 0 can then only mean failure.
int Utf8ToUtf16(const char* text, char16_t* out, int cap) {
    if (text == nullptr || cap < 0 || (cap > 0 && out == nullptr)) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    const std::size_t length = std::strlen(text);
    const std::size_t units = kv::Utf8ToUtf16(text, length, nullptr, 0);
    // Refused here so that units + 1 still fits the int that is returned.
    if (units >= 0x7FFFFFFF) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    const int need = static_cast<int>(units) + 1;
    if (cap == 0) return need;
    if (need > cap) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    kv::Utf8ToUtf16(text, length, out, units);
    out[units] = u'\0';
    return need;
}

int Utf16ToUtf8(const char16_t* text, char* out, int cap) {
    if (text == nullptr || out == nullptr || cap <= 0) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    std::size_t length = 0;
    while (text[length] != u'\0') ++length;
    const std::size_t bytes = kv::Utf16ToUtf8(text, length, nullptr, 0);
    // Equal is already too long, as the zero needs a byte: cap 4 takes three bytes of text.
    if (bytes >= static_cast<std::size_t>(cap)) {
        out[0] = '\0';
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    kv::Utf16ToUtf8(text, length, out, bytes);
    out[bytes] = '\0';
    return static_cast<int>(bytes) + 1;
}

// The result leaves the zero out, unlike the two above: an empty line is 0, failure is -1.
int SecretLineFromUtf16(const char16_t* units, std::size_t count, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return -1;
    // Line feed before carriage return: "ab\r\n" goes from 4 to 3 to 2 units. Tested the other way
    // round, the carriage return would stay.
    if (count > 0 && units[count - 1] == u'\n') --count;
    if (count > 0 && units[count - 1] == u'\r') --count;
    const std::size_t bytes = kv::Utf16ToUtf8(units, count, nullptr, 0);
    if (bytes + 1 > cap) {
        kv::WipeBytes(buf, cap);
        return -1;
    }
    kv::Utf16ToUtf8(units, count, buf, bytes);
    buf[bytes] = '\0';
    return static_cast<int>(bytes);
}

}  // namespace plat
