/*
 * Reads the settings and archive of an ELF launcher, and plans a new one by setting a fresh
 * payload behind the stub's program. ReadElf checks the header, has ParsePayload find where the
 * program ends, and then holds the header tables and the launcher mark to that end, so bytes of
 * the payload cannot stand in for parts of the program. The stubSize it stores is what PlanElf
 * copies later, which drops the stub's old payload.
 */
#include "linux_launcher.h"

#include <cstring>

#include "common/payload.h"
#include "common/settings_table.h"

namespace kv::pack {

namespace {

// True when the program (the first `size` bytes) has the section
// KV_LAUNCHER_MARK_SECTION holding KV_LAUNCHER_MARK.
bool HasLauncherMark(ByteView file, bool elf64, std::size_t size) {
    // Offset of the section header entry size, with the entry count and the index of the name
    // table in the next two 16-bit fields. ReadElf has checked that the whole header is there, so
    // these reads stay in range.
    const std::size_t at = elf64 ? 58 : 46;
    const uint64_t shoff = elf64 ? Get64(file, 40) : Get32(file, 32);
    const uint64_t entrySize = Get16(file, at), count = Get16(file, at + 2), names = Get16(file, at + 4);
    if (shoff == 0 || count == 0 || names >= count || entrySize < (elf64 ? 64u : 40u)) return false;
    // The product of two 16-bit values fits easily in 64 bits, and the subtraction cannot wrap
    // because shoff <= size is tested first.
    if (shoff > size || entrySize * count > size - shoff) return false;
    // Reads one section header and returns false when the section's bytes reach past the program.
    // The outputs are set even then, so callers must test the result before they use them.
    auto section = [&](uint64_t index, uint64_t* offset, uint64_t* length, uint32_t* name) {
        const std::size_t h = static_cast<std::size_t>(shoff + index * entrySize);
        *name = Get32(file, h);
        *offset = elf64 ? Get64(file, h + 24) : Get32(file, h + 16);
        *length = elf64 ? Get64(file, h + 32) : Get32(file, h + 20);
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
        // The name and its closing zero must both fit in the name table. That keeps memcmp in
        // range, and a longer name that merely starts with the wanted one is passed over.
        if (room < wanted.size() + 1 || std::memcmp(n, wanted.data(), wanted.size()) != 0 || n[wanted.size()] != '\0')
            continue;
        if (length >= mark.size() && std::memcmp(file.data() + offset, mark.data(), mark.size()) == 0) return true;
    }
    return false;
}

}  // namespace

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
    // Without a payload the whole file counts as the program.
    info->stubSize = status == PayloadStatus::Ok ? view.stubSize : file.size();
    if (info->stubSize < headerSize) return Fail(error, "corrupt launcher: the payload leaves no ELF program");

    // The program and section header tables must lie inside the program.
    const uint64_t phoff = info->elf64 ? Get64(file, 32) : Get32(file, 28);
    const uint64_t shoff = info->elf64 ? Get64(file, 40) : Get32(file, 32);
    const std::size_t at = info->elf64 ? 54 : 42;
    const uint64_t phentsize = Get16(file, at), phnum = Get16(file, at + 2);
    const uint64_t shentsize = Get16(file, at + 4), shnum = Get16(file, at + 6);
    // A table with a count of 0 is not checked, whatever its offset says.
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
        info->builtInTable = true;
        for (std::size_t i = 0; i < kSettingCount; ++i) info->settings[kSettings[i].id] = kSettings[i].shipped;
        // This has to follow the loop, which has just stored the Windows table's value under the
        // same id.
        info->settings[kRuntimePath] = kLinuxStubRuntimePath;
        info->archive = {0};
    }
    return true;
}

bool PlanElf(ByteView stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
             const OutputPlan& archive, OutputPlan* out, std::string* error) {
    // The payload is laid out without the archive, which then goes in
    // between its archive length and its trailer: the length and the
    // trailer's payload length grow by the archive's size.
    const std::vector<unsigned char> empty = BuildPayload(settings, {}, stubInfo.stubSize);
    constexpr std::size_t kTail = 4 + 24;  // archive length, trailer
    // The archive length is a 32-bit field, hence the upper limit. The test against kTail keeps
    // the subtraction below from wrapping.
    if (empty.size() < kTail || archive.size() > 0xFFFFFFFFu)
        return Fail(error, "could not build the settings payload");
    const std::size_t headSize = empty.size() - kTail;
    Bytes head(empty.begin(), empty.begin() + static_cast<std::ptrdiff_t>(headSize));
    Append32(head, static_cast<uint32_t>(archive.size()));
    // The trailer holds a 64-bit payload length at offset 8. If that says 500 and the archive has
    // 1000 bytes, 1500 is stored, low half first.
    Bytes trailer(empty.end() - 24, empty.end());
    const uint64_t payloadLength = Get64(trailer, 8) + archive.size();
    Set32(trailer, 8, static_cast<uint32_t>(payloadLength));
    Set32(trailer, 12, static_cast<uint32_t>(payloadLength >> 32));
    OutputPlan plan;
    plan.AppendBorrowed(stub.data(), stubInfo.stubSize);
    plan.Append(head);
    plan.AppendPlan(archive);
    plan.Append(trailer);
    *out = std::move(plan);
    return true;
}

}  // namespace kv::pack
