// A secret's bytes (a service account's password and its copies on the way
// to the service manager): overwritten in a way the compiler keeps, and a
// buffer that does so when it goes out of scope, on every way out.
#pragma once
#include <cstddef>

namespace kv {

inline void WipeBytes(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

template <class Unit, std::size_t N>
struct SecretBuffer {
    Unit text[N] = {};
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { WipeBytes(text, sizeof text); }
};

}  // namespace kv
