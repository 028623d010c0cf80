// Reader of the embedded archive. Every read is bounds-checked against the
// blob first: the archive comes from a resource that anyone can rewrite, so a
// count, name or length that reaches past the end yields Corrupt, never a read
// outside the blob.
#include "common/archive_format.h"

#include <cstring>

namespace kv {

namespace {

// Once an entry has been found corrupt the reader stays corrupt: offset_ is
// parked past any possible blob size.
constexpr std::size_t kCorruptOffset = static_cast<std::size_t>(-1);

uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ArchiveReader::ArchiveReader(const unsigned char* blob, std::size_t size) : blob_(blob), size_(blob ? size : 0) {
    if (blob_ && size_ >= 4) {
        count_ = static_cast<int32_t>(ReadU32(blob_));
        ok_ = true;
    }
}

ArchiveReader::Next ArchiveReader::next(ArchiveEntry* entry) {
    // A blob of at most one byte is "no archive"; two or three bytes cannot
    // even hold the count.
    if (!ok_) return size_ <= 1 ? Next::End : Next::Corrupt;
    if (offset_ == kCorruptOffset) return Next::Corrupt;
    if (count_ <= 0 || read_ >= count_) return Next::End;

    const std::size_t start = offset_;
    if (start >= size_) {
        offset_ = kCorruptOffset;
        return Next::Corrupt;
    }
    // The terminator must come within kMaxArchiveName + 1 bytes.
    std::size_t window = size_ - start;
    if (window > kMaxArchiveName + 1) window = kMaxArchiveName + 1;
    const void* nul = std::memchr(blob_ + start, 0, window);
    if (!nul) {
        offset_ = kCorruptOffset;
        return Next::Corrupt;
    }
    const std::size_t nameLength = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (blob_ + start));
    if (nameLength == 0) {
        offset_ = kCorruptOffset;
        return Next::Corrupt;
    }
    // Name, terminator, FILETIME and length must fit before the contents.
    const std::size_t fixed = nameLength + 1 + 8 + 4;
    if (size_ - start < fixed) {
        offset_ = kCorruptOffset;
        return Next::Corrupt;
    }
    const unsigned char* p = blob_ + start + nameLength + 1;
    const uint64_t low = ReadU32(p);
    const uint64_t high = ReadU32(p + 4);
    const uint32_t length = ReadU32(p + 8);
    if (size_ - start - fixed < length) {
        offset_ = kCorruptOffset;
        return Next::Corrupt;
    }
    if (entry) {
        entry->name = reinterpret_cast<const char*>(blob_ + start);
        entry->nameLength = nameLength;
        entry->fileTime = high << 32 | low;
        entry->length = length;
        entry->data = blob_ + start + fixed;
    }
    offset_ = start + fixed + length;
    ++read_;
    return Next::Entry;
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A part that Windows would resolve to the parent directory: ".." itself, and
// the forms that path normalisation turns into it (trailing dots and spaces
// are dropped from every part).
bool IsParentPart(const char* part, std::size_t length) {
    std::size_t dots = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (part[i] == '.')
            ++dots;
        else if (part[i] != ' ')
            return false;
    }
    return dots >= 2;
}

}  // namespace

// A part Windows resolves to a device rather than a file in the directory:
// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$ and CONOUT$, in any case,
// with any extension and with spaces before the extension ("nul .jar").
bool IsDevicePart(const char* part, std::size_t length) {
    std::size_t base = 0;
    while (base < length && part[base] != '.') ++base;
    while (base > 0 && part[base - 1] == ' ') --base;
    if (base < 3 || base > 7) return false;
    char upper[8] = {};
    for (std::size_t i = 0; i < base; ++i)
        upper[i] = (part[i] >= 'a' && part[i] <= 'z') ? static_cast<char>(part[i] - 'a' + 'A') : part[i];
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices)
        if (std::strcmp(upper, device) == 0) return true;
    return base == 4 && (std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}


bool IsSafeArchiveName(const char* name, std::size_t length) {
    if (!name || length == 0 || length > kMaxArchiveName) return false;
    if (IsSeparator(name[0])) return false;
    if (IsSeparator(name[length - 1])) return false;  // names a directory
    std::size_t partStart = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length) {
            const char c = name[i];
            if (c == '\0') return false;
            // A drive ("C:") or an alternate data stream ("a.jar:x").
            if (c == ':') return false;
            if (!IsSeparator(c)) continue;
        }
        if (IsParentPart(name + partStart, i - partStart) || IsDevicePart(name + partStart, i - partStart))
            return false;
        partStart = i + 1;
    }
    return true;
}

}  // namespace kv
