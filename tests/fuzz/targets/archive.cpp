// The embedded-archive reader on any blob: it never reads outside the blob,
// every entry it yields lies whole inside it, directly after the previous
// one, and a name it lets through as safe cannot leave the extraction
// directory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "common/archive_format.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Windows drops trailing dots and spaces from every part of a path, so a
// part that trims down to ".." (or to nothing, after two or more dots)
// climbs out; so does a drive or a rooted name.
bool EscapesDirectory(const std::string& name) {
    if (name.empty() || IsSeparator(name[0])) return true;
    if (name.find(':') != std::string::npos) return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !IsSeparator(name[i])) continue;
        std::string part = name.substr(start, i - start);
        std::size_t dots = 0;
        bool other = false;
        for (char c : part) {
            if (c == '.') ++dots;
            else if (c != ' ') other = true;
        }
        if (!other && dots >= 2) return true;
        start = i + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A private copy of exactly `size` bytes, so ASan sees any read past it.
    std::vector<unsigned char> blob(data, data + size);
    const unsigned char* begin = blob.data();
    kv::ArchiveReader reader(begin, blob.size());
    FUZZ_CHECK(reader.ok() == (size >= 4));

    std::size_t expectedOffset = 4;
    int32_t entries = 0;
    kv::ArchiveReader::Next next;
    kv::ArchiveEntry entry;
    while ((next = reader.next(&entry)) == kv::ArchiveReader::Next::Entry) {
        ++entries;
        FUZZ_CHECK(entries <= reader.count());
        const std::size_t nameAt = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(entry.name) - begin);
        FUZZ_CHECK(nameAt == expectedOffset);
        FUZZ_CHECK(entry.nameLength >= 1 && entry.nameLength <= kv::kMaxArchiveName);
        FUZZ_CHECK(nameAt + entry.nameLength + 13 <= size);
        FUZZ_CHECK(entry.name[entry.nameLength] == '\0');
        FUZZ_CHECK(std::strlen(entry.name) == entry.nameLength);
        const std::size_t dataAt = static_cast<std::size_t>(entry.data - begin);
        FUZZ_CHECK(dataAt == nameAt + entry.nameLength + 13);
        FUZZ_CHECK(entry.length <= size - dataAt);
        uint32_t low, high, length;
        std::memcpy(&low, begin + nameAt + entry.nameLength + 1, 4);
        std::memcpy(&high, begin + nameAt + entry.nameLength + 5, 4);
        std::memcpy(&length, begin + nameAt + entry.nameLength + 9, 4);
        FUZZ_CHECK(entry.fileTime == (uint64_t{high} << 32 | low));
        FUZZ_CHECK(entry.length == length);
        expectedOffset = dataAt + entry.length;

        const std::string name(entry.name, entry.nameLength);
        if (kv::IsSafeArchiveName(entry.name, entry.nameLength)) FUZZ_CHECK(!EscapesDirectory(name));
    }
    // The end, or the damage, is final.
    if (next == kv::ArchiveReader::Next::End) {
        FUZZ_CHECK(entries == (reader.count() > 0 ? reader.count() : 0) || size <= 1);
    }
    FUZZ_CHECK(reader.next(&entry) == next);
    FUZZ_CHECK(reader.next(nullptr) == next);

    // The name check on the raw bytes too (names with a NUL inside).
    const std::size_t nameLength = size < 300 ? size : 300;
    if (kv::IsSafeArchiveName(reinterpret_cast<const char*>(begin), nameLength)) {
        FUZZ_CHECK(std::memchr(begin, 0, nameLength) == nullptr);
        FUZZ_CHECK(nameLength <= kv::kMaxArchiveName);
        FUZZ_CHECK(!EscapesDirectory(std::string(reinterpret_cast<const char*>(begin), nameLength)));
    }
    return 0;
}
