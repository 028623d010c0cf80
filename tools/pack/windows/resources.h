// The resource tree of a PE image as a flat list, and its layout as a fresh
// resource section.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/output_plan.h"
#include "pe_image.h"

namespace kv::pack {

// The resource types the settings table and the archive use, and the
// archive's resource id.
inline constexpr uint32_t kRtString = 6, kRtRcdata = 10, kRtMessageTable = 11;
inline constexpr uint32_t kArchiveResourceId = 16000;
// The name of the RCDATA resource that carries a launcher's bill of
// materials (for `inspect --sbom`; the launcher itself ignores it).
inline constexpr char16_t kSbomResourceName[] = u"KELVORA-SBOM";

// A resource type or name: an integer id or a UTF-16 string.
struct ResourceName {
    bool isString = false;
    uint32_t id = 0;
    std::u16string text;

    static ResourceName Id(uint32_t id) { return ResourceName{false, id, {}}; }
    bool operator==(const ResourceName& other) const {
        return isString == other.isString && (isString ? text == other.text : id == other.id);
    }
    bool IsId(uint32_t value) const { return !isString && id == value; }
};

struct Resource {
    ResourceName type;
    ResourceName name;
    uint32_t language = 0;
    uint32_t codePage = 0;
    Bytes data;
    // Where the data lie in the image read (ReadResources).
    ByteView source;
    // When set, the data are these planned pieces instead (`data` is unused);
    // the plan must outlive the section built from it.
    const OutputPlan* planned = nullptr;

    uint64_t DataSize() const { return planned ? planned->size() : data.size(); }
};

// Limits that keep a hostile tree from costing unbounded time or memory.
constexpr std::size_t kMaxResources = 65536;

// Reads every resource of the image (all types, named entries too). Fails on
// a tree that reaches outside the image, nests deeper than type/name/language,
// has more than kMaxResources leaves, or whose data add up to more than the
// file holds. An image without a resource directory gives an empty list.
// With `copyArchive` false the embedded archive's data are not copied (its
// `data` stay empty; `source` shows them).
bool ReadResources(const PeImage& image, std::vector<Resource>* out, std::string* error, bool copyArchive = true);

// Lays the resources out as a resource section at `sectionRva`: directory
// tables (named entries first, sorted case-insensitively, then ids ascending),
// data entries, names, then the data, each aligned to 8 bytes. Fails on two
// resources with the same type, name and language.
bool BuildResourceSection(std::vector<Resource> resources, uint32_t sectionRva, Bytes* out, std::string* error);
// The same as a plan, so that large (planned) data are not copied.
bool PlanResourceSection(std::vector<Resource> resources, uint32_t sectionRva, OutputPlan* out, std::string* error);

// Orders names as the resource directory requires.
bool ResourceNameLess(const ResourceName& a, const ResourceName& b);

}  // namespace kv::pack
