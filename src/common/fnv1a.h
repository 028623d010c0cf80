// FNV-1a, 64 bits: the one hash behind the launcher's names and keys
// (instance channels, the mutex name, extraction folders, sharing keys).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr uint64_t kFnv1aOffset = 14695981039346656037ull;

// The hash of `n` bytes at `data`, continuing from `hash` (kFnv1aOffset to start).
inline uint64_t Fnv1a(uint64_t hash, const void* data, std::size_t n) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace kv
