// Building launchers from the real stubs and reading them back: with the
// builder's own reader, with `inspect`, and with llvm-readobj as an
// independent PE parser.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/archive_format.h"
#include "common/scramble.h"
#include "common/settings_table.h"
#include "model/launcher_file.h"
#include "commands/inspect.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// One archive entry as owned strings, so it stays valid after the archive buffer it was read from
// is gone. fileTime is in FILETIME units, 100 ns ticks since 1601, like the results of
// FileTimeOfUnix.
struct Embedded {
    std::string name;
    uint64_t fileTime;
    std::string contents;
};

// Collects entries until next() returns something other than Entry. The loop also stops on a
// damaged archive, so the final state is checked: it must be End. That check is an EXPECT, so a
// caller still gets the entries read before the failure.
std::vector<Embedded> ArchiveEntries(const Bytes& archive) {
    std::vector<Embedded> out;
    ArchiveReader reader(archive.data(), archive.size());
    ArchiveEntry e;
    ArchiveReader::Next n;
    while ((n = reader.next(&e)) == ArchiveReader::Next::Entry)
        out.push_back({std::string(e.name, e.nameLength), e.fileTime,
                       std::string(reinterpret_cast<const char*>(e.data), e.length)});
    EXPECT_EQ(n, ArchiveReader::Next::End);
    return out;
}

// A file with a chosen last-write time (seconds since 1970, nanoseconds).
void MakeFile(const fs::path& path, const std::string& contents, int64_t seconds, long nanoseconds) {
    WriteText(path, contents);
    // utimensat takes the access time first and the modification time second. Both are set to the
    // same value.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                      {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Shifts the epoch from 1970 back to 1601 (11644473600 seconds), then counts 100 ns ticks. Unix
// time 0 gives 116444736000000000. The division drops what is below a tick: 123456789 ns becomes
// 1234567 ticks, and 1 ns becomes 0.
constexpr uint64_t FileTimeOfUnix(int64_t seconds, long nanoseconds) {
    return static_cast<uint64_t>((seconds + 11644473600LL) * 10000000LL + nanoseconds / 100);
}

// These strings serve as --target values and as the suffixes of the test names, and one test
// compares against "linux" to leave out its PE checks. A renamed target has to change in all of
// these places.
const char* const kTargets[] = {"win32", "win64", "linux"};

class PackTarget : public ::testing::TestWithParam<const char*> {};

TEST_P(PackTarget, DoneWhenInspectShowsTheBuiltValues) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    ScratchDir dir;
    const fs::path out = dir / "x.exe";
    RunResult r = Pack({"build", "--stub-defaults", "--target", target, "--set", "1232=app.ini", "--main-class", "com.example.Main", "-o",
                        out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Pack({"inspect", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading and trailing newlines make the search match a whole line. With the newline
    // directly after the value, the check also fails if inspect adds a default mark to this
    // setting.
    EXPECT_NE(r.out.find("\n1232 settings-file app.ini\n"), std::string::npos) << r.out;
    // Values equal to a new launcher's defaults, or only to the stub's, are marked.
    EXPECT_NE(r.out.find("\n1200 main-class com.example.Main (stored " + Scramble("com.example.Main") + ") [stub default]\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n1392 multiple-instances 1 (true) [default]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1216 app-options -debug [stub default]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nArchive: none\n"), std::string::npos) << r.out;
}

// Builds a chain in which each launcher is the stub of the next: first, second, third, fourth.
// Later steps check values that were set several links earlier, so the order of the builds
// matters.
TEST_P(PackTarget, SettingsAndFilesRoundTripAndRepackingReplacesOnlyWhatIsGiven) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    ScratchDir dir;
    MakeFile(dir / "app.jar", "PK app contents", 1700000000, 123456789);
    // 70000 bytes is more than a 16-bit length can hold (65535), so a length cut to 16 bits would
    // show up here as wrong contents.
    MakeFile(dir / "second.jar", std::string(70000, 'z'), 0, 0);  // 1970-01-01 exactly
    const fs::path first = dir / "first.exe";
    // Covers the different ways to give a value: by option name, by numeric id through --set, and
    // for files a plain path or path=name. The plain path is stored under its file name "app.jar",
    // the other under the name after the equals sign.
    RunResult r = Pack({"build", "--stub-defaults", "--target", target, "-o", first.string(), "--jvm-options", "-Xmx1g -Dk=v",
                        "--set", "1280=KvSvc", "--main-class", "org.acme.deep.pkg.Application", "--multiple-instances",
                        "0", "--msg-already-running", "Already running: %s", "--embed", (dir / "app.jar").string(),
                        "--embed", (dir / "second.jar").string() + "=lib/second.jar", "--extract-location", "0"});
    ASSERT_EQ(r.status, 0) << r.err;

    LauncherInfo info = ReadBack(first);
    EXPECT_EQ(info.settings[kJvmOptions], "-Xmx1g -Dk=v");
    EXPECT_EQ(info.settings[kServiceName], "KvSvc");
    // ReadBack returns this setting as it is stored, so the expected text goes through Scramble.
    // The other settings here compare as plain text.
    EXPECT_EQ(info.settings[kMainClass], Scramble("org.acme.deep.pkg.Application"));
    EXPECT_EQ(info.settings[kMultipleInstances], "0");
    EXPECT_EQ(info.settings[kMsgAlreadyRunning], "Already running: %s");
    EXPECT_EQ(info.settings[kClassPath], FindSetting(kClassPath)->shipped);  // untouched
    std::vector<Embedded> entries = ArchiveEntries(info.archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "app.jar");
    EXPECT_EQ(entries[0].fileTime, FileTimeOfUnix(1700000000, 123456789));
    EXPECT_EQ(entries[0].contents, "PK app contents");
    EXPECT_EQ(entries[1].name, "lib/second.jar");
    // Written as a literal rather than through FileTimeOfUnix, so that a mistake in that helper
    // cannot hide an equal mistake in the builder.
    EXPECT_EQ(entries[1].fileTime, 116444736000000000ULL);
    EXPECT_EQ(entries[1].contents, std::string(70000, 'z'));

    // Re-pack the configured launcher: given settings change, the rest and
    // the archive stay.
    const fs::path second = dir / "second.exe";
    // The stub is now the launcher just built, and no --target is given. Setting 1056 is the same
    // one that --jvm-options filled before, so this also shows that the two spellings reach one
    // value.
    r = Pack({"build", "--stub-defaults", "--stub", first.string(), "-o", second.string(), "--service-name", "Other", "--set",
              "1056=-Xmx2g"});
    ASSERT_EQ(r.status, 0) << r.err;
    info = ReadBack(second);
    EXPECT_EQ(info.settings[kJvmOptions], "-Xmx2g");
    EXPECT_EQ(info.settings[kServiceName], "Other");
    EXPECT_EQ(info.settings[kMainClass], Scramble("org.acme.deep.pkg.Application"));
    EXPECT_EQ(info.settings[kMsgAlreadyRunning], "Already running: %s");
    EXPECT_EQ(ArchiveEntries(info.archive).size(), 2u);
    if (target != "linux") {
        // Re-packing rewrites the resource section in place instead of adding
        // another one each time.
        PeImage a, b;
        const Bytes firstBytes = ReadBytes(first), secondBytes = ReadBytes(second);
        std::string error;
        ASSERT_TRUE(ParsePe(firstBytes, &a, &error)) << error;
        ASSERT_TRUE(ParsePe(secondBytes, &b, &error)) << error;
        EXPECT_EQ(a.sections.size(), b.sections.size());
    }

    // New --embed replaces the archive; --no-archive clears it.
    MakeFile(dir / "third.jar", "3", 1600000000, 1);
    const fs::path third = dir / "third.exe";
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--stub", second.string(), "-o", third.string(), "--embed", (dir / "third.jar").string()})
                  .status,
              0);
    // ReadBack returns a temporary that dies at the end of this statement. The entries can still
    // be used below because ArchiveEntries copies names and contents.
    entries = ArchiveEntries(ReadBack(third).archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "third.jar");
    EXPECT_EQ(entries[0].fileTime, FileTimeOfUnix(1600000000, 0));  // 1 ns is below FILETIME's 100 ns
    const fs::path fourth = dir / "fourth.exe";
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--stub", third.string(), "-o", fourth.string(), "--no-archive"}).status, 0);
    info = ReadBack(fourth);
    // The braces make a buffer holding one zero byte, not an empty one: that is how a cleared
    // archive reads back.
    EXPECT_EQ(info.archive, Bytes{0});
    // This value was given when second.exe was built, so it has survived two re-packs that did not
    // mention it.
    EXPECT_EQ(info.settings[kJvmOptions], "-Xmx2g");

    // inspect lists the entries with size and UTC time.
    r = Pack({"inspect", first.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Archive: 2 entries"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  app.jar 15 2023-11-14T22:13:20.1234567Z\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  lib/second.jar 70000 1970-01-01T00:00:00.0000000Z\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1392 multiple-instances 0 (false)\n"), std::string::npos) << r.out;
}

// Starts with a file already at the output path, so the mode, the contents and the directory
// listing all describe a replacement rather than a fresh file.
TEST_P(PackTarget, OutputIsExecutableAndReplacesAnExistingFileWhole) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    ScratchDir dir;
    const fs::path out = dir / "launcher";
    WriteText(out, std::string(1 << 20, 'o'));  // an older, larger file in the way
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", target, "-o", out.string()}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(ReadBack(out).settings[kJvmOptions], FindSetting(kJvmOptions)->shipped);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"launcher"});  // no temporary file left
}

INSTANTIATE_TEST_SUITE_P(Targets, PackTarget, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param); });

// ---- the PE output seen by llvm-readobj -------------------------------------

class PackedPe : public ::testing::TestWithParam<const char*> {};

// Runs the same build and the same checks twice. Since the second round starts from the first
// round's result, anything that piles up on re-packing, such as an extra resource section, string
// block or trailing bytes, breaks numbers that held in round 0.
TEST_P(PackedPe, AnIndependentParserSeesTheResourcesAndAValidImage) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    ScratchDir dir;
    MakeFile(dir / "a.jar", "0123456789", 1700000000, 0);
    const fs::path out = dir / "x.exe";
    for (int round = 0; round < 2; ++round) {  // fresh stub, then re-pack of the result
        const fs::path from = round == 0 ? StubPath(target) : dir / "x0.exe";
        // The previous output must be moved away before Pack runs, because it becomes the stub
        // while its old path is written again.
        if (round == 1) fs::rename(out, from);
        const RunResult r = Pack({"build", "--stub-defaults", "--stub", from.string(), "-o", out.string(), "--set", "1232=app.ini",
                                  "--embed", (dir / "a.jar").string()});
        ASSERT_EQ(r.status, 0) << r.err;

        const RunResult res = ReadObj({"--coff-resources", out.string()});
        ASSERT_EQ(res.status, 0) << res.err;
        const ReadObjResources parsed = ParseReadObjResources(res.out);
        EXPECT_EQ(parsed.tables, 1) << "only the live resource section may be named .rsrc";
        int blocks = 0;
        for (const ReadObjResource& item : parsed.items) {
            if (item.type != "STRINGTABLE (ID 6)") continue;
            ++blocks;
            EXPECT_EQ(item.language, "(ID 0)");
        }
        // A string table block holds 16 consecutive string ids. The number of blocks must equal
        // the number of settings, which works only while no two settings fall into the same block.
        // The ids used in these tests are multiples of 16.
        EXPECT_EQ(blocks, static_cast<int>(kSettingCount));
        // Block n covers the string ids from (n - 1) * 16, so block 65 holds 1024 to 1039.
        const ReadObjResource* first = parsed.Find("STRINGTABLE (ID 6)", "(ID 65)");
        ASSERT_NE(first, nullptr);
        const ReadObjResource* settingsFile = parsed.Find("STRINGTABLE (ID 6)", "(ID 78)");  // 1232 / 16 + 1
        ASSERT_NE(settingsFile, nullptr);
        // Each string is a 16-bit length followed by its UTF-16 units, without a terminator, and
        // an empty string is just a zero length. That gives 2 + 14 + 30 = 46 bytes.
        EXPECT_EQ(settingsFile->size, 2u + 2 * 7 + 15 * 2);  // "app.ini" and 15 empty strings
        const ReadObjResource* archive = parsed.Find("RCDATA (ID 10)", "(ID 16000)");
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->language, "(ID 0)");
        EXPECT_EQ(archive->size, 4u + 6 + 8 + 4 + 10);  // count, "a.jar\0", time, length, contents
        const ReadObjResource* messages = parsed.Find("MESSAGETABLE (ID 11)", "(ID 1)");
        ASSERT_NE(messages, nullptr);
        // Unlike the settings and the archive, which are stored under language 0, the message
        // table is expected under 1033, US English.
        EXPECT_EQ(messages->language, "(ID 1033)");
        EXPECT_EQ(messages->size, 52u);

        const RunResult headers = ReadObj({"--file-headers", "--sections", out.string()});
        ASSERT_EQ(headers.status, 0) << headers.err;
        const Bytes file = ReadBytes(out);
        // llvm-readobj does not show the image checksum; llvm-objdump does.
        const RunResult dump = RunProgram("/usr/bin/llvm-objdump", {"-p", out.string()});
        ASSERT_EQ(dump.status, 0) << dump.err;
        char expected[16];
        // The sum is computed over the finished file by the test's own reference function. The
        // format must match llvm-objdump's eight lowercase hex digits, padded with zeros.
        std::snprintf(expected, sizeof expected, "%08x", ReferencePeChecksum(file));
        EXPECT_NE(dump.out.find(std::string("CheckSum                ") + expected + "\n"), std::string::npos)
            << "expected checksum " << expected;
        // The resource section is the last section and SizeOfImage covers it.
        const std::size_t lastName = headers.out.rfind("Name: ");
        ASSERT_NE(lastName, std::string::npos);
        EXPECT_EQ(headers.out.compare(lastName, 11, "Name: .rsrc"), 0);
        const std::string tail = headers.out.substr(lastName);
        // llvm-readobj prints some fields in hex and others in decimal, so the base has to follow
        // the field: addresses, VirtualSize and PointerToRawData are read as hex, while
        // SectionAlignment, SizeOfImage and RawDataSize are decimal.
        const uint32_t va = static_cast<uint32_t>(std::stoul(ReadObjField(tail, "VirtualAddress"), nullptr, 16));
        const uint32_t vsize = static_cast<uint32_t>(std::stoul(ReadObjField(tail, "VirtualSize"), nullptr, 16));
        const uint32_t alignment = static_cast<uint32_t>(std::stoul(ReadObjField(headers.out, "SectionAlignment")));
        // The end of the section is rounded up to the section alignment. A section at 0x5000 with
        // size 0x1234 and alignment 0x1000 ends at 0x6234 and gives 0x7000.
        EXPECT_EQ(std::stoul(ReadObjField(headers.out, "SizeOfImage")),
                  (va + vsize + alignment - 1) / alignment * alignment);
        EXPECT_EQ(std::stoul(ReadObjField(headers.out, "ResourceTableRVA"), nullptr, 16), va);
        const uint32_t rawPointer = static_cast<uint32_t>(std::stoul(ReadObjField(tail, "PointerToRawData"), nullptr, 16));
        const uint32_t rawSize = static_cast<uint32_t>(std::stoul(ReadObjField(tail, "RawDataSize")));
        EXPECT_EQ(file.size(), std::size_t{rawPointer} + rawSize);  // no trailing bytes
    }
}

// Applies to every PackedPe test, including the one defined after it: googletest resolves the
// instantiation when the tests are registered, not by position in the source.
INSTANTIATE_TEST_SUITE_P(Windows, PackedPe, ::testing::Values("win32", "win64"),
                         [](const auto& info) { return std::string(info.param); });

// Makes a signed-looking stub by hand: stub, trailer, zero padding to 8 bytes, then a certificate
// record that the security directory points to. After packing, the trailer must still be there
// while the record and its directory entry are gone.
TEST_P(PackedPe, ASignatureIsDroppedAndOtherTrailingDataIsKept) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    // The stub with trailing data and an Authenticode-style certificate after it.
    Bytes signedStub = ReadBytes(StubPath(target));
    const std::string trailer = "TRAILER-DATA-0123";
    signedStub.insert(signedStub.end(), trailer.begin(), trailer.end());
    while (signedStub.size() % 8) signedStub.push_back(0);
    // Taken after the padding, because certificate records start on an 8-byte boundary.
    const uint32_t certAt = static_cast<uint32_t>(signedStub.size());
    // The length counts the record's own 8-byte header as well: 4 + 2 + 2 + 16 bytes of filler =
    // 24.
    Append32(signedStub, 24);      // WIN_CERTIFICATE length
    Append16(signedStub, 0x0200);  // revision
    Append16(signedStub, 0x0002);  // PKCS#7 signed data
    signedStub.insert(signedStub.end(), 16, 0xC5);
    PeImage image;
    std::string error;
    ASSERT_TRUE(ParsePe(signedStub, &image, &error)) << error;
    // Directory entries are 8 bytes each, an address and a size. The security entry is the
    // exception among them in holding a file offset instead of an RVA, so the position in the
    // buffer can be stored directly.
    Set32(signedStub, image.directoryOffset + 8 * kDirSecurity, certAt);
    Set32(signedStub, image.directoryOffset + 8 * kDirSecurity + 4, 24);

    ScratchDir dir;
    WriteBytes(dir / "signed.exe", signedStub);
    const fs::path out = dir / "out.exe";
    const RunResult r = Pack({"build", "--stub-defaults", "--stub", (dir / "signed.exe").string(), "-o", out.string(), "--set", "1232=s.ini"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes file = ReadBytes(out);
    const RunResult headers = ReadObj({"--file-headers", out.string()});
    ASSERT_EQ(headers.status, 0) << headers.err;
    EXPECT_EQ(ReadObjField(headers.out, "CertificateTableRVA"), "0x0");
    EXPECT_EQ(ReadObjField(headers.out, "CertificateTableSize"), "0x0");
    // The trailing data (with its padding) ends the file; the certificate is gone.
    const std::string fileText(file.begin(), file.end());
    EXPECT_EQ(fileText.find(std::string(16, '\xC5')), std::string::npos);
    const std::size_t trailerAt = fileText.rfind(trailer);
    ASSERT_NE(trailerAt, std::string::npos);
    // The trailer is 17 bytes and its padding 7, so 24 bytes must remain from its start to the end
    // of the file. This formula agrees with the padding loop above only if the stub's size is a
    // multiple of 8.
    EXPECT_EQ(file.size() - trailerAt, trailer.size() + (8 - trailer.size() % 8) % 8);
    const RunResult dump = RunProgram("/usr/bin/llvm-objdump", {"-p", out.string()});
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08x", ReferencePeChecksum(file));
    EXPECT_NE(dump.out.find(std::string("CheckSum                ") + expected + "\n"), std::string::npos);
    EXPECT_EQ(ReadBack(out).settings[kSettingsFile], "s.ini");
}

TEST(PackPe, NonAsciiValuesAreStoredAsUtf16) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const fs::path out = dir / "x.exe";
    // a-umlaut (2-byte UTF-8), euro (3 bytes), G clef (4 bytes: a surrogate pair).
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", "win64", "-o", out.string(), "--service-description", "\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E"}).status, 0);
    const RunResult res = ReadObj({"--coff-resources", out.string()});
    const ReadObjResources parsed = ParseReadObjResources(res.out);
    // 1296 / 16 + 1 = 82.
    const ReadObjResource* item = parsed.Find("STRINGTABLE (ID 6)", "(ID 82)");  // 1296
    ASSERT_NE(item, nullptr);
    // The length counts UTF-16 units, not characters: 3 characters give 4 units. All units are
    // little-endian. The clef, U+1D11E, splits into D834 and DD1E.
    Bytes expected = {4, 0, 0xE4, 0x00, 0xAC, 0x20, 0x34, 0xD8, 0x1E, 0xDD};
    // The 15 other strings of the block are empty, each a 2-byte zero length.
    expected.resize(expected.size() + 30, 0);
    EXPECT_EQ(item->data, expected);
    EXPECT_EQ(ReadBack(out).settings[kServiceDescription], "\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E");
}

TEST(PackPe, OtherResourcesAndNamedEntriesSurviveInWindowsOrder) {
    // A resource list with named types and names, ids, and several languages:
    // the section built from it must list named entries first (sorted without
    // regard to case), then ids ascending, and read back the same.
    std::vector<Resource> list;
    // All resources get code page 1252, which the read-back loop at the end relies on.
    auto add = [&](ResourceName type, ResourceName name, uint32_t lang, std::string data) {
        Resource r;
        r.type = type;
        r.name = name;
        r.language = lang;
        r.codePage = 1252;
        r.data.assign(data.begin(), data.end());
        list.push_back(r);
    };
    auto named = [](const char16_t* s) { return ResourceName{true, 0, s}; };
    add(ResourceName::Id(24), ResourceName::Id(1), 1033, "<manifest/>");
    add(named(u"zeta"), named(u"b"), 0, "z-b");
    add(named(u"ALPHA"), ResourceName::Id(7), 0, "alpha-7");
    add(named(u"ALPHA"), named(u"beta"), 0, "alpha-beta");
    add(named(u"ALPHA"), named(u"Alpha"), 0, "alpha-Alpha");
    add(ResourceName::Id(3), ResourceName::Id(1), 1031, "icon-de");
    add(ResourceName::Id(3), ResourceName::Id(1), 9, "icon-en");

    // Laid out into a minimal PE32+ image: headers and one section.
    Bytes section;
    std::string error;
    // Resource data entries hold RVAs, not offsets within the section. The 0x1000 passed here
    // therefore has to equal the address written below into the section header and the resource
    // directory entry.
    ASSERT_TRUE(BuildResourceSection(list, 0x1000, &section, &error)) << error;
    Bytes image(0x200, 0);
    image[0] = 'M';
    image[1] = 'Z';
    // The field at 0x3C gives the position of the PE signature. With the signature at 0x40, the
    // COFF header starts at 0x44 and the optional header at 0x58, which are the bases of the
    // offsets below.
    Set32(image, 0x3C, 0x40);
    std::memcpy(&image[0x40], "PE\0\0", 4);
    Set16(image, 0x44, kMachineAmd64);
    Set16(image, 0x46, 1);       // sections
    // 112 bytes of fixed PE32+ fields plus 16 directory entries of 8 bytes each.
    Set16(image, 0x54, 240);     // optional header size
    Set16(image, 0x58, 0x20B);
    Set32(image, 0x58 + 32, 0x1000);
    Set32(image, 0x58 + 36, 0x200);
    // One 0x1000 page for the headers plus the section rounded up to whole pages: a section of
    // 0x300 bytes gives 0x2000.
    Set32(image, 0x58 + 56, 0x1000 + 0x1000 * ((section.size() + 0xFFF) / 0x1000));
    Set32(image, 0x58 + 60, 0x200);
    Set16(image, 0x58 + 68, 3);
    Set32(image, 0x58 + 108, 16);
    // Directory entry 2, the resource table, lies 2 * 8 bytes into the directories.
    Set32(image, 0x58 + 112 + 16, 0x1000);
    Set32(image, 0x58 + 112 + 20, static_cast<uint32_t>(section.size()));
    // The section table follows the optional header directly, at 0x148. Its single 40-byte entry
    // ends at 0x170, well within the 0x200 bytes of headers.
    const std::size_t header = 0x58 + 240;
    std::memcpy(&image[header], ".rsrc", 5);
    Set32(image, header + 8, static_cast<uint32_t>(section.size()));
    Set32(image, header + 12, 0x1000);
    // The size on disk is rounded up to the file alignment of 0x200, and the final resize must use
    // the same rounding: 0x300 bytes become 0x400, for a file of 0x600.
    Set32(image, header + 16, static_cast<uint32_t>((section.size() + 0x1FF) / 0x200 * 0x200));
    Set32(image, header + 20, 0x200);
    image.insert(image.end(), section.begin(), section.end());
    image.resize(0x200 + (section.size() + 0x1FF) / 0x200 * 0x200, 0);

    ScratchDir dir;
    WriteBytes(dir / "res.exe", image);
    const RunResult r = ReadObj({"--coff-resources", (dir / "res.exe").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadObjResources parsed = ParseReadObjResources(r.out);
    std::vector<std::string> order;
    // Flattens each resource to type/name/language so that one comparison checks the order on all
    // three levels. The list above was added out of order on purpose of this check.
    for (const auto& item : parsed.items) order.push_back(item.type + "/" + item.name + "/" + item.language);
    const std::vector<std::string> expected = {
        "ALPHA/Alpha/(ID 0)",      "ALPHA/beta/(ID 0)",          "ALPHA/(ID 7)/(ID 0)",
        "zeta/b/(ID 0)",           "ICON (ID 3)/(ID 1)/(ID 9)",  "ICON (ID 3)/(ID 1)/(ID 1031)",
        "MANIFEST (ID 24)/(ID 1)/(ID 1033)",
    };
    EXPECT_EQ(order, expected) << r.out;
    // Checks that the data moved along with its entry during sorting: this resource was added
    // fifth and must come out first.
    EXPECT_EQ(std::string(parsed.items[0].data.begin(), parsed.items[0].data.end()), "alpha-Alpha");

    PeImage pe;
    ASSERT_TRUE(ParsePe(image, &pe, &error)) << error;
    std::vector<Resource> back;
    ASSERT_TRUE(ReadResources(pe, &back, &error)) << error;
    ASSERT_EQ(back.size(), list.size());
    // The section comes back sorted, so resources are matched by type, name and language instead
    // of by position. Those keys are distinct in the list, so equal counts plus a match for each
    // one mean that nothing was lost or added.
    for (const Resource& r0 : list) {
        const auto it = std::find_if(back.begin(), back.end(), [&](const Resource& b) {
            return b.type == r0.type && b.name == r0.name && b.language == r0.language;
        });
        ASSERT_NE(it, back.end());
        EXPECT_EQ(it->data, r0.data);
        EXPECT_EQ(it->codePage, 1252u);
    }
}

TEST(PackCli, FileTimesPrintAsUtcIso8601) {
    struct Case {
        uint64_t fileTime;
        const char* text;
    };
    // Covers the start of FILETIME, the Unix epoch, a single tick past midnight on the leap day of
    // a century year, and the last tick of a year. The fraction always has seven digits, one per
    // decimal place of a 100 ns tick.
    const Case cases[] = {
        {0, "1601-01-01T00:00:00.0000000Z"},
        {116444736000000000ULL, "1970-01-01T00:00:00.0000000Z"},
        {FileTimeOfUnix(951782400, 0) + 1, "2000-02-29T00:00:00.0000001Z"},  // leap day
        {FileTimeOfUnix(1700000000, 123456789), "2023-11-14T22:13:20.1234567Z"},
        {FileTimeOfUnix(4102444799, 999999900), "2099-12-31T23:59:59.9999999Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatFileTime(c.fileTime), c.text);
}

}  // namespace
}  // namespace kv::pack::test
