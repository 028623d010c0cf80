/*
 * Checks an .ico file and turns its images into the resources a Windows program stores its icon
 * as, and lists the entries of such a group again. ParseIconFile validates the header, directory
 * and image ranges, and has ReadPng or ReadBitmap take each image's size and depth from the
 * image's own header. The resulting images are views into the caller's buffer, so that buffer must
 * live until IconResources has copied their bytes. ReadIconGroup goes the other way, matching each
 * group entry to its icon resource by id.
 */
#include "icon_file.h"

#include <algorithm>
#include <cstring>

namespace kv::pack {

namespace {

// The two entry layouts differ at the end: an .ico entry closes with a four-byte file offset, a
// group entry with a two-byte resource id, hence 16 and 14 bytes.
constexpr std::size_t kIconHeader = 6;
constexpr std::size_t kIconEntry = 16;
constexpr std::size_t kGroupEntry = 14;
constexpr uint32_t kMaxSide = 256;
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG stores its integers with the high byte first, unlike the .ico fields. The caller must have
// checked that four bytes exist at `at`.
uint32_t Get32Big(ByteView b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Counts from 1, so directory entry 0 is "image 1" in messages, the same number IconResources
// gives it as a resource id.
std::string ImageLabel(std::size_t index) { return "image " + std::to_string(index + 1); }

// A PNG image: the signature, then IHDR as the first chunk.
bool ReadPng(ByteView data, std::size_t index, IconImage* image, std::string* error) {
    // 29 bytes cover the signature (8), the chunk's length and type (8) and the IHDR body (13), so
    // the fixed offsets read below, up to 25, are in range. The size test must stay first.
    if (data.size() < 8 + 8 + 13 || Get32Big(data, 8) != 13 || std::memcmp(&data[12], "IHDR", 4) != 0)
        return Fail(error, ImageLabel(index) + " is a PNG without a valid header chunk");
    // The sides are stored unchecked here; ParseIconFile applies the 1 to 256 limit after this
    // returns.
    image->width = Get32Big(data, 16);
    image->height = Get32Big(data, 20);
    const uint8_t depth = data[24], colorType = data[25];
    // Channels per pixel: three for RGB, two for grey with alpha, four for RGBA, and one for grey
    // or palette images. Unknown types also get one here, but the next test rejects them.
    const unsigned channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    if (colorType != 0 && colorType != 2 && colorType != 3 && colorType != 4 && colorType != 6)
        return Fail(error, ImageLabel(index) + " is a PNG of an unknown colour type");
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
        return Fail(error, ImageLabel(index) + " is a PNG of an unknown bit depth");
    // Bits per pixel, capped at 32: RGB at depth 8 gives 24, while RGBA at depth 16 would give 64
    // and is stored as 32.
    image->bitCount = static_cast<uint16_t>(std::min(32u, channels * depth));
    image->png = true;
    return true;
}

// A device-independent bitmap: BITMAPINFOHEADER (or a later version), the
// palette, the colour image and the transparency mask, stacked, so the
// header's height is twice the icon's.
bool ReadBitmap(ByteView data, std::size_t index, IconImage* image, std::string* error) {
    const std::string label = ImageLabel(index);
    // 40 bytes is the smallest header accepted, and it covers the fields read below. Larger
    // headers are measured against the data once their size is known.
    if (data.size() < 40) return Fail(error, label + " is neither a PNG nor a bitmap: it is too short");
    const uint32_t headerSize = Get32(data, 0);
    if (headerSize != 40 && headerSize != 108 && headerSize != 124)
        return Fail(error, label + " is neither a PNG nor a bitmap (unknown header)");
    if (headerSize > data.size()) return Fail(error, label + ": its bitmap header is cut short");
    const int32_t width = static_cast<int32_t>(Get32(data, 4));
    const int32_t height = static_cast<int32_t>(Get32(data, 8));
    const uint16_t planes = Get16(data, 12);
    const uint16_t bits = Get16(data, 14);
    const uint32_t compression = Get32(data, 16);
    const uint32_t colorsUsed = Get32(data, 32);
    // The height counts the colour image and the mask, so it must be even and may reach 512 for a
    // 256-pixel icon. Both values are signed, so a negative height, which marks a top-down bitmap,
    // is refused here too.
    if (width < 1 || static_cast<uint32_t>(width) > kMaxSide || height < 2 || height % 2 != 0 ||
        static_cast<uint32_t>(height / 2) > kMaxSide)
        return Fail(error, label + ": the bitmap's size is not that of an icon (1 to 256 pixels a side)");
    if (planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return Fail(error, label + ": the bitmap has an unknown colour format");
    if (compression != 0 && compression != 3) return Fail(error, label + ": the bitmap is compressed, which icons cannot be");
    const uint64_t side = static_cast<uint64_t>(width), rows = static_cast<uint64_t>(height / 2);
    // At 8 bits or fewer, a stored count of zero means a full palette: a 4-bit image then has 16
    // entries, or 64 bytes. The limit of 256 is tested before the count is turned into bytes.
    uint64_t palette = bits <= 8 ? (colorsUsed != 0 ? colorsUsed : 1u << bits) : colorsUsed;
    if (palette > 256) return Fail(error, label + ": the bitmap's palette is too large");
    palette *= 4;
    if (compression == 3) palette += 12;  // the three colour masks
    // Each row is padded to a multiple of four bytes: 17 pixels at 24 bits are 408 bits, or 51
    // bytes, and take 52. The sums are done in 64 bits so that sizes from the file cannot wrap.
    const uint64_t colour = (side * bits + 31) / 32 * 4 * rows;
    if (uint64_t{headerSize} + palette + colour > data.size())
        return Fail(error, label + ": the bitmap's pixels reach past the image's end");
    image->width = static_cast<uint32_t>(width);
    image->height = static_cast<uint32_t>(height / 2);
    image->bitCount = bits;
    image->png = false;
    return true;
}

}  // namespace

// Clears `images` first and fills it only after the last check, so a failure leaves it empty. Each
// image is checked alone in directory order; overlaps between images are looked for once all
// ranges are known.
bool ParseIconFile(ByteView file, std::vector<IconImage>* images, std::string* error) {
    images->clear();
    if (file.size() < kIconHeader) return Fail(error, "not an .ico file: it is shorter than an icon header");
    if (Get16(file, 0) != 0 || Get16(file, 2) != 1) return Fail(error, "not an .ico file (no icon header)");
    if (file.size() > kMaxIconFileSize) return Fail(error, "the icon file is larger than 16 MB");
    const std::size_t count = Get16(file, 4);
    if (count == 0) return Fail(error, "the icon holds no images");
    if (count > kMaxIconImages)
        return Fail(error, "the icon claims " + std::to_string(count) + " images (at most " +
                               std::to_string(kMaxIconImages) + ")");
    // Three images put the end of the directory at 6 + 48 = 54, the lowest offset at which image
    // data may start.
    const std::size_t directoryEnd = kIconHeader + kIconEntry * count;
    if (directoryEnd > file.size())
        return Fail(error, "the icon's directory is cut short: it lists " + std::to_string(count) +
                               " images, the file ends inside the list");

    // The index stays with the range because sorting loses the directory order, which the overlap
    // message needs.
    struct Span {
        std::size_t offset, size, index;
    };
    std::vector<Span> spans;
    std::vector<IconImage> result;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = kIconHeader + kIconEntry * i;
        const uint32_t size = Get32(file, entry + 8);
        const uint32_t offset = Get32(file, entry + 12);
        if (size == 0) return Fail(error, ImageLabel(i) + " is empty");
        // This must come before the view is made, since the view is built from the raw offset and
        // size.
        if (!Fits(file.size(), offset, size))
            return Fail(error, ImageLabel(i) + " reaches past the end of the file (" + std::to_string(size) +
                                   " bytes at offset " + std::to_string(offset) + ", the file has " +
                                   std::to_string(file.size()) + ")");
        if (offset < directoryEnd) return Fail(error, ImageLabel(i) + " overlaps the icon's directory");
        spans.push_back({offset, size, i});
        IconImage image;
        image.data = ByteView(file.data() + offset, size);
        // The signature alone decides the format; whatever lacks it is tried as a bitmap. The size
        // test keeps the comparison inside the image.
        if (size >= 8 && std::memcmp(image.data.data(), kPngSignature, 8) == 0) {
            if (!ReadPng(image.data, i, &image, error)) return false;
            if (image.width < 1 || image.width > kMaxSide || image.height < 1 || image.height > kMaxSide)
                return Fail(error, ImageLabel(i) + ": the PNG's size is not that of an icon (1 to 256 pixels a side)");
        } else if (!ReadBitmap(image.data, i, &image, error)) {
            return false;
        }
        // Below 8 bits, a non-zero count in the directory wins over the computed one: a 4-bit
        // image gets 16 unless the file lists another number. From 8 bits up the count is 0, as
        // 256 does not fit in a byte.
        const uint8_t listedColors = file[entry + 2];
        image.colorCount = image.bitCount < 8 ? static_cast<uint8_t>(1u << image.bitCount) : 0;
        if (image.bitCount < 8 && listedColors != 0) image.colorCount = listedColors;
        result.push_back(image);
    }
    // Once sorted by offset, comparing neighbours is enough: if a range reaches into a later one,
    // it also reaches into the one right after it. A range of 100 bytes at 54 ends at 154 and so
    // collides with one starting at 150. Two entries sharing the same data count as overlapping
    // too, as sizes are not zero.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
    for (std::size_t k = 1; k < spans.size(); ++k) {
        if (spans[k - 1].offset + spans[k - 1].size > spans[k].offset)
            return Fail(error, ImageLabel(std::min(spans[k - 1].index, spans[k].index)) + " and " +
                                   ImageLabel(std::max(spans[k - 1].index, spans[k].index)) + " overlap");
    }
    *images = std::move(result);
    return true;
}

// Appends to `out` without clearing it: one icon resource per image, then the group that refers to
// them. Ids follow the order of `images` from 1, and each group entry is written in the same pass
// as its icon, so the two stay in step.
void IconResources(const std::vector<IconImage>& images, uint32_t language, std::vector<Resource>* out) {
    Bytes group;
    Append16(group, 0);
    Append16(group, 1);
    Append16(group, static_cast<uint16_t>(images.size()));
    uint16_t id = 0;
    for (const IconImage& image : images) {
        ++id;
        Resource icon;
        icon.type = ResourceName::Id(kRtIcon);
        icon.name = ResourceName::Id(id);
        icon.language = language;
        // Copies the bytes, so the resources no longer depend on the .ico buffer.
        icon.data.assign(image.data.begin(), image.data.end());
        out->push_back(std::move(icon));
        // A side is one byte here, so 256 is written as 0 and 48 as 48. ReadIconGroup reverses
        // this.
        group.push_back(static_cast<uint8_t>(image.width >= kMaxSide ? 0 : image.width));
        group.push_back(static_cast<uint8_t>(image.height >= kMaxSide ? 0 : image.height));
        group.push_back(image.colorCount);
        group.push_back(0);
        Append16(group, 1);  // planes
        Append16(group, image.bitCount);
        Append32(group, static_cast<uint32_t>(image.data.size()));
        Append16(group, id);
    }
    Resource r;
    r.type = ResourceName::Id(kRtGroupIcon);
    r.name = ResourceName::Id(1);
    r.language = language;
    r.data = std::move(group);
    out->push_back(std::move(r));
}

// On a group that is cut short `out` stays empty. A group that lists no images succeeds with an
// empty list.
bool ReadIconGroup(const Resource& group, const std::vector<Resource>& resources, std::vector<IconGroupEntry>* out) {
    out->clear();
    const Bytes& d = group.data;
    if (d.size() < kIconHeader) return false;
    const std::size_t count = Get16(d, 4);
    // The whole list is measured once, so the loop can read each 14-byte entry without further
    // checks.
    if (!Fits(d.size(), kIconHeader, kGroupEntry * count)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kIconHeader + kGroupEntry * i;
        IconGroupEntry e;
        e.width = d[at] ? d[at] : kMaxSide;
        e.height = d[at + 1] ? d[at + 1] : kMaxSide;
        e.bitCount = Get16(d, at + 6);
        e.id = Get16(d, at + 12);
        // The first icon with the entry's id is used, whatever its language. If there is none, the
        // entry is still listed, with `found` left false.
        for (const Resource& r : resources) {
            if (!r.type.IsId(kRtIcon) || !r.name.IsId(e.id)) continue;
            e.found = true;
            e.png = r.data.size() >= 8 && std::memcmp(r.data.data(), kPngSignature, 8) == 0;
            break;
        }
        out->push_back(e);
    }
    return true;
}

}  // namespace kv::pack
