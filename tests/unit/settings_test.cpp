#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/scramble.h"
#include "core_fixtures.h"
#include "platform/platform.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {
using namespace std::string_literals;

// The decision rests on the first character alone, with no trimming and no reading of words. So
// "01" is off because it starts with a zero, while " 0", "-0" and even "false" are on, and so is
// an empty text.
TEST(ParseSettings, FlagIsTrueUnlessTheFirstCharacterIsZero) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{"", true},     {"1", true},  {"0", false}, {"00", false}, {"0x", false},
                 {"01", false},  {" 0", true}, {"x", true},  {"false", true}, {"-0", true}};
    for (const Case& c : cases) EXPECT_EQ(ParseFlag(c.text), c.expected) << '"' << c.text << '"';
}

// Leading white space and a sign are accepted and reading ends at the first character that is no
// digit, so "0x10" gives 0. Values past the range of int stop at its ends instead of wrapping:
// "99999999999" gives INT_MAX.
TEST(ParseSettings, NumberIsAtoiHeldWithinInt) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"", 0},        {"2", 2},      {"  7", 7},   {"-1", -1},
                 {"+5", 5},      {"abc", 0},    {"12abc", 12}, {"0x10", 0},
                 {"\t\n42", 42}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
    for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text), c.expected) << '"' << c.text << '"';
}

// Unlike ParseNumber, a value that is too long keeps its low 32 bits: "123456789" loses its top
// digit and gives 0x23456789. A minus sign negates in unsigned arithmetic, so "-1" has all bits
// set. A text with no hex digit, or a bare "0x", gives 0.
TEST(ParseSettings, HexReadsLikeScanfX) {
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {{"0x00010003", 0x10003}, {"00010003", 0x10003}, {"10003", 0x10003}, {"0X1a", 0x1A},
                 {"ff", 0xFF},            {"  1F", 0x1F},        {"FFFFFFFF", 0xFFFFFFFFu},
                 {"", 0},                 {"zz", 0},             {"0x", 0},          {"0xg", 0},
                 {"12zz", 0x12},          {"-1", 0xFFFFFFFFu},   {"123456789", 0x23456789u}};
    for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseSettings, PriorityTableAndOutOfRangeValues) {
    // The position in this array is the setting's value, so the order matters: 0 gives 0x100 and 5
    // gives 0x40. Values outside 0 to 5, negative ones included, must give 0 and not index past
    // the table.
    const uint32_t classes[] = {0x100, 0x80, 0x8000, 0x20, 0x4000, 0x40};
    for (int v = 0; v <= 5; ++v) EXPECT_EQ(PriorityClassFor(v), classes[v]) << v;
    for (int v : {6, -1, 99, INT_MIN, INT_MAX}) EXPECT_EQ(PriorityClassFor(v), 0u) << v;
}

// The unit-test binary carries no payload, so the posix side answers with the
// shipped table: LoadSettings is checked against it.
class LoadedSettings : public ::testing::Test {
protected:
    // The record is shared by the whole process, so a value left by an earlier test would
    // otherwise pass for one that was loaded here.
    void SetUp() override { ResetSettings(); }
    void TearDown() override { ResetSettings(); }
};

TEST_F(LoadedSettings, ShippedTableParsesIntoTheRecord) {
    LoadSettings();
    const SettingDef* mainClass = FindSetting(kMainClass);
    ASSERT_NE(mainClass, nullptr);
    // The main class is held in two forms: the scrambled text exactly as the table ships it, and
    // the readable name with slashes, which is the form JNI class lookup takes.
    EXPECT_STREQ(MainClassStored(), mainClass->shipped);
    EXPECT_STREQ(MainClassSlash(), "com/example/Main");
    EXPECT_EQ(MinJavaVersion(), 0x00010003u);
    EXPECT_STREQ(SettingText(kMinJavaVersion), "0x00010003");
    EXPECT_STREQ(SettingText(kClassPath), FindSetting(kClassPath)->shipped);
    EXPECT_STREQ(SettingText(kInstallSwitch), "-install");
    EXPECT_STREQ(SettingText(kMsgServiceOnly), "This program can only be run as a service.");
    EXPECT_STREQ(SettingText(kMsgInvokeMethod), "Error invoking method: %s");
    EXPECT_STREQ(SettingText(kMsgWrongArchitecture), "Found Java %s at %s, but it is %s and this launcher is %s.");
    EXPECT_TRUE(SettingFlag(kMultipleInstances));
    EXPECT_TRUE(SettingFlag(kReturnToStartDir));
    EXPECT_FALSE(SettingFlag(kRemoveAfterExit));
    EXPECT_FALSE(SettingFlag(kServiceOnly));
    EXPECT_EQ(SettingNumber(kExtractLocation), 2);
    EXPECT_EQ(SettingNumber(kPriority), 3);
    EXPECT_EQ(SettingNumber(kStdOutMode), 1);
    // Flags and numbers keep no text; an empty setting reads as "".
    EXPECT_STREQ(SettingText(kRemoveAfterExit), "");
    EXPECT_STREQ(SettingText(kServiceName), "");
    // Identifiers outside the table read as empty and are never stored.
    EXPECT_STREQ(SettingText(1000), "");
    EXPECT_STREQ(SettingText(1025), "");
    // Replacing an identifier outside the table does nothing, and asking for its writable text
    // gives null. This differs from a known setting that was not loaded, which gives an empty text
    // that can be written to.
    ReplaceSettingText(1025, "x");
    EXPECT_EQ(MutableSettingText(1025), nullptr);
}

// Every setting of the table reaches the record with its shipped value: a
// setting added to the table but not loaded would read as empty, 0 or off
// in a launcher, whatever the builder wrote into it.
TEST_F(LoadedSettings, EverySettingOfTheTableIsLoaded) {
    // Walks the table itself, so a setting added later is checked without touching this test. The
    // expected value is worked out from the shipped text according to the setting's kind.
    LoadSettings();
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        // Loaded by the launch sequence before the others; the main class is
        // checked above; the Linux table has a runtime path of its own;
        // reserved ones are never read.
        if (def.id == kMsgFileAccess || def.id == kMainClass || def.id == kRuntimePath ||
            def.kind == SettingKind::Reserved)
            continue;
        switch (def.kind) {
        // The expected flag repeats the rule of ParseFlag: off when the shipped text starts with a
        // zero, on otherwise.
        case SettingKind::Flag: EXPECT_EQ(SettingFlag(def.id), def.shipped[0] != '0') << def.name; break;
        case SettingKind::Number: EXPECT_EQ(SettingNumber(def.id), std::atoi(def.shipped)) << def.name; break;
        default: EXPECT_STREQ(SettingText(def.id), def.shipped) << def.name; break;
        }
    }
}

TEST_F(LoadedSettings, LoadSettingTextCopiesAreOwnedByTheCaller) {
    // Two loads of one setting must give separate blocks, each released with free. An identifier
    // that is not in the table also gives an allocated empty text, not null, so callers can free
    // the result without a check.
    char* a = LoadSettingText(kMsgFileAccess);
    char* b = LoadSettingText(kMsgFileAccess);
    EXPECT_STREQ(a, "Error accessing file/directory: %s");
    EXPECT_NE(a, b);
    std::free(a);
    std::free(b);
    char* absent = LoadSettingText(5000);
    EXPECT_STREQ(absent, "");
    std::free(absent);
}

TEST_F(LoadedSettings, ReplacingAndMutatingTexts) {
    ReplaceSettingText(kClassPath, "a;b");
    char* text = MutableSettingText(kClassPath);
    ASSERT_NE(text, nullptr);
    // Writing through the pointer changes the stored setting itself: a terminator over the
    // semicolon turns "a;b" into "a" for later readers.
    text[1] = '\0';
    EXPECT_STREQ(SettingText(kClassPath), "a");
    // A replacement may come from the old text itself.
    ReplaceSettingText(kJvmOptions, "-Xmx1g -Xss1m");
    // The argument points into the text being replaced, seven characters in, just past "-Xmx1g ".
    // The new text has to be copied before the old one is released, or this would read freed
    // memory.
    ReplaceSettingText(kJvmOptions, SettingText(kJvmOptions) + 7);
    EXPECT_STREQ(SettingText(kJvmOptions), "-Xss1m");
    // The main class keeps its two forms together.
    ReplaceSettingText(kMainClass, Scramble("org.demo.App").c_str());
    EXPECT_STREQ(MainClassSlash(), "org/demo/App");
    ReplaceSettingText(kMinJavaVersion, "0x00110000");
    EXPECT_EQ(MinJavaVersion(), 0x00110000u);
    // A setting never loaded still gives a writable empty text.
    char* empty = MutableSettingText(kServiceDependencies);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
}

// ---- The settings file ----

class SettingsFile : public kv::testing::InTempDir {
protected:
    // Starting values differ from those the tests write, so a setting that was left alone can be
    // told from one that was replaced. Both modes start at 2 because the file can turn them into 1
    // or 0.
    void SetUp() override {
        InTempDir::SetUp();
        ResetSettings();
        ReplaceSettingText(kSettingsFile, "app.ini");
        ReplaceSettingText(kJvmOptions, "-Xmx192m");
        ReplaceSettingText(kAppOptions, "-debug");
        ReplaceSettingText(kStaticOptions, "");
        ReplaceSettingText(kStdOutLog, "app.log");
        ReplaceSettingText(kStdErrLog, "app_err.log");
        SetSettingNumber(kStdOutMode, 2);
        SetSettingNumber(kStdErrMode, 2);
    }
    void TearDown() override {
        ResetSettings();
        InTempDir::TearDown();
    }
    // The name written and the name in kSettingsFile are independent. A test can therefore put a
    // valid file on disk while the setting points elsewhere.
    void Apply(const std::string& ini, const std::string& name = "app.ini") {
        WriteFile(name, ini);
        ApplySettingsFile();
    }
};

// Naming a log file also switches that stream to mode 1. The streams are handled separately: the
// file has no StdErrFile key, so the error log keeps its name and its mode 2.
TEST_F(SettingsFile, KeysReplaceTheirSettingsAndLogFilesSetModeOne) {
    Apply("[Application Configuration]\n"
          "JvmOptions=-Xmx512m -Dx=1\n"
          "AppOptions=--fast\n"
          "StaticOptions=first\n"
          "StdOutFile=out.log\n");
    EXPECT_STREQ(SettingText(kJvmOptions), "-Xmx512m -Dx=1");
    EXPECT_STREQ(SettingText(kAppOptions), "--fast");
    EXPECT_STREQ(SettingText(kStaticOptions), "first");
    EXPECT_STREQ(SettingText(kStdOutLog), "out.log");
    EXPECT_EQ(SettingNumber(kStdOutMode), 1);
    EXPECT_STREQ(SettingText(kStdErrLog), "app_err.log");
    EXPECT_EQ(SettingNumber(kStdErrMode), 2);
}

// The value must be exactly 1 once spaces and a pair of quotes are removed, so "10" and "yes" do
// not count. The log file names are still stored when it is 1; just the modes fall back to 0.
TEST_F(SettingsFile, ShowConsoleExactlyOneComesLastAndCancelsLogFiles) {
    struct Case {
        const char* showConsole;
        int modes;  // expected value of both stream modes
    } cases[] = {{"1", 0}, {" 1 ", 0}, {"\"1\"", 0}, {"10", 1}, {"yes", 1}, {"0", 1}, {"", 1}};
    for (const Case& c : cases) {
        // The previous round has changed both modes and perhaps the console request, so they are
        // put back before the file is applied again.
        SetSettingNumber(kStdOutMode, 2);
        SetSettingNumber(kStdErrMode, 2);
        SetConsoleRequested(false);
        // ShowConsole first in the file: the order of reading decides.
        Apply(std::string("[Application Configuration]\nShowConsole=") + c.showConsole +
              "\nStdOutFile=o.log\nStdErrFile=e.log\n");
        EXPECT_STREQ(SettingText(kStdOutLog), "o.log") << c.showConsole;
        EXPECT_STREQ(SettingText(kStdErrLog), "e.log") << c.showConsole;
        EXPECT_EQ(SettingNumber(kStdOutMode), c.modes) << c.showConsole;
        EXPECT_EQ(SettingNumber(kStdErrMode), c.modes) << c.showConsole;
        // What a windowed launcher opens its own console for.
        EXPECT_EQ(ConsoleRequested(), c.modes == 0) << c.showConsole;
    }
}

TEST_F(SettingsFile, EmptyValuesMissingFilesAndOtherSectionsChangeNothing) {
    // A value made of spaces is trimmed to nothing and counts as empty. A key under another
    // section is not seen, even though its name is known.
    Apply("[Application Configuration]\nJvmOptions=\nAppOptions=   \n[Other]\nStaticOptions=no\n");
    EXPECT_STREQ(SettingText(kJvmOptions), "-Xmx192m");
    EXPECT_STREQ(SettingText(kAppOptions), "-debug");
    EXPECT_STREQ(SettingText(kStaticOptions), "");

    ReplaceSettingText(kSettingsFile, "missing.ini");
    Apply("[Application Configuration]\nJvmOptions=-Xmx1m\n", "present.ini");
    EXPECT_STREQ(SettingText(kJvmOptions), "-Xmx192m");

    ReplaceSettingText(kSettingsFile, "");
    Apply("[Application Configuration]\nJvmOptions=-Xmx1m\n", "");
    EXPECT_STREQ(SettingText(kJvmOptions), "-Xmx192m");
    EXPECT_EQ(SettingNumber(kStdOutMode), 2);
}

// A value that is too long is shortened and still applied: of 3000 characters the first 1023
// remain.
TEST_F(SettingsFile, ValuesAreCutTo1023Characters) {
    const std::string longValue(3000, 'v');
    Apply("[Application Configuration]\nJvmOptions=" + longValue + "\n");
    EXPECT_EQ(std::string(SettingText(kJvmOptions)), longValue.substr(0, 1023));
}

TEST_F(SettingsFile, APathLongerThanWindowsAllowsIsReadOnLinux) {
    const std::string name = "settings.ini";
    const std::string ini = "[Application Configuration]\nJvmOptions=-Xmx1g\n";
    // Directories whose path with the separator and the name comes to 271
    // characters (the Windows limit), 272 and 1000: Linux reads them all (a
    // launcher installed that deep reads its settings file).
    for (std::size_t total : {std::size_t{271}, std::size_t{272}, std::size_t{1000}}) {
        // What remains for the directory once the separator and the 12 characters of the file name
        // are taken off: 258 for a total of 271.
        const std::size_t wanted = total - 1 - name.size();
        std::string deep = dir().string();
        while (deep.size() < wanted) {
            const std::size_t room = wanted - deep.size() - 1;  // after the '/'
            // Path components are kept to 40 characters. Taking 40 out of a room of 41 would leave
            // space for a separator and no name after it, so a room of 41 to 80 is halved: 41
            // gives 20, then 20 again, and the length comes out exact.
            const std::size_t take = room <= 40 ? room : room > 80 ? 40 : room / 2;
            deep += "/" + std::string(take, 'd');
        }
        ASSERT_EQ(deep.size() + 1 + name.size(), total);
        std::filesystem::create_directories(deep);
        std::filesystem::current_path(deep);
        ReplaceSettingText(kJvmOptions, "-Xmx192m");
        ReplaceSettingText(kSettingsFile, name.c_str());
        Apply(ini, name);
        EXPECT_STREQ(SettingText(kJvmOptions), "-Xmx1g") << total;
        // Leaves the deep directory before it is deleted, so the process is not left in a folder
        // that no longer exists, and clears the tree for the next length.
        std::filesystem::current_path(dir());
        for (const auto& child : std::filesystem::directory_iterator(dir())) std::filesystem::remove_all(child);
    }
}

// ---- The INI reader behind it ----

class ProfileReader : public kv::testing::InTempDir {
protected:
    std::string Read(const char* section, const char* key, uint32_t cap = 1024, uint32_t* count = nullptr) {
        // The buffer is filled with a non-zero byte, so a missing terminator shows up in the
        // length check below. With capacity 0 it still has one byte to point at, but nothing is
        // read back from it.
        std::string buf(cap ? cap : 1, '\x7f');
        const std::string path = (dir() / "p.ini").string();
        const uint32_t n = plat::ReadProfileString(section, key, buf.data(), cap, path.c_str());
        if (count) *count = n;
        if (cap) {
            EXPECT_EQ(n, std::char_traits<char>::length(buf.c_str()));
        }
        return cap ? std::string(buf.c_str()) : std::string();
    }
};

// Section and key names match without regard to case, and the first of two equal keys wins. One
// matching pair of quotes, single or double, is removed from around a value and the spaces inside
// it stay; an unbalanced quote is kept as text.
TEST_F(ProfileReader, FollowsTheWindowsRules) {
    WriteFile(dir() / "p.ini",
              "\xEF\xBB\xBF; a comment line\r\n"
              "plain=outside any section\r\n"
              "  [ application CONFIGURATION ]  \r\n"
              "  JvmOptions  =  -Xmx1g  -Dx=\"y\"  \r\n"
              ";AppOptions=commented\r\n"
              "AppOptions='single quoted'\r\n"
              "StaticOptions=\"unbalanced\r\n"
              "StdOutFile=\"  spaces kept inside  \"\r\n"
              "NoEquals\r\n"
              "jvmoptions=second one loses\r\n"
              "Key With Spaces = v\r\n"
              "[Other]\r\n"
              "ShowConsole=1\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Application Configuration", "JvmOptions", "-Xmx1g  -Dx=\"y\""},
        {"Application Configuration", "JVMOPTIONS", "-Xmx1g  -Dx=\"y\""},
        {"Application Configuration", "AppOptions", "single quoted"},
        {"Application Configuration", "StaticOptions", "\"unbalanced"},
        {"Application Configuration", "StdOutFile", "  spaces kept inside  "},
        {"Application Configuration", "Key With Spaces", "v"},
        {"Application Configuration", "NoEquals", ""},
        {"Application Configuration", "ShowConsole", ""},
        {"Application Configuration", "plain", ""},
        {"Other", "ShowConsole", "1"},
        {"Missing", "JvmOptions", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Read(c.section, c.key), c.expected) << c.section << "/" << c.key;
}

// Without a key: the section's keys as written, each zero-terminated, in
// file order, duplicates and keys without value included; the settings
// loader's own keys are told from others without regard to case.
TEST_F(ProfileReader, ListsTheKeysOfASection) {
    WriteFile(dir() / "p.ini",
              "k0=outside\n[Application Configuration]\n JvmOptions = a\n;Commented=x\nJvmOption=typo\n"
              "NoEquals\nshowconsole=1\nempty=\njvmoptions=again\n[Other]\nOtherKey=1\n");
    std::string buf(256, '\x7f');
    const std::string path = (dir() / "p.ini").string();
    const uint32_t n = plat::ReadProfileString("application configuration", nullptr, buf.data(), 256, path.c_str());
    const std::string listed = "JvmOptions\0JvmOption\0showconsole\0empty\0jvmoptions\0"s;
    ASSERT_EQ(n, listed.size());
    EXPECT_EQ(buf.substr(0, n + 1), listed + '\0');
    // Keys that do not fit are left out; the list stays whole.
    std::string small(19, '\x7f');
    const uint32_t m = plat::ReadProfileString("application configuration", nullptr, small.data(), 19, path.c_str());
    EXPECT_EQ(m, 17u);
    EXPECT_EQ(small.substr(0, m + 1), "JvmOptions\0empty\0\0"s);
    EXPECT_EQ(plat::ReadProfileString("Missing", nullptr, buf.data(), 256, path.c_str()), 0u);
    for (const char* key : {"JvmOptions", "jvmoptions", "APPOPTIONS", "StaticOptions", "StdOutFile", "StdErrFile", "ShowConsole"})
        EXPECT_TRUE(IsSettingsFileKey(key)) << key;
    for (const char* key : {"JvmOption", "", "JvmOptionsX", "empty"}) EXPECT_FALSE(IsSettingsFileKey(key)) << key;
}

TEST_F(ProfileReader, CutsToCapacityAndAnswersZeroWhenAbsent) {
    WriteFile(dir() / "p.ini", "[S]\nk=abcdefgh\nempty=\n");
    uint32_t n = 99;
    // The capacity includes the terminator, the returned count does not: room for 5 gives "abcd"
    // and 4.
    EXPECT_EQ(Read("S", "k", 5, &n), "abcd");
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(Read("S", "k", 1, &n), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Read("S", "k", 0, &n), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Read("S", "empty", 64, &n), "");
    EXPECT_EQ(n, 0u);
    std::filesystem::remove(dir() / "p.ini");
    // A missing file gives the same answer as an empty value, so a caller cannot tell the two
    // apart.
    EXPECT_EQ(Read("S", "k", 64, &n), "");
    EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace kv
