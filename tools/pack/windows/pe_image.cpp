/*
 * Parses a PE image and plans a new output file in which its resource section is replaced. ParsePe
 * validates the headers and section table once, and the other functions rely on its guarantees: at
 * least one section, ascending addresses without overlap, and raw data inside the file.
 * PlaceResourceSection picks the section's address, the caller lays out the resources for that
 * address, and PlanResourceReplacement then builds patched headers and joins them with the new
 * section and the trailing data. Both make the same choice between rewriting the last section and
 * adding one, so they must be given the same image.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kv::pack {

namespace {

constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kMaxSections = 96;  // the Windows loader's limit
constexpr uint32_t kResourceCharacteristics = 0x40000040;  // initialized data, readable
constexpr uint32_t kInitializedData = 0x00000040;


// The section whose raw data ends last: trailing bytes beyond it are overlay.
uint64_t EndOfSectionData(const PeImage& image) {
    // Starting from the headers gives a sensible end even when no section has raw data. Sections
    // without raw data are skipped because their file pointer means nothing, and the sum is 64-bit
    // so that it cannot wrap.
    uint64_t end = image.sizeOfHeaders;
    for (const PeSection& s : image.sections)
        if (s.rawSize) end = std::max<uint64_t>(end, uint64_t{s.rawPointer} + s.rawSize);
    return end;
}

// The resource section can be rewritten in place when it is the last section
// both in memory and in the file.
bool IsResourceSection(const PeImage& image, int index) {
    // Compares five characters, so a name that merely begins with ".rsrc" matches too. An index of
    // -1, meaning no section, gives false.
    return index >= 0 && std::strncmp(image.sections[static_cast<std::size_t>(index)].name, ".rsrc", 5) == 0;
}

// Being last in the table means being last in memory, because ParsePe insists on ascending
// addresses. The order in the file is independent of that and needs the loop.
bool ResourceSectionIsLast(const PeImage& image, int index) {
    if (!IsResourceSection(image, index) || static_cast<std::size_t>(index) + 1 != image.sections.size()) return false;
    const PeSection& r = image.sections[static_cast<std::size_t>(index)];
    for (std::size_t i = 0; i + 1 < image.sections.size(); ++i) {
        const PeSection& s = image.sections[i];
        if (s.rawSize && s.rawPointer >= r.rawPointer) return false;
    }
    return true;
}

}  // namespace

// The bytes of the section that the file really backs. A virtual size of 0x1234 with 0x1400 raw
// bytes gives 0x1234, the rest being padding; 0x3000 with 0x200 raw bytes gives 0x200, the rest
// being zero-filled memory. A virtual size of 0 stands for the raw size.
uint32_t PeSection::MappedSize() const {
    if (virtualSize != 0 && virtualSize < rawSize) return virtualSize;
    return rawSize;
}

// Cannot wrap for a parsed image: ParsePe refuses sections that end beyond 32 bits.
uint32_t PeSection::VirtualEnd() const { return virtualAddress + (virtualSize ? virtualSize : rawSize); }

// Each directory entry is 8 bytes, address then size, so entry 2 starts at directoryOffset + 16.
// Entries the image does not have read as 0, and a negative index turns into a large unsigned one
// and gives 0 too.
uint32_t PeImage::DirectoryRva(int index) const {
    if (static_cast<uint32_t>(index) >= directoryCount) return 0;
    return Get32(file, directoryOffset + 8 * static_cast<std::size_t>(index));
}

uint32_t PeImage::DirectorySize(int index) const {
    if (static_cast<uint32_t>(index) >= directoryCount) return 0;
    return Get32(file, directoryOffset + 8 * static_cast<std::size_t>(index) + 4);
}

// Fills *image only on success. The image keeps a view of the file, so the bytes must outlive it.
// Each range is checked against the file size before it is read.
bool ParsePe(ByteView file, PeImage* image, std::string* error) {
    PeImage img;
    img.file = file;
    if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z') return Fail(error, "not a PE image (no MZ header)");
    // The offset of the PE header is read from bytes 0x3C to 0x3F, the last four of the 64-byte
    // DOS header.
    if (file.size() < 64) return Fail(error, "truncated PE image: the DOS header is cut short");
    const uint32_t peOffset = Get32(file, 0x3C);
    if (!Fits(file.size(), peOffset, 4)) return Fail(error, "truncated PE image: the PE header lies past the end");
    if (std::memcmp(&file[peOffset], "PE\0\0", 4) != 0) return Fail(error, "not a PE image (no PE signature)");
    img.coffOffset = peOffset + 4;
    if (!Fits(file.size(), img.coffOffset, kCoffHeaderSize))
        return Fail(error, "truncated PE image: the COFF header is cut short");
    img.machine = Get16(file, img.coffOffset);
    const uint16_t sectionCount = Get16(file, img.coffOffset + 2);
    img.optionalSize = Get16(file, img.coffOffset + 16);
    img.optionalOffset = img.coffOffset + kCoffHeaderSize;
    if (!Fits(file.size(), img.optionalOffset, img.optionalSize))
        return Fail(error, "truncated PE image: the optional header is cut short");
    if (img.optionalSize < 2) return Fail(error, "corrupt PE image: no optional header");
    const uint16_t magic = Get16(file, img.optionalOffset);
    std::size_t directoryCountAt;
    if (magic == kMagicPe32) {
        // Where the optional header holds its number of directories. In PE32+ it is 16 bytes
        // further on: five fields grow from 4 to 8 bytes and one 4-byte field is dropped.
        directoryCountAt = 92;
    } else if (magic == kMagicPe32Plus) {
        img.pe32Plus = true;
        directoryCountAt = 108;
    } else {
        return Fail(error, "corrupt PE image: unknown optional header magic");
    }
    // Covers the fixed fields read below, which lie at the same offsets in both formats.
    if (img.optionalSize < directoryCountAt + 4) return Fail(error, "corrupt PE image: the optional header is too small");
    const ByteView f = file;
    const std::size_t o = img.optionalOffset;
    img.sectionAlignment = Get32(f, o + 32);
    img.fileAlignment = Get32(f, o + 36);
    img.sizeOfImage = Get32(f, o + 56);
    img.sizeOfHeaders = Get32(f, o + 60);
    img.checksum = Get32(f, o + 64);
    img.subsystem = Get16(f, o + 68);
    const uint32_t declared = Get32(f, o + directoryCountAt);
    img.directoryOffset = o + directoryCountAt + 4;
    const std::size_t room = (img.optionalSize - directoryCountAt - 4) / 8;
    // The declared count is not taken at its word: it is limited to 16 and to what fits in the
    // optional header. A PE32+ header of 128 bytes has room for (128 - 108 - 4) / 8 = 2 entries,
    // whatever it declares.
    img.directoryCount = std::min<uint32_t>({declared, 16u, static_cast<uint32_t>(room)});

    if (!IsPowerOfTwo(img.fileAlignment) || !IsPowerOfTwo(img.sectionAlignment) ||
        img.fileAlignment > img.sectionAlignment || img.fileAlignment > 0x10000)
        return Fail(error, "corrupt PE image: invalid section or file alignment");
    if (sectionCount == 0 || sectionCount > kMaxSections)
        return Fail(error, "corrupt PE image: invalid number of sections");
    // The table follows the optional header at its declared size, not at the usual size of the
    // format.
    img.sectionTableOffset = img.optionalOffset + img.optionalSize;
    if (!Fits(file.size(), img.sectionTableOffset, kSectionHeaderSize * sectionCount))
        return Fail(error, "truncated PE image: the section table is cut short");
    if (img.sizeOfHeaders > file.size()) return Fail(error, "truncated PE image: the headers are cut short");

    // Where the section before ended in memory. Gaps are allowed; overlap and descending order are
    // not.
    uint32_t previousEnd = 0;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const std::size_t h = img.sectionTableOffset + kSectionHeaderSize * i;
        PeSection s;
        std::memcpy(s.name, &file[h], 8);
        s.virtualSize = Get32(f, h + 8);
        s.virtualAddress = Get32(f, h + 12);
        s.rawSize = Get32(f, h + 16);
        s.rawPointer = Get32(f, h + 20);
        s.characteristics = Get32(f, h + 36);
        // A section without raw data may carry any file pointer, so it is not checked.
        if (s.rawSize && !Fits(file.size(), s.rawPointer, s.rawSize))
            return Fail(error, std::string("truncated PE image: section ") + s.name + " reaches past the end of the file");
        // In 64 bits, since 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and pass for a valid
        // end.
        const uint64_t virtualEnd = uint64_t{s.virtualAddress} + (s.virtualSize ? s.virtualSize : s.rawSize);
        if (virtualEnd > UINT32_MAX || s.virtualAddress < previousEnd)
            return Fail(error, "corrupt PE image: sections overlap or are out of order");
        previousEnd = static_cast<uint32_t>(virtualEnd);
        img.sections.push_back(s);
    }
    *image = std::move(img);
    image->file = file;
    return true;
}

// Finds the section whose file-backed part holds the address. Addresses in the headers or in a
// section's zero-filled tail give -1, as they have no section bytes in the file.
int SectionOfRva(const PeImage& image, uint32_t rva) {
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection& s = image.sections[i];
        if (rva >= s.virtualAddress && rva - s.virtualAddress < s.MappedSize()) return static_cast<int>(i);
    }
    return -1;
}

bool RvaToOffset(const PeImage& image, uint32_t rva, uint32_t length, std::size_t* offset) {
    const int index = SectionOfRva(image, rva);
    if (index < 0) return false;
    const PeSection& s = image.sections[static_cast<std::size_t>(index)];
    const uint32_t inSection = rva - s.virtualAddress;
    // The whole range must be backed by the file, not just its first byte. With a section at
    // address 0x3000 and file offset 0x800, address 0x3010 becomes offset 0x810.
    if (!Fits(s.MappedSize(), inSection, length)) return false;
    *offset = std::size_t{s.rawPointer} + inSection;
    return true;
}

// Called before the resources are laid out, because their data entries hold image addresses and
// depend on where the section goes.
bool PlaceResourceSection(const PeImage& image, uint32_t* sectionRva, std::string* error) {
    const int index = SectionOfRva(image, image.DirectoryRva(kDirResource));
    // An address of 0 means the image has no resource directory, so there is nothing to reuse.
    if (image.DirectoryRva(kDirResource) != 0 && ResourceSectionIsLast(image, index)) {
        *sectionRva = image.sections.back().virtualAddress;
        return true;
    }
    uint64_t rva;
    // The next aligned address after the last section: an end of 0x5234 with an alignment of
    // 0x1000 gives 0x6000. Addresses stay below 2 GB.
    if (!AlignUp(image.sections.back().VirtualEnd(), image.sectionAlignment, &rva) || rva > 0x7FFFFFFF)
        return Fail(error, "corrupt PE image: no address space left for the resource section");
    *sectionRva = static_cast<uint32_t>(rva);
    return true;
}

// The file must be the bytes the image was parsed from, and sectionRva the address
// PlaceResourceSection gave for it, as the section's contents already depend on that address. *out
// is set only on success. Without a time stamp the image's own stays.
bool PlanResourceReplacement(ByteView file, const PeImage& image, const OutputPlan& section, uint32_t sectionRva,
                             OutputPlan* out, std::string* error, std::optional<uint32_t> timeStamp) {
    if (image.directoryCount <= kDirResource)
        return Fail(error, "the PE image has no resource directory entry in its optional header");
    const int oldIndex = SectionOfRva(image, image.DirectoryRva(kDirResource));
    const bool inPlace = image.DirectoryRva(kDirResource) != 0 && ResourceSectionIsLast(image, oldIndex);
    // Rewriting in place reuses the last section header, so the count grows only when a section is
    // added.
    const std::size_t sectionCount = image.sections.size() + (inPlace ? 0 : 1);
    if (sectionCount > kMaxSections) return Fail(error, "the PE image has too many sections to add one");

    // Room for the section headers: they must end before the first section's
    // data and within the declared header size.
    const uint64_t headersEnd = image.sectionTableOffset + uint64_t{kSectionHeaderSize} * sectionCount;
    uint64_t firstData = image.sizeOfHeaders;
    for (const PeSection& s : image.sections) {
        if (s.rawSize) firstData = std::min<uint64_t>(firstData, s.rawPointer);
        // The headers are mapped at the start of the image, so they must end before the first
        // section in memory as well as in the file. A table at 0x178 with six headers ends at
        // 0x178 + 6 * 40 = 0x268.
        firstData = std::min<uint64_t>(firstData, s.virtualAddress);
    }
    if (headersEnd > firstData) return Fail(error, "the PE headers have no room for another section header");
    constexpr int kDirBoundImport = 11;
    // Bound import data may sit in the headers right behind the section table, where a new section
    // header would overwrite it. In place no header is added, so the question does not arise.
    if (!inPlace && image.directoryCount > kDirBoundImport && image.DirectorySize(kDirBoundImport) != 0 &&
        image.DirectoryRva(kDirBoundImport) < headersEnd)
        return Fail(error, "the PE headers have no room for another section header");

    // Where the old data ends and the new section's data begins.
    const uint64_t dataEnd = EndOfSectionData(image);
    uint64_t newRawPointer;
    if (inPlace) {
        newRawPointer = image.sections.back().rawPointer;
        // An old resource section without raw data has no usable file position, so the new data
        // goes to the aligned end of the existing data.
        if (newRawPointer == 0 || image.sections.back().rawSize == 0) {
            if (!AlignUp(dataEnd, image.fileAlignment, &newRawPointer))
                return Fail(error, "corrupt PE image");
        }
    } else if (!AlignUp(dataEnd, image.fileAlignment, &newRawPointer)) {
        return Fail(error, "corrupt PE image");
    }
    uint64_t newRawSize;
    // The file holds whole alignment units: 0x1234 bytes with an alignment of 0x200 take 0x1400.
    if (!AlignUp(section.size(), image.fileAlignment, &newRawSize)) return Fail(error, "resources too large");
    uint64_t newImageSize;
    if (!AlignUp(uint64_t{sectionRva} + section.size(), image.sectionAlignment, &newImageSize) ||
        newImageSize > 0x7FFFFFFF || newRawPointer + newRawSize > 0x7FFFFFFF)
        return Fail(error, "resources too large for a PE image");

    // Trailing data (overlay) is kept, less the Authenticode signature, which
    // would no longer match the image.
    const uint64_t overlayStart = dataEnd;
    uint64_t certStart = 0, certEnd = 0;
    if (image.directoryCount > kDirSecurity && image.DirectorySize(kDirSecurity) != 0) {
        certStart = image.DirectoryRva(kDirSecurity);  // a file offset, not an RVA
        certEnd = certStart + image.DirectorySize(kDirSecurity);
        // Clearing both ends makes the later certEnd > certStart tests false, so nothing is cut
        // out of the overlay.
        if (certStart < overlayStart || certEnd > file.size()) certStart = certEnd = 0;  // not in the overlay: ignore
    }
    const uint64_t newOverlayStart = newRawPointer + newRawSize;
    // Translates an old file offset in the overlay to its new place; offsets before it come back
    // unchanged. With the overlay moved from 0x5000 to 0x5400 and a signature at 0x6000 to 0x6800,
    // 0x5800 becomes 0x5C00, and 0x7000 becomes 0x6C00 as the 0x800 signature bytes are gone.
    auto mapOverlayOffset = [&](uint64_t at) -> uint64_t {
        if (at < overlayStart || at > file.size()) return at;
        if (certEnd > certStart && at >= certEnd) return at - overlayStart - (certEnd - certStart) + newOverlayStart;
        return at - overlayStart + newOverlayStart;
    };

    // Everything before the new section: the headers are patched below.
    // The section and the overlay are not copied here.
    Bytes result(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(newRawPointer, dataEnd)));
    // Zero-fills the gap up to the aligned start when the data ended short of it. The section
    // table lies wholly inside result, because headersEnd was checked against the first data
    // above.
    result.resize(static_cast<std::size_t>(newRawPointer), 0);

    // Section table.
    std::size_t header;
    if (inPlace) {
        header = image.sectionTableOffset + kSectionHeaderSize * (image.sections.size() - 1);
    } else {
        header = image.sectionTableOffset + kSectionHeaderSize * image.sections.size();
        std::fill(result.begin() + static_cast<std::ptrdiff_t>(header),
                  result.begin() + static_cast<std::ptrdiff_t>(header + kSectionHeaderSize), 0);
        Set16(result, image.coffOffset + 2, static_cast<uint16_t>(sectionCount));
        // oldIndex may be -1 here, which IsResourceSection answers with false. A section of
        // another name that holds the resources keeps its name.
        if (IsResourceSection(image, oldIndex)) {
            // The old resources stay as dead bytes; renamed so that no tool
            // takes them for the live resource section.
            const std::size_t oldHeader = image.sectionTableOffset + kSectionHeaderSize * static_cast<std::size_t>(oldIndex);
            // The name fills the 8-byte field exactly; section names need no terminator at full
            // length.
            std::memcpy(&result[oldHeader], ".oldrsrc", 8);
        }
    }
    std::memcpy(&result[header], ".rsrc\0\0\0", 8);
    // The virtual size is the exact length, while the raw size below is rounded up to the file
    // alignment.
    Set32(result, header + 8, static_cast<uint32_t>(section.size()));
    Set32(result, header + 12, sectionRva);
    Set32(result, header + 16, static_cast<uint32_t>(newRawSize));
    Set32(result, header + 20, static_cast<uint32_t>(newRawPointer));
    // The relocation and line number fields, cleared because a header reused in place may still
    // hold old values.
    Set32(result, header + 24, 0);
    Set32(result, header + 28, 0);
    Set32(result, header + 32, 0);
    Set32(result, header + 36, kResourceCharacteristics);

    if (timeStamp) Set32(result, image.coffOffset + 4, *timeStamp);

    // Optional header: sizes, resource directory, signature, checksum.
    const std::size_t o = image.optionalOffset;
    uint64_t initialized = Get32(result, o + 8);
    if (inPlace) {
        const PeSection& old = image.sections.back();
        // The old section's share comes off first, so that repeated packing does not add up. From
        // 0x8000, replacing 0x1400 raw bytes by 0x2000 gives 0x8C00. The inner minimum keeps a
        // header that declares too little from going below zero.
        if (old.characteristics & kInitializedData) initialized -= std::min<uint64_t>(initialized, old.rawSize);
    }
    // A size that would pass 4 GB stays at the largest value instead of
    // wrapping to a small one (and packing again would change it once more).
    Set32(result, o + 8, static_cast<uint32_t>(std::min<uint64_t>(initialized + newRawSize, UINT32_MAX)));
    Set32(result, o + 56, static_cast<uint32_t>(newImageSize));
    Set32(result, image.directoryOffset + 8 * kDirResource, sectionRva);
    Set32(result, image.directoryOffset + 8 * kDirResource + 4, static_cast<uint32_t>(section.size()));
    // The entry is cleared even when its range was ignored above, so the output never declares a
    // signature.
    if (image.directoryCount > kDirSecurity) {
        Set32(result, image.directoryOffset + 8 * kDirSecurity, 0);
        Set32(result, image.directoryOffset + 8 * kDirSecurity + 4, 0);
    }

    // File offsets that point into moved trailing data: the COFF symbol
    // table and debug data stored outside the sections.
    const uint32_t symbols = Get32(file, image.coffOffset + 8);
    // A table that starts before the overlay has not moved and keeps its offset.
    if (symbols != 0 && symbols >= overlayStart)
        Set32(result, image.coffOffset + 8, static_cast<uint32_t>(mapOverlayOffset(symbols)));
    if (image.directoryCount > kDirDebug) {
        const uint32_t debugSize = image.DirectorySize(kDirDebug);
        std::size_t debugAt;
        // Debug entries are 28 bytes each. They are patched only when the whole directory lies in
        // the part copied to result; beyond newRawPointer there would be nothing there to write
        // to.
        if (debugSize >= 28 && RvaToOffset(image, image.DirectoryRva(kDirDebug), debugSize, &debugAt) &&
            debugAt + debugSize <= newRawPointer) {
            for (std::size_t e = 0; e + 28 <= debugSize; e += 28) {
                // The last field of an entry is the file offset of its data. It is read from the
                // original file and the new value is written to result, so the two offsets are
                // never mixed up.
                const uint32_t pointer = Get32(file, debugAt + e + 24);
                if (pointer != 0 && pointer >= overlayStart)
                    Set32(result, debugAt + e + 24, static_cast<uint32_t>(mapOverlayOffset(pointer)));
            }
        }
    }

    // The checksum is summed over the whole output when it is written. At an
    // even offset the field itself does not count: it is zero until then.
    const std::size_t checksumAt = image.ChecksumOffset();
    if (checksumAt % 2 == 0) Set32(result, checksumAt, 0);
    OutputPlan plan;
    plan.AppendShared(std::make_shared<const Bytes>(std::move(result)));
    plan.AppendPlan(section);
    // Pads the section to its raw size, so that the overlay starts exactly where mapOverlayOffset
    // assumed: 0x1234 bytes in 0x1400 need 0x1CC zeros.
    plan.AppendZeros(newOverlayStart - newRawPointer - section.size());
    auto keep = [&](uint64_t from, uint64_t to) {
        if (to > from) plan.AppendBorrowed(file.data() + from, static_cast<std::size_t>(to - from));
    };
    // The overlay goes in as the pieces before and after the signature; keep drops a piece that is
    // empty.
    if (certEnd > certStart) {
        keep(overlayStart, certStart);
        keep(certEnd, file.size());
    } else {
        keep(overlayStart, file.size());
    }
    plan.SetPeChecksumOffset(checksumAt);
    *out = std::move(plan);
    return true;
}

// Builds the same plan and writes it out to memory before returning, so file and section need to
// live only for the call. It passes no time stamp.
bool ReplaceResourceSection(const Bytes& file, const PeImage& image, const Bytes& section, uint32_t sectionRva,
                            Bytes* out, std::string* error) {
    OutputPlan sectionPlan, plan;
    sectionPlan.AppendBorrowed(section.data(), section.size());
    return PlanResourceReplacement(file, image, sectionPlan, sectionRva, &plan, error) &&
           MaterializePlan(plan, out, error);
}

}  // namespace kv::pack
