// Bad input to the builder, row by row: each input either works (and reads
// back exactly) or is refused with a clear message and its documented status
// (1 for a file that cannot be used, 2 for a wrong command line), and a
// refused build leaves no file behind.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/archive_format.h"
#include "common/settings_table.h"
#include "model/launcher_file.h"
#include "pack_test_support.h"
#include "windows/pe_image.h"

namespace kv::pack::test {
namespace {

std::vector<std::string> ArchiveNames(const Bytes& archive) {
    std::vector<std::string> names;
    ArchiveReader reader(archive.data(), archive.size());
    ArchiveEntry e;
    while (reader.next(&e) == ArchiveReader::Next::Entry) names.emplace_back(e.name, e.nameLength);
    return names;
}

// One row: a build command line (after "build -o OUT"), and either the
// status and part of the message of its refusal, or success.
struct Row {
    std::string what;
    std::vector<std::string> args;
    int status;           // 0: works
    std::string message;  // part of the error text when refused
};

void ExpectRow(const Row& row, const fs::path& out) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    fs::remove(out, ec);
    std::vector<std::string> args = {"build", "--stub-defaults", "-o", out.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult r = Pack(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    if (row.status == 0) {
        EXPECT_TRUE(fs::exists(out));
        return;
    }
    EXPECT_EQ(r.err.rfind("kelvora-pack: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// The scratch directory holds nothing but `keep`: no output, no temporary
// file of a refused build.
void ExpectOnly(const ScratchDir& dir, std::vector<std::string> keep) {
    std::vector<std::string> entries = dir.Entries();
    std::sort(entries.begin(), entries.end());
    std::sort(keep.begin(), keep.end());
    EXPECT_EQ(entries, keep);
}

Bytes Cut(const Bytes& f, std::size_t size) { return Bytes(f.begin(), f.begin() + static_cast<long>(size)); }

TEST(PackBadInput, StubsThatAreNoLauncherAreRefusedByBuildAndInspect) {
    KV_REQUIRE_STUB("win64");
    const Bytes stub = ReadBytes(StubPath("win64"));
    const uint32_t peOffset = Get32(stub, 0x3C);
    const std::size_t optional = peOffset + 24;
    const std::size_t resourceEntry = optional + 112 + 8 * kDirResource;  // PE32+
    struct Stub {
        const char* what;
        Bytes bytes;
        const char* message;
    };
    const std::vector<Stub> stubs = {
        {"a text file", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'e', 'x', 'e', '\n'},
         "not a launcher: neither a PE image nor an ELF file"},
        {"an empty file", Bytes{}, "empty file: not a launcher"},
        {"MZ and no PE header", [&] { Bytes b = Cut(stub, 0x200); Set32(b, 0x3C, 0x100); b[0x100] = 'X'; return b; }(),
         "not a PE image (no PE signature)"},
        {"a PE without resources",
         [&] { Bytes b = stub; Set32(b, resourceEntry, 0); Set32(b, resourceEntry + 4, 0); return b; }(),
         "not a Kelvora launcher: the PE image has no resources"},
        {"a PE cut in half", Cut(stub, stub.size() / 2), "truncated PE image"},
        {"a PE cut inside its section table", Cut(stub, optional + 240 + 20), "truncated PE image"},
    };
    ScratchDir dir;
    const fs::path input = dir / "stub.exe", out = dir / "out.exe";
    for (const Stub& s : stubs) {
        SCOPED_TRACE(s.what);
        WriteBytes(input, s.bytes);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"build", "--stub-defaults", "--stub", input.string(), "-o", out.string()},
              std::vector<std::string>{"inspect", input.string()}}) {
            const RunResult r = Pack(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(s.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        ExpectOnly(dir, {"stub.exe"});
        EXPECT_EQ(ReadBytes(input), s.bytes);  // the stub is never changed
    }
}

// Packing a packed launcher again, also onto itself, replaces the values and
// the archive and never grows the file: the old table does not linger.
TEST(PackBadInput, APackedLauncherRepacksInPlaceWithoutGrowing) {
    for (const std::string target : {"win64", "linux"}) {
        SCOPED_TRACE(target);
        if (!fs::exists(StubPath(target))) continue;
        ScratchDir dir;
        WriteText(dir / "one.jar", "1");
        WriteText(dir / "two.jar", "22");
        const fs::path app = dir / "app";
        ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", target, "-o", app.string(), "--jvm-options", "-Xmx1g", "--embed",
                        (dir / "one.jar").string()})
                      .status,
                  0);
        std::optional<std::size_t> size;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const std::string options = "-Xmx" + std::to_string(round + 2) + "g";
            const RunResult r = Pack({"build", "--stub-defaults", "--stub", app.string(), "-o", app.string(), "--jvm-options", options,
                                      "--embed", (dir / "two.jar").string() + "=renamed-two.jar"});
            ASSERT_EQ(r.status, 0) << r.err;
            const LauncherInfo info = ReadBack(app);
            EXPECT_EQ(info.settings.at(kJvmOptions), options);
            EXPECT_EQ(ArchiveNames(info.archive), std::vector<std::string>{"renamed-two.jar"});
            if (size) {
                EXPECT_EQ(fs::file_size(app), *size);
            }
            size = fs::file_size(app);
            if (target == "win64") {
                // One live resource section, as an independent reader sees it.
                const RunResult o = ReadObj({"--coff-resources", app.string()});
                EXPECT_EQ(o.status, 0) << o.err;
                EXPECT_EQ(ParseReadObjResources(o.out).tables, 1);
            }
        }
        ExpectOnly(dir, {"app", "one.jar", "two.jar"});
    }
}

// A stub whose header claims nearly 4 GB of initialized data: the count
// stays at its largest value instead of wrapping to a small one, and packing
// the result again with the same values changes no byte.
TEST(PackBadInput, AHeaderClaimingNearly4GBOfDataNeitherWrapsNorDrifts) {
    KV_REQUIRE_STUB("win64");
    Bytes stub = ReadBytes(StubPath("win64"));
    const std::size_t initializedAt = Get32(stub, 0x3C) + 24 + 8;
    Set32(stub, initializedAt, 0xFFFFFF00u);
    ScratchDir dir;
    WriteBytes(dir / "stub.exe", stub);
    const fs::path first = dir / "first.exe", second = dir / "second.exe";
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--stub", (dir / "stub.exe").string(), "-o", first.string(), "--set", "1232=a.ini"}).status, 0);
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--stub", first.string(), "-o", second.string(), "--set", "1232=a.ini"}).status, 0);
    const Bytes packed = ReadBytes(first);
    EXPECT_EQ(Get32(packed, initializedAt), 0xFFFFFFFFu);
    EXPECT_EQ(ReadBytes(second), packed);
    EXPECT_EQ(ReadObj({"--file-headers", first.string()}).status, 0);
}

// `inspect` writes what a launcher holds to the terminal: control
// characters in any text of it, a resource name included, come out escaped.
TEST(PackBadInput, InspectEscapesControlCharactersInResourceNames) {
    KV_REQUIRE_STUB("win64");
    const Bytes stub = ReadBytes(StubPath("win64"));
    PeImage image;
    std::vector<Resource> resources;
    std::string error;
    ASSERT_TRUE(ParsePe(stub, &image, &error)) << error;
    ASSERT_TRUE(ReadResources(image, &resources, &error)) << error;
    bool renamed = false;
    for (Resource& r : resources) {
        if (!r.type.IsId(kRtMessageTable)) continue;
        r.name = ResourceName{true, 0, u"\x1B[31mred\r\n\x07"};
        renamed = true;
    }
    ASSERT_TRUE(renamed);
    uint32_t rva;
    Bytes section, out;
    ASSERT_TRUE(PlaceResourceSection(image, &rva, &error)) << error;
    ASSERT_TRUE(BuildResourceSection(resources, rva, &section, &error)) << error;
    ASSERT_TRUE(ReplaceResourceSection(stub, image, section, rva, &out, &error)) << error;
    ScratchDir dir;
    WriteBytes(dir / "named.exe", out);
    const RunResult r = Pack({"inspect", (dir / "named.exe").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Message table: \\x1B[31mred\\r\\n\\x07 (language "), std::string::npos) << r.out;
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }),
              0);
}

// A string resource holds at most 65535 UTF-16 units: that much works, one
// unit more is refused before anything is written, for every target.
TEST(PackBadInput, SettingTextsUpTo65535CharactersWork) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const fs::path out = dir / "out";
    const std::string full(65535, 'o');
    // 65535 characters, one of them outside the BMP: 65536 UTF-16 units.
    const std::string emoji = std::string(65534, 'o') + "\xF0\x9F\x98\x80";
    for (const std::string target : {"win64", "linux"}) {
        if (!fs::exists(StubPath(target))) continue;
        const std::string t = "--target=" + target;
        const std::vector<Row> rows = {
            {target + ": three settings of 65535 characters",
             {t, "--jvm-options", full, "--class-path", full, "--msg-already-running", full}, 0, ""},
            {target + ": 65536 characters", {t, "--jvm-options", full + "o"}, 2, "longer than 65535 characters"},
            {target + ": 65536 characters by --set", {t, "--set", "1072=" + full + "o"}, 2,
             "longer than 65535 characters"},
            {target + ": 65535 characters that take 65536 units", {t, "--app-options", emoji}, 2,
             "longer than 65535 characters"},
        };
        for (const Row& row : rows) {
            ExpectRow(row, out);
            if (row.status != 0) continue;
            const LauncherInfo info = ReadBack(out);
            EXPECT_EQ(info.settings.at(kJvmOptions), full);
            EXPECT_EQ(info.settings.at(kClassPath), full);
            EXPECT_EQ(info.settings.at(kMsgAlreadyRunning), full);
            EXPECT_EQ(Pack({"inspect", out.string()}).status, 0);
        }
    }
    std::error_code ec;
    fs::remove(out, ec);
    ExpectOnly(dir, {});
}

// Stored names: a relative file name of 1 to 271 bytes with no drive, root,
// stream or parent part, nothing Windows forbids or changes, on every target.
TEST(PackBadInput, EmbeddedNamesOutsideTheSafeFormAreRefused) {
    ScratchDir dir;
    WriteText(dir / "a.jar", "a");
    const std::string a = (dir / "a.jar").string();
    const fs::path out = dir / "out";
    const char* relative = "must be a relative file name";
    struct Name {
        std::string name;
        int status;
        std::string message;
    };
    const std::vector<Name> names = {
        {std::string(271, 'n'), 0, ""},
        {std::string(272, 'n'), 2, "longer than 271 bytes"},
        {std::string(4096, 'n'), 2, "longer than 271 bytes"},
        {"", 2, "the stored name is empty"},
        {"..", 2, relative},
        {"lib/../../a.jar", 2, relative},
        {"lib/..", 2, relative},
        {".. /a.jar", 2, relative},   // Windows drops the trailing space
        {"lib\\...\\a.jar", 2, relative},
        {"/abs.jar", 2, relative},
        {"\\abs.jar", 2, relative},
        {"C:\\abs.jar", 2, relative},
        {"\\\\server\\share\\a.jar", 2, relative},
        {"a.jar:stream", 2, relative},
        {"lib/", 2, relative},
        {"...jar", 0, ""},
        {"a..b.jar", 0, ""},
        // The launcher makes its extraction folder fresh (location 2 here) and
        // nothing below it.
        {"lib/a..b.jar", 2, "has a folder part"},
        // Windows would drop the dot or space and write another name.
        {"a.jar.", 2, "ending in a dot or a space"},
        {"a.jar ", 2, "ending in a dot or a space"},
        // The rules hold for every target: the same names must work on both.
        {"a<b>.jar", 2, "Windows forbids"},
        {".kelvora-in-use", 2, "the launcher's own marker file"},
    };
    for (const std::string target : {"win64", "linux"}) {
        if (!fs::exists(StubPath(target))) continue;
        for (const Name& n : names) {
            const std::string what = target + ": name \"" + n.name.substr(0, 40) + "\" (" +
                                     std::to_string(n.name.size()) + " bytes)";
            ExpectRow({what, {"--target", target, "--embed", a + "=" + n.name}, n.status, n.message}, out);
            if (n.status == 0) {
                EXPECT_EQ(ArchiveNames(ReadBack(out).archive), std::vector<std::string>{n.name}) << what;
            }
        }
    }
    std::error_code ec;
    fs::remove(out, ec);
    ExpectOnly(dir, {"a.jar"});
}

// A file that cannot be embedded is refused with the reason it cannot be
// read, not with whatever a later step would have said.
TEST(PackBadInput, AnEmbeddedFileThatCannotBeReadIsReportedWithItsReason) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    const fs::path out = dir / "out";
    const std::string missing = (dir / "missing.jar").string();
    fs::create_directories(dir / "locked");
    WriteText(dir / "locked/a.jar", "a");
    std::vector<Row> rows = {
        {"a missing file", {"--target", "linux", "--embed", missing}, 1,
         "cannot read " + missing + ": No such file or directory"},
    };
    // Without the right to search its folder (root has every right).
    if (geteuid() != 0) {
        fs::permissions(dir / "locked", fs::perms::owner_read);
        rows.push_back({"a file in a folder that cannot be searched",
                        {"--target", "linux", "--embed", (dir / "locked/a.jar").string()}, 1,
                        "cannot read " + (dir / "locked/a.jar").string() + ": Permission denied"});
    }
    for (const Row& row : rows) ExpectRow(row, out);
    fs::permissions(dir / "locked", fs::perms::owner_all);
    ExpectOnly(dir, {"locked"});
}

// The launcher refuses to install a service whose name holds '"', '/' or '\'
// or is longer than 256 characters, or whose description holds '"' (its
// command line could not carry them): the builder refuses them up front.
TEST(PackBadInput, ServiceTextsTheLauncherCannotInstallAreRefused) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const fs::path out = dir / "out.exe";
    const std::string w = "--target=win64";
    const std::string description300(300, 'd');
    const std::vector<Row> rows = {
        {"name with a double quote", {w, "--service-name", "My\"Svc"}, 2,
         "--service-name: \"My\"Svc\" is not a valid service name"},
        {"name with a double quote by --set", {w, "--set", "1280=My\"Svc"}, 2,
         "--set 1280: \"My\"Svc\" is not a valid service name"},
        {"name with '/'", {w, "--service-name", "My/Svc"}, 2, "not a valid service name"},
        {"name with '\\'", {w, "--service-name", "My\\Svc"}, 2, "not a valid service name"},
        {"name of 257 characters", {w, "--service-name", std::string(257, 's')}, 2,
         "the service name is longer than 256 characters"},
        {"description with a double quote", {w, "--service-description", "say \"hi\""}, 2,
         "--service-description: the service description must not hold"},
        {"name of 256 characters", {w, "--service-name", std::string(256, 's')}, 0, ""},
        {"no service name", {w, "--service-name", ""}, 0, ""},
        {"name with spaces and non-ASCII", {w, "--service-name", "Acme Serv\xC3\xAD" "ce"}, 0, ""},
        {"description of 300 characters", {w, "--service-description", description300}, 0, ""},
    };
    for (const Row& row : rows) ExpectRow(row, out);
    // The last row worked: the description is stored whole.
    EXPECT_EQ(ReadBack(out).settings.at(kServiceDescription), description300);
}

}  // namespace
}  // namespace kv::pack::test
