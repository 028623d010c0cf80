// STUB: replaced by the archive owner.
#include "common/archive_format.h"
namespace kv {
ArchiveReader::ArchiveReader(const unsigned char* blob, std::size_t size) : blob_(blob), size_(size) {}
ArchiveReader::Next ArchiveReader::next(ArchiveEntry*) { return Next::End; }
bool IsSafeArchiveName(const char*, std::size_t) { return false; }
}  // namespace kv
