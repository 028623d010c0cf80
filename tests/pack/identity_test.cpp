// The Windows identity a launcher carries: icon, version information,
// manifest, signing and reproducible output. Read back with the builder's own
// readers, with `inspect`, and with independent readers: llvm-readobj,
// wrestool and icotool (icoutils), osslsigncode.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/archive_format.h"
#include "windows/icon_file.h"
#include "windows/manifest.h"
#include "icon_fixture.h"
#include "common/fnv1a.h"
#include "pack_test_support.h"
#include "windows/pe_image.h"
#include "base/text.h"
#include "windows/version_info.h"

namespace kv::pack::test {
namespace {

using fixture::Ico;
using fixture::IcoImage;

// Each name here becomes one run of every Identity test. The same text is passed to --target and
// picks the stub that KV_REQUIRE_STUB and StubPath look for, so an entry must be valid for all of
// them.
const char* const kWindowsTargets[] = {"win32", "win64"};

// Runs the tool with SOURCE_DATE_EPOCH unset unless `epoch` is given.
RunResult PackEnv(const std::vector<std::string>& args, const std::string& epoch = "") {
    // The variable is passed on every run, even when no epoch is given, so a SOURCE_DATE_EPOCH in
    // the shell that started the tests cannot change the time stamps and make the reproducibility
    // checks depend on the machine.
    return RunProgram(ToolPath(), args, {}, {{"SOURCE_DATE_EPOCH", epoch}});
}

// A plain existence check on the path as given. PATH is not searched, so callers pass absolute
// paths.
bool Have(const char* program) { return fs::exists(program); }

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; inside a helper it would leave only the helper and the test would run on. The do/while
// makes it a single statement that takes a semicolon.
#define KV_REQUIRE_PROGRAM(path)                                                   \
    do {                                                                           \
        if (!Have(path)) GTEST_SKIP() << path << " is not installed (scripts/setup.sh)"; \
    } while (0)

// The resources of a file as the builder reads them.
std::vector<Resource> ResourcesOf(const fs::path& exe) {
    return ReadBack(exe).resources;
}

// The pointers lead into the vector passed in and are valid only while it lives. Callers that read
// through them keep the vector in a named local; passing a temporary works only where nothing but
// size() is read in the same expression.
std::vector<const Resource*> OfType(const std::vector<Resource>& resources, uint32_t type) {
    std::vector<const Resource*> out;
    for (const Resource& r : resources)
        if (r.type.IsId(type)) out.push_back(&r);
    return out;
}

// Icon images as a reader of an .ico file sees them: directory fields and
// data, in directory order.
struct ListedImage {
    unsigned width, height, bits;
    Bytes data;
    // Member-wise equality is what lets whole lists be compared with one EXPECT_EQ: sizes, depth,
    // data and order must all agree.
    bool operator==(const ListedImage&) const = default;
};
// Walks the 6-byte header and the 16-byte directory entries by hand, independently of the
// builder's icon code. A damaged file gives a shorter list, not an error, and that list then fails
// the comparison with what was expected.
std::vector<ListedImage> ImagesOfIco(const Bytes& ico) {
    std::vector<ListedImage> out;
    if (ico.size() < 6) return out;
    const unsigned count = Get16(ico, 4);
    // The second condition needs the whole entry to be inside the file before it is read: for the
    // third image (i = 2) that is 6 + 16 * 3 = 54 bytes.
    for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
        const std::size_t e = 6 + 16 * i;
        const uint32_t size = Get32(ico, e + 8), offset = Get32(ico, e + 12);
        if (offset + size > ico.size()) break;
        // A side is stored in one byte, so 256 does not fit and is written as 0. It is turned back
        // into 256 here to compare equal with the side given in the fixture.
        out.push_back({ico[e] ? ico[e] : 256u, ico[e + 1] ? ico[e + 1] : 256u, Get16(ico, e + 6),
                       Bytes(ico.begin() + offset, ico.begin() + offset + size)});
    }
    return out;
}
// The expected counterpart of ImagesOfIco. Fixture images are square, so the one side serves as
// both width and height, and the order of the images is kept because the comparison depends on it.
std::vector<ListedImage> Listed(const std::vector<IcoImage>& images) {
    std::vector<ListedImage> out;
    for (const IcoImage& i : images) out.push_back({i.side, i.side, i.bits, i.data});
    return out;
}

// Read from the source tree at run time, so the expected text follows any edit to the launcher's
// manifest and no copy of it has to be kept in the tests.
std::string ShippedManifest() { return ReadText(fs::path(KELVORA_SOURCE_DIR) / "src/launcher/resources/launcher.manifest"); }

// Looks for type manifest with name 1 and ignores the language. The text "(none)" for a missing
// manifest makes a failed comparison readable, where an empty string could be taken for an empty
// manifest.
std::string ManifestOf(const fs::path& exe) {
    for (const Resource& r : ResourcesOf(exe))
        if (r.type.IsId(kRtManifest) && r.name.IsId(1)) return std::string(r.data.begin(), r.data.end());
    return "(none)";
}

// The checks are EXPECT and not ASSERT because ASSERT needs a function that returns void. On a
// missing version resource the failure is recorded and a default VersionInfo is returned, so the
// caller's own comparisons go on without indexing an empty list.
VersionInfo VersionOf(const fs::path& exe) {
    VersionInfo v;
    // Kept in a local because the pointers in `versions` refer into it.
    const std::vector<Resource> resources = ResourcesOf(exe);
    const auto versions = OfType(resources, kRtVersion);
    EXPECT_EQ(versions.size(), 1u);
    if (versions.empty()) return v;
    // 1033 is 0x0409, US English, the same language as the first half of the string table's name
    // 040904B0.
    EXPECT_EQ(versions[0]->language, 1033u);
    std::string error;
    EXPECT_TRUE(DecodeVersionInfo(versions[0]->data, &v, &error)) << error;
    return v;
}

// Sorting by key makes the comparisons independent of the order in which the strings are stored.
// They also compare the full set, so an unexpected extra string fails a test just as a missing one
// does.
std::map<std::string, std::string> StringsOf(const VersionInfo& v) {
    return std::map<std::string, std::string>(v.strings.begin(), v.strings.end());
}

// Holds no state of its own; the parameter is the target name, and each test makes its own scratch
// directory.
class Identity : public ::testing::TestWithParam<const char*> {};

// The command: icon and version read back by llvm-readobj, wrestool
// and icotool, and shown by inspect.
TEST_P(Identity, IconVersionAndManifestAreSeenByIndependentReaders) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    KV_REQUIRE_PROGRAM("/usr/bin/wrestool");
    ScratchDir dir;
    const std::vector<IcoImage> images = fixture::UsualImages();
    WriteBytes(dir / "app.ico", Ico(images));
    const fs::path out = dir / "acme.exe";
    // --product-version and --original-filename are left out on purpose of the checks below: the
    // inspect output must show the product version taken from the file version and the original
    // file name taken from the output's name, acme.exe.
    RunResult r = PackEnv({"build", "--stub-defaults", "--target", target, "--icon", (dir / "app.ico").string(), "--file-version", "1.2.3.4",
                           "--company", "Acme", "--product-name", "Acme Orders", "--file-description", "Acme order entry",
                           "--copyright", "\u00a9 2026 Acme", "--internal-name", "orders", "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A build that has nothing to warn about must be silent on standard error.
    EXPECT_EQ(r.err, "");

    // llvm-readobj: one icon per image with the image's bytes, one group
    // first of its type, the version and the manifest.
    r = ReadObj({"--coff-resources", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadObjResources res = ParseReadObjResources(r.out);
    // Image i of the .ico must become icon resource i + 1, in directory order. The group refers to
    // images by these numbers, so a different numbering would pair a size with the wrong picture.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const ReadObjResource* icon = res.Find("ICON (ID 3)", "(ID " + std::to_string(i + 1) + ")");
        ASSERT_NE(icon, nullptr) << r.out;
        EXPECT_EQ(icon->data, images[i].data) << i;
    }
    // The fixture has three images, so a resource with ID 4 would be a stray one.
    EXPECT_EQ(res.Find("ICON (ID 3)", "(ID 4)"), nullptr);
    const ReadObjResource* group = res.Find("GROUP_ICON (ID 14)", "(ID 1)");
    ASSERT_NE(group, nullptr) << r.out;
    // An entry in a group resource is 14 bytes, not the 16 of an .ico file, because the 4-byte
    // file offset is replaced by a 2-byte resource number. Three images give 6 + 14 * 3 = 48, the
    // size that inspect prints further down.
    EXPECT_EQ(group->size, 6u + 14u * images.size());
    const ReadObjResource* version = res.Find("VERSIONINFO (ID 16)", "(ID 1)");
    ASSERT_NE(version, nullptr) << r.out;
    EXPECT_EQ(version->language, "(ID 1033)");
    const ReadObjResource* manifest = res.Find("MANIFEST (ID 24)", "(ID 1)");
    ASSERT_NE(manifest, nullptr) << r.out;
    EXPECT_EQ(std::string(manifest->data.begin(), manifest->data.end()), ShippedManifest());

    // wrestool lists the same, and rebuilds the .ico from the group: the
    // images come back whole with their sizes and depths.
    r = RunProgram("/usr/bin/wrestool", {"-l", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The blank that ends each pattern keeps "--name=1 " from matching a longer number such as 10.
    for (const char* line : {"--type=14 --name=1 ", "--type=3 --name=1 ", "--type=3 --name=2 ", "--type=3 --name=3 ",
                             "--type=16 --name=1 --language=1033 ", "--type=24 --name=1 --language=1033 "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    r = RunProgram("/usr/bin/wrestool", {"-x", "--type=14", "--name=1", "-o", (dir / "back.ico").string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Directory fields and image data are compared, not the two files byte for byte, so the way
    // wrestool lays out its file does not matter.
    EXPECT_EQ(ImagesOfIco(ReadBytes(dir / "back.ico")), Listed(images));
    // Only this block depends on icotool. Without it the rest of the test still runs, whereas a
    // missing wrestool skips the whole test.
    if (Have("/usr/bin/icotool")) {
        r = RunProgram("/usr/bin/icotool", {"-l", (dir / "back.ico").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("--width=16 --height=16 --bit-depth=32"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--width=32 --height=32 --bit-depth=8"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--width=256 --height=256 --bit-depth=32"), std::string::npos) << r.out;
    }
    r = RunProgram("/usr/bin/wrestool", {"-x", "--raw", "--type=16", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The raw resource comes through standard output and contains NUL bytes, so it is copied by
    // iterators over the whole string and never treated as a C string.
    const Bytes raw(r.out.begin(), r.out.end());
    VersionInfo v;
    std::string error;
    ASSERT_TRUE(DecodeVersionInfo(raw, &v, &error)) << error;
    EXPECT_EQ(v.fileVersion, (VersionNumber{1, 2, 3, 4}));

    // inspect.
    r = Pack({"inspect", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading newline anchors a part to the start of a line, and parts that span lines also
    // fix the order of what inspect prints: the version strings appear by name, not in the order
    // of the options.
    for (const char* part : {"\nIcon: group 1 (language 0, 48 bytes), 3 images\n  16x16 32-bit\n  32x32 8-bit\n  256x256 32-bit PNG\n",
                             "\nVersion: 1 (language 1033, ",
                             "\n  file 1.2.3.4, product 1.2.3.4, strings 040904B0\n  CompanyName: Acme\n"
                             "  FileDescription: Acme order entry\n  FileVersion: 1.2.3.4\n  InternalName: orders\n"
                             "  LegalCopyright: \u00a9 2026 Acme\n  OriginalFilename: acme.exe\n  ProductName: Acme Orders\n"
                             "  ProductVersion: 1.2.3.4\n",
                             "\nManifest: 1 (language 1033, ", "  <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n",
                             "\nSignature: none\n", "\nOther resources: 0\n"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

// The fixed information and the string table, read with the builder's own
// reader; defaults; re-packing keeps what is not given and replaces the icon.
TEST_P(Identity, VersionFieldsAndIconRepackAsSettingsDo) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    ScratchDir dir;
    const fs::path first = dir / "orders.exe";
    WriteBytes(dir / "app.ico", Ico(fixture::UsualImages()));
    RunResult r = PackEnv({"build", "--stub-defaults", "--target", target, "-o", first.string(), "--icon", (dir / "app.ico").string(),
                           "--file-version", "2.5", "--company", "Acme"});
    ASSERT_EQ(r.status, 0) << r.err;
    VersionInfo v = VersionOf(first);
    EXPECT_EQ(v.fileVersion, (VersionNumber{2, 5, 0, 0}));
    EXPECT_EQ(v.productVersion, (VersionNumber{2, 5, 0, 0}));
    EXPECT_EQ(v.table, "040904B0");
    EXPECT_EQ(StringsOf(v), (std::map<std::string, std::string>{{"CompanyName", "Acme"},
                                                                 {"FileVersion", "2.5"},
                                                                 {"OriginalFilename", "orders.exe"},
                                                                 {"ProductVersion", "2.5"}}));

    // Re-pack under another name: only what is given changes; an empty text
    // removes its string; the icon stays.
    const fs::path second = dir / "second.exe";
    // No --target is given: the launcher named by --stub takes its place. The empty --company is
    // different from leaving the option out, which would keep "Acme".
    r = PackEnv({"build", "--stub-defaults", "--stub", first.string(), "-o", second.string(), "--product-version", "7.0.1", "--company", "",
                 "--product-name", "Orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    v = VersionOf(second);
    EXPECT_EQ(v.fileVersion, (VersionNumber{2, 5, 0, 0}));
    EXPECT_EQ(v.productVersion, (VersionNumber{7, 0, 1, 0}));
    // OriginalFilename is still orders.exe although the output is second.exe: a string already in
    // the stub is kept, and the output's name is used only as a default. FileVersion likewise does
    // not follow --product-version.
    EXPECT_EQ(StringsOf(v), (std::map<std::string, std::string>{{"FileVersion", "2.5"},
                                                                 {"OriginalFilename", "orders.exe"},
                                                                 {"ProductName", "Orders"},
                                                                 {"ProductVersion", "7.0.1"}}));
    EXPECT_EQ(OfType(ResourcesOf(second), kRtIcon).size(), 3u);

    // A new icon replaces the old one whole: one image, one group.
    WriteBytes(dir / "small.ico", Ico({{48, 32, fixture::Bitmap(48, 32, 99)}}));
    const fs::path third = dir / "third.exe";
    // The third launcher is built from the second, so the values checked below have come through
    // two re-packs in a row.
    r = PackEnv({"build", "--stub-defaults", "--stub", second.string(), "-o", third.string(), "--icon", (dir / "small.ico").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Resource> resources = ResourcesOf(third);
    const auto icons = OfType(resources, kRtIcon);
    const auto groups = OfType(resources, kRtGroupIcon);
    // These two are ASSERT because the lines below index the first element of each list.
    ASSERT_EQ(icons.size(), 1u);
    ASSERT_EQ(groups.size(), 1u);
    // Images 2 and 3 of the old icon must be gone too; had only the first number been overwritten,
    // the count above would still be 3.
    EXPECT_EQ(icons[0]->data, fixture::Bitmap(48, 32, 99));
    std::vector<IconGroupEntry> entries;
    ASSERT_TRUE(ReadIconGroup(*groups[0], resources, &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].width, 48u);
    EXPECT_EQ(entries[0].bitCount, 32u);
    EXPECT_EQ(VersionOf(third).productVersion, (VersionNumber{7, 0, 1, 0}));  // kept
    // And the settings table is untouched by all of it.
    EXPECT_EQ(ReadBack(third).settings, ReadBack(first).settings);
}

TEST_P(Identity, ExecutionLevelAndAManifestOfOnesOwn) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    ScratchDir dir;
    const std::string shipped = ShippedManifest();
    // Guards the replacements below: if the shipped manifest no longer held this level, find would
    // return npos and replace would throw instead of giving a clear failure.
    ASSERT_NE(shipped.find("level=\"asInvoker\""), std::string::npos);

    const fs::path admin = dir / "admin.exe";
    ASSERT_EQ(PackEnv({"build", "--stub-defaults", "--target", target, "-o", admin.string(), "--execution-level", "requireAdministrator"}).status, 0);
    std::string expected = shipped;
    // 9 is the length of "asInvoker". Building the expected text by this one replacement checks
    // that the rest of the manifest is left exactly as shipped.
    expected.replace(expected.find("asInvoker"), 9, "requireAdministrator");
    EXPECT_EQ(ManifestOf(admin), expected);
    // Re-packing edits the launcher's manifest again.
    const fs::path back = dir / "back.exe";
    // The stub already says requireAdministrator, so the edit must find whatever level is present
    // and not look for asInvoker. The expected text starts from the shipped manifest again, which
    // means no trace of the first edit may remain.
    ASSERT_EQ(PackEnv({"build", "--stub-defaults", "--stub", admin.string(), "-o", back.string(), "--execution-level", "highestAvailable"}).status, 0);
    expected = shipped;
    expected.replace(expected.find("asInvoker"), 9, "highestAvailable");
    EXPECT_EQ(ManifestOf(back), expected);

    // One's own manifest, with a prefixed root and a byte-order mark, kept
    // byte for byte; with an execution level, that is set in it.
    const std::string own =
        "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\r\n"
        "<asmv1:assembly xmlns:asmv1=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
        "  <!-- mine -->\r\n  <asmv1:trustInfo><security><requestedPrivileges>"
        "<requestedExecutionLevel uiAccess='false' level='asInvoker'/></requestedPrivileges></security>"
        "</asmv1:trustInfo>\r\n</asmv1:assembly>\r\n";
    WriteText(dir / "own.manifest", own);
    const fs::path mine = dir / "mine.exe";
    ASSERT_EQ(PackEnv({"build", "--stub-defaults", "--target", target, "-o", mine.string(), "--manifest", (dir / "own.manifest").string()}).status, 0);
    EXPECT_EQ(ManifestOf(mine), own);
    // The given manifest takes the place of the launcher's own; it is not added beside it.
    EXPECT_EQ(OfType(ResourcesOf(mine), kRtManifest).size(), 1u);
    // Writes over the mine.exe of the build before, with the same manifest file, so the level is
    // the only difference.
    ASSERT_EQ(PackEnv({"build", "--stub-defaults", "--target", target, "-o", mine.string(), "--manifest", (dir / "own.manifest").string(),
                       "--execution-level", "highestAvailable"})
                  .status,
              0);
    expected = own;
    expected.replace(expected.find("asInvoker"), 9, "highestAvailable");
    EXPECT_EQ(ManifestOf(mine), expected);
}

// A throwaway self-signed certificate; osslsigncode signs the packed
// launcher and verifies it against that certificate; inspect still reads it;
// re-packing drops the signature and says so.
TEST_P(Identity, APackedLauncherCanBeSignedAndRepackingDropsTheSignature) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    KV_REQUIRE_PROGRAM("/usr/bin/osslsigncode");
    KV_REQUIRE_PROGRAM("/usr/bin/openssl");
    ScratchDir dir;
    // The certificate is its own issuer, which is why the same file can later be passed as
    // -CAfile. -nodes leaves the key without a passphrase so that signing never prompts, and the
    // codeSigning usage marks it as a certificate for signing programs.
    RunResult r = RunProgram("/usr/bin/openssl",
                             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kelvora test signer",
                              "-addext", "extendedKeyUsage=codeSigning", "-keyout", (dir / "key.pem").string(), "-out",
                              (dir / "cert.pem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteBytes(dir / "app.ico", Ico(fixture::UsualImages()));
    WriteText(dir / "app.jar", "PK jar");
    const fs::path packed = dir / "acme.exe", signedExe = dir / "acme-signed.exe";
    // A jar is embedded so that the signed file also carries an archive; inspect must find both it
    // and the signature afterwards.
    r = PackEnv({"build", "--stub-defaults", "--target", target, "-o", packed.string(), "--icon", (dir / "app.ico").string(), "--file-version",
                 "1.2.3.4", "--company", "Acme", "--embed", (dir / "app.jar").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram("/usr/bin/osslsigncode", {"sign", "-certs", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(),
                                             "-n", "Acme Orders", "-in", packed.string(), "-out", signedExe.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = RunProgram("/usr/bin/osslsigncode", {"verify", "-CAfile", (dir / "cert.pem").string(), "-in", signedExe.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The exit status alone is not relied on: the text must report success, and no digest may be
    // reported as a mismatch.
    EXPECT_NE(r.out.find("Signature verification: ok"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MISMATCH"), std::string::npos) << r.out;

    // inspect reads the signed file whole.
    r = Pack({"inspect", signedExe.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nSignature: Authenticode, "), std::string::npos) << r.out;
    // "PK jar" is 6 bytes long, the size expected after the name.
    EXPECT_NE(r.out.find("\n  app.jar 6 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  CompanyName: Acme\n"), std::string::npos) << r.out;

    // Re-packing: the signature goes, with a note on standard error; the
    // result is the unsigned build again, and can be signed anew.
    const Bytes signedBytes = ReadBytes(signedExe);
    const fs::path again = dir / "again.exe";
    // With no option besides the stub and the output, everything else has to be carried over,
    // which makes the byte comparison with the unsigned build possible.
    r = PackEnv({"build", "--stub-defaults", "--stub", signedExe.string(), "-o", again.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so the note must name both files and nothing else
    // may be printed.
    EXPECT_EQ(r.err, "kelvora-pack: note: " + signedExe.string() + " was signed; " + again.string() +
                         " carries no signature (the old one would not match it): sign it again\n");
    EXPECT_EQ(ReadBytes(signedExe), signedBytes);
    EXPECT_EQ(ReadBack(again).signatureSize, 0u);
    // Equality to the last byte means nothing is left behind from signing, in the headers or at
    // the end of the file. It also shows that the new output name again.exe does not find its way
    // into the launcher.
    EXPECT_EQ(ReadBytes(again), ReadBytes(packed));
    // Having no signature at all must make verification fail.
    r = RunProgram("/usr/bin/osslsigncode", {"verify", "-CAfile", (dir / "cert.pem").string(), "-in", again.string()});
    EXPECT_NE(r.status, 0) << r.out;
}

// Same stub, options and files: the same bytes. The time stamp is the
// stub's, or SOURCE_DATE_EPOCH; the archive keeps the files' own times.
TEST_P(Identity, BuildsAreReproducible) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    ScratchDir dir;
    WriteBytes(dir / "app.ico", Ico(fixture::UsualImages()));
    WriteText(dir / "app.jar", "PK app");
    // Access and modification time. The nanoseconds are a multiple of 100, the unit of Windows
    // file times, so the value can be stored without rounding.
    const struct timespec times[2] = {{1600000000, 123456700}, {1600000000, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "app.jar").c_str(), times, 0), 0);
    // Two directories, so that both outputs can be called acme.exe. The file name is the default
    // for OriginalFilename, and two different names would give different bytes for a good reason.
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // EXPECT is used because a lambda that returns a value cannot contain ASSERT. After a failed
    // build the read that follows gives whatever is at the path, so the recorded status is the
    // failure to look at first.
    auto build = [&](const fs::path& out, const std::string& epoch) {
        const RunResult r = PackEnv({"build", "--stub-defaults", "--target", target, "-o", out.string(), "--icon", (dir / "app.ico").string(),
                                     "--file-version", "1.2.3.4", "--company", "Acme", "--product-name", "Acme Orders",
                                     "--main-class", "org.acme.App", "--embed", (dir / "app.jar").string()},
                                    epoch);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadBytes(out);
    };
    // The 32-bit value at 0x3C is the offset of the PE signature. The time stamp lies 8 bytes
    // further: 4 for the signature, 2 for the machine and 2 for the number of sections.
    auto timeStamp = [](const Bytes& file) { return Get32(file, Get32(file, 0x3C) + 8); };
    const Bytes stub = ReadBytes(StubPath(target));

    const Bytes one = build(dir / "a" / "acme.exe", ""), two = build(dir / "b" / "acme.exe", "");
    // Without this, two outputs that both came back empty would count as identical.
    ASSERT_FALSE(one.empty());
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not the contents
    // of two executables.
    EXPECT_TRUE(one == two) << "two builds differ";
    EXPECT_EQ(RunProgram("/usr/bin/cmp", {(dir / "a" / "acme.exe").string(), (dir / "b" / "acme.exe").string()}).status, 0);
    EXPECT_EQ(timeStamp(one), timeStamp(stub));

    // These builds write over the first pair; `one` and `two` are already in memory, and the
    // archive read below comes from the new a/acme.exe.
    const Bytes three = build(dir / "a" / "acme.exe", "1700000000"), four = build(dir / "b" / "acme.exe", "1700000000");
    EXPECT_TRUE(three == four) << "two builds with SOURCE_DATE_EPOCH differ";
    EXPECT_EQ(timeStamp(three), 1700000000u);
    // The embedded file is dated by SOURCE_DATE_EPOCH too, within that second
    // by its bytes: a jar written again (a new file time, the same bytes)
    // gives the same launcher, a jar with other bytes of the same size
    // another time, so that a launcher extracts it again.
    const Bytes archive = ReadBack(dir / "a" / "acme.exe").archive;
    ArchiveReader entries(archive.data(), archive.size());
    ArchiveEntry e;
    ASSERT_EQ(entries.next(&e), ArchiveReader::Next::Entry);
    // Windows counts time in 100 ns steps from 1601, which is 11644473600 seconds before 1970. The
    // whole seconds are 1700000000 + 11644473600 = 13344473600, times 10000000; the hash of the 6
    // content bytes, taken modulo 10000000, adds less than one second and so never changes the
    // second itself.
    EXPECT_EQ(e.fileTime, (1700000000ULL + 11644473600ULL) * 10000000ULL + kv::Fnv1a(kv::kFnv1aOffset, "PK app", 6) % 10000000ULL);
    const struct timespec later[2] = {{1650000000, 0}, {1650000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "app.jar").c_str(), later, 0), 0);
    // Only the jar's modification time differs from the build of `three`, so any difference in the
    // output would come from that.
    EXPECT_TRUE(build(dir / "b" / "acme.exe", "1700000000") == three) << "the jar's own time shows";
    // One character changes and the length stays 6, so size cannot tell the two jars apart and
    // only the time in the archive can.
    WriteText(dir / "app.jar", "PK ap2");
    build(dir / "b" / "acme.exe", "1700000000");
    const Bytes changed = ReadBack(dir / "b" / "acme.exe").archive;
    ArchiveReader changedEntries(changed.data(), changed.size());
    ArchiveEntry c;
    ASSERT_EQ(changedEntries.next(&c), ArchiveReader::Next::Entry);
    // Dividing by 10000000 drops the part below a second: both entries must lie in the second that
    // SOURCE_DATE_EPOCH names, and the next line requires them to differ within it.
    EXPECT_EQ(c.fileTime / 10000000ULL, e.fileTime / 10000000ULL);
    EXPECT_NE(c.fileTime, e.fileTime);
    // Without SOURCE_DATE_EPOCH the file's own time, to the 100 ns.
    WriteText(dir / "app.jar", "PK app");
    // Must follow the write above, which sets a new modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "app.jar").c_str(), times, 0), 0);
    build(dir / "b" / "acme.exe", "");
    const Bytes own = ReadBack(dir / "b" / "acme.exe").archive;
    ArchiveReader ownEntries(own.data(), own.size());
    ASSERT_EQ(ownEntries.next(&c), ArchiveReader::Next::Entry);
    // 123456700 ns divided by 100 is 1234567 steps, added to the whole seconds. No hash is mixed
    // in here, unlike the entry dated by SOURCE_DATE_EPOCH.
    EXPECT_EQ(c.fileTime, (1600000000ULL + 11644473600ULL) * 10000000ULL + 1234567);
    // The checksum covers the new time stamp.
    EXPECT_EQ(Get32(three, Get32(three, 0x3C) + 24 + 64), ReferencePeChecksum(three));
}

// The generator puts the target's name into the test name, giving for example
// Windows/Identity.BuildsAreReproducible/win64 in place of a bare index, so that one target can be
// selected with a filter.
INSTANTIATE_TEST_SUITE_P(Windows, Identity, ::testing::ValuesIn(kWindowsTargets),
                         [](const auto& info) { return std::string(info.param); });

// ---- bad input -----------------------------------------------------------

struct BadRow {
    // Shown through SCOPED_TRACE, so it identifies the row when a check in the loop fails.
    std::string what;
    std::vector<std::string> args;  // after "build --target win64 -o OUT"
    // In the table, 2 goes with an option whose value is unacceptable by itself and 1 with a file
    // that is missing, damaged or unsuitable for what is asked.
    int status;
    // Searched for anywhere in standard error, so a row may quote just the part that matters.
    std::string message;
};

// Builds an icon whose header count and real number of directory entries can be set apart. All
// entries point to one shared image behind the directory, which keeps the file small: 10000
// entries take 160006 bytes plus a single bitmap.
Bytes WithImages(std::size_t count, std::size_t directoryEntries) {
    Bytes f;
    fixture::Put16(f, 0);
    fixture::Put16(f, 1);
    fixture::Put16(f, static_cast<uint32_t>(count));
    const Bytes image = fixture::Bitmap(16, 32, 1);
    for (std::size_t i = 0; i < directoryEntries; ++i) {
        // One directory entry in file order: width, height, colour count, a reserved byte, then
        // planes, bit depth, data size and data offset, 16 bytes together.
        for (uint8_t b : {16, 16, 0, 0}) f.push_back(b);
        fixture::Put16(f, 1);
        fixture::Put16(f, 32);
        fixture::Put32(f, static_cast<uint32_t>(image.size()));
        // The image starts right after the directory, so the offset is the same in each entry. The
        // entries therefore overlap, yet the table expects the complaint about 10000 images: the
        // limit has to be checked before the images are compared.
        fixture::Put32(f, static_cast<uint32_t>(6 + 16 * directoryEntries));
    }
    f.insert(f.end(), image.begin(), image.end());
    return f;
}

TEST(IdentityBadInput, DamagedIconsVersionsAndManifestsAreRefusedAndNothingIsWritten) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const Bytes good = Ico(fixture::UsualImages());
    // 6 bytes of header and three entries of 16 put the first image at offset 54. Patches at this
    // offset damage image 1 itself, while those at lower offsets damage the directory.
    const std::size_t firstImage = 6 + 16 * 3;
    const Bytes small = Ico({{16, 32, fixture::Bitmap(16, 32, 1)}});
    // Most icons here are a good one with one field changed. In an entry the data size is at +8
    // and the offset at +12, so 6 + 16 * 2 + 8 = 46 is the size of the third image, which the
    // message counts as image 3. All inputs belong in this map, since its size is the number of
    // directory entries expected after each refusal.
    std::map<std::string, Bytes> files = {
        {"empty.ico", {}},
        {"png.ico", fixture::Png(16, 1)},
        {"cut-directory.ico", Bytes(good.begin(), good.begin() + 6 + 16 + 7)},
        {"count-past-end.ico", [&] { Bytes b = small; fixture::Patch16(b, 4, 100); return b; }()},
        {"size-past-end.ico", [&] { Bytes b = good; fixture::Patch32(b, 6 + 16 * 2 + 8, 0x10000000); return b; }()},
        {"offset-past-end.ico", [&] { Bytes b = good; fixture::Patch32(b, 6 + 12, static_cast<uint32_t>(good.size())); return b; }()},
        {"zero-images.ico", [&] { Bytes b(good.begin(), good.begin() + 6); fixture::Patch16(b, 4, 0); return b; }()},
        {"zero-count.ico", [&] { Bytes b = good; fixture::Patch16(b, 4, 0); return b; }()},
        {"ten-thousand.ico", WithImages(10000, 10000)},
        {"overlapping.ico", [&] {
             Bytes b = good;  // image 2 where image 1 lies
             // Both size and offset of the second entry are set to those of the first, so the two
             // ranges lie inside the file and the overlap is the only thing to complain about.
             fixture::Patch32(b, 6 + 16 + 8, Get32(good, 6 + 8));
             fixture::Patch32(b, 6 + 16 + 12, static_cast<uint32_t>(firstImage));
             return b;
         }()},
        {"over-directory.ico", [&] { Bytes b = good; fixture::Patch32(b, 6 + 12, 6); return b; }()},
        {"no-image.ico", [&] { Bytes b = good; b[firstImage] = 'X'; return b; }()},
        {"huge-bitmap.ico", [&] { Bytes b = good; fixture::Patch32(b, firstImage + 4, 4096); return b; }()},
        {"short-bitmap.ico", [&] { Bytes b = good; fixture::Patch32(b, 6 + 8, 60); return b; }()},
        {"app.ico", good},
        {"big.manifest", Bytes(10 * 1024 * 1024, ' ')},
        {"text.manifest", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
    };
    // Adds to the same map, so these texts are written to disk and counted along with the icons.
    auto manifest = [&](const std::string& name, const std::string& text) { files[name] = Bytes(text.begin(), text.end()); };
    const std::string head = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";
    manifest("unclosed.manifest", head + "<trustInfo>");
    manifest("other-root.manifest", "<application xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"/>");
    manifest("no-namespace.manifest", "<assembly manifestVersion=\"1.0\"/>");
    // Declares an entity and uses it; the refusal has to name the declaration, so the document is
    // turned away before any expansion.
    manifest("doctype.manifest", "<!DOCTYPE assembly [<!ENTITY a \"aaaa\">]>" + head + "&a;</assembly>");
    manifest("no-level.manifest", head + "</assembly>");
    for (const auto& [name, bytes] : files) WriteBytes(dir / name, bytes);
    auto path = [&](const std::string& name) { return (dir / name).string(); };

    // missing.ico is the one path that has no entry in `files`. In the messages images are
    // numbered from 1, in directory order.
    const std::vector<BadRow> rows = {
        {"an empty icon file", {"--icon", path("empty.ico")}, 1, "not an .ico file: it is shorter than an icon header"},
        {"a PNG given as icon", {"--icon", path("png.ico")}, 1, "not an .ico file (no icon header)"},
        {"a missing icon file", {"--icon", path("missing.ico")}, 1, "missing.ico"},
        {"a truncated directory", {"--icon", path("cut-directory.ico")}, 1, "the icon's directory is cut short"},
        {"a count past the end", {"--icon", path("count-past-end.ico")}, 1, "the icon's directory is cut short: it lists 100 images"},
        {"a size past the end", {"--icon", path("size-past-end.ico")}, 1, "image 3 reaches past the end of the file"},
        {"an offset past the end", {"--icon", path("offset-past-end.ico")}, 1, "image 1 reaches past the end of the file"},
        {"zero images (header only)", {"--icon", path("zero-images.ico")}, 1, "the icon holds no images"},
        {"zero images (count 0)", {"--icon", path("zero-count.ico")}, 1, "the icon holds no images"},
        {"10000 images", {"--icon", path("ten-thousand.ico")}, 1, "the icon claims 10000 images (at most 256)"},
        {"overlapping images", {"--icon", path("overlapping.ico")}, 1, "image 1 and image 2 overlap"},
        {"an image over the directory", {"--icon", path("over-directory.ico")}, 1, "image 1 overlaps the icon's directory"},
        {"an image that is no image", {"--icon", path("no-image.ico")}, 1, "image 1 is neither a PNG nor a bitmap"},
        {"a bitmap too large for an icon", {"--icon", path("huge-bitmap.ico")}, 1, "image 1: the bitmap's size is not that of an icon"},
        {"a bitmap cut short", {"--icon", path("short-bitmap.ico")}, 1, "image 1: the bitmap's pixels reach past the image's end"},
        {"a version of five parts", {"--file-version", "1.2.3.4.5"}, 2, "--file-version: \"1.2.3.4.5\" is not a version"},
        {"a version part of 70000", {"--file-version", "70000"}, 2, "--file-version: \"70000\" is not a version"},
        {"a product version part of 65536", {"--product-version", "1.65536"}, 2, "--product-version: \"1.65536\" is not a version"},
        {"an empty version part", {"--file-version", "1..2"}, 2, "is not a version"},
        {"a version with a letter", {"--file-version", "1.2b"}, 2, "is not a version"},
        {"a version text of 70000 characters", {"--company", std::string(70000, 'c')}, 2, "--company: the text is longer than 1024 characters"},
        {"a description of 1025 characters", {"--file-description", std::string(1025, 'd')}, 2, "--file-description: the text is longer than 1024"},
        {"a version text that is not UTF-8", {"--product-name", "Acme \xFF"}, 2, "--product-name: the text is not valid UTF-8"},
        {"a manifest of 10 MB", {"--manifest", path("big.manifest")}, 1, "the manifest is larger than 256 KB"},
        {"a manifest that is no XML", {"--manifest", path("text.manifest")}, 1, "the manifest is not well-formed XML (line 1): text before the root element"},
        {"an unclosed manifest", {"--manifest", path("unclosed.manifest")}, 1, "the file ends inside <trustInfo>"},
        {"another root element", {"--manifest", path("other-root.manifest")}, 1, "the manifest's root element is <application>, not <assembly>"},
        {"an assembly without its namespace", {"--manifest", path("no-namespace.manifest")}, 1, "not <assembly> in the namespace urn:schemas-microsoft-com:asm.v1"},
        {"a document type declaration", {"--manifest", path("doctype.manifest")}, 1, "a document type declaration is not allowed"},
        {"a level without a place for it", {"--manifest", path("no-level.manifest"), "--execution-level", "asInvoker"}, 1,
         "--execution-level: the manifest has no <requestedExecutionLevel level=...> element"},
        {"an unknown execution level", {"--execution-level", "administrator"}, 2, "--execution-level"},
    };
    // All rows share this output path. That works because each of them must leave it absent.
    const fs::path out = dir / "out.exe";
    for (const BadRow& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"build", "--stub-defaults", "--target", "win64", "-o", out.string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = PackEnv(args);
        EXPECT_EQ(r.status, row.status) << r.err;
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(r.err.rfind("kelvora-pack: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        // Exactly one newline: a refusal is a single line, with no usage text or second error
        // after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
        // Neither the output nor a partly written file may remain, so the directory must hold just
        // the inputs.
        EXPECT_EQ(dir.Entries().size(), files.size()) << "a temporary file was left";
    }
    // The same good icon is taken, and a bad SOURCE_DATE_EPOCH is not.
    EXPECT_EQ(PackEnv({"build", "--stub-defaults", "--target", "win64", "-o", out.string(), "--icon", path("app.ico")}).status, 0);
    // Needed so that the last check in this test cannot find the launcher just built.
    fs::remove(out);
    const RunResult r = PackEnv({"build", "--stub-defaults", "--target", "win64", "-o", out.string()}, "yesterday");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH=yesterday is not a number of seconds"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

TEST(IdentityBadInput, TheLinuxTargetRefusesTheWindowsOptions) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    WriteBytes(dir / "app.ico", Ico(fixture::UsualImages()));
    // This launcher serves as the stub in the second half of each pair below.
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", "linux", "-o", (dir / "linux-app").string()}).status, 0);
    // The first element of each set is the option's name, which the expected message repeats.
    // --manifest is given an icon file, yet the answer must be about the platform, so that check
    // comes before the file's contents are judged.
    const std::vector<std::vector<std::string>> optionSets = {
        {"--icon", (dir / "app.ico").string()}, {"--file-version", "1.2"}, {"--product-version", "1"},
        {"--company", "Acme"}, {"--product-name", "P"}, {"--file-description", "D"}, {"--copyright", "C"},
        {"--original-filename", "a.exe"}, {"--internal-name", "a"}, {"--manifest", (dir / "app.ico").string()},
        {"--execution-level", "asInvoker"}};
    for (const auto& options : optionSets) {
        // The platform can be known in two ways, from the name given to --target or from the
        // launcher given to --stub, and the refusal must be the same for both.
        for (const std::vector<std::string>& start : {std::vector<std::string>{"--target", "linux"},
                                                      std::vector<std::string>{"--stub", (dir / "linux-app").string()}}) {
            SCOPED_TRACE(options[0] + " " + start[0]);
            std::vector<std::string> args = {"build", "--stub-defaults", "-o", (dir / "out").string()};
            args.insert(args.end(), start.begin(), start.end());
            args.insert(args.end(), options.begin(), options.end());
            const RunResult r = Pack(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "kelvora-pack: " + options[0] +
                                 ": Windows launchers only; a Linux launcher carries no icon, version information or manifest\n");
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
    // Several at once are named together.
    const RunResult r = Pack({"build", "--stub-defaults", "--target", "linux", "-o", (dir / "out").string(), "--icon", (dir / "app.ico").string(),
                              "--company", "Acme"});
    // The options are listed in one message, separated by commas, and not reported one at a time.
    EXPECT_EQ(r.err.rfind("kelvora-pack: --icon, --company: Windows launchers only", 0), 0u) << r.err;
}

// ---- the readers on their own ----------------------------------------------

TEST(IdentityReaders, VersionNumbers) {
    // Besides the range 0 to 65535, these rows fix the details of the syntax: leading zeros are
    // allowed in "007", but six digits are refused even where the value is small, as in "000001";
    // signs, blanks, commas and empty parts are refused.
    const struct {
        const char* text;
        bool ok;
        VersionNumber value;
    } rows[] = {
        {"1", true, {1, 0, 0, 0}},          {"1.2.3.4", true, {1, 2, 3, 4}},       {"65535.0.65535.007", true, {65535, 0, 65535, 7}},
        {"0.0", true, {0, 0, 0, 0}},        {"1.2.3.4.5", false, {}},              {"70000", false, {}},
        {"65536.1", false, {}},             {"", false, {}},                       {".1", false, {}},
        {"1.", false, {}},                  {" 1", false, {}},                     {"+1", false, {}},
        {"1.-2", false, {}},                {"000001", false, {}},                 {"1,2", false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        VersionNumber v{9, 9, 9, 9};
        std::string error;
        EXPECT_EQ(ParseVersionNumber(row.text, &v, &error), row.ok) << error;
        if (row.ok) {
            EXPECT_EQ(v, row.value);
        }
    }
}

// The layout against a hand-made resource: lengths, alignment, types.
TEST(IdentityReaders, VersionResourceLayout) {
    // Numbers from 1 to 8 that all differ, so that two swapped halves or the file version in the
    // place of the product version would be seen.
    VersionInfo info;
    info.fileVersion = {1, 2, 3, 4};
    info.productVersion = {5, 6, 7, 8};
    info.strings = {{"CompanyName", "Ab"}};
    Bytes out;
    std::string error;
    ASSERT_TRUE(EncodeVersionInfo(info, &out, &error)) << error;
    // Writes UTF-16 code units, low byte first where Append16 does so for the rest of the
    // resource, and the terminating NUL that every key and text carries.
    auto wide = [](const std::u16string& s, Bytes& b) {
        for (char16_t c : s) Append16(b, c);
        Append16(b, 0);
    };
    // Alignment counts from the start of the resource, which is the start of the buffer, so the
    // buffer's own size can be used.
    auto pad = [](Bytes& b) { while (b.size() % 4) b.push_back(0); };
    Bytes e;
    // Every block begins with three 16-bit fields: its length, the length of its value, and 1 for
    // text or 0 for binary. The lengths start as 0 and are filled in once the end of the block is
    // known. Here the value is the 52 bytes of fixed information.
    Append16(e, 0);
    Append16(e, 52);
    Append16(e, 0);
    wide(u"VS_VERSION_INFO", e);
    pad(e);
    // Thirteen 32-bit values make the 52 bytes announced above. Each version takes two of them
    // with the earlier part in the high half: 1.2 becomes 0x10002 and 3.4 becomes 0x30004.
    for (uint32_t v : {0xFEEF04BDu, 0x10000u, 0x10002u, 0x30004u, 0x50006u, 0x70008u, 0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u})
        Append32(e, v);
    const std::size_t stringFileInfo = e.size();
    Append16(e, 0);
    Append16(e, 0);
    Append16(e, 1);
    wide(u"StringFileInfo", e);
    pad(e);
    const std::size_t table = e.size();
    Append16(e, 0);
    Append16(e, 0);
    Append16(e, 1);
    wide(u"040904B0", e);
    pad(e);
    const std::size_t text = e.size();
    Append16(e, 0);
    // For text the value length counts characters with the NUL, so "Ab" gives 3 and not 6. The
    // binary blocks count bytes.
    Append16(e, 3);
    Append16(e, 1);
    wide(u"CompanyName", e);
    pad(e);
    wide(u"Ab", e);
    // The three nested blocks end at the same place, offset 190. They start at 152, 128 and 92,
    // which gives lengths 38, 62 and 98. This is done before padding, because the filler between
    // neighbouring blocks does not count towards a block's length.
    Set16(e, text, static_cast<uint16_t>(e.size() - text));
    Set16(e, table, static_cast<uint16_t>(e.size() - table));
    Set16(e, stringFileInfo, static_cast<uint16_t>(e.size() - stringFileInfo));
    // Moves from 190 to 192, since the next block has to start on a multiple of 4.
    pad(e);
    const std::size_t vars = e.size();
    Append16(e, 0);
    Append16(e, 0);
    Append16(e, 1);
    wide(u"VarFileInfo", e);
    pad(e);
    const std::size_t translation = e.size();
    Append16(e, 0);
    // 4 bytes: the two 16-bit numbers that follow the key.
    Append16(e, 4);
    Append16(e, 0);
    wide(u"Translation", e);
    pad(e);
    // The same pair as in the table's name, 0409 and 04B0. A reader uses it to find the string
    // table, so the two must agree.
    Append16(e, 0x0409);
    Append16(e, 0x04B0);
    Set16(e, translation, static_cast<uint16_t>(e.size() - translation));
    Set16(e, vars, static_cast<uint16_t>(e.size() - vars));
    // The outermost length covers everything, 260 bytes here, and can be set only now.
    Set16(e, 0, static_cast<uint16_t>(e.size()));
    EXPECT_EQ(out, e);

    VersionInfo back;
    ASSERT_TRUE(DecodeVersionInfo(out, &back, &error)) << error;
    EXPECT_EQ(back.productVersion, info.productVersion);
    EXPECT_EQ(back.strings, info.strings);
    // Cut anywhere, it is refused or read without reaching outside.
    for (std::size_t n = 0; n < out.size(); ++n) {
        VersionInfo cut;
        // A separate copy of exactly n bytes, so that a read beyond the cut leaves the buffer and
        // a memory checker can notice it, which would not happen inside the full resource.
        const Bytes part(out.begin(), out.begin() + static_cast<long>(n));
        if (DecodeVersionInfo(part, &cut, &error)) {
            EXPECT_LE(cut.strings.size(), 1u);
        }
    }
}

TEST(IdentityReaders, ManifestChecks) {
    // A valid start tag that most rows build on, so that the fault in a row is the only one in its
    // text.
    const std::string open = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";
    const struct {
        std::string what, text;
        const char* refusal;  // nullptr: accepted
    } rows[] = {
        {"the shipped manifest", ShippedManifest(), nullptr},
        {"an empty assembly", "<assembly xmlns='urn:schemas-microsoft-com:asm.v1' manifestVersion='1.0'/>", nullptr},
        {"references, CDATA, a PI and comments", "<!-- a -->\n<?pi x?>" + open + "<a b=\"&lt;&#65;&#x42;\">&amp;<![CDATA[<&]]></a></assembly>\n<!-- z -->",
         nullptr},
        {"long paths off", open + "<longPathAware>false</longPathAware></assembly>", nullptr},
        {"long paths on", open + "<longPathAware> TRUE </longPathAware></assembly>", nullptr},
        {"nothing", "", "there is no root element"},
        {"only a declaration", "<?xml version=\"1.0\"?>", "there is no root element"},
        {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + open + "</assembly>", "declares the encoding utf-16"},
        {"not UTF-8", open + "\xC0\x80</assembly>", "the manifest is not UTF-8 text"},
        {"a mismatched end tag", open + "<a></b></assembly>", "</b> closes <a>"},
        {"two roots", open + "</assembly><assembly/>", "there is content after the root element"},
        {"text after the root", open + "</assembly>x", "text after the root element"},
        {"an undefined entity", open + "&nbsp;</assembly>", "the entity &nbsp; is not defined"},
        {"a bare ampersand", open + "a & b</assembly>", "a bare '&'"},
        {"a control character", open + "\x01</assembly>", "(line 1): a control character"},
        {"a reference to NUL", open + "&#0;</assembly>", "a character XML does not allow"},
        {"a duplicate attribute", "<assembly a='1' a='2'/>", "the attribute a is given twice"},
        {"an unquoted attribute", "<assembly a=1/>", "an attribute value without quotes"},
        {"'<' in an attribute", "<assembly a='<'/>", "'<' inside an attribute value"},
        {"a comment with --", open + "<!-- a -- b --></assembly>", "a comment holds \"--\""},
        {"a late declaration", open + "<?xml version='1.0'?></assembly>", "an XML declaration may only stand at the very beginning"},
        {"an unclosed CDATA", open + "<![CDATA[ x", "a CDATA section is not closed"},
        {"no manifestVersion", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\"/>", "lacks manifestVersion=\"1.0\""},
        {"the wrong namespace", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v3\" manifestVersion=\"1.0\"/>",
         "not <assembly> in the namespace"},
        {"a prefix without its namespace", "<a:assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"/>",
         "root element is <a:assembly>"},
        {"the line of the fault", open + "\n\n<a>\n</assembly>", "(line 4): </assembly> closes <a>"},
        {"deep nesting", open + [] { std::string s; for (int i = 0; i < 300; ++i) s += "<a>"; return s; }() + "</assembly>",
         "elements nest too deeply"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // New for each row, so a message from the row before cannot satisfy the search below.
        std::string error;
        const bool ok = CheckManifest(row.text, &error);
        if (!row.refusal) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            // A substring is enough, which leaves the wording around it free to change.
            EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace kv::pack::test
