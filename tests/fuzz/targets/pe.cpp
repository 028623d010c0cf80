// The builder's launcher reader and writer on any file: reading either fails
// with a message or gives a launcher; writing a new settings table and
// archive into it either fails with a message or gives a file that reads
// back with exactly that table and archive, every other resource kept, and
// that a second write of the same table leaves byte for byte as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "check.h"
#include "common/settings_table.h"
#include "model/launcher_file.h"
#include "commands/inspect.h"
#include "base/text.h"

using namespace kv::pack;

namespace {

// The resources the writer must keep: all but the settings blocks and the
// archive, in a fixed order.
std::vector<std::tuple<bool, uint32_t, std::u16string, bool, uint32_t, std::u16string, uint32_t, uint32_t, Bytes>>
Kept(const std::vector<Resource>& resources) {
    std::vector<std::tuple<bool, uint32_t, std::u16string, bool, uint32_t, std::u16string, uint32_t, uint32_t, Bytes>> out;
    for (const Resource& r : resources) {
        if (r.type.IsId(kRtString) && !r.name.isString && r.name.id >= kv::kFirstSettingId / 16 + 1 &&
            r.name.id <= kv::kLastSettingId / 16 + 1)
            continue;
        if (r.type.IsId(kRtRcdata) && r.name.IsId(kArchiveResourceId)) continue;
        out.emplace_back(r.type.isString, r.type.id, r.type.text, r.name.isString, r.name.id, r.name.text, r.language,
                         r.codePage, r.data);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes file(data, data + size);
    LauncherInfo info;
    std::string error;
    if (!ReadLauncher(file, &info, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    // `inspect` shows one line per setting whatever the texts hold.
    bool corrupt = false;
    const std::string description = DescribeLauncher(info, &corrupt);
    for (char c : description) FUZZ_CHECK(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));

    // Every setting of the table: the file's, with a few replaced by texts
    // that stress the encoding (a non-BMP character, a lone surrogate kept
    // from the file, a long value).
    std::map<unsigned, std::string> settings;
    for (std::size_t i = 0; i < kv::kSettingCount; ++i) {
        const unsigned id = kv::kSettings[i].id;
        const auto it = info.settings.find(id);
        settings[id] = it != info.settings.end() ? it->second : std::string();
    }
    settings[kv::kSettingsFile] = "fuzz.ini";
    settings[kv::kServiceDescription] = "\xF0\x9F\x98\x80 " + std::string(size % 700, 'd');
    std::u16string odd = {static_cast<char16_t>(0xD800 + size % 0x800), u'x'};
    settings[kv::kServiceName] = Utf16ToUtf8(odd);
    Bytes archive = {1, 0, 0, 0, 'f', '.', 'j', 'a', 'r', 0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 'o', 'k'};
    if (size % 3 == 0) archive = {0};

    Bytes out;
    if (!WriteLauncher(file, info, settings, archive, &out, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    LauncherInfo back;
    FUZZ_CHECK(ReadLauncher(out, &back, &error));
    FUZZ_CHECK(back.kind == info.kind);
    FUZZ_CHECK(back.pe32Plus == info.pe32Plus && back.elf64 == info.elf64 && back.machine == info.machine);
    FUZZ_CHECK(back.settings == settings);
    FUZZ_CHECK(back.archive == archive);
    if (info.kind == LauncherKind::WindowsPe) {
        FUZZ_CHECK(Kept(back.resources) == Kept(info.resources));
    } else {
        FUZZ_CHECK(back.stubSize == info.stubSize);
        FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(back.stubSize), file.begin()));
    }

    // Packing the packed launcher again with the same table changes nothing.
    Bytes again;
    FUZZ_CHECK(WriteLauncher(out, back, settings, archive, &again, &error));
    FUZZ_CHECK(again == out);
    return 0;
}
