// Values the builder refuses before it writes a launcher: Number, Flag and
// Hex settings outside their forms or ranges (on the command line, in TOML
// and INI files, through --set), TOML values of the wrong type, targets in
// any case, misspelt options, and what `build --help` shows of messages.
#include "common/settings_table.h"
#include "inputs/profile.h"
#include "model/launcher_file.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// One row serves the routes by name and by number alike, so name and id must denote the same
// setting.
struct BadValue {
    const char* name;  // the option
    unsigned id;
    std::string value;
    std::string why;  // what the message says of the value, after its quoted text
};

// Every route a value takes gives the same reason, led by where it came from.
TEST(PackValues, NumbersFlagsAndHexOutsideTheirFormsAreRefusedEverywhere) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    WriteText(dir / "app.jar", "jar");
    // Each reason is written once and the rows put "is not a whole number" or "is out of range"
    // before it, so a reworded message is changed in one place.
    const std::string priority = "give 0 (realtime), 1 (high), 2 (above normal), 3 (normal), 4 (below normal), 5 (idle), or -1";
    const std::string location = "give 0 (beside the executable), 1 (a sub-directory of it) or 2 (a folder in the temporary directory)";
    const std::string feature = "give 0 (any) or a Java feature version from 1 to 999";
    const std::string flag = "is not a flag: give 1, true, yes or on (true), or 0, false, no or off (false)";
    const std::string mode = "give 0 (the console), 1 (the log file) or 2 (captured in service mode)";
    const std::string hex = "is not a hexadecimal number: give one to eight hexadecimal digits, with or without 0x";
    // The message quotes the first item that is refused and not the whole list:
    // "restart:10;reboot" names reboot. With four items it names the fourth, even when that is a
    // valid word such as none.
    auto recovery = [](const std::string& bad) {
        return "is not a list of failure actions (\"" + bad + "\" is none of them): give at most three actions separated "
               "by ';', each restart:SECONDS (0 to 86400) or none, such as restart:10;restart:60;none";
    };
    // Some rows mark where one reason ends and the next begins. 1000 is out of range, but
    // 99999999999 is reported as no whole number. " 17" fails for its leading space, "00" is no
    // flag although 0 is one, and "0x123456789" has nine digits where eight are allowed.
    const BadValue cases[] = {
        {"priority", 1520, "high", "is not a whole number: " + priority},
        {"priority", 1520, "6", "is out of range: " + priority},
        {"priority", 1520, "-2", "is out of range: " + priority},
        {"priority", 1520, "", "is not a whole number: " + priority},
        {"extract-location", 1104, "banana", "is not a whole number: " + location},
        {"extract-location", 1104, "3", "is out of range: " + location},
        {"stdout-mode", 1408, "1x", "is not a whole number: " + mode},
        {"stderr-mode", 1424, "-1", "is out of range: " + mode},
        {"min-java-feature", 1936, "seventeen", "is not a whole number: " + feature},
        {"min-java-feature", 1936, " 17", "is not a whole number: " + feature},
        {"max-java-feature", 1952, "1000", "is out of range: " + feature},
        {"max-java-feature", 1952, "99999999999", "is not a whole number: " + feature},
        {"multiple-instances", 1392, "maybe", flag},
        {"remove-after-exit", 1088, "truth", flag},
        {"manual-start", 1360, "y", flag},
        {"service-only", 1552, "00", flag},
        {"early-working-dir", 1264, "", flag},
        {"min-java-version", 1024, "1.3", hex},
        {"min-java-version", 1024, "0x", hex},
        {"min-java-version", 1024, "0x123456789", hex},
        // One parser for the recovery list: a letter O for a zero is refused
        // here, as the Windows install switch refuses it, instead of becoming
        // a service that is never restarted on Linux.
        {"service-recovery", 2176, "restart:1O;restart:60", recovery("restart:1O")},
        {"service-recovery", 2176, "restart:10;reboot", recovery("reboot")},
        {"service-recovery", 2176, "restart:1;restart:2;restart:3;none", recovery("none")},
        {"service-recovery", 2176, "restart:86401", recovery("restart:86401")},
    };
    // One path for all cases: no refused build may create it, so a single slip shows at once.
    const fs::path out = dir / "out";
    for (const BadValue& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Common to all routes; what differs is the text in front that says where the value came
        // from.
        const std::string quoted = "\"" + c.value + "\" " + c.why;
        // A complete build apart from the tested value. The accepted values below use the same
        // arguments and succeed, so a refusal here is due to the value.
        const std::vector<std::string> base = {"build", "--target", "linux", "--main-class", "org.acme.App", "-o", out.string()};
        struct Route {
            const char* what;
            std::vector<std::string> args;
            std::string message;
        };
        WriteText(dir / "pack.toml", std::string("\n") + c.name + " = \"" + c.value + "\"\n");
        WriteText(dir / "pack.ini", std::string("; values\n\n") + c.name + " = \"" + c.value + "\"\n");
        // The setting's number is inside the string here, so the message gives the key set first
        // and then the number.
        WriteText(dir / "set.toml", "set = [\"" + std::to_string(c.id) + "=" + c.value + "\"]\n");
        // Messages repeat the setting as the user wrote it: its name on the command line and as a
        // key, its number through --set.
        const Route routes[] = {
            {"command line", {"--" + std::string(c.name), c.value}, "kelvora-pack: build: --" + std::string(c.name) + ": " + quoted},
            {"TOML", {"--config", (dir / "pack.toml").string()}, (dir / "pack.toml").string() + ":2: " + c.name + ": " + quoted},
            {"INI", {"--config", (dir / "pack.ini").string()}, (dir / "pack.ini").string() + ":3: " + c.name + ": " + quoted},
            {"--set", {"--set", std::to_string(c.id) + "=" + c.value}, "--set: " + std::to_string(c.id) + ": " + quoted},
            {"--set in TOML", {"--config", (dir / "set.toml").string()},
             (dir / "set.toml").string() + ":1: set: " + std::to_string(c.id) + ": " + quoted},
        };
        for (const Route& route : routes) {
            SCOPED_TRACE(route.what);
            std::vector<std::string> args = base;
            args.insert(args.end(), route.args.begin(), route.args.end());
            const RunResult r = Pack(args);
            EXPECT_EQ(r.status, 2) << r.err;
            // Searched for as a part of the output, so the text around the message is free to
            // change.
            EXPECT_NE(r.err.find(route.message), std::string::npos) << r.err << "\nexpected: " << route.message;
            EXPECT_FALSE(fs::exists(out));
        }
    }

    // The edges of each range, and each form, are written as given, by name and by id.
    const std::pair<unsigned, const char*> accepted[] = {
        {kPriority, "-1"},         {kExtractLocation, "0"},   {kStdOutMode, "2"},          {kMinJavaFeature, "999"},
        {kMaxJavaFeature, "0"},    {kMultipleInstances, "0"}, {kRemoveAfterExit, "1"},     {kMinJavaVersion, "0001000A"},
        {kStdErrMode, "0"},        {kServiceOnly, "0"},       {kServiceRecovery, " restart:0 ; restart:86400;none"},
    };
    // Two passes over one table. Two settings change value between them, so that both ends of the
    // priority range and both spellings of a hexadecimal number are written.
    for (const bool byId : {false, true}) {
        SCOPED_TRACE(byId ? "by id" : "by name");
        std::vector<std::string> args = {"build", "--target", "linux", "--main-class", "org.acme.App", "-o", out.string()};
        for (const auto& [id, value] : accepted) {
            // By number, priority becomes 5, the upper end, in place of -1.
            if (byId) args.insert(args.end(), {"--set", std::to_string(id) + "=" + (id == kPriority ? "5" : value)});
            else args.insert(args.end(), {std::string("--") + FindSetting(id)->name, id == kMinJavaVersion ? "0x00090000" : value});
        }
        // The second pass writes over the launcher of the first, so the values read back must come
        // from this run.
        const RunResult r = Pack(args);
        ASSERT_EQ(r.status, 0) << r.err;
        LauncherInfo info = ReadBack(out);
        for (const auto& [id, value] : accepted) {
            // Repeats the two substitutions made above and has to change with them: 5 for priority
            // by number, 0x00090000 for min-java-version by name, otherwise the table's value.
            const std::string expected = byId && id == kPriority ? "5" : !byId && id == kMinJavaVersion ? "0x00090000" : value;
            EXPECT_EQ(info.settings[id], expected) << id;
        }
    }
}

// A flag takes the same words wherever it is given (the command line, --set,
// an INI file, a TOML string), in any case, and is stored as the launcher
// reads it: 1 or 0.
TEST(PackValues, FlagWordsAreTakenInAnyCaseByEveryRoute) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    // The word as given, then the text expected in the launcher.
    const std::pair<const char*, const char*> words[] = {
        {"true", "1"}, {"FALSE", "0"}, {"Yes", "1"}, {"no", "0"}, {"ON", "1"}, {"off", "0"}, {"1", "1"}, {"0", "0"},
    };
    const fs::path out = dir / "out";
    for (const auto& [word, stored] : words) {
        SCOPED_TRACE(word);
        WriteText(dir / "pack.ini", std::string("remove-after-exit = ") + word + "\n");
        // Quoted because a bare Yes or ON is not valid TOML, and a bare true would be a boolean
        // instead of a word to interpret.
        WriteText(dir / "pack.toml", std::string("remove-after-exit = \"") + word + "\"\n");
        // 1088 is the number of remove-after-exit, so the four routes set the same setting.
        const std::vector<std::vector<std::string>> routes = {
            {"--remove-after-exit", word},
            {"--set", std::string("1088=") + word},
            {"--config", (dir / "pack.ini").string()},
            {"--config", (dir / "pack.toml").string()},
        };
        for (const std::vector<std::string>& route : routes) {
            SCOPED_TRACE(route[0]);
            std::vector<std::string> args = {"build", "--target", "linux", "--main-class", "org.acme.App", "-o", out.string()};
            args.insert(args.end(), route.begin(), route.end());
            const RunResult r = Pack(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // Compared with the stored digit and not with the word: FALSE has to read back as 0.
            EXPECT_EQ(ReadBack(out).settings[kRemoveAfterExit], stored);
        }
    }
    // The builder's own switches take the same words in an INI file.
    WriteText(dir / "switch.ini", "stub-defaults = YES\n");
    ASSERT_EQ(Pack({"build", "--target", "linux", "--config", (dir / "switch.ini").string(), "-o", out.string()}).status, 0);
    WriteText(dir / "switch.ini", "stub-defaults = sure\n");
    // A switch of the builder has its own wording, with "expected ... found", where a flag setting
    // says "is not a flag".
    const RunResult r = Pack({"build", "--target", "linux", "--config", (dir / "switch.ini").string(), "-o", out.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("switch.ini:1: stub-defaults: expected true/false, yes/no, on/off or 1/0, found \"sure\""),
              std::string::npos)
        << r.err;
}

// The line is written to the file as it stands, so a string value brings its own quotes.
struct TomlType {
    std::string line;
    std::string message;  // after "pack.toml:1: "
};

TEST(PackValues, TomlValuesOfTheWrongTypeAreRefusedWithFileLineAndKey) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    // Flags are not all alike: windowed refuses a string, while remove-after-exit takes the
    // strings of the test above and refuses the integer 2. A list is refused for a single-valued
    // key even when it holds one good element, as in priority = [1].
    const TomlType cases[] = {
        {"windowed = \"yes\"", "windowed: expected true or false, found the string \"yes\""},
        {"windowed = 1", "windowed: expected true or false, found the integer 1"},
        {"stub-defaults = \"true\"", "stub-defaults: expected true or false, found the string \"true\""},
        {"no-archive = 0", "no-archive: expected true or false, found the integer 0"},
        {"remove-after-exit = 2", "remove-after-exit: expected true or false, found the integer 2"},
        {"priority = true", "priority: expected an integer, found true"},
        {"min-java-version = 65539", "min-java-version: expected a string such as '0x00010003', found the integer 65539"},
        {"main-class = 42", "main-class: expected a string, found the integer 42"},
        {"class-path = 7", "class-path: expected a string, found the integer 7"},
        {"embed = 3", "embed: expected a list of strings, found the integer 3"},
        {"jvm-options = [\"-Xmx1g\"]", "jvm-options: takes one value, not a list"},
        {"priority = [1]", "priority: takes one value, not a list"},
    };
    const fs::path out = dir / "out";
    for (const TomlType& c : cases) {
        SCOPED_TRACE(c.line);
        WriteText(dir / "pack.toml", "target = \"linux\"\n" + c.line + "\n");
        // --main-class is also given on the command line, yet main-class = 42 in the file is still
        // refused: the file is checked even where the command line has a value.
        const RunResult r = Pack({"build", "--main-class", "org.acme.App", "--config", (dir / "pack.toml").string(), "-o", out.string()});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find((dir / "pack.toml").string() + ":2: " + c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // Of the right type: flags as booleans, numbers as integers.
    WriteText(dir / "pack.toml",
              "target = \"linux\"\nremove-after-exit = true\nmultiple-instances = false\npriority = 2\n"
              "min-java-feature = \"17\"\nmin-java-version = '0x00010008'\nservice-only = 0\n");
    // The file also holds two less obvious types: a number given as a string, "17", and a flag
    // given as the integer 0.
    const RunResult r = Pack({"build", "--main-class", "org.acme.App", "--config", (dir / "pack.toml").string(), "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    LauncherInfo info = ReadBack(out);
    EXPECT_EQ(info.settings[kRemoveAfterExit], "1");
    EXPECT_EQ(info.settings[kMultipleInstances], "0");
    EXPECT_EQ(info.settings[kPriority], "2");
    EXPECT_EQ(info.settings[kMinJavaFeature], "17");
    // The string comes back with its prefix and zeros. As a bare integer the form would be lost,
    // which is why 65539, the same number as 0x00010003, is refused above.
    EXPECT_EQ(info.settings[kMinJavaVersion], "0x00010008");
    EXPECT_EQ(info.settings[kServiceOnly], "0");
}

TEST(PackValues, TargetsInAnyCaseMisspeltOptionsAndMessageDefaults) {
    KV_REQUIRE_STUB("linux");
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    for (const char* target : {"Linux", "LINUX", "Win64"}) {
        SCOPED_TRACE(target);
        const RunResult r = Pack({"build", "--target", target, "--main-class", "org.acme.App", "-o", (dir / "out").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // Reading the kind back shows that the spelling chose the right launcher and was not
        // merely let through.
        EXPECT_EQ(ReadBack(dir / "out").kind, std::string(target) == "Win64" ? LauncherKind::WindowsPe : LauncherKind::LinuxElf);
    }
    // image takes the target as build does: what it refuses here is the missing runtime, not the target.
    RunResult r = Pack({"image", "--target", "Linux", "-o", (dir / "img").string(), "--main-class", "org.acme.App",
                        "--runtime", (dir / "none").string()});
    EXPECT_NE(r.status, 0);
    // The runtime folder does not exist, so the command fails in either case; what counts is that
    // the error says nothing of the target.
    EXPECT_EQ(r.err.find("--target"), std::string::npos) << r.err;

    r = Pack({"build", "--target", "linux", "--main-class", "org.acme.App", "-o", (dir / "x").string(), "--jvm-option", "-Xmx1g"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option --jvm-option (did you mean --jvm-options? see 'kelvora-pack build --help')"),
              std::string::npos)
        << r.err;
    // The value is attached with '=', so the name has to be separated from it before a similar
    // option can be found.
    r = Pack({"build", "--target", "linux", "--main-class", "org.acme.App", "-o", (dir / "x").string(), "--extract-locaton=1"});
    EXPECT_NE(r.err.find("did you mean --extract-location?"), std::string::npos) << r.err;

    // Every command suggests the option meant; image's own options are not
    // taken for build's (--jlnk is no setting).
    const struct {
        std::vector<std::string> args;
        const char* message;
    } misspelt[] = {
        {{"msi", "--launcher", "a.exe", "-o", "a.msi", "--prodcut-name", "A"},
         "msi: unknown option --prodcut-name (did you mean --product-name? see 'kelvora-pack msi --help')"},
        {{"deb", "--launcher", "a", "-o", "a.deb", "--maintaner", "A <a@b.example>"},
         "deb: unknown option --maintaner (did you mean --maintainer? see 'kelvora-pack deb --help')"},
        {{"image", "--target", "linux", "-o", "app", "--jlnk", "--main-class", "a.B"},
         "image: unknown option --jlnk (did you mean --jlink? see 'kelvora-pack image --help')"},
        {{"msi", "stray"}, "msi: unexpected argument stray"},
    };
    for (const auto& c : misspelt) {
        // Only a label for the trace: the last argument but one is the misspelt option when a
        // value follows it. Each row needs at least two arguments, or the unsigned index would
        // wrap round.
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
        r = Pack(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

    r = Pack({"build", "--help"});
    ASSERT_EQ(r.status, 0);
    // Goes through the settings table itself, so a message added there is checked here without a
    // change to the test.
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        if (kSettings[i].kind != SettingKind::Message) continue;
        const std::string option = std::string("--") + kSettings[i].name;
        // The space after the name keeps an option from being found inside a longer one that
        // begins the same way.
        const std::size_t at = r.out.find(option + " ");
        ASSERT_NE(at, std::string::npos) << option;
        // The help text may wrap: compare without line breaks and indents.
        std::string help;
        // Gathers the help of this one option. The limit of 600 characters ends the search for the
        // last option, which has no other after it.
        for (std::size_t k = at; k < r.out.size() && k < at + 600; ++k) {
            // A line indented by two spaces that starts with -- is the next option. A wrapped line
            // does not match and is read on.
            if (r.out.compare(k, 3, "\n  ") == 0 && r.out.compare(k, 5, "\n  --") == 0) break;
            const char ch = r.out[k];
            if (ch == '\n' || (ch == ' ' && !help.empty() && help.back() == ' ')) {
                // A line break and the indent after it become one space: "[default:", a break and
                // ten spaces before the text give "[default: " and the text.
                if (help.empty() || help.back() != ' ') help.push_back(' ');
                continue;
            }
            help.push_back(ch);
        }
        // A new launcher's text is the default; the stub's, where it differs,
        // is what --stub-defaults keeps.
        const std::string fresh = NewLauncherValue(kSettings[i].id, LauncherKind::WindowsPe);
        // With the new text A and the stub's B this is [default: "A"; --stub-defaults: "B"], and
        // with equal texts [default: "A"]. The closing bracket is part of the match, so a needless
        // second half would fail.
        const std::string expected = "[default: \"" + fresh + "\"" +
                                     (fresh == kSettings[i].shipped ? "" : "; --stub-defaults: \"" + std::string(kSettings[i].shipped) + "\"") +
                                     "]";
        EXPECT_NE(help.find(expected), std::string::npos) << help << "\nexpected: " << expected;
    }
}

}  // namespace
}  // namespace kv::pack::test
