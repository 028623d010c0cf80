/*
 * Writes and reads the block of settings and archive bytes that follows a launcher's ELF image.
 * ParsePayload starts from the end of the file: the trailer gives the payload's offset and length,
 * and a bounded cursor then walks the payload. BuildPayload emits the same layout front to back,
 * so a change to one must be matched in the other. HasBytesAfterElfImage uses neither and measures
 * the image from its own ELF tables. The archive pointer in a parsed view is valid only while the
 * caller keeps the file bytes.
 */
#include "common/payload.h"

#include <cstring>

namespace kv {
namespace {

constexpr char kPayloadMagic[8] = {'K', 'V', 'P', 'A', 'Y', 'L', 'D', '1'};
constexpr char kTrailerMagic[8] = {'K', 'V', 'T', 'R', 'A', 'I', 'L', '1'};
constexpr uint32_t kPayloadVersion = 1;
constexpr std::size_t kTrailerSize = 24;
constexpr std::size_t kEntryHeader = 8;  // id, length

// Starts at the highest byte, so the result does not depend on the host's byte order: the bytes 01
// 02 give 0x0201.
uint64_t ReadLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void PutLe(std::vector<unsigned char>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Reads forward through [p, p + left); every take checks the bytes left first.
class Cursor {
public:
    Cursor(const unsigned char* p, std::size_t left) : p_(p), left_(left) {}
    std::size_t left() const { return left_; }
    // On failure the position and *at stay as they were.
    bool take(std::size_t n, const unsigned char** at) {
        if (n > left_) return false;
        *at = p_;
        p_ += n;
        left_ -= n;
        return true;
    }
    bool u32(uint32_t* v) {
        const unsigned char* at;
        if (!take(4, &at)) return false;
        *v = static_cast<uint32_t>(ReadLe(at, 4));
        return true;
    }

private:
    const unsigned char* p_;
    std::size_t left_;
};

}  // namespace

bool HasBytesAfterElfImage(const unsigned char* file, std::size_t size) {
    constexpr std::size_t kHeaderSize = 64;
    if (file == nullptr || size < kHeaderSize) return false;
    // Byte 4 is the ELF class (2 means 64-bit) and byte 5 the byte order (1 means little-endian).
    // The field offsets below hold only for that form.
    if (std::memcmp(file, "\x7f" "ELF", 4) != 0 || file[4] != 2 || file[5] != 1) return false;
    const uint64_t phoff = ReadLe(file + 32, 8);
    const uint64_t shoff = ReadLe(file + 40, 8);
    // Entry sizes and counts are 16-bit fields, so their products cannot wrap in 64 bits.
    const uint64_t phentsize = ReadLe(file + 54, 2);
    const uint64_t phnum = ReadLe(file + 56, 2);
    const uint64_t shentsize = ReadLe(file + 58, 2);
    const uint64_t shnum = ReadLe(file + 60, 2);
    // Tables that do not lie inside the file: not an image this can judge.
    if (phoff > size || phnum * phentsize > size - phoff || shoff > size || shnum * shentsize > size - shoff)
        return false;
    uint64_t end = kHeaderSize;
    // Keeps the farthest end seen, so the order of calls does not matter. A range reaching outside
    // the file is ignored and cannot push end past size.
    auto extend = [&](uint64_t offset, uint64_t length) {
        if (offset <= size && length <= size - offset && offset + length > end) end = offset + length;
    };
    extend(phoff, phnum * phentsize);
    extend(shoff, shnum * shentsize);
    // 56 bytes is the size of a 64-bit program header. With smaller entries the reads below could
    // leave the table, so the loop is skipped; the section loop does the same with 64.
    for (uint64_t i = 0; i < phnum && phentsize >= 56; ++i) {
        const unsigned char* ph = file + phoff + i * phentsize;
        extend(ReadLe(ph + 8, 8), ReadLe(ph + 32, 8));  // p_offset, p_filesz
    }
    for (uint64_t i = 0; i < shnum && shentsize >= 64; ++i) {
        const unsigned char* sh = file + shoff + i * shentsize;
        if (ReadLe(sh + 4, 4) == 8) continue;  // SHT_NOBITS takes no room in the file
        extend(ReadLe(sh + 24, 8), ReadLe(sh + 32, 8));  // sh_offset, sh_size
    }
    return size > end;
}

PayloadStatus ParsePayload(const unsigned char* file, std::size_t size, PayloadView* out) {
    *out = PayloadView();
    if (file == nullptr || size < kTrailerSize) return PayloadStatus::Absent;
    const unsigned char* trailer = file + (size - kTrailerSize);
    // Without this magic the file simply has no payload; every failure after this point is
    // Corrupt.
    if (std::memcmp(trailer + 16, kTrailerMagic, 8) != 0) return PayloadStatus::Absent;

    const uint64_t offset = ReadLe(trailer, 8);
    const uint64_t length = ReadLe(trailer + 8, 8);
    // In a 1000-byte file the payload ends at 976, so an offset of 900 requires a length of 76.
    const uint64_t payloadEnd = size - kTrailerSize;
    // The payload must end exactly where the trailer starts.
    if (offset > payloadEnd || length != payloadEnd - offset) return PayloadStatus::Corrupt;

    Cursor in(file + offset, static_cast<std::size_t>(length));
    const unsigned char* magic;
    uint32_t version, count;
    if (!in.take(8, &magic) || std::memcmp(magic, kPayloadMagic, 8) != 0) return PayloadStatus::Corrupt;
    if (!in.u32(&version) || version != kPayloadVersion) return PayloadStatus::Corrupt;
    if (!in.u32(&count)) return PayloadStatus::Corrupt;
    // Every entry takes at least its header; this bounds the loop before it starts.
    if (count > in.left() / kEntryHeader) return PayloadStatus::Corrupt;

    // Filled aside, so a failure halfway through the entries leaves *out as the empty view set at
    // the start.
    PayloadView view;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id, textLength;
        const unsigned char* text;
        if (!in.u32(&id) || !in.u32(&textLength) || !in.take(textLength, &text)) return PayloadStatus::Corrupt;
        const auto inserted =
            view.settings.emplace(id, std::string(reinterpret_cast<const char*>(text), textLength));
        if (!inserted.second) return PayloadStatus::Corrupt;  // the same id twice
    }
    uint32_t archiveLength;
    const unsigned char* archive;
    if (!in.u32(&archiveLength) || !in.take(archiveLength, &archive)) return PayloadStatus::Corrupt;
    if (in.left() != 0) return PayloadStatus::Corrupt;  // bytes nobody accounts for

    // An empty archive is reported as null, not as a pointer to the payload's end.
    view.archive = archiveLength != 0 ? archive : nullptr;
    view.archiveSize = archiveLength;
    view.stubSize = static_cast<std::size_t>(offset);
    *out = std::move(view);
    return PayloadStatus::Ok;
}

std::vector<unsigned char> BuildPayload(const std::map<unsigned, std::string>& settings,
                                        const std::vector<unsigned char>& archive, std::size_t stubSize) {
    constexpr uint64_t kMax32 = 0xFFFFFFFFu;
    if (settings.size() > kMax32 || archive.size() > kMax32) return {};
    // Magic, version, entry count and archive length take 20 bytes. One setting of 5 characters
    // adds 8 + 5, giving 33 without an archive. This total goes into the trailer and must equal
    // the bytes written below, or ParsePayload answers Corrupt.
    uint64_t length = 8 + 4 + 4 + 4 + archive.size();
    for (const auto& [id, text] : settings) {
        if (text.size() > kMax32) return {};
        length += kEntryHeader + text.size();
    }

    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(length) + kTrailerSize);
    out.insert(out.end(), kPayloadMagic, kPayloadMagic + 8);
    PutLe(out, kPayloadVersion, 4);
    PutLe(out, settings.size(), 4);
    for (const auto& [id, text] : settings) {
        PutLe(out, id, 4);
        PutLe(out, text.size(), 4);
        out.insert(out.end(), text.begin(), text.end());
    }
    PutLe(out, archive.size(), 4);
    out.insert(out.end(), archive.begin(), archive.end());

    // The payload's offset in the finished file, correct only when these bytes are written exactly
    // at stubSize.
    PutLe(out, stubSize, 8);
    PutLe(out, length, 8);
    out.insert(out.end(), kTrailerMagic, kTrailerMagic + 8);
    return out;
}

}  // namespace kv
