// UTF-8 and UTF-16 conversions, the same on every platform. Text inside the
// launcher is UTF-8; the Windows calls take UTF-16. Neither direction fails
// on bad input: an invalid UTF-8 sequence becomes U+FFFD for its longest
// valid beginning (at least one byte, so decoding always moves on), a lone
// UTF-16 surrogate becomes U+FFFD. No OS calls.
#pragma once
#include <cstddef>

namespace kv {

// Converts length bytes of UTF-8 to UTF-16 and answers the units the whole
// text needs (no terminator is written or counted). The units are written
// only when they all fit in cap (out may be nullptr with cap 0 to measure).
std::size_t Utf8ToUtf16(const char* text, std::size_t length, char16_t* out, std::size_t cap);

// Converts length units of UTF-16 to UTF-8 and answers the bytes the whole
// text needs (no terminator); written only when they all fit in cap.
std::size_t Utf16ToUtf8(const char16_t* text, std::size_t length, char* out, std::size_t cap);

// Whether length bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF). Plain ASCII is.
bool IsValidUtf8(const char* text, std::size_t length);

// The length of text without a sequence that the end of its length cuts
// short (a text cut to a buffer then ends at a whole character).
std::size_t Utf8WholePrefix(const char* text, std::size_t length);

}  // namespace kv
