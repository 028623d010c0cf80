/*
 * Collects text in one heap buffer: appends pass through the (text, n) form, which allocates and
 * grows it, until Release gives it away. While a buffer exists, length stays below capacity and
 * buffer[length] is zero. Running out of memory aborts the process.
 */
#include "common/string_builder.h"

#include <cstdlib>
#include <cstring>

namespace kv {

StringBuilder::~StringBuilder() { std::free(buffer); }

void StringBuilder::Append(const char* text) {
    if (text) Append(text, std::strlen(text));
}

void StringBuilder::Append(char c) { Append(&c, 1); }

void StringBuilder::Append(const char* text, std::size_t n) {
    if (!text || n == 0) return;
    if (!buffer) {
        const std::size_t want = n * 4 > 1024 ? n * 4 : 1024;
        buffer = static_cast<char*>(std::calloc(want, 1));
        if (!buffer) std::abort();
        capacity = want;
        length = 0;
    } else if (length + n > capacity - 1) {
        // Grow by 1024 bytes, or by four times the appended length when that
        // is larger; repeat until the text fits with its terminator.
        std::size_t grown = capacity;
        while (length + n > grown - 1) grown += n * 4 > 1024 ? n * 4 : 1024;
        char* bigger = static_cast<char*>(std::realloc(buffer, grown));
        if (!bigger) std::abort();
        buffer = bigger;
        capacity = grown;
    }
    std::memcpy(buffer + length, text, n);
    length += n;
    // realloc leaves the added bytes unset, so the terminator is written after each append.
    buffer[length] = '\0';
}

// An unused builder yields an allocated empty string, so the result can be freed either way.
char* StringBuilder::Release() {
    char* out = buffer;
    if (!out) {
        out = static_cast<char*>(std::calloc(1, 1));
        if (!out) std::abort();
    }
    buffer = nullptr;
    length = capacity = 0;
    return out;
}

void StringBuilder::RemoveLast() {
    if (length > 0) buffer[--length] = '\0';
}

}  // namespace kv
