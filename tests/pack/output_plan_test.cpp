// Writing a launcher piece by piece: the PE checksum summed over pieces that
// start anywhere, the streamed file against the same plan assembled in
// memory, embedded files that change before they are copied, and the tool's
// output against the in-memory builder for every target.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "base/archive_writer.h"
#include "common/settings_table.h"
#include "model/launcher_file.h"
#include "base/output_plan.h"
#include "pack_test_support.h"
#include "windows/pe_image.h"

namespace kv::pack::test {
namespace {

// The image checksum by its definition: 16-bit little-endian words added with
// end-around carry (the field's words skipped when it lies at an even
// offset), a last odd byte as a word of its own, plus the length.
uint32_t DefinitionChecksum(const Bytes& file, std::size_t fieldAt) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        if (i == fieldAt || i == fieldAt + 2) continue;
        uint32_t word = file[i];
        if (i + 1 < file.size()) word |= static_cast<uint32_t>(file[i + 1]) << 8;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + static_cast<uint32_t>(file.size());
}

Bytes Random(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(size);
    for (uint8_t& x : b) x = static_cast<uint8_t>(random());
    return b;
}

TEST(PeChecksum, SummedInPiecesMatchesTheDefinition) {
    // A sum that is a multiple of 0xFFFF must come out as 0xFFFF, not 0,
    // unless every word is zero.
    Bytes multiple(2 * 0xFFFF, 0);
    for (std::size_t i = 0; i < multiple.size(); i += 2) multiple[i] = 1;  // 0xFFFF words of 1
    struct Case {
        const char* what;
        Bytes data;
        std::vector<std::size_t> cuts;  // piece boundaries
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one byte", {0xAB}, {}},
        {"zeros", Bytes(1001, 0), {1, 2, 999}},
        {"all 0xFF", Bytes(4099, 0xFF), {3, 17, 18, 4000}},
        {"a multiple of 0xFFFF", multiple, {5, 77777}},
        {"random, odd cuts", Random(100003, 1), {1, 4, 9, 16, 25, 4097, 65537, 99999}},
        {"random, one piece", Random(1 << 20, 2), {}},
        {"random, bytes one by one at the start", Random(257, 3), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        PeChecksum sum;
        std::size_t at = 0;
        std::vector<std::size_t> cuts = c.cuts;
        cuts.push_back(c.data.size());
        for (std::size_t cut : cuts) {
            sum.Add(c.data.data() + at, cut - at);
            at = cut;
        }
        // No field to skip: put it past the end.
        EXPECT_EQ(sum.Finish(), DefinitionChecksum(c.data, c.data.size() + 8)) << c.what;
        for (std::size_t field : {std::size_t{0}, std::size_t{7}, std::size_t{64}, std::size_t{65}}) {
            if (field + 4 > c.data.size()) continue;
            EXPECT_EQ(ComputePeChecksum(c.data, field), DefinitionChecksum(c.data, field)) << c.what << " field " << field;
        }
    }
}

// A plan of every kind of piece, with pieces of odd lengths so that the
// checksum sees words split between pieces.
struct MixedPlan {
    Bytes head = Random(333, 4);
    Bytes borrowed = Random(1001, 5);
    OutputPlan plan;

    // A checksum field at an even offset does not count: the plan holds zero
    // there, as the builder's plans do.
    MixedPlan(const fs::path& dir, std::size_t checksumAt) {
        if (checksumAt % 2 == 0) std::fill(head.begin() + checksumAt, head.begin() + checksumAt + 4, 0);
        WriteBytes(dir / "a.bin", Random(300007, 6));
        WriteBytes(dir / "b.bin", Random(7, 7));
        WriteBytes(dir / "empty.bin", {});
        plan.Append(head);
        plan.AppendFile((dir / "a.bin").string(), 300007);
        plan.AppendBorrowed(borrowed.data(), borrowed.size());
        plan.AppendZeros(5);
        plan.AppendFile((dir / "empty.bin").string(), 0);
        plan.AppendFile((dir / "b.bin").string(), 7);
        plan.AppendShared(std::make_shared<const Bytes>(Random(9, 8)));
        plan.Append32(0x01020304);
        plan.SetPeChecksumOffset(checksumAt);
    }
};

TEST(OutputPlan, WrittenFileEqualsThePlanInMemory) {
    for (std::size_t checksumAt : {std::size_t{100}, std::size_t{101}}) {
        ScratchDir dir;
        const MixedPlan mixed(dir.path(), checksumAt);
        const OutputPlan& plan = mixed.plan;

        Bytes inMemory;
        std::string error;
        ASSERT_TRUE(MaterializePlan(plan, &inMemory, &error)) << error;
        ASSERT_EQ(inMemory.size(), plan.size());
        ASSERT_TRUE(WritePlanAtomically((dir / "out").string(), plan, &error)) << error;
        const Bytes written = ReadBytes(dir / "out");
        EXPECT_EQ(written, inMemory) << "checksum at " << checksumAt;

        // The field holds the checksum of the whole, as the definition has it
        // (at an odd offset the field's former bytes were part of the sum).
        Bytes summed = written;
        if (checksumAt % 2) std::copy(mixed.head.begin() + 101, mixed.head.begin() + 105, summed.begin() + 101);
        EXPECT_EQ(Get32(written, checksumAt), DefinitionChecksum(summed, checksumAt)) << "checksum at " << checksumAt;
        struct stat st;
        ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
}

// An embedded file that is longer, shorter or gone by the time it is copied:
// the write fails with the file's name, leaves no temporary file and keeps
// the existing output, with and without a checksum to compute.
TEST(OutputPlan, EmbeddedFileChangedBeforeItIsCopied) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"grown", [](const fs::path& f) { WriteBytes(f, Random(4097, 9)); }},
        {"shrunk", [](const fs::path& f) { WriteBytes(f, Random(4095, 9)); }},
        {"removed", [](const fs::path& f) { fs::remove(f); }},
        {"replaced by a directory", [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         }},
    };
    for (const Case& c : cases) {
        for (bool summing : {false, true}) {
            ScratchDir dir;
            const fs::path input = dir / "in.jar";
            WriteBytes(input, Random(4096, 10));
            WriteText(dir / "out", "previous");
            OutputPlan plan;
            plan.Append(Random(10, 11));
            plan.AppendFile(input.string(), 4096);
            if (summing) plan.SetPeChecksumOffset(0);
            c.change(input);
            std::string error;
            EXPECT_FALSE(WritePlanAtomically((dir / "out").string(), plan, &error)) << c.what;
            EXPECT_NE(error.find(input.string()), std::string::npos) << c.what << ": " << error;
            EXPECT_EQ(ReadText(dir / "out"), "previous") << c.what;
            for (const std::string& name : dir.Entries())
                EXPECT_TRUE(name == "in.jar" || name == "out") << c.what << ": left behind " << name;
        }
    }
}

// The tool streams the launcher to disk; the in-memory builder assembles it
// from the same stub, settings and archive. Both must give the same bytes, for
// every target, with embedded files of odd sizes (so the archive and every
// piece after it start at odd offsets), an empty one, and one larger than
// the copy buffer; and again when that launcher is re-packed with its archive.
TEST(OutputPlan, ToolOutputEqualsTheInMemoryBuilder) {
    for (const char* target : {"win32", "win64", "linux"}) {
        if (!fs::exists(StubPath(target))) GTEST_SKIP() << "stub not built: " << StubPath(target).string();
        ScratchDir dir;
        WriteBytes(dir / "big.jar", Random(1000003, 12));
        WriteBytes(dir / "small.jar", Random(3, 13));
        WriteBytes(dir / "empty.jar", {});
        const std::vector<EmbedRequest> embeds = {{(dir / "small.jar").string(), "small.jar"},
                                                  {(dir / "big.jar").string(), "renamed-big.jar"},
                                                  {(dir / "empty.jar").string(), "empty.jar"}};
        const RunResult r = Pack({"build", "--stub-defaults", "--target", target, "-o", (dir / "out").string(), "--embed",
                                  embeds[0].path, "--embed", embeds[1].path + "=" + embeds[1].name, "--embed",
                                  embeds[2].path});
        ASSERT_EQ(r.status, 0) << target << ": " << r.err;

        const Bytes stub = ReadBytes(StubPath(target));
        LauncherInfo info;
        std::string error;
        ASSERT_TRUE(ReadLauncher(stub, &info, &error)) << error;
        std::map<unsigned, std::string> settings;
        for (std::size_t i = 0; i < kSettingCount; ++i) {
            const auto it = info.settings.find(kSettings[i].id);
            settings[kSettings[i].id] = it != info.settings.end() ? it->second : std::string();
        }
        Bytes archive, expected;
        ASSERT_TRUE(BuildArchive(embeds, &archive, &error)) << error;
        ASSERT_TRUE(WriteLauncher(stub, info, settings, archive, &expected, &error)) << error;
        const Bytes written = ReadBytes(dir / "out");
        ASSERT_EQ(written.size(), expected.size()) << target;
        EXPECT_TRUE(written == expected) << target << ": the streamed launcher differs from the in-memory one";
        if (std::string(target) != "linux") {
            PeImage image;
            ASSERT_TRUE(ParsePe(written, &image, &error)) << error;
            EXPECT_EQ(image.checksum, ReferencePeChecksum(written)) << target;
        }

        // Re-packing that launcher keeps its archive, which the tool then
        // copies from the launcher it reads.
        const RunResult again = Pack({"build", "--stub-defaults", "--stub", (dir / "out").string(), "-o", (dir / "again").string(),
                                      "--class-path", "lib/big.jar"});
        ASSERT_EQ(again.status, 0) << target << ": " << again.err;
        LauncherInfo packed;
        ASSERT_TRUE(ReadLauncher(written, &packed, &error)) << error;
        settings[kClassPath] = "lib/big.jar";
        Bytes expectedAgain;
        ASSERT_TRUE(WriteLauncher(written, packed, settings, packed.archive, &expectedAgain, &error)) << error;
        EXPECT_TRUE(ReadBytes(dir / "again") == expectedAgain) << target << ": the re-packed launcher differs";
    }
}

// Another process cutting a mapped input short while the output is written:
// reading past the new end raises SIGBUS, which must end the tool with its
// own message and leave neither the output nor its temporary file behind.
TEST(MappedInputDeathTest, InputCutShortWhileWritingEndsCleanly) {
    ScratchDir dir;
    const fs::path input = dir / "stub.exe";
    WriteBytes(input, Random(1 << 20, 7));
    const fs::path output = dir / "out.exe";
    EXPECT_EXIT(
        {
            GuardMappedInputs();
            InputFile file;
            std::string error;
            if (!ReadInputFile(input.string(), &file, &error)) std::_Exit(3);
            if (::truncate(input.c_str(), 4096) != 0) std::_Exit(4);
            OutputPlan plan;
            plan.AppendBorrowed(file.bytes().data(), file.bytes().size());
            WritePlanAtomically(output.string(), plan, &error);
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(1), "an input file was cut short while it was being read; nothing was written");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"stub.exe"});
}

}  // namespace
}  // namespace kv::pack::test
