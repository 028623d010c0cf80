/*
 * Reads settings and the embedded archive out of a launcher, and plans a new launcher from a stub
 * with both replaced. Reading picks the PE or ELF path by the file's first bytes; planning picks
 * it by the kind that reading stored in LauncherInfo, so a stub is read before it is written. On
 * the PE path, settings live in string table blocks of 16 and the archive in one raw data
 * resource. Planning filters the stub's resources, appends the new ones and lays out a fresh
 * resource section. Plans borrow the stub and archive bytes, which must outlive the writing.
 */
#include "launcher_file.h"
#include "linux_launcher.h"

#include <cstring>
#include <set>

#include "common/settings_table.h"
#include "windows/icon_file.h"
#include "windows/manifest.h"
#include "windows/pe_image.h"
#include "windows/version_info.h"
#include "base/text.h"

namespace kv::pack {

namespace {

// String table blocks are numbered from 1 and hold 16 strings each: id 35 lies in block 35 / 16 +
// 1 = 3, at index 35 % 16 = 3.
unsigned BlockOf(unsigned id) { return id / 16 + 1; }

// The RT_STRING block of a setting: language-neutral when present, else the
// lowest language.
const Resource* FindBlock(const std::vector<Resource>& resources, unsigned block) {
    const Resource* found = nullptr;
    for (const Resource& r : resources) {
        if (!r.type.IsId(kRtString) || !r.name.IsId(block)) continue;
        // With languages 1033 and then 1031 the second wins; a later 0 would beat both and end the
        // search. The result points into `resources`, so it holds only while that vector is
        // unchanged.
        if (!found || r.language == 0 || (found->language != 0 && r.language < found->language)) found = &r;
        if (r.language == 0) break;
    }
    return found;
}

bool ReadPe(ByteView file, LauncherInfo* info, std::string* error, bool copyArchive) {
    PeImage image;
    if (!ParsePe(file, &image, error)) return false;
    info->kind = LauncherKind::WindowsPe;
    info->pe32Plus = image.pe32Plus;
    info->machine = image.machine;
    info->subsystem = image.subsystem;
    info->signatureSize = image.DirectorySize(kDirSecurity);
    // A PE file without resources cannot hold a settings table, so it is turned away here with a
    // clearer message than a failed resource read.
    if (image.DirectoryRva(kDirResource) == 0)
        return Fail(error, "not a Kelvora launcher: the PE image has no resources");
    if (!ReadResources(image, &info->resources, error, copyArchive)) return false;
    bool anySetting = false;
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const unsigned id = kSettings[i].id;
        const Resource* block = FindBlock(info->resources, BlockOf(id));
        // A missing block is no error: its ids stay absent from info->settings, which differs from
        // a setting present but empty. The file is refused only when no block at all is found.
        if (!block) continue;
        std::vector<std::u16string> strings;
        if (!DecodeStringBlock(block->data, &strings))
            return Fail(error, "corrupt string table block " + std::to_string(BlockOf(id)));
        anySetting = true;
        // DecodeStringBlock may return fewer than 16 strings, so an index past the end reads as an
        // empty setting.
        const std::size_t index = id % 16;
        info->settings[id] = index < strings.size() ? Utf16ToUtf8(strings[index]) : std::string();
    }
    if (!anySetting) return Fail(error, "not a Kelvora launcher: the PE image carries no settings table");
    info->archive.clear();
    // The first non-empty archive is taken, and a language-neutral one replaces it wherever it
    // comes in the list.
    ByteView chosen;
    for (const Resource& r : info->resources) {
        if (r.type.IsId(kRtRcdata) && r.name.IsId(kArchiveResourceId) && (chosen.empty() || r.language == 0))
            chosen = r.source;
    }
    if (copyArchive) {
        info->archive.assign(chosen.begin(), chosen.end());
    } else {
        info->archiveInFile = chosen;
    }
    return true;
}

}  // namespace

// All 16 slots are written, an empty one as a zero length, so a block of empty strings takes 32
// bytes. The length is cut to 16 bits; callers must refuse longer strings first, as PlanLauncher
// does.
Bytes EncodeStringBlock(const std::u16string strings[16]) {
    Bytes out;
    for (int i = 0; i < 16; ++i) {
        Append16(out, static_cast<uint16_t>(strings[i].size()));
        for (char16_t c : strings[i]) Append16(out, static_cast<uint16_t>(c));
    }
    return out;
}

// Stops after 16 strings or when fewer than two bytes remain, so a short block yields fewer
// strings and bytes after the sixteenth are ignored. A length of 2 at offset 0 reads units at 2
// and 4 and moves on to 6.
bool DecodeStringBlock(const Bytes& data, std::vector<std::u16string>* strings) {
    strings->clear();
    std::size_t at = 0;
    while (strings->size() < 16 && at + 2 <= data.size()) {
        const std::size_t length = Get16(data, at);
        at += 2;
        // Must come before the loop, which reads without checking. A 16-bit length makes 2 *
        // length at most 131070, so it cannot overflow.
        if (!Fits(data.size(), at, 2 * length)) return false;
        std::u16string s;
        for (std::size_t i = 0; i < length; ++i) s.push_back(static_cast<char16_t>(Get16(data, at + 2 * i)));
        at += 2 * length;
        strings->push_back(std::move(s));
    }
    return true;
}

bool ReadLauncher(ByteView file, LauncherInfo* info, std::string* error, bool copyArchive) {
    *info = LauncherInfo();
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return ReadPe(file, info, error, copyArchive);
    // The literal is split because E is a hex digit: written in one piece, the \x escape would
    // swallow it.
    if (file.size() >= 4 && std::memcmp(file.data(), "\x7F" "ELF", 4) == 0) return ReadElf(file, info, error, copyArchive);
    if (file.empty()) return Fail(error, "empty file: not a launcher");
    return Fail(error, "not a launcher: neither a PE image nor an ELF file");
}

bool WriteLauncher(const Bytes& stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
                   const Bytes& archive, Bytes* out, std::string* error, const WindowsIdentity& identity) {
    // The plan only borrows `archive` and `stub`; both outlive the MaterializePlan call that turns
    // it into bytes.
    OutputPlan archivePlan, plan;
    archivePlan.AppendBorrowed(archive.data(), archive.size());
    return PlanLauncher(stub, stubInfo, settings, archivePlan, &plan, error, identity) &&
           MaterializePlan(plan, out, error);
}

bool PlanLauncher(ByteView stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
                  const OutputPlan& archive, OutputPlan* out, std::string* error, const WindowsIdentity& identity) {
    if (stubInfo.kind == LauncherKind::LinuxElf) return PlanElf(stub, stubInfo, settings, archive, out, error);

    PeImage image;
    if (!ParsePe(stub, &image, error)) return false;
    std::vector<Resource> resources;
    // The stub's archive is replaced: its data need not be copied.
    if (!ReadResources(image, &resources, error, false)) return false;

    // Our string blocks and the archive are replaced in every language.
    std::set<unsigned> blocks;
    // A block is replaced whole, so an id left out of `settings` becomes empty if another id of
    // its block is given. Hence callers pass the full table.
    for (const auto& [id, text] : settings) blocks.insert(BlockOf(id));
    // So are the icon, the version information and the manifest when given.
    std::vector<Resource> kept;
    uint32_t manifestLanguage = kManifestLanguage;
    bool manifestFound = false;
    for (Resource& r : resources) {
        if (r.type.IsId(kRtString) && !r.name.isString && blocks.count(r.name.id)) continue;
        if (r.type.IsId(kRtRcdata) && r.name.IsId(kArchiveResourceId)) continue;
        // The stub's SBOM goes even when identity brings none, since it would describe the
        // replaced archive.
        if (r.type.IsId(kRtRcdata) && r.name.isString && r.name.text == kSbomResourceName) continue;
        if (!identity.icon.empty() && (r.type.IsId(kRtIcon) || r.type.IsId(kRtGroupIcon))) continue;
        if (identity.version && r.type.IsId(kRtVersion)) continue;
        if (identity.manifest && r.type.IsId(kRtManifest) && r.name.IsId(kManifestId)) {
            // The new manifest takes over the language of the one it replaces: the first found,
            // unless one in kManifestLanguage also exists. A stub with just a 1031 manifest keeps
            // 1031.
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
    if (identity.sbom) {
        Resource r;
        r.type = ResourceName::Id(kRtRcdata);
        r.name = ResourceName{true, 0, kSbomResourceName};
        r.data.assign(identity.sbom->begin(), identity.sbom->end());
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
            // The length prefix has 16 bits: 65535 units still fit, while 65536 would be stored as
            // 0 and corrupt the block.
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
    // An absent archive is stored as a single zero byte, which readers such as AddLauncher
    // recognise by its size of at most 1.
    if (archive.size() == 0) {
        rcdata.data = Bytes{0};
    } else {
        // Points at the caller's plan without copying it, so `archive` must stay alive.
        rcdata.planned = &archive;
    }
    if (rcdata.DataSize() > 0x7FFFFFFF) return Fail(error, "the archive is too large for a resource");
    kept.push_back(std::move(rcdata));

    // The result must stay readable: no more resources than a reader takes.
    if (kept.size() > kMaxResources) return Fail(error, "too many resources");

    // The section's address is settled first because PE resource entries store the addresses of
    // their data, not offsets within the section.
    uint32_t rva;
    if (!PlaceResourceSection(image, &rva, error)) return false;
    OutputPlan section;
    if (!PlanResourceSection(std::move(kept), rva, &section, error)) return false;
    return PlanResourceReplacement(stub, image, section, rva, out, error, identity.timeStamp);
}

}  // namespace kv::pack
