// The windowed launcher in the builder: --windowed picks the windowed stub,
// re-packing keeps a launcher's kind (its PE subsystem), inspect names the
// kind, and what cannot be windowed is refused.
#include "common/settings_table.h"
#include "common/version_text.h"
#include "pack_test_support.h"
#include "windows/version_info.h"

namespace kv::pack::test {
namespace {

constexpr uint16_t kSubsystemWindows = 2;
constexpr uint16_t kSubsystemConsole = 3;

std::string FormatLine(const fs::path& exe) {
    const RunResult r = Pack({"inspect", exe.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t end = r.out.find('\n');
    return r.out.substr(0, end);
}

TEST(PackWindowed, TargetWithWindowedWritesAWindowedLauncherAndRepackingKeepsTheKind) {
    KV_REQUIRE_STUB("win64-windowed");
    KV_REQUIRE_STUB("win32-windowed");
    ScratchDir dir;
    struct Case {
        const char* target;
        const char* format;
    } cases[] = {{"win64", "Format: PE32+ x86-64, windowed (Windows launcher)"},
                 {"win32", "Format: PE32 i386, windowed (Windows launcher)"}};
    for (const Case& c : cases) {
        const fs::path first = dir / (std::string(c.target) + "-app.exe");
        const RunResult r = Pack({"build", "--target", c.target, "--windowed", "-o", first.string(), "--main-class",
                                  "org.acme.App", "--product-name", "Acme Orders"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadBack(first).subsystem, kSubsystemWindows) << c.target;
        EXPECT_EQ(FormatLine(first), c.format);

        // Re-packed without the flag, and with it: still windowed, settings kept.
        for (const bool flag : {false, true}) {
            const fs::path again = dir / (std::string(c.target) + (flag ? "-flag.exe" : "-again.exe"));
            std::vector<std::string> args = {"build", "--stub", first.string(), "-o", again.string(), "--jvm-options", "-Xmx1g"};
            if (flag) args.push_back("--windowed");
            const RunResult re = Pack(args);
            ASSERT_EQ(re.status, 0) << re.err;
            const LauncherInfo info = ReadBack(again);
            EXPECT_EQ(info.subsystem, kSubsystemWindows) << c.target << " flag " << flag;
            EXPECT_EQ(info.settings.at(kMainClass), ReadBack(first).settings.at(kMainClass));
            EXPECT_EQ(info.settings.at(kJvmOptions), "-Xmx1g");
        }
    }

    // The console stub stays the default, and a config file can ask for the windowed one.
    const fs::path console = dir / "console.exe";
    ASSERT_EQ(Pack({"build", "--target", "win64", "-o", console.string(), "--main-class", "a.B"}).status, 0);
    EXPECT_EQ(ReadBack(console).subsystem, kSubsystemConsole);
    EXPECT_EQ(FormatLine(console), "Format: PE32+ x86-64, console (Windows launcher)");
    WriteText(dir / "app.toml", "target = \"win64\"\nwindowed = true\nmain-class = \"a.B\"\n");
    const fs::path fromConfig = dir / "config.exe";
    const RunResult r = Pack({"build", "--config", (dir / "app.toml").string(), "-o", fromConfig.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBack(fromConfig).subsystem, kSubsystemWindows);
}

TEST(PackWindowed, RefusesWhatCannotBeWindowed) {
    KV_REQUIRE_STUB("win64");
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    const fs::path console = dir / "console.exe";
    ASSERT_EQ(Pack({"build", "--target", "win64", "-o", console.string(), "--main-class", "a.B"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--target", "linux", "--windowed"}, "--windowed: Windows launchers only"},
        {{"--stub", StubPath("linux").string(), "--windowed"}, "--windowed: Windows launchers only"},
        {{"--stub", console.string(), "--windowed"},
         (" is a console launcher; start from the windowed stub (--target win64 --windowed)")},
        {{"--stub", StubPath("win32").string(), "--windowed"}, "(--target win32 --windowed)"},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "out.exe";
        std::vector<std::string> args = {"build", "-o", out.string(), "--main-class", "a.B"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Pack(args);
        EXPECT_EQ(r.status, 2) << c.args[1] << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.args[1];
    }
}

// The launcher titles its message boxes with the ProductName it reads from
// its own version resource: whatever the builder writes, it reads back, and a
// damaged resource gives nothing rather than a read past its end.
TEST(LauncherVersionText, ReadsWhatTheBuilderWritesAndNothingFromDamagedBytes) {
    VersionInfo info;
    info.Set("CompanyName", "Acme");
    info.Set("ProductName", "Acme Orders \xC3\xA9\xE2\x82\xAC");  // é €
    info.Set("ProductVersion", "1.2");
    Bytes blob;
    std::string error;
    ASSERT_TRUE(EncodeVersionInfo(info, &blob, &error)) << error;

    char16_t out[64];
    EXPECT_EQ(FindVersionText(blob.data(), blob.size(), u"ProductName", out, 64), 14u);
    EXPECT_EQ(std::u16string(out), u"Acme Orders \u00E9\u20AC");
    EXPECT_EQ(FindVersionText(blob.data(), blob.size(), u"CompanyName", out, 64), 4u);
    EXPECT_EQ(std::u16string(out), u"Acme");
    // A key is matched whole, not as a prefix.
    EXPECT_EQ(FindVersionText(blob.data(), blob.size(), u"Product", out, 64), 0u);
    EXPECT_EQ(FindVersionText(blob.data(), blob.size(), u"FileDescription", out, 64), 0u);
    EXPECT_EQ(out[0], u'\0');
    // Cut to the buffer, terminated.
    EXPECT_EQ(FindVersionText(blob.data(), blob.size(), u"ProductName", out, 5), 4u);
    EXPECT_EQ(std::u16string(out), u"Acme");

    // Every shorter prefix, in a buffer of exactly that size (ASan sees any
    // read past it): the text whole or nothing.
    for (std::size_t n = 0; n < blob.size(); ++n) {
        Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
        const std::size_t got = FindVersionText(cut.data(), cut.size(), u"ProductName", out, 64);
        EXPECT_TRUE(got == 0 || got == 14u) << n;
    }
    // A block claiming more than its parent holds.
    Bytes bad = blob;
    bad[0] = 0xFF;
    bad[1] = 0xFF;
    EXPECT_EQ(FindVersionText(bad.data(), bad.size(), u"ProductName", out, 64), 0u);

    // No string table at all: only the fixed information.
    VersionInfo bare;
    Bytes fixedOnly;
    ASSERT_TRUE(EncodeVersionInfo(bare, &fixedOnly, &error)) << error;
    EXPECT_EQ(FindVersionText(fixedOnly.data(), fixedOnly.size(), u"ProductName", out, 64), 0u);
}

}  // namespace
}  // namespace kv::pack::test
