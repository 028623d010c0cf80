/*
 * Turns the resource tree of a PE image into a flat list and turns such a list back into a
 * resource section. Reading finds the resource directory through the image's data directory, then
 * descends from types to names to languages, checking each offset against the section before using
 * it. Writing sorts and groups the list, computes the size of the tables first, and then emits
 * tables, data entries, names and data in that order, because entries near the front hold offsets
 * of things written later. The sort order is shared state between the steps: duplicate detection,
 * grouping and leaf numbering all rely on it.
 */
#include "resources.h"

#include <algorithm>
#include <map>

namespace kv::pack {

namespace {

// In an entry's name field this bit marks the offset of a string rather than an id; in its data
// field it marks the offset of a subdirectory rather than of a data entry. The low 31 bits hold
// the offset.
constexpr uint32_t kHighBit = 0x80000000u;
constexpr std::size_t kDirectoryHeader = 16;
constexpr std::size_t kDirectoryEntry = 8;
constexpr std::size_t kDataEntry = 16;


// Walks the tree inside the resource section's bytes [base, base + limit).
class TreeReader {
public:
    // `limit` counts from `base`, not from the start of the file. The reader keeps a reference to
    // `image`, which must outlive it, and appends to `out` as it goes, so a failed read can leave
    // some resources there.
    TreeReader(const PeImage& image, std::size_t base, std::size_t limit, std::vector<Resource>* out, bool copyArchive)
        : image_(image), file_(image.file), base_(base), limit_(limit), out_(out), copyArchive_(copyArchive) {}

    bool Read(std::string* error) { return Directory(0, 0, error); }

private:
    // level 0: types, 1: names, 2: languages (leaves).
    bool Directory(uint32_t offset, int level, std::string* error) {
        if (!Fits(limit_, offset, kDirectoryHeader))
            return Fail(error, "corrupt resources: a directory lies outside the resource section");
        const std::size_t at = base_ + offset;
        // The header counts string-named and id entries separately, but both kinds follow it in
        // one array. Two named and three id entries give a count of 5, or 40 bytes of entries.
        const std::size_t count = std::size_t{Get16(file_, at + 12)} + Get16(file_, at + 14);
        if (!Fits(limit_, offset + kDirectoryHeader, count * kDirectoryEntry))
            return Fail(error, "corrupt resources: a directory claims more entries than the section holds");
        // Entries are totalled over the whole walk, since several entries may point at the same
        // subdirectory and have it walked again. Three per resource is enough for a tree without
        // empty directories, where each leaf needs at most one entry of its own on each level.
        entries_ += count;
        if (entries_ > 3 * kMaxResources) return Fail(error, "corrupt resources: too many directory entries");
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = at + kDirectoryHeader + i * kDirectoryEntry;
            const uint32_t nameField = Get32(file_, entry);
            const uint32_t dataField = Get32(file_, entry + 4);
            ResourceName name;
            if (nameField & kHighBit) {
                if (!String(nameField & ~kHighBit, &name.text, error)) return false;
                name.isString = true;
            } else {
                name.id = nameField;
            }
            // Set before descending, so that Leaf finds the type in path_[0] and the name in
            // path_[1] of the branch being walked.
            path_[level] = name;
            if (level < 2) {
                if (!(dataField & kHighBit))
                    return Fail(error, "corrupt resources: data where a directory belongs");
                // The level grows with each call and level 2 accepts leaves alone, so a directory
                // that points back at itself cannot recurse more than three deep.
                if (!Directory(dataField & ~kHighBit, level + 1, error)) return false;
            } else {
                if (dataField & kHighBit)
                    return Fail(error, "corrupt resources: the directory tree is deeper than type, name, language");
                if (name.isString) return Fail(error, "corrupt resources: a language named by a string");
                if (!Leaf(dataField, name.id, error)) return false;
            }
        }
        return true;
    }

    bool String(uint32_t offset, std::u16string* text, std::string* error) {
        if (!Fits(limit_, offset, 2)) return Fail(error, "corrupt resources: a name lies outside the resource section");
        // The length counts UTF-16 units and no terminator follows the text, so a length of 4
        // takes 8 bytes after the 2-byte count.
        const std::size_t length = Get16(file_, base_ + offset);
        if (!Fits(limit_, offset + 2, 2 * length))
            return Fail(error, "corrupt resources: a name reaches past the resource section");
        text->clear();
        for (std::size_t i = 0; i < length; ++i) text->push_back(static_cast<char16_t>(Get16(file_, base_ + offset + 2 + 2 * i)));
        return true;
    }

    bool Leaf(uint32_t offset, uint32_t language, std::string* error) {
        if (out_->size() >= kMaxResources) return Fail(error, "corrupt resources: too many resources");
        if (!Fits(limit_, offset, kDataEntry))
            return Fail(error, "corrupt resources: a data entry lies outside the resource section");
        const std::size_t at = base_ + offset;
        // Unlike the offsets in the tables, this is an RVA in the image, so the data may lie in
        // another section and are looked up through RvaToOffset.
        const uint32_t rva = Get32(file_, at);
        const uint32_t size = Get32(file_, at + 4);
        std::size_t dataAt = 0;
        // Empty data are not mapped, so their RVA may be anything; `dataAt` stays 0 and `source`
        // becomes an empty view.
        if (size != 0 && !RvaToOffset(image_, rva, size, &dataAt))
            return Fail(error, "corrupt resources: resource data lie outside the image");
        // Many entries may name the same bytes, each within the image. Bounding the sum by the
        // file size keeps the copies below from growing to many times the file.
        totalData_ += size;
        if (totalData_ > file_.size()) return Fail(error, "corrupt resources: resource data add up to more than the file");
        Resource r;
        r.type = path_[0];
        r.name = path_[1];
        r.language = language;
        r.codePage = Get32(file_, at + 8);
        r.source = ByteView(file_.data() + dataAt, size);
        // A skipped archive has a DataSize() of 0. Before such a list is laid out again, its
        // `data` or `planned` must be set, or the archive is written empty.
        if (copyArchive_ || !r.type.IsId(kRtRcdata) || !r.name.IsId(kArchiveResourceId))
            r.data.assign(r.source.begin(), r.source.end());
        out_->push_back(std::move(r));
        return true;
    }

    const PeImage& image_;
    const ByteView file_;
    std::size_t base_;
    std::size_t limit_;
    std::vector<Resource>* out_;
    ResourceName path_[3];
    uint64_t totalData_ = 0;
    std::size_t entries_ = 0;
    bool copyArchive_;
};

// Folds ASCII letters alone; other characters compare by their code unit.
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Writes the form TreeReader::String reads: a 16-bit count, then the units without a terminator.
// "AB" takes 6 bytes.
void AppendName(Bytes& b, const std::u16string& text) {
    Append16(b, static_cast<uint16_t>(text.size()));
    for (char16_t c : text) Append16(b, static_cast<uint16_t>(c));
}

}  // namespace

bool ReadResources(const PeImage& image, std::vector<Resource>* out, std::string* error, bool copyArchive) {
    out->clear();
    const uint32_t rva = image.DirectoryRva(kDirResource);
    if (rva == 0) return true;
    const int index = SectionOfRva(image, rva);
    if (index < 0) return Fail(error, "corrupt PE image: the resource directory lies outside every section");
    const PeSection& s = image.sections[static_cast<std::size_t>(index)];
    // The directory need not start its section, and the tree's offsets count from the directory.
    // With a section at RVA 0x5000 and file offset 0x3000, a directory at RVA 0x5100 gives a base
    // of 0x3100 and a limit shortened by 0x100.
    const uint32_t inSection = rva - s.virtualAddress;
    const std::size_t base = std::size_t{s.rawPointer} + inSection;
    const std::size_t limit = s.MappedSize() - inSection;
    TreeReader reader(image, base, limit, out, copyArchive);
    return reader.Read(error);
}

// Two names tie here just when operator== calls them equal, which the grouping in
// PlanResourceSection needs. "ICON" and "Icon" match after folding, so the last comparison puts
// "ICON" first; without it, equal names could end up apart.
bool ResourceNameLess(const ResourceName& a, const ResourceName& b) {
    if (a.isString != b.isString) return a.isString;  // named entries first
    if (!a.isString) return a.id < b.id;
    const std::size_t n = std::min(a.text.size(), b.text.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = Upper(a.text[i]), y = Upper(b.text[i]);
        if (x != y) return x < y;
    }
    if (a.text.size() != b.text.size()) return a.text.size() < b.text.size();
    return a.text < b.text;  // names equal but for case: still a fixed order
}

bool BuildResourceSection(std::vector<Resource> resources, uint32_t sectionRva, Bytes* out, std::string* error) {
    OutputPlan plan;
    return PlanResourceSection(std::move(resources), sectionRva, &plan, error) && MaterializePlan(plan, out, error);
}

bool PlanResourceSection(std::vector<Resource> resources, uint32_t sectionRva, OutputPlan* out, std::string* error) {
    std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        if (!(a.type == b.type)) return ResourceNameLess(a.type, b.type);
        if (!(a.name == b.name)) return ResourceNameLess(a.name, b.name);
        return a.language < b.language;
    });
    // Sorting has put equal keys side by side, so comparing neighbours finds every duplicate.
    for (std::size_t i = 1; i < resources.size(); ++i) {
        const Resource& a = resources[i - 1];
        const Resource& b = resources[i];
        if (a.type == b.type && a.name == b.name && a.language == b.language)
            return Fail(error, "two resources share type, name and language");
    }

    // Group: types -> names -> leaves (indices into `resources`).
    struct NameGroup {
        ResourceName name;
        std::vector<std::size_t> leaves;
    };
    struct TypeGroup {
        ResourceName type;
        std::vector<NameGroup> names;
    };
    std::vector<TypeGroup> types;
    // A group is opened when the type or name differs from the previous resource's. As the list is
    // sorted, each type and name gets one group, and walking the groups in order meets the leaves
    // as 0, 1, 2 and so on.
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        if (types.empty() || !(types.back().type == r.type)) types.push_back({r.type, {}});
        auto& names = types.back().names;
        if (names.empty() || !(names.back().name == r.name)) names.push_back({r.name, {}});
        names.back().leaves.push_back(i);
    }

    // Sizes of each region.
    std::size_t tables = kDirectoryHeader + kDirectoryEntry * types.size();
    for (const TypeGroup& t : types) {
        tables += kDirectoryHeader + kDirectoryEntry * t.names.size();
        for (const NameGroup& n : t.names) tables += kDirectoryHeader + kDirectoryEntry * n.leaves.size();
    }
    // With one resource the root, type and name directories take 24 bytes each, so the data entry
    // starts at 72 and the names at 88.
    const std::size_t dataEntries = tables;
    const std::size_t stringsStart = dataEntries + kDataEntry * resources.size();

    // Names, each written once.
    Bytes strings;
    std::map<std::u16string, uint32_t> stringOffsets;
    // Returns an entry's name field and, on first use of a text, adds it to `strings`. The offset
    // can be given before the names are written because `stringsStart` is already fixed. All calls
    // must come before the data offsets are computed, which depend on the final size of `strings`.
    auto nameField = [&](const ResourceName& name) -> uint32_t {
        if (!name.isString) return name.id & ~kHighBit;
        auto it = stringOffsets.find(name.text);
        if (it == stringOffsets.end()) {
            it = stringOffsets.emplace(name.text, static_cast<uint32_t>(stringsStart + strings.size())).first;
            AppendName(strings, name.text);
        }
        return kHighBit | it->second;
    };

    Bytes section;
    section.reserve(stringsStart);
    auto directoryHeader = [&](std::size_t named, std::size_t ids) {
        Append32(section, 0);  // characteristics
        Append32(section, 0);  // time stamp: none, so that output is reproducible
        Append16(section, 0);
        Append16(section, 0);
        Append16(section, static_cast<uint16_t>(named));
        Append16(section, static_cast<uint16_t>(ids));
    };
    auto countNamed = [](const auto& items, auto nameOf) {
        std::size_t named = 0;
        for (const auto& item : items) named += nameOf(item).isString ? 1 : 0;
        return named;
    };
    // The directory header stores its entry counts in 16 bits.
    for (const TypeGroup& t : types)
        if (t.names.size() > 0xFFFF) return Fail(error, "too many resources of one type");
    if (types.size() > 0xFFFF) return Fail(error, "too many resource types");

    // Root, then every type directory, then every name directory.
    std::size_t next = kDirectoryHeader + kDirectoryEntry * types.size();
    const std::size_t namedTypes = countNamed(types, [](const TypeGroup& t) -> const ResourceName& { return t.type; });
    directoryHeader(namedTypes, types.size() - namedTypes);
    std::vector<std::size_t> typeDirs;
    // `next` is the offset of the first directory not yet given a place. It must advance in the
    // order the directories are written below. With two types, the root takes 32 bytes; if the
    // first has one name, its directory is at 32 and the second's at 56.
    for (const TypeGroup& t : types) {
        typeDirs.push_back(next);
        Append32(section, nameField(t.type));
        Append32(section, kHighBit | static_cast<uint32_t>(next));
        next += kDirectoryHeader + kDirectoryEntry * t.names.size();
    }
    std::size_t leafIndex = 0;
    for (const TypeGroup& t : types) {
        const std::size_t named = countNamed(t.names, [](const NameGroup& n) -> const ResourceName& { return n.name; });
        directoryHeader(named, t.names.size() - named);
        for (const NameGroup& n : t.names) {
            Append32(section, nameField(n.name));
            Append32(section, kHighBit | static_cast<uint32_t>(next));
            next += kDirectoryHeader + kDirectoryEntry * n.leaves.size();
        }
    }
    for (const TypeGroup& t : types) {
        for (const NameGroup& n : t.names) {
            directoryHeader(0, n.leaves.size());
            // Languages are plain ids, and the clear high bit of the second field marks a data
            // entry. `leafIndex` runs on across groups and equals `leaf`, so data entries can be
            // written in list order.
            for (std::size_t leaf : n.leaves) {
                Append32(section, resources[leaf].language & ~kHighBit);
                Append32(section, static_cast<uint32_t>(dataEntries + kDataEntry * leafIndex++));
            }
        }
    }
    // The offsets already written assume the sizes computed above, so any disagreement would leave
    // entries pointing at the wrong place.
    if (section.size() != dataEntries) return Fail(error, "internal error laying out resources");

    // Data entries point at the data, which follow the names.
    uint64_t dataAt = stringsStart + strings.size();
    // Rounds up to a multiple of 8: names ending at 94 put the first data at 96.
    dataAt = (dataAt + 7) & ~uint64_t{7};
    std::vector<uint64_t> dataOffsets;
    for (const Resource& r : resources) {
        dataOffsets.push_back(dataAt);
        dataAt = (dataAt + r.DataSize() + 7) & ~uint64_t{7};
        // The data must end within 31 bits once `sectionRva` is added; a section at 0x1000 leaves
        // room up to offset 0x7FFFEFFF.
        if (dataAt > 0x7FFFFFFF - uint64_t{sectionRva}) return Fail(error, "resources too large");
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        // An RVA, not a section offset, so the finished section is valid at `sectionRva` alone and
        // must be laid out again to move.
        Append32(section, sectionRva + static_cast<uint32_t>(dataOffsets[i]));
        Append32(section, static_cast<uint32_t>(resources[i].DataSize()));
        Append32(section, resources[i].codePage);
        Append32(section, 0);
    }
    section.insert(section.end(), strings.begin(), strings.end());
    OutputPlan plan;
    // Must round as `dataOffsets` did, so that each resource lands where its data entry says. At
    // size 94 it adds 2 bytes; at 96 the outer remainder makes it add none.
    auto pad = [&plan] { plan.AppendZeros((8 - plan.size() % 8) % 8); };
    plan.Append(section);
    for (const Resource& r : resources) {
        pad();
        if (r.planned) {
            plan.AppendPlan(*r.planned);
        } else {
            plan.Append(r.data);
        }
    }
    pad();
    *out = std::move(plan);
    return true;
}

}  // namespace kv::pack
