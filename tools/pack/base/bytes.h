// Little-endian access to byte buffers. Readers take the buffer and an offset
// and expect the caller to have checked the range with Fits().
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::pack {

using Bytes = std::vector<uint8_t>;

// The builder's failure form: the text goes to *error (when wanted) and the
// caller returns false.
inline bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Bytes read but not owned: a buffer or a file mapped into memory.
class ByteView {
public:
    ByteView() = default;
    ByteView(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    ByteView(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}  // NOLINT: implicit on purpose

    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t& operator[](std::size_t at) const { return data_[at]; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }

private:
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// True when [offset, offset + length) lies inside a buffer of `size` bytes,
// without overflowing.
inline bool Fits(std::size_t size, std::size_t offset, std::size_t length) {
    return offset <= size && length <= size - offset;
}

inline uint16_t Get16(ByteView b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
inline uint32_t Get32(ByteView b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint64_t Get64(ByteView b, std::size_t at) {
    return static_cast<uint64_t>(Get32(b, at)) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}

inline void Set16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Set32(Bytes& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void Append16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Append32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Rounds up to a multiple of `alignment` (a power of two); false on overflow.
inline bool AlignUp(uint64_t value, uint64_t alignment, uint64_t* out) {
    const uint64_t mask = alignment - 1;
    if (value > UINT64_MAX - mask) return false;
    *out = (value + mask) & ~mask;
    return true;
}

inline bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace kv::pack
