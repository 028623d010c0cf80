// The settings file's INI text: the rules of the Windows reader. Section and
// key names match case-insensitively (ASCII), names and values are trimmed,
// one pair of matching surrounding quotes is removed from a value, lines
// beginning with ';' are comments, and the first matching key wins. No OS
// calls: the platform reads the file and decides its encoding.
#pragma once
#include <cstdint>

namespace kv {

// The value of key in section of the zero-terminated text, copied into buf
// (cut to cap - 1 bytes, zero-terminated): the bytes copied, 0 when the key
// is missing or empty.
uint32_t FindProfileValue(const char* text, const char* section, const char* key, char* buf, uint32_t cap);

// The keys of section, each as written (trimmed) and zero-terminated, one
// after the other, and a zero after the last: the bytes used before that
// final zero, 0 when there are none. Keys that do not fit are left out.
uint32_t ListProfileKeys(const char* text, const char* section, char* buf, uint32_t cap);

}  // namespace kv
