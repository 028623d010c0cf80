// A minimal PE/COFF reader and writer: just enough of the headers to find and
// replace the resource section of a PE32 or PE32+ image. Every offset read
// from the file is checked against the file before it is used.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/output_plan.h"

namespace kv::pack {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr int kDirResource = 2;
constexpr int kDirSecurity = 4;
constexpr int kDirDebug = 6;

struct PeSection {
    char name[9] = {};  // zero-terminated copy of the 8-byte name
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t rawSize = 0;
    uint32_t rawPointer = 0;
    uint32_t characteristics = 0;
    // Bytes of the section mapped from the file (raw size, limited by the
    // virtual size when that is set).
    uint32_t MappedSize() const;
    uint32_t VirtualEnd() const;  // virtualAddress + (virtualSize or rawSize)
};

struct PeImage {
    bool pe32Plus = false;
    uint16_t machine = 0;
    uint16_t subsystem = 0;
    std::size_t coffOffset = 0;      // COFF file header (after "PE\0\0")
    std::size_t optionalOffset = 0;  // optional header
    uint16_t optionalSize = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t sizeOfImage = 0;
    uint32_t checksum = 0;
    uint32_t directoryCount = 0;  // data directories present (at most 16)
    std::size_t directoryOffset = 0;
    std::size_t sectionTableOffset = 0;
    std::vector<PeSection> sections;

    uint32_t DirectoryRva(int index) const;
    uint32_t DirectorySize(int index) const;
    std::size_t ChecksumOffset() const { return optionalOffset + 64; }
    ByteView file;  // the bytes parsed
};

// Parses and validates the headers and the section table. On failure `error`
// says what is wrong in words a user can act on.
bool ParsePe(ByteView file, PeImage* image, std::string* error);

// Maps [rva, rva + length) to a file offset; it must lie wholly in the mapped
// bytes of one section.
bool RvaToOffset(const PeImage& image, uint32_t rva, uint32_t length, std::size_t* offset);

// Index of the section that contains `rva`, or -1.
int SectionOfRva(const PeImage& image, uint32_t rva);


// Replaces the image's resources with `section` (a resource section already
// laid out for `sectionRva`, see PlaceResourceSection). The new section is the
// last one: the old resource section is rewritten in place when it is last,
// otherwise it stays as dead bytes under another name and a new section is
// added. Drops the Authenticode signature, keeps any other trailing data, and
// recomputes the checksum.
bool ReplaceResourceSection(const Bytes& file, const PeImage& image, const Bytes& section, uint32_t sectionRva,
                            Bytes* out, std::string* error);

// The same as a plan: `section` as planned pieces, the result borrowing
// `file`'s bytes (keep `file` alive until the plan is written). The checksum
// is left to the plan's writer. With `timeStamp` the COFF header's
// TimeDateStamp is set to it; otherwise the image's is kept.
bool PlanResourceReplacement(ByteView file, const PeImage& image, const OutputPlan& section, uint32_t sectionRva,
                             OutputPlan* out, std::string* error, std::optional<uint32_t> timeStamp = std::nullopt);

// The RVA at which ReplaceResourceSection will place the resource section.
bool PlaceResourceSection(const PeImage& image, uint32_t* sectionRva, std::string* error);

}  // namespace kv::pack
