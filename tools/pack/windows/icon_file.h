// Windows icons: the .ico file format, and the RT_ICON / RT_GROUP_ICON
// resources a program's icon is stored as.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "resources.h"

namespace kv::pack {

constexpr uint32_t kRtIcon = 3;
constexpr uint32_t kRtGroupIcon = 14;

// Limits: an icon holds a few sizes and colour depths, never thousands, and
// its images must stay small enough to sit in memory.
constexpr std::size_t kMaxIconImages = 256;
constexpr std::size_t kMaxIconFileSize = 16 * 1024 * 1024;

struct IconImage {
    // Read from the image's own header (PNG IHDR or BITMAPINFOHEADER), not
    // from the file's directory, which Windows uses to choose an image.
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitCount = 0;
    uint8_t colorCount = 0;  // palette entries for the directory (0 for 256 or more)
    bool png = false;
    ByteView data;  // the image's bytes in the .ico file
};

// Reads an .ico file. Fails with a message naming the problem: not an icon,
// a directory cut short, no images or more than kMaxIconImages, an image
// reaching past the end, overlapping the directory or another image, or an
// image that is neither a PNG nor a device-independent bitmap of a usable
// size.
bool ParseIconFile(ByteView file, std::vector<IconImage>* images, std::string* error);

// The icon as resources: RT_ICON 1..N and RT_GROUP_ICON 1, in `language`.
void IconResources(const std::vector<IconImage>& images, uint32_t language, std::vector<Resource>* out);

// One entry of an RT_GROUP_ICON, for `inspect`.
struct IconGroupEntry {
    uint32_t width = 0;  // 256 for the directory's 0
    uint32_t height = 0;
    uint16_t bitCount = 0;
    uint16_t id = 0;     // the RT_ICON it names
    bool png = false;    // the RT_ICON holds a PNG
    bool found = false;  // the RT_ICON exists
};

// Reads an RT_GROUP_ICON's entries and looks up their RT_ICONs in
// `resources`; false when the group is cut short.
bool ReadIconGroup(const Resource& group, const std::vector<Resource>& resources, std::vector<IconGroupEntry>* out);

}  // namespace kv::pack
