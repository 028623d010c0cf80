// The settings table and archive appended to a Linux launcher executable.
//
// Layout (little-endian, unpadded), at the very end of the file:
//   ...ELF stub...                      stubSize bytes, untouched
//   payload:
//     "KVPAYLD1" magic (8), version uint32 (=1), entry count uint32,
//     entries: id uint32, length uint32, text (length bytes, no terminator),
//     archive length uint32, archive blob (the embedded-archive layout)
//   trailer (24 bytes):
//     payload offset uint64, payload length uint64, "KVTRAIL1" (8)
//
// The trailer's offset is the stub size; the payload fills the file exactly
// from there up to the trailer, and its parts fill the payload exactly. Ids
// are unique. A file whose last 8 bytes are not "KVTRAIL1" carries no payload
// (Absent); one that has the trailer but breaks any of these rules is Corrupt.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The Linux launcher carries this text in an ELF section of this name, so
// that the builder takes only a Kelvora launcher as a stub.
#define KV_LAUNCHER_MARK "KELVORA-LAUNCHER-1"
#define KV_LAUNCHER_MARK_SECTION ".kelvora"

namespace kv {

struct PayloadView {
    std::map<unsigned, std::string> settings;
    const unsigned char* archive = nullptr;  // points into the file bytes
    std::size_t archiveSize = 0;
    std::size_t stubSize = 0;                // bytes before the payload
};

enum class PayloadStatus { Ok, Absent, Corrupt };
// Never reads outside [file, file + size). *out is filled only for Ok and
// left empty otherwise.
PayloadStatus ParsePayload(const unsigned char* file, std::size_t size, PayloadView* out);

// True when the file is a 64-bit little-endian ELF image with bytes after
// the end of its headers, sections and segments: a launcher whose payload
// was followed by appended bytes (or a stub with anything appended) has
// them, a bare stub or a packed launcher (payload found) does not count.
bool HasBytesAfterElfImage(const unsigned char* file, std::size_t size);

// The payload and its trailer, to be written right after the stub's
// stubSize bytes. Empty when a text or the archive is too large for the
// format's 32-bit lengths.
std::vector<unsigned char> BuildPayload(const std::map<unsigned, std::string>& settings,
                                        const std::vector<unsigned char>& archive, std::size_t stubSize);

}  // namespace kv
