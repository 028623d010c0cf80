// The builder's .ico reader on any file: it either fails with a message or
// gives 1 to 256 images that lie inside the file, after its directory,
// without overlapping, each of a size an icon can have; the icon group
// written from them reads back with the same sizes, one RT_ICON per image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "windows/icon_file.h"

using namespace kv::pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<IconImage> images;
    std::string error;
    if (!ParseIconFile(ByteView(data, size), &images, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(!images.empty() && images.size() <= kMaxIconImages);
    const std::size_t directoryEnd = 6 + 16 * images.size();
    std::vector<std::pair<const uint8_t*, std::size_t>> spans;
    for (const IconImage& image : images) {
        FUZZ_CHECK(image.data.data() >= data + directoryEnd);
        FUZZ_CHECK(image.data.size() > 0 && image.data.end() <= data + size);
        FUZZ_CHECK(image.width >= 1 && image.width <= 256 && image.height >= 1 && image.height <= 256);
        spans.emplace_back(image.data.data(), image.data.size());
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) FUZZ_CHECK(spans[i - 1].first + spans[i - 1].second <= spans[i].first);

    std::vector<Resource> resources;
    IconResources(images, 0, &resources);
    FUZZ_CHECK(resources.size() == images.size() + 1);
    const Resource& group = resources.back();
    FUZZ_CHECK(group.type.IsId(kRtGroupIcon) && group.name.IsId(1));
    std::vector<IconGroupEntry> entries;
    FUZZ_CHECK(ReadIconGroup(group, resources, &entries));
    FUZZ_CHECK(entries.size() == images.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(entries[i].found && entries[i].id == i + 1);
        FUZZ_CHECK(entries[i].width == images[i].width && entries[i].height == images[i].height);
        FUZZ_CHECK(entries[i].png == images[i].png && entries[i].bitCount == images[i].bitCount);
        FUZZ_CHECK(resources[i].data.size() == images[i].data.size());
    }
    return 0;
}
