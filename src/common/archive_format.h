// The embedded archive: int32 count, then per entry: name + NUL, FILETIME
// (low, high), uint32 length, contents. Little-endian, unpadded.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr std::size_t kMaxArchiveName = 271;

struct ArchiveEntry {
    const char* name = nullptr;  // points into the blob, zero-terminated
    std::size_t nameLength = 0;
    uint64_t fileTime = 0;
    uint32_t length = 0;
    const unsigned char* data = nullptr;
};

// Reads entries one by one and never reads outside the blob.
class ArchiveReader {
public:
    ArchiveReader(const unsigned char* blob, std::size_t size);
    // False when the blob is too small to hold the count.
    bool ok() const { return ok_; }
    int32_t count() const { return count_; }
    enum class Next { Entry, End, Corrupt };
    // End after `count` entries (none when count <= 0); Corrupt when the next
    // entry does not fit whole in the blob or its name is empty or too long.
    Next next(ArchiveEntry* entry);

private:
    const unsigned char* blob_;
    std::size_t size_;
    std::size_t offset_ = 4;
    int32_t count_ = 0;
    int32_t read_ = 0;
    bool ok_ = false;
};

// A name the launcher may write: not empty, at most 271 bytes, no drive, no
// leading separator, no ".." part, no part that names a Windows device
// ("NUL", "con.jar", "COM1").
bool IsSafeArchiveName(const char* name, std::size_t length);

// A file name part Windows resolves to a device rather than a file: CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$ and CONOUT$, in any case, with any
// extension and with spaces before the extension ("nul .jar").
bool IsDevicePart(const char* part, std::size_t length);

}  // namespace kv
