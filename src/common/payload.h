// The settings table and archive appended to a Linux launcher executable.
//
// Layout (little-endian), at the very end of the file:
//   ...ELF stub...
//   payload: "KVPAYLD1" magic (8), version uint32 (=1), entry count uint32,
//            entries: id uint32, length uint32, UTF-8 text (no terminator),
//            archive length uint32, archive blob (the embedded-archive layout)
//   trailer: payload offset uint64, payload length uint64, "KVTRAIL1" (8)
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kv {

struct PayloadView {
    std::map<unsigned, std::string> settings;
    const unsigned char* archive = nullptr;  // points into the file bytes
    std::size_t archiveSize = 0;
    std::size_t stubSize = 0;                // bytes before the payload
};

enum class PayloadStatus { Ok, Absent, Corrupt };
// Never reads outside [file, file + size).
PayloadStatus ParsePayload(const unsigned char* file, std::size_t size, PayloadView* out);

std::vector<unsigned char> BuildPayload(const std::map<unsigned, std::string>& settings,
                                        const std::vector<unsigned char>& archive, std::size_t stubSize);

}  // namespace kv
