// What Windows itself reads of a packed launcher's identity: the version
// information through GetFileVersionInfoA / VerQueryValueA and the icon
// through ExtractIconExA (a probe that never runs the launcher), and that a
// launcher carrying the shipped, an edited or its own manifest still starts.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "pack/icon_fixture.h"

namespace kvtest {
namespace {

// The probe's lines as "key" -> "rest of the line".
std::map<std::string, std::string> ProbeIdentity(const std::string& exe, int expectedStatus = 0) {
    RunResult r = RunWine(ProbeExe("identity"), {WinPath(exe)});
    EXPECT_EQ(r.status, expectedStatus) << r;
    std::map<std::string, std::string> items;
    for (const std::string& line : Lines(r.out)) {
        std::size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "string") {
            space = rest.find(' ');
            key += " " + rest.substr(0, space);
            rest = space == std::string::npos ? "" : rest.substr(space + 1);
        }
        items[key] = rest;
    }
    return items;
}

void WriteIco(const std::string& path, const std::vector<kv::fixture::IcoImage>& images) {
    const kv::fixture::Data ico = kv::fixture::Ico(images);
    WriteFile(path, std::string(ico.begin(), ico.end()));
}

TEST(WineIdentity, WindowsReadsTheVersionAndTheIcon) {
    TestDir dir;
    WriteIco(dir.Path("app.ico"), kv::fixture::UsualImages());
    const std::string exe = dir.Path("acme.exe");
    ASSERT_TRUE(Pack(exe, {"--icon", dir.Path("app.ico"), "--file-version", "1.2.3.4", "--product-version", "1.2",
                           "--company", "Acme", "--product-name", "Acme Orders", "--file-description", "Acme order entry",
                           "--copyright", "(c) 2026 Acme \u00e9", "--internal-name", "orders"}));
    auto items = ProbeIdentity(exe);
    EXPECT_NE(items["version-size"], "0");
    EXPECT_EQ(items["fixed"], "1.2.3.4 1.2.0.0 1");  // VFT_APP
    EXPECT_EQ(items["translation"], "0409 04B0");
    const std::map<std::string, std::string> strings = {
        {"CompanyName", "Acme"},         {"FileDescription", "Acme order entry"},
        {"FileVersion", "1.2.3.4"},      {"InternalName", "orders"},
        {"LegalCopyright", "(c) 2026 Acme \xe9"},  // the ANSI form (code page 1252)
        {"OriginalFilename", "acme.exe"}, {"ProductName", "Acme Orders"},
        {"ProductVersion", "1.2"}};
    for (const auto& [name, value] : strings) EXPECT_EQ(items["string " + name], value) << name;
    EXPECT_EQ(items["icons"], "1");  // one icon group
    EXPECT_EQ(items["extracted"], "2");  // a large and a small icon
    EXPECT_EQ(items["large"], "32x32");
    EXPECT_EQ(items["small"], "16x16");

    // Re-packed with another icon and without version options: the icon is
    // the new one, the version stays.
    WriteIco(dir.Path("other.ico"), {{48, 32, kv::fixture::Bitmap(48, 32, 3)}, {24, 32, kv::fixture::Bitmap(24, 32, 4)}});
    const std::string again = dir.Path("again.exe");
    ASSERT_TRUE(Pack(again, {"--stub", exe, "--icon", dir.Path("other.ico")}));
    items = ProbeIdentity(again);
    EXPECT_EQ(items["fixed"], "1.2.3.4 1.2.0.0 1");
    EXPECT_EQ(items["string OriginalFilename"], "acme.exe");
    EXPECT_EQ(items["icons"], "1");
    EXPECT_EQ(items["extracted"], "2");

    // A launcher without version information or icon.
    const std::string plain = dir.Path("plain.exe");
    ASSERT_TRUE(Pack(plain, {}));
    items = ProbeIdentity(plain, 2);
    EXPECT_EQ(items["version-size"], "0");
    EXPECT_EQ(items["icons"], "0");
}

// The manifest is read by the loader before the launcher runs: a broken one
// would stop it. Each launcher gets as far as its early working directory.
TEST(WineIdentity, LaunchersStartWithTheShippedAnEditedAndTheirOwnManifest) {
    TestDir dir;
    dir.Write("own.manifest",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
              "  <assemblyIdentity type=\"win32\" name=\"Acme.Orders\" version=\"1.0.0.0\" processorArchitecture=\"amd64\"/>\n"
              "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
              "    <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
              "  </requestedPrivileges></security></trustInfo>\n"
              "</assembly>\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"shipped", {}},
        {"highest", {"--execution-level", "highestAvailable"}},
        {"own", {"--manifest", dir.Path("own.manifest")}},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const std::string exe = dir.Path(name + ".exe");
        std::vector<std::string> args = {"--working-dir", "C:\\kv-no-such-dir", "--early-working-dir", "1"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(Pack(exe, args));
        RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(r.Err().rfind("Error accessing file/directory: C:\\kv-no-such-dir\n", 0), 0u) << r;
    }
}

}  // namespace
}  // namespace kvtest
