// Static checks of the shipped Windows stubs, console and windowed, read with
// llvm-readobj: the 32-bit product cannot run here, so its headers, imports
// and resources are checked as files.
#include <algorithm>
#include <cctype>
#include <set>

#include "common/settings_table.h"
#include "model/launcher_file.h"
#include "windows/manifest.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// Format and magic are compared in full. Machine and subsystem are compared by their beginning
// only, since llvm-readobj prints the numeric value in brackets after the symbolic name.
struct StubCase {
    const char* target;
    const char* format;   // llvm-readobj "Format:"
    const char* machine;  // "Machine:" prefix
    const char* magic;    // "Magic:" of the optional header
    const char* subsystem;
};

// A windowed row differs from its console row in the subsystem alone. The magic follows the word
// size: 0x10B marks a 32-bit optional header and 0x20B a 64-bit one.
const StubCase kStubs[] = {
    {"win32", "COFF-i386", "IMAGE_FILE_MACHINE_I386", "0x10B", "IMAGE_SUBSYSTEM_WINDOWS_CUI"},
    {"win64", "COFF-x86-64", "IMAGE_FILE_MACHINE_AMD64", "0x20B", "IMAGE_SUBSYSTEM_WINDOWS_CUI"},
    {"win32-windowed", "COFF-i386", "IMAGE_FILE_MACHINE_I386", "0x10B", "IMAGE_SUBSYSTEM_WINDOWS_GUI"},
    {"win64-windowed", "COFF-x86-64", "IMAGE_FILE_MACHINE_AMD64", "0x20B", "IMAGE_SUBSYSTEM_WINDOWS_GUI"},
};

// The message table as documented: two blocks, each one ANSI entry "%1\r\n".
Bytes DocumentedMessageTable() {
    Bytes b;
    // The first word is the number of blocks, followed by lowest id, highest id and offset for
    // each. These seven words take 28 bytes, so the first entry starts at 0x1C, and the second one
    // 12 bytes later at 0x28.
    for (uint32_t v : {2u, 0x40000001u, 0x40000001u, 0x1Cu, 0xC0000002u, 0xC0000002u, 0x28u}) Append32(b, v);
    for (int entry = 0; entry < 2; ++entry) {
        // The length counts the whole entry: two 16-bit fields, four characters and four zero
        // bytes make 12. With the 28 bytes in front, two entries give the 52 bytes that the
        // resource test expects.
        Append16(b, 12);
        Append16(b, 0);
        for (char c : std::string("%1\r\n")) b.push_back(static_cast<uint8_t>(c));
        for (int i = 0; i < 4; ++i) b.push_back(0);
    }
    return b;
}

// A string block has 16 slots, each a 16-bit length followed by that many 16-bit characters. The
// text fills the first slot and the other 15 are zero lengths, so "1" gives 2 + 2 + 30 = 34 bytes.
// The input must be ASCII, because one byte becomes one character.
Bytes ExpectedStringBlock(const std::string& ascii) {
    Bytes b;
    Append16(b, static_cast<uint16_t>(ascii.size()));
    for (char c : ascii) Append16(b, static_cast<uint16_t>(c));
    for (int i = 0; i < 15; ++i) Append16(b, 0);
    return b;
}

// The fixture holds no state; it only ties the tests below to the rows of kStubs, so each test
// runs once per stub.
class ShippedStub : public ::testing::TestWithParam<StubCase> {};

TEST_P(ShippedStub, IsAnImageOfTheRightMachineAndSubsystem) {
    const StubCase& c = GetParam();
    KV_REQUIRE_STUB(c.target);
    const RunResult r = ReadObj({"--file-headers", StubPath(c.target).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadObjField(r.out, "Format"), c.format);
    EXPECT_EQ(ReadObjField(r.out, "Machine").rfind(c.machine, 0), 0u) << ReadObjField(r.out, "Machine");
    EXPECT_EQ(ReadObjField(r.out, "Magic"), c.magic);
    EXPECT_EQ(ReadObjField(r.out, "Subsystem").rfind(c.subsystem, 0), 0u) << ReadObjField(r.out, "Subsystem");
}

TEST_P(ShippedStub, ImportsOnlySystemLibraries) {
    const StubCase& c = GetParam();
    KV_REQUIRE_STUB(c.target);
    const RunResult r = ReadObj({"--coff-imports", StubPath(c.target).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> system = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "user32.dll", "shell32.dll"};
    std::istringstream in(r.out);
    std::string line;
    std::vector<std::string> imported;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        // Only the lines naming a library count, and the first six characters are the label:
        // "Name: KERNEL32.dll" becomes kernel32.dll. Lower case is needed because the set below is
        // searched by exact text, while Windows ignores case in library names.
        if (t.rfind("Name: ", 0) != 0) continue;
        std::string dll = t.substr(6);
        std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char ch) { return std::tolower(ch); });
        imported.push_back(dll);
    }
    // Without this check, output that yields no names would skip the loop and leave the list of
    // permitted libraries untested.
    ASSERT_FALSE(imported.empty()) << r.out;
    std::string list;
    for (const std::string& dll : imported) {
        list += dll + " ";
        EXPECT_TRUE(system.count(dll)) << c.target << " imports " << dll;
    }
    EXPECT_NE(std::find(imported.begin(), imported.end(), "kernel32.dll"), imported.end());
    RecordProperty("imports", list);
}

TEST_P(ShippedStub, CarriesTheSettingsTableAnEmptyArchiveAndTheMessageTable) {
    const StubCase& c = GetParam();
    KV_REQUIRE_STUB(c.target);
    const RunResult r = ReadObj({"--coff-resources", StubPath(c.target).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadObjResources res = ParseReadObjResources(r.out);
    EXPECT_EQ(res.tables, 1);

    // Every setting is the first string of its own language-neutral block.
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        // Windows groups strings by 16 and numbers the groups from 1, so id 1520 lies in block
        // 1520 / 16 + 1 = 96. The expected data has the text in the first slot, which holds only
        // for ids that are multiples of 16.
        const std::string block = "(ID " + std::to_string(def.id / 16 + 1) + ")";
        const ReadObjResource* item = res.Find("STRINGTABLE (ID 6)", block);
        ASSERT_NE(item, nullptr) << "no string block for " << def.id;
        EXPECT_EQ(item->language, "(ID 0)") << def.id;
        EXPECT_EQ(item->data, ExpectedStringBlock(def.shipped)) << def.id;
    }

    const ReadObjResource* archive = res.Find("RCDATA (ID 10)", "(ID 16000)");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->language, "(ID 0)");
    // An archive counts as empty here when it is a single zero byte, not when the resource is
    // absent or has no length.
    EXPECT_EQ(archive->data, Bytes{0});

    const ReadObjResource* messages = res.Find("MESSAGETABLE (ID 11)", "(ID 1)");
    ASSERT_NE(messages, nullptr);
    // The message table is stored under US English, unlike the settings and the archive, which are
    // language-neutral. The lookup goes by type and name, so the language needs its own check.
    EXPECT_EQ(messages->language, "(ID 1033)");
    EXPECT_EQ(messages->size, 52u);
    EXPECT_EQ(messages->data, DocumentedMessageTable());
}

// The manifest: runs as the invoking user, declares Windows 7, 8, 8.1 and
// 10/11, and is long path aware (with the system's long-path setting on, the
// current directory and the runtime library may pass MAX_PATH too).
TEST_P(ShippedStub, CarriesTheApplicationManifest) {
    const StubCase& c = GetParam();
    KV_REQUIRE_STUB(c.target);
    const RunResult r = ReadObj({"--coff-resources", StubPath(c.target).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadObjResources res = ParseReadObjResources(r.out);
    const ReadObjResource* item = res.Find("MANIFEST (ID 24)", "(ID 1)");
    ASSERT_NE(item, nullptr) << r.out;
    EXPECT_EQ(item->language, "(ID 1033)");
    const std::string manifest(item->data.begin(), item->data.end());
    std::string error;
    EXPECT_TRUE(CheckManifest(manifest, &error)) << error;
    // These searches compare text, not parsed XML: changing the order of attributes or the spacing
    // in the manifest fails them even if the meaning stays the same.
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos);
    for (const char* os : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + os + "\"/>"), std::string::npos) << os;
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos);
    // The embedded copy must equal the source file in full, so after an edit to the manifest the
    // stubs have to be built again before this passes.
    EXPECT_EQ(manifest, ReadText(fs::path(KELVORA_SOURCE_DIR) / "src/launcher/resources/launcher.manifest"));
}

TEST_P(ShippedStub, BuilderReadsTheShippedValues) {
    const StubCase& c = GetParam();
    KV_REQUIRE_STUB(c.target);
    LauncherInfo info;
    std::string error;
    // The same stubs are read here by the builder's own reader instead of llvm-readobj, so the two
    // views of the settings and the archive must agree. Reading has to succeed first, or the
    // values compared below would mean nothing.
    ASSERT_TRUE(ReadLauncher(ReadBytes(StubPath(c.target)), &info, &error)) << error;
    for (std::size_t i = 0; i < kSettingCount; ++i) EXPECT_EQ(info.settings[kSettings[i].id], kSettings[i].shipped);
    EXPECT_EQ(info.archive, Bytes{0});
}

INSTANTIATE_TEST_SUITE_P(Windows, ShippedStub, ::testing::ValuesIn(kStubs),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so win32-windowed becomes win32_windowed. The results must
                             // also stay unique among the rows.
                             std::string name = info.param.target;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace kv::pack::test
