// A growable, zero-terminated text. Starts without a buffer; the first append
// allocates max(1024, 4 * appended length) zero-filled bytes, and an append
// that would not fit with the terminator grows the capacity by
// max(1024, 4 * appended length).
#pragma once
#include <cstddef>

namespace kv {

struct StringBuilder {
    char* buffer = nullptr;
    std::size_t length = 0;    // characters held
    std::size_t capacity = 0;  // bytes

    StringBuilder() = default;
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    void Append(const char* text);
    void Append(const char* text, std::size_t n);
    void Append(char c);
    const char* c_str() const { return buffer ? buffer : ""; }
    // Hands the buffer to the caller (free() it); the builder is empty again.
    char* Release();
    void RemoveLast();  // drops the last character, if any
};

}  // namespace kv
