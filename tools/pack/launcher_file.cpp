/*
 * Reads a launcher, Windows PE or Linux ELF, into a LauncherInfo, and plans a new one from a stub,
 * a map of settings and an archive. In a PE the settings are string table resources and the
 * archive is an RCDATA resource; in an ELF both lie in a payload behind the program. ReadLauncher
 * picks the reader by the leading bytes. PlanLauncher relies on the kind and stubSize that such a
 * read found, so a stub is read before it is planned from, and WriteLauncher turns the plan into
 * bytes. Reading and writing share the mapping of a setting's id to a block and a slot, so it must
 * change on both sides together.
 */
#include "launcher_file.h"

#include <cstring>
#include <set>

#include "common/payload.h"
#include "common/settings_table.h"
#include "icon_file.h"
#include "manifest.h"
#include "pe_image.h"
#include "version_info.h"
#include "text.h"

namespace kv::pack {

namespace {

// Windows stores strings in blocks of 16, numbered from 1, and id % 16 is the slot within the
// block. Id 37 gives block 3, slot 5; ids 32 to 47 share that block.
unsigned BlockOf(unsigned id) { return id / 16 + 1; }

// The RT_STRING block of a setting: language-neutral when present, else the
// lowest language.
const Resource* FindBlock(const std::vector<Resource>& resources, unsigned block) {
    const Resource* found = nullptr;
    for (const Resource& r : resources) {
        if (!r.type.IsId(kRtString) || !r.name.IsId(block)) continue;
        // With languages 1033, 1031 and 0 in this order, the choice moves from 1033 to 1031 and
        // then to 0, where the search ends. The result points into `resources` and is valid only
        // while that vector is unchanged.
        if (!found || r.language == 0 || (found->language != 0 && r.language < found->language)) found = &r;
        if (r.language == 0) break;
    }
    return found;
}

// Fills `info` from the image's resources. A setting whose block is missing gets no entry in
// info->settings, while one whose block exists but ends before its slot gets an empty string. One
// block found is enough to take the file for a launcher.
bool ReadPe(ByteView file, LauncherInfo* info, std::string* error, bool copyArchive) {
    PeImage image;
    if (!ParsePe(file, &image, error)) return false;
    info->kind = LauncherKind::WindowsPe;
    info->pe32Plus = image.pe32Plus;
    info->machine = image.machine;
    info->subsystem = image.subsystem;
    info->signatureSize = image.DirectorySize(kDirSecurity);
    if (image.DirectoryRva(kDirResource) == 0)
        return Fail(error, "not a Kelvora launcher: the PE image has no resources");
    if (!ReadResources(image, &info->resources, error, copyArchive)) return false;
    bool anySetting = false;
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const unsigned id = kSettings[i].id;
        const Resource* block = FindBlock(info->resources, BlockOf(id));
        if (!block) continue;
        std::vector<std::u16string> strings;
        if (!DecodeStringBlock(block->data, &strings))
            return Fail(error, "corrupt string table block " + std::to_string(BlockOf(id)));
        anySetting = true;
        const std::size_t index = id % 16;
        info->settings[id] = index < strings.size() ? Utf16ToUtf8(strings[index]) : std::string();
    }
    if (!anySetting) return Fail(error, "not a Kelvora launcher: the PE image carries no settings table");
    info->archive.clear();
    ByteView chosen;
    for (const Resource& r : info->resources) {
        // The first archive with data is taken and a language-neutral one replaces it. Unlike
        // FindBlock this does not look for the lowest language: of 1033 followed by 1031, 1033
        // stays.
        if (r.type.IsId(kRtRcdata) && r.name.IsId(kArchiveResourceId) && (chosen.empty() || r.language == 0))
            chosen = r.source;
    }
    if (copyArchive) {
        info->archive.assign(chosen.begin(), chosen.end());
    } else {
        // Only a view is kept here, so the file's bytes must outlive `info` when copyArchive is
        // false.
        info->archiveInFile = chosen;
    }
    return true;
}

// True when the program (the first `size` bytes) has the section
// KV_LAUNCHER_MARK_SECTION holding KV_LAUNCHER_MARK.
bool HasLauncherMark(ByteView file, bool elf64, std::size_t size) {
    // Offset of the section header entry size in the ELF header; the section count and the index
    // of the section holding the names follow at 2 and 4 bytes after it.
    const std::size_t at = elf64 ? 58 : 46;
    const uint64_t shoff = elf64 ? Get64(file, 40) : Get32(file, 32);
    const uint64_t entrySize = Get16(file, at), count = Get16(file, at + 2), names = Get16(file, at + 4);
    if (shoff == 0 || count == 0 || names >= count || entrySize < (elf64 ? 64u : 40u)) return false;
    // Subtracting after the first test cannot wrap, and the product of two 16-bit values cannot
    // overflow 64 bits. Every header read below therefore lies inside the program.
    if (shoff > size || entrySize * count > size - shoff) return false;
    auto section = [&](uint64_t index, uint64_t* offset, uint64_t* length, uint32_t* name) {
        const std::size_t h = static_cast<std::size_t>(shoff + index * entrySize);
        *name = Get32(file, h);
        *offset = elf64 ? Get64(file, h + 24) : Get32(file, h + 16);
        *length = elf64 ? Get64(file, h + 32) : Get32(file, h + 20);
        // False for a section whose data does not lie wholly in the program. For the names section
        // that ends the search; any other section is just skipped, as one such as .bss may declare
        // a size the file does not hold.
        return *offset <= size && *length <= size - *offset;
    };
    uint64_t namesOffset = 0, namesLength = 0;
    uint32_t unused = 0;
    if (!section(names, &namesOffset, &namesLength, &unused)) return false;
    const std::string_view wanted = KV_LAUNCHER_MARK_SECTION;
    const std::string_view mark(KV_LAUNCHER_MARK, sizeof KV_LAUNCHER_MARK);  // with its zero byte
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = 0, length = 0;
        uint32_t name = 0;
        if (!section(i, &offset, &length, &name) || name >= namesLength) continue;
        const char* n = reinterpret_cast<const char*>(file.data() + namesOffset + name);
        const std::size_t room = static_cast<std::size_t>(namesLength - name);
        // The room must include the terminating zero, and that zero is compared too, so a longer
        // name that merely begins with the wanted one does not match.
        if (room < wanted.size() + 1 || std::memcmp(n, wanted.data(), wanted.size()) != 0 || n[wanted.size()] != '\0')
            continue;
        if (length >= mark.size() && std::memcmp(file.data() + offset, mark.data(), mark.size()) == 0) return true;
    }
    return false;
}

// Checks run from the outside in: the identification bytes, the full header, the payload, then the
// tables and the mark. The payload comes before the tables because it determines stubSize, the
// limit they are checked against.
bool ReadElf(ByteView file, LauncherInfo* info, std::string* error, bool copyArchive) {
    info->kind = LauncherKind::LinuxElf;
    if (file.size() < 16) return Fail(error, "truncated ELF file");
    const uint8_t elfClass = file[4];
    if (elfClass != 1 && elfClass != 2) return Fail(error, "corrupt ELF file: unknown class");
    if (file[5] != 1) return Fail(error, "not a supported ELF file (not little-endian)");
    info->elf64 = elfClass == 2;
    const std::size_t headerSize = info->elf64 ? 64 : 52;
    if (file.size() < headerSize) return Fail(error, "truncated ELF file: the header is cut short");
    info->machine = Get16(file, 18);

    PayloadView view;
    const PayloadStatus status = ParsePayload(file.data(), file.size(), &view);
    if (status == PayloadStatus::Corrupt) return Fail(error, "corrupt launcher: the settings payload is damaged");
    // Without a payload the whole file is the program.
    info->stubSize = status == PayloadStatus::Ok ? view.stubSize : file.size();
    if (info->stubSize < headerSize) return Fail(error, "corrupt launcher: the payload leaves no ELF program");

    // The program and section header tables must lie inside the program.
    const uint64_t phoff = info->elf64 ? Get64(file, 32) : Get32(file, 28);
    const uint64_t shoff = info->elf64 ? Get64(file, 40) : Get32(file, 32);
    // Four 16-bit fields in a row: entry size and count of the program headers, then the same for
    // the section headers.
    const std::size_t at = info->elf64 ? 54 : 42;
    const uint64_t phentsize = Get16(file, at), phnum = Get16(file, at + 2);
    const uint64_t shentsize = Get16(file, at + 4), shnum = Get16(file, at + 6);
    if (phnum && (phoff > info->stubSize || phentsize * phnum > info->stubSize - phoff))
        return Fail(error, "truncated ELF file: the program headers lie past the end");
    if (shoff && shnum && (shoff > info->stubSize || shentsize * shnum > info->stubSize - shoff))
        return Fail(error, "truncated ELF file: the section headers lie past the end");

    if (!HasLauncherMark(file, info->elf64, info->stubSize))
        return Fail(error, "not a Kelvora launcher: the ELF file carries no " KV_LAUNCHER_MARK_SECTION " mark");

    if (status == PayloadStatus::Ok) {
        for (const auto& [id, text] : view.settings) info->settings[id] = text;
        if (copyArchive) {
            info->archive.assign(view.archive, view.archive + view.archiveSize);
        } else {
            info->archiveInFile = ByteView(view.archive, view.archiveSize);
        }
    } else {
        // A bare stub reads as if it held the shipped settings, except for the runtime path, which
        // has its own value on Linux. The archive becomes a single zero byte, set in info->archive
        // even when copyArchive is false.
        info->builtInTable = true;
        for (std::size_t i = 0; i < kSettingCount; ++i) info->settings[kSettings[i].id] = kSettings[i].shipped;
        info->settings[kRuntimePath] = kLinuxStubRuntimePath;
        info->archive = {0};
    }
    return true;
}

}  // namespace

// Each string is a 16-bit length in UTF-16 units followed by the units, without a terminator.
// Empty slots still take two bytes, which keeps later strings in their slots: "ab" in slot 0 and
// 15 empty ones make 2 + 4 + 30 = 36 bytes. The caller must keep strings to 65535 units, or the
// stored length is cut.
Bytes EncodeStringBlock(const std::u16string strings[16]) {
    Bytes out;
    for (int i = 0; i < 16; ++i) {
        Append16(out, static_cast<uint16_t>(strings[i].size()));
        for (char16_t c : strings[i]) Append16(out, static_cast<uint16_t>(c));
    }
    return out;
}

// Accepts a block that ends early and then returns fewer than 16 strings, so callers must check
// the index. A single leftover byte is ignored. A length running past the data gives false, with
// the strings decoded so far left in place.
bool DecodeStringBlock(const Bytes& data, std::vector<std::u16string>* strings) {
    strings->clear();
    std::size_t at = 0;
    while (strings->size() < 16 && at + 2 <= data.size()) {
        const std::size_t length = Get16(data, at);
        at += 2;
        if (!Fits(data.size(), at, 2 * length)) return false;
        std::u16string s;
        for (std::size_t i = 0; i < length; ++i) s.push_back(static_cast<char16_t>(Get16(data, at + 2 * i)));
        at += 2 * length;
        strings->push_back(std::move(s));
    }
    return true;
}

// `info` is reset first, so nothing of an earlier read remains. After a failure it may be partly
// filled and should not be used.
bool ReadLauncher(ByteView file, LauncherInfo* info, std::string* error, bool copyArchive) {
    *info = LauncherInfo();
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return ReadPe(file, info, error, copyArchive);
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    if (file.size() >= 4 && std::memcmp(file.data(), "\x7F" "ELF", 4) == 0) return ReadElf(file, info, error, copyArchive);
    if (file.empty()) return Fail(error, "empty file: not a launcher");
    return Fail(error, "not a launcher: neither a PE image nor an ELF file");
}

// The archive is only borrowed by the plan, which is turned into bytes before the locals go out of
// scope.
bool WriteLauncher(const Bytes& stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
                   const Bytes& archive, Bytes* out, std::string* error, const WindowsIdentity& identity) {
    OutputPlan archivePlan, plan;
    archivePlan.AppendBorrowed(archive.data(), archive.size());
    return PlanLauncher(stub, stubInfo, settings, archivePlan, &plan, error, identity) &&
           MaterializePlan(plan, out, error);
}

// Plans the output without joining it into one buffer. `stubInfo` must describe this very stub,
// and the stub's bytes must outlive `*out`, which borrows them. `identity` has an effect only on a
// PE.
bool PlanLauncher(ByteView stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
                  const OutputPlan& archive, OutputPlan* out, std::string* error, const WindowsIdentity& identity) {
    if (stubInfo.kind == LauncherKind::LinuxElf) {
        // The payload is laid out without the archive, which then goes in
        // between its archive length and its trailer: the length and the
        // trailer's payload length grow by the archive's size.
        const std::vector<unsigned char> empty = BuildPayload(settings, {}, stubInfo.stubSize);
        constexpr std::size_t kTail = 4 + 24;  // archive length, trailer
        // The archive's length is stored in 32 bits, which sets the limit.
        if (empty.size() < kTail || archive.size() > 0xFFFFFFFFu)
            return Fail(error, "could not build the settings payload");
        const std::size_t headSize = empty.size() - kTail;
        Bytes head(empty.begin(), empty.begin() + static_cast<std::ptrdiff_t>(headSize));
        Append32(head, static_cast<uint32_t>(archive.size()));
        Bytes trailer(empty.end() - 24, empty.end());
        // The trailer holds a 64-bit payload length at offset 8, written back as two halves, low
        // one first. If it was 500 without an archive, an archive of 1000 bytes makes it 1500.
        const uint64_t payloadLength = Get64(trailer, 8) + archive.size();
        Set32(trailer, 8, static_cast<uint32_t>(payloadLength));
        Set32(trailer, 12, static_cast<uint32_t>(payloadLength >> 32));
        OutputPlan plan;
        // Just the program is taken, so a payload already present in the stub is left behind.
        plan.AppendBorrowed(stub.data(), stubInfo.stubSize);
        plan.Append(head);
        plan.AppendPlan(archive);
        plan.Append(trailer);
        *out = std::move(plan);
        return true;
    }

    PeImage image;
    if (!ParsePe(stub, &image, error)) return false;
    std::vector<Resource> resources;
    // The stub's archive is replaced: its data need not be copied.
    if (!ReadResources(image, &resources, error, false)) return false;

    // Our string blocks and the archive are replaced in every language.
    std::set<unsigned> blocks;
    // Blocks are replaced whole, so `settings` must hold every string wanted in a block it
    // touches. Passing only id 33 would rewrite block 3 and leave ids 32 and 34 to 47 empty.
    // Blocks without a given setting stay as they are.
    for (const auto& [id, text] : settings) blocks.insert(BlockOf(id));
    // So are the icon, the version information and the manifest when given.
    std::vector<Resource> kept;
    uint32_t manifestLanguage = kManifestLanguage;
    bool manifestFound = false;
    for (Resource& r : resources) {
        if (r.type.IsId(kRtString) && !r.name.isString && blocks.count(r.name.id)) continue;
        if (r.type.IsId(kRtRcdata) && r.name.IsId(kArchiveResourceId)) continue;
        if (!identity.icon.empty() && (r.type.IsId(kRtIcon) || r.type.IsId(kRtGroupIcon))) continue;
        if (identity.version && r.type.IsId(kRtVersion)) continue;
        if (identity.manifest && r.type.IsId(kRtManifest) && r.name.IsId(kManifestId)) {
            // The new manifest takes over the language of the one it replaces. Of several, the
            // first found counts, unless one has kManifestLanguage, which then wins.
            if (!manifestFound || r.language == kManifestLanguage) manifestLanguage = r.language;
            manifestFound = true;
            continue;
        }
        kept.push_back(std::move(r));
    }
    for (const Resource& r : identity.icon) kept.push_back(r);
    if (identity.version) {
        Resource r;
        r.type = ResourceName::Id(kRtVersion);
        r.name = ResourceName::Id(1);
        r.language = kVersionLanguage;
        r.data = *identity.version;
        kept.push_back(std::move(r));
    }
    if (identity.manifest) {
        Resource r;
        r.type = ResourceName::Id(kRtManifest);
        r.name = ResourceName::Id(kManifestId);
        r.language = manifestLanguage;
        r.data.assign(identity.manifest->begin(), identity.manifest->end());
        kept.push_back(std::move(r));
    }
    for (unsigned block : blocks) {
        std::u16string strings[16];
        for (const auto& [id, text] : settings) {
            if (BlockOf(id) != block) continue;
            if (!Wtf8ToUtf16(text, &strings[id % 16]))
                return Fail(error, "setting " + std::to_string(id) + " is not valid UTF-8");
            // Counted in UTF-16 units, so a character outside the basic plane counts as two. This
            // upholds the limit EncodeStringBlock needs.
            if (strings[id % 16].size() > 0xFFFF)
                return Fail(error, "setting " + std::to_string(id) + " is longer than 65535 characters");
        }
        Resource r;
        r.type = ResourceName::Id(kRtString);
        r.name = ResourceName::Id(block);
        r.data = EncodeStringBlock(strings);
        kept.push_back(std::move(r));
    }
    Resource rcdata;
    rcdata.type = ResourceName::Id(kRtRcdata);
    rcdata.name = ResourceName::Id(kArchiveResourceId);
    if (archive.size() == 0) {
        // An empty archive is stored as one zero byte, the same value ReadElf reports for a stub
        // without a payload.
        rcdata.data = Bytes{0};
    } else {
        // Only a pointer is stored, so `archive` must stay alive while the section is planned.
        rcdata.planned = &archive;
    }
    // The limit here is 2 GiB less one byte, lower than the one for an ELF.
    if (rcdata.DataSize() > 0x7FFFFFFF) return Fail(error, "the archive is too large for a resource");
    kept.push_back(std::move(rcdata));

    // The result must stay readable: no more resources than a reader takes.
    if (kept.size() > kMaxResources) return Fail(error, "too many resources");

    // The address comes first because PE resource entries record where their data lies as RVAs, so
    // the section's content depends on its place in the image.
    uint32_t rva;
    if (!PlaceResourceSection(image, &rva, error)) return false;
    OutputPlan section;
    if (!PlanResourceSection(std::move(kept), rva, &section, error)) return false;
    return PlanResourceReplacement(stub, image, section, rva, out, error, identity.timeStamp);
}

}  // namespace kv::pack
