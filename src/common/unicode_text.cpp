#include "common/unicode_text.h"

#include <cstdint>

namespace kv {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one code point from s (at most `left` bytes); *used gets the bytes
// taken. An invalid sequence gives U+FFFD and takes its longest valid
// beginning (at least one byte).
uint32_t DecodeOne(const unsigned char* s, std::size_t left, std::size_t* used, bool* valid) {
    const unsigned char b = s[0];
    *valid = true;
    if (b < 0x80) {
        *used = 1;
        return b;
    }
    std::size_t more;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
        cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        cp = b & 0x0Fu;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        cp = b & 0x07u;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        *used = 1;
        *valid = false;
        return kReplacement;
    }
    std::size_t i = 1;
    for (; i <= more; ++i) {
        const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (i >= left || s[i] < min || s[i] > max) {
            *used = i;
            *valid = false;
            return kReplacement;
        }
        cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    *used = i;
    return cp;
}

// Walks the text once: the UTF-16 units it takes, written to `out` too when
// `out` is given (the caller has checked that they fit).
std::size_t WalkUtf8(const unsigned char* s, std::size_t length, char16_t* out) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < length;) {
        std::size_t used;
        bool valid;
        const uint32_t cp = DecodeOne(s + at, length - at, &used, &valid);
        at += used;
        if (cp >= 0x10000) {
            if (out) {
                out[n] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[n + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            n += 2;
        } else {
            if (out) out[n] = static_cast<char16_t>(cp);
            ++n;
        }
    }
    return n;
}

}  // namespace

std::size_t Utf8ToUtf16(const char* text, std::size_t length, char16_t* out, std::size_t cap) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const std::size_t need = WalkUtf8(s, length, nullptr);
    if (out != nullptr && need <= cap) WalkUtf8(s, length, out);
    return need;
}

namespace {

// The code point at text[at] (a pair taken whole, a lone surrogate as
// U+FFFD); *used gets 1 or 2.
uint32_t NextCodePoint(const char16_t* text, std::size_t length, std::size_t at, std::size_t* used) {
    const uint32_t u = text[at];
    *used = 1;
    if (u >= 0xD800 && u <= 0xDBFF && at + 1 < length && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
        *used = 2;
        return 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(text[at + 1]) - 0xDC00);
    }
    if (u >= 0xD800 && u <= 0xDFFF) return kReplacement;
    return u;
}

std::size_t EncodedSize(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

std::size_t Utf16ToUtf8(const char16_t* text, std::size_t length, char* out, std::size_t cap) {
    std::size_t need = 0;
    for (std::size_t at = 0; at < length;) {
        std::size_t used;
        need += EncodedSize(NextCodePoint(text, length, at, &used));
        at += used;
    }
    if (out == nullptr || need > cap) return need;
    auto* o = reinterpret_cast<unsigned char*>(out);
    for (std::size_t at = 0; at < length;) {
        std::size_t used;
        const uint32_t cp = NextCodePoint(text, length, at, &used);
        at += used;
        switch (EncodedSize(cp)) {
            case 1:
                *o++ = static_cast<unsigned char>(cp);
                break;
            case 2:
                *o++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
                *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            case 3:
                *o++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
                *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            default:
                *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
                *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
        }
    }
    return need;
}

bool IsValidUtf8(const char* text, std::size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < length;) {
        std::size_t used;
        bool valid;
        DecodeOne(s + at, length - at, &used, &valid);
        if (!valid) return false;
        at += used;
    }
    return true;
}

std::size_t Utf8WholePrefix(const char* text, std::size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // The last lead byte within the last four bytes: when the sequence it
    // begins needs more bytes than are left, it is dropped.
    std::size_t back = 0;
    while (back < 4 && back < length && (s[length - 1 - back] & 0xC0) == 0x80) ++back;
    if (back == length || back == 4) return length;
    const unsigned char lead = s[length - 1 - back];
    const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return size > back + 1 ? length - 1 - back : length;
}

}  // namespace kv
