// Damaged and hostile launchers: every one must be refused with a clear
// message and a non-zero status, never crash or hang, and never leave an
// output file behind. The in-process checks run under ASan and UBSan.
#include <functional>
#include <map>
#include <random>

#include "model/launcher_file.h"
#include "pack_test_support.h"
#include "windows/pe_image.h"

namespace kv::pack::test {
namespace {

// Offsets of the real stub's headers, found once for the mutations below.
struct Layout {
    // File offsets from the start of the launcher, except optionalSize, which is a byte count. The
    // value in resources is also a file offset, already translated from the RVA that the header
    // stores.
    std::size_t pe, coff, optional, optionalSize, sections, directories, resources;
    bool plus;
};

// Expects an intact stub: the fields are read without range checks, and the EXPECT lines fail the
// running test if the headers don't parse. The mutations therefore call it on the original bytes
// and apply the offsets to their copy.
Layout LayoutOf(const Bytes& f) {
    Layout l{};
    l.pe = Get32(f, 0x3C);
    // The signature takes 4 bytes and the COFF header 20; the optional header's size is stored 16
    // bytes into the latter.
    l.coff = l.pe + 4;
    l.optional = l.coff + 20;
    l.optionalSize = Get16(f, l.coff + 16);
    l.sections = l.optional + l.optionalSize;
    // 0x20B marks PE32+, whose wider fields push the data directories from offset 96 to 112.
    l.plus = Get16(f, l.optional) == 0x20B;
    l.directories = l.optional + (l.plus ? 112 : 96);
    PeImage image;
    std::string error;
    EXPECT_TRUE(ParsePe(f, &image, &error)) << error;
    // Directories are 8 bytes each and resources are number 2, hence the 16. If the lookup fails,
    // resources may still hold the zero set by the initialiser.
    EXPECT_TRUE(RvaToOffset(image, Get32(f, l.directories + 16), 16, &l.resources));
    return l;
}

// The first data entry of the resource tree (type -> name -> language).
std::size_t FirstDataEntry(const Bytes& f, const Layout& l) {
    std::size_t dir = l.resources;
    // The first entry follows a 16-byte directory header, and its second word is the target,
    // relative to the root of the tree. The top bit only flags a sub-directory and must be masked
    // off before adding. Two rounds lead from the root to the language directory.
    for (int level = 0; level < 2; ++level) dir = l.resources + (Get32(f, dir + 16 + 4) & 0x7FFFFFFF);
    // No mask here, since a language entry points at data and has the top bit clear. The result is
    // the file offset of a data entry: RVA in the first word, size in the second.
    return l.resources + Get32(f, dir + 16 + 4);
}

// A resource tree of n types x n names x n languages, all sharing the same
// directories and data: n^3 leaves from a few kilobytes.
void LeafBomb(Bytes& f, const Layout& l, uint16_t n) {
    // With n = 250 a directory takes 16 + 8 * 250 = 2016 bytes, so the tables start at 0, 2016 and
    // 4032 and the data entry at 6048. The file must have that much room after l.resources, as
    // nothing here grows it.
    const std::size_t dirSize = 16 + 8 * std::size_t{n};
    const std::size_t x = dirSize, y = 2 * dirSize, z = 3 * dirSize;
    auto directory = [&](std::size_t at, uint32_t target) {
        // Clearing the header also zeroes the count of named entries at offset 12, leaving the n
        // numbered ones set next as the whole directory.
        std::fill(f.begin() + static_cast<long>(l.resources + at), f.begin() + static_cast<long>(l.resources + at + 16), 0);
        Set16(f, l.resources + at + 14, n);
        for (uint16_t i = 0; i < n; ++i) {
            // Identifiers run from 1 to n, so they are distinct and ascending, while every entry
            // leads to the same target.
            Set32(f, l.resources + at + 16 + 8 * i, i + 1u);
            Set32(f, l.resources + at + 16 + 8 * i + 4, target);
        }
    };
    // The top bit makes the first two levels point at directories; the third omits it and so
    // points at data.
    directory(0, 0x80000000u | static_cast<uint32_t>(x));
    directory(x, 0x80000000u | static_cast<uint32_t>(y));
    directory(y, static_cast<uint32_t>(z));
    Set32(f, l.resources + z, Get32(f, l.directories + 16));  // data: the section's own first bytes
    Set32(f, l.resources + z + 4, 16);
}

// One damaged input: a label for the failure trace and a function that derives the bytes from the
// intact stub, leaving the stub itself unchanged.
struct Hostile {
    const char* what;
    std::function<Bytes(const Bytes& stub)> make;
};

// Requires size <= f.size(), because the iterator range is not clamped.
Bytes Cut(const Bytes& f, std::size_t size) { return Bytes(f.begin(), f.begin() + static_cast<long>(size)); }

// Most cases spoil one field and leave the rest valid, so a parser has to get as far as that
// field. Several values are near the 32-bit limit to catch wrapping sums: a section size of
// 0xFFFFFE00 plus a raw offset of 0x400 wraps to 0x200, which would look in range.
std::vector<Hostile> HostilePeCases() {
    using B = const Bytes&;
    // In the resource cases, l.resources + 16 is the root's first entry. A target of 0x80000000 is
    // a sub-directory at offset 0, the root itself, which makes the loop. Writing 2 at
    // l.directories - 4 sets the directory count, so index 2, resources, no longer exists.
    return {
        {"empty file", [](B) { return Bytes{}; }},
        {"a text file", [](B) { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }},
        {"MZ alone", [](B) { return Bytes{'M', 'Z'}; }},
        {"truncated in the DOS header", [](B f) { return Cut(f, 0x30); }},
        {"PE header offset past the end", [](B f) { Bytes b = f; Set32(b, 0x3C, 0xFFFFFFF0u); return b; }},
        {"no PE signature", [](B f) { Bytes b = f; b[LayoutOf(f).pe + 1] = 'X'; return b; }},
        {"truncated in the PE signature", [](B f) { return Cut(f, LayoutOf(f).pe + 2); }},
        {"truncated in the COFF header", [](B f) { return Cut(f, LayoutOf(f).coff + 10); }},
        {"truncated in the optional header", [](B f) { return Cut(f, LayoutOf(f).optional + 40); }},
        {"truncated in the data directories", [](B f) { return Cut(f, LayoutOf(f).directories + 20); }},
        {"truncated in the section table", [](B f) { return Cut(f, LayoutOf(f).sections + 60); }},
        {"truncated in the resource section", [](B f) { return Cut(f, LayoutOf(f).resources + 8); }},
        {"last byte missing", [](B f) { return Cut(f, f.size() - 1); }},
        {"unknown optional header magic", [](B f) { Bytes b = f; Set16(b, LayoutOf(f).optional, 0x30B); return b; }},
        {"optional header size too small", [](B f) { Bytes b = f; Set16(b, LayoutOf(f).coff + 16, 8); return b; }},
        {"no sections", [](B f) { Bytes b = f; Set16(b, LayoutOf(f).coff + 2, 0); return b; }},
        {"65535 sections", [](B f) { Bytes b = f; Set16(b, LayoutOf(f).coff + 2, 0xFFFF); return b; }},
        {"file alignment zero", [](B f) { Bytes b = f; Set32(b, LayoutOf(f).optional + 36, 0); return b; }},
        {"section data past the end",
         [](B f) { Bytes b = f; Set32(b, LayoutOf(f).sections + 20, 0x7FFFFFF0u); return b; }},
        {"section size past the end",
         [](B f) { Bytes b = f; Set32(b, LayoutOf(f).sections + 16, 0xFFFFFE00u); return b; }},
        {"PE without resources",
         [](B f) { Bytes b = f; const Layout l = LayoutOf(f); Set32(b, l.directories + 16, 0); Set32(b, l.directories + 20, 0); return b; }},
        {"no room for a resource directory entry",
         [](B f) { Bytes b = f; const Layout l = LayoutOf(f); Set32(b, l.directories - 4, 2); return b; }},
        {"resource directory outside every section",
         [](B f) { Bytes b = f; Set32(b, LayoutOf(f).directories + 16, 0x7FFF0000u); return b; }},
        {"resource directory loop",
         [](B f) { Bytes b = f; const Layout l = LayoutOf(f); Set32(b, l.resources + 16 + 4, 0x80000000u); return b; }},
        {"resource sub-directory past the end",
         [](B f) { Bytes b = f; const Layout l = LayoutOf(f); Set32(b, l.resources + 16 + 4, 0xFFFFFFF0u); return b; }},
        {"resource name past the end",
         [](B f) { Bytes b = f; const Layout l = LayoutOf(f); Set32(b, l.resources + 16, 0xFFFFFFF0u); return b; }},
        {"resource data outside the image",
         [](B f) { Bytes b = f; Set32(b, FirstDataEntry(f, LayoutOf(f)), 0xFFFFFF00u); return b; }},
        {"resource data size past the section",
         [](B f) { Bytes b = f; Set32(b, FirstDataEntry(f, LayoutOf(f)) + 4, 0x7FFFFFFFu); return b; }},
        {"huge entry count in the root",
         [](B f) { Bytes b = f; const Layout l = LayoutOf(f); Set16(b, l.resources + 12, 0xFFFF); Set16(b, l.resources + 14, 0xFFFF); return b; }},
        {"data where a directory belongs",
         [](B f) { Bytes b = f; const Layout l = LayoutOf(f); Set32(b, l.resources + 16 + 4, Get32(f, l.resources + 16 + 4) & 0x7FFFFFFF); return b; }},
        {"250^3 leaves sharing one directory", [](B f) { Bytes b = f; LeafBomb(b, LayoutOf(f), 250); return b; }},
    };
}

// The parameter names the target whose stub is damaged.
class HostilePe : public ::testing::TestWithParam<const char*> {};

TEST_P(HostilePe, EveryCaseIsRefusedInProcessAndByTheTool) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    const Bytes stub = ReadBytes(StubPath(target));
    ScratchDir dir;
    for (const Hostile& c : HostilePeCases()) {
        SCOPED_TRACE(c.what);
        const Bytes bad = c.make(stub);
        LauncherInfo info;
        std::string error;
        EXPECT_FALSE(ReadLauncher(bad, &info, &error));
        EXPECT_FALSE(error.empty());

        const fs::path input = dir / "bad.exe", output = dir / "out.exe";
        WriteBytes(input, bad);
        RunResult r = Pack({"inspect", input.string()});
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 tests for a prefix, so the message must open the error output. The
        // build check below accepts it anywhere.
        EXPECT_EQ(r.err.rfind("kelvora-pack: ", 0), 0u) << r.err;
        r = Pack({"build", "--stub-defaults", "--stub", input.string(), "-o", output.string(), "--set", "1232=a.ini"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kelvora-pack: "), std::string::npos) << r.err;
        // The listing must hold the input alone, which catches temporary files as well as out.exe,
        // including leftovers from an earlier case.
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"bad.exe"});
    }
}

TEST_P(HostilePe, EveryTruncationIsRefused) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    const Bytes stub = ReadBytes(StubPath(target));
    // Every length below 1024 is tried, where the headers are dense, then steps of 61. Being odd,
    // 61 keeps shifting the cuts relative to aligned structures. The full size is never reached,
    // so each input is truly shortened.
    for (std::size_t size = 0; size < stub.size(); size += (size < 1024 ? 1 : 61)) {
        LauncherInfo info;
        std::string error;
        EXPECT_FALSE(ReadLauncher(Cut(stub, size), &info, &error)) << "cut at " << size;
    }
}

// Random damage to the headers and resources: reading either fails or gives a
// launcher that can be written, and whatever is written reads back.
TEST_P(HostilePe, RandomDamageNeverCrashesAndWhatIsWrittenReadsBack) {
    const std::string target = GetParam();
    KV_REQUIRE_STUB(target);
    const Bytes stub = ReadBytes(StubPath(target));
    const Layout l = LayoutOf(stub);
    PeImage image;
    std::string error;
    ASSERT_TRUE(ParsePe(stub, &image, &error));
    const std::size_t resourceEnd = l.resources + image.DirectorySize(kDirResource);
    // A fixed seed, with plain remainders instead of library distributions, gives the same damage
    // on each platform, so a reported round can be replayed.
    std::mt19937 random(20240601);
    int accepted = 0;
    for (int round = 0; round < 800; ++round) {
        Bytes b = stub;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            // Half the damage in the headers, half in the resource section.
            const std::size_t at = (random() % 2) ? random() % (l.sections + 40 * image.sections.size())
                                                  : l.resources + random() % (resourceEnd - l.resources);
            // The new byte may equal the old one, so a round can leave the stub unchanged.
            b[at] = static_cast<uint8_t>(random());
        }
        LauncherInfo info;
        // Refusal is a valid outcome here, and so is a refusal by WriteLauncher below. Only a
        // successful write creates an obligation: its output must read back.
        if (!ReadLauncher(b, &info, &error)) continue;
        ++accepted;
        std::map<unsigned, std::string> settings = info.settings;
        settings[1232] = "damaged.ini";
        Bytes out;
        if (!WriteLauncher(b, info, settings, info.archive, &out, &error)) continue;
        LauncherInfo back;
        EXPECT_TRUE(ReadLauncher(out, &back, &error)) << "round " << round << ": " << error;
        // If the setting were lost, operator[] would insert an empty string and the comparison
        // would fail.
        EXPECT_EQ(back.settings[1232], "damaged.ini");
    }
    // Without this, a reader that refused every round would pass while the read-back checks never
    // ran.
    EXPECT_GT(accepted, 0);  // some damage is harmless (padding, unused fields)
}

// The lambda makes the target name the test suffix in place of an index.
INSTANTIATE_TEST_SUITE_P(Windows, HostilePe, ::testing::Values("win32", "win64"),
                         [](const auto& info) { return std::string(info.param); });

TEST(HostileElf, DamagedLinuxLaunchersAreRefused) {
    KV_REQUIRE_STUB("linux");
    const Bytes stub = ReadBytes(StubPath("linux"));
    ScratchDir dir;
    const fs::path packed = dir / "packed";
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", "linux", "-o", packed.string(), "--set", "1232=a.ini"}).status, 0);
    const Bytes good = ReadBytes(packed);
    // The cases below treat the bytes beyond the stub's size as payload, so there must be some.
    ASSERT_GT(good.size(), stub.size());
    // Cutting at 40 falls inside the ELF header for both 32-bit (52 bytes) and 64-bit (64 bytes)
    // files. The trailer is the last 24 bytes, and its first word is the one overwritten.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"ELF magic alone", Cut(stub, 4)},
        {"ELF header cut short", Cut(stub, 40)},
        {"program headers past the end", Cut(stub, 100)},
        {"payload trailer damaged", [&] { Bytes b = good; Set32(b, b.size() - 24, 0xFFFFFFF0u); return b; }()},
        {"payload cut in the middle", [&] {
             // With a 1000-byte stub and a 1400-byte launcher, this keeps 1200 bytes, and the
             // trailer brings it to 1224.
             Bytes b = Cut(good, stub.size() + (good.size() - stub.size()) / 2);
             const Bytes tail(good.end() - 24, good.end());  // keep a trailer that points too far
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }()},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        LauncherInfo info;
        std::string error;
        EXPECT_FALSE(ReadLauncher(bytes, &info, &error));
        const fs::path input = dir / "bad";
        WriteBytes(input, bytes);
        EXPECT_EQ(Pack({"inspect", input.string()}).status, 1);
        EXPECT_EQ(Pack({"build", "--stub-defaults", "--stub", input.string(), "-o", (dir / "out").string()}).status, 1);
        // The directory also holds the packed launcher and the input, so the output path is
        // checked directly.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

}  // namespace
}  // namespace kv::pack::test
