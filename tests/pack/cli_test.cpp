// The kelvora-pack command line: option errors, embedded names, config
// files, stub lookup, and what `inspect` prints.
#include "common/scramble.h"
#include "common/settings_table.h"
#include "base/output_plan.h"
#include "commands/command_line.h"
#include "model/launcher_file.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// Drives the kelvora-pack tool through Pack or, where a copy of the tool or another environment is
// needed, through RunProgram, and judges it by exit status, printed text and the launcher it
// leaves. Launchers that were written are parsed again with ReadBack and compared setting by
// setting, by id. Throughout, status 2 goes with a wrong command line or config file and status 1
// with a file that cannot be used, read or written. Each test works in a ScratchDir of its own, so
// the tests share no files, while the steps within one test often build on each other's output.
struct Refused {
    const char* what;
    std::vector<std::string> args;  // after "build -o OUT"
    int status;
    const char* message;  // part of the error text
};

// Runs every row against the same output path, which must still be absent after each one. The loop
// never removes that file, so one row that wrote it would make the later rows fail as well.
TEST(PackBuild, WrongCommandLinesAreRefusedAndWriteNothing) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    WriteText(dir / "a.jar", "a");
    // b.jar exists to collide with a.jar: an --embed without "=NAME" stores the file under its own
    // name, so embedding a and then b as "a.jar" or "A.JAR" gives the same name twice.
    WriteText(dir / "b.jar", "b");
    const std::string a = (dir / "a.jar").string(), b = (dir / "b.jar").string();
    const std::string w = "--target=win64";
    // The first id past the table, whatever its last setting is.
    const std::string past = std::to_string(kv::kLastSettingId + 16);
    // Kept in a variable of its own because the table stores only a pointer to the text; a
    // temporary string would be gone before the loop reads it.
    const std::string pastMessage = "no setting " + past;
    // The numbers sit right at the edges of the rules. 1233 is 77 * 16 + 1, so it fails on the
    // multiple, while 1008 is 63 * 16 and passes that check but lies before the table. A main
    // class of 256 bytes and an embedded name of 272 are each one past the longest allowed. Ids
    // 1056 and 1984 are the same settings as --jvm-options and --class-data-sharing, so the rules
    // must hold whichever way a setting is given.
    const Refused cases[] = {
        {"id not a multiple of 16", {w, "--set", "1233=x"}, 2, "not a multiple of 16"},
        {"multiple of 16 past the table", {w, "--set", past + "=x"}, 2, pastMessage.c_str()},
        {"multiple of 16 before the table", {w, "--set", "1008=x"}, 2, "no setting 1008"},
        {"id zero", {w, "--set", "0=x"}, 2, "no setting 0"},
        {"id not a number", {w, "--set", "abc=x"}, 2, "ID=TEXT"},
        {"negative id", {w, "--set", "-1056=x"}, 2, "ID=TEXT"},
        {"no '='", {w, "--set", "1232"}, 2, "ID=TEXT"},
        {"unknown setting name", {w, "--no-such-setting", "x"}, 2, "no-such-setting"},
        {"setting by name and by id", {w, "--jvm-options", "a", "--set", "1056=b"}, 2, "given twice"},
        {"same id twice", {w, "--set", "1232=a", "--set", "1232=b"}, 2, "given twice"},
        {"unknown target", {"--target", "win16"}, 2, "win16"},
        {"neither target nor stub", {"--set", "1232=a"}, 2, "--target or --stub"},
        {"empty main class", {w, "--main-class", ""}, 2, "1 to 255"},
        {"overlong main class", {w, "--main-class", std::string(256, 'c')}, 2, "1 to 255"},
        {"main class that is no Java name", {w, "--main-class", "!x"}, 2, "not a Java class name"},
        {"main class with a space", {w, "--main-class", "has space"}, 2, "holds ' '"},
        {"main class given as its file", {w, "--main-class", "t.Probe.class"}, 2, "without \".class\""},
        {"main class with slashes", {w, "--main-class", "org/acme/App"}, 2, "with dots"},
        {"main class with an empty part", {w, "--main-class", "org..App"}, 2, "empty part"},
        {"main class starting with a digit", {w, "--main-class", "org.1App"}, 2, "starts with '1'"},
        {"value not UTF-8", {w, "--service-name", "bad\xFF"}, 2, "UTF-8"},
        {"class-data sharing neither auto nor off", {w, "--class-data-sharing", "on"}, 2, "neither auto nor off"},
        {"the same by id", {w, "--set", "1984=yes"}, 2, "neither auto nor off"},
        {"embed and no-archive", {w, "--embed", a, "--no-archive"}, 2, "no-archive"},
        {"embedded name with ..", {w, "--embed", a + "=../a.jar"}, 2, "relative"},
        {"embedded name absolute", {w, "--embed", a + "=/abs.jar"}, 2, "relative"},
        {"embedded name with backslash root", {w, "--embed", a + "=\\a.jar"}, 2, "relative"},
        {"embedded name with a drive", {w, "--embed", a + "=C:a.jar"}, 2, "relative"},
        {"embedded name empty", {w, "--embed", a + "="}, 2, "empty"},
        {"embedded name of 272 bytes", {w, "--embed", a + "=" + std::string(272, 'n')}, 2, "longer than 271"},
        {"embedded name twice", {w, "--embed", a, "--embed", b + "=a.jar"}, 2, "embedded twice"},
        {"embedded names differing in case", {w, "--embed", a, "--embed", b + "=A.JAR"}, 2, "embedded twice"},
        {"embedded name Windows forbids", {w, "--embed", a + "=a?.jar"}, 2, "Windows forbids"},
        {"embedded file missing", {w, "--embed", (dir / "missing.jar").string()}, 1, "missing.jar"},
        {"embedded file is a directory", {w, "--embed", dir.path().string() + "=d.jar"}, 1, "directory"},
        {"stub missing", {"--stub", (dir / "none.exe").string()}, 1, "none.exe"},
        {"stub not a launcher", {"--stub", a}, 1, "not a launcher"},
        {"stub of another target", {"--target", "linux", "--stub", StubPath("win64").string()}, 1, "not a linux launcher"},
        {"config file missing", {w, "--config", (dir / "none.toml").string()}, 2, "none.toml"},
    };
    const fs::path out = dir / "out.exe";
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        // The same leading arguments build successfully elsewhere in these tests without a main
        // class, so a refusal here comes from what the row adds.
        std::vector<std::string> args = {"build", "--stub-defaults", "-o", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Pack(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // rfind with start position 0 can match only at the very beginning, so this asks that the
        // error text starts with the tool's name.
        EXPECT_EQ(r.err.rfind("kelvora-pack: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // Without -o nothing is written anywhere.
    EXPECT_EQ(Pack({"build", "--stub-defaults", "--target", "win64"}, dir.path()).status, 2);
    // The two entries are a.jar and b.jar. A third would be an output under some default name, or
    // a temporary file left by one of the refused rows.
    EXPECT_EQ(dir.Entries().size(), 2u);
}

// Makes one good launcher, then fails three times: with a stub that is cut off, with a missing
// file to embed, and with an output path that cannot be replaced. The first two aim at the good
// launcher's own path.
TEST(PackBuild, AFailedBuildLeavesAnExistingOutputUntouched) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const fs::path out = dir / "app.exe";
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", "win64", "-o", out.string(), "--set", "1232=good.ini"}).status, 0);
    // Taken after a successful build, so the comparison further down is against a complete
    // launcher and would notice a truncated or partly rewritten file.
    const Bytes before = ReadBytes(out);
    Bytes broken = ReadBytes(StubPath("win64"));
    // Half of a real stub still begins like a launcher, so the failure has to come from finding
    // the rest missing and not from an unknown format.
    broken.resize(broken.size() / 2);
    WriteBytes(dir / "broken.exe", broken);
    EXPECT_EQ(Pack({"build", "--stub-defaults", "--stub", (dir / "broken.exe").string(), "-o", out.string()}).status, 1);
    EXPECT_EQ(Pack({"build", "--stub-defaults", "--target", "win64", "-o", out.string(), "--embed", (dir / "gone.jar").string()}).status, 1);
    EXPECT_EQ(ReadBytes(out), before);
    // A directory in the output's place: the temporary file is cleaned up.
    fs::create_directory(dir / "taken");
    // The file inside keeps the folder from being empty, so it cannot be cleared out of the way by
    // a plain remove.
    WriteText(dir / "taken" / "keep", "x");
    EXPECT_EQ(Pack({"build", "--stub-defaults", "--target", "win64", "-o", (dir / "taken").string()}).status, 1);
    // "keep" lies inside "taken" and is not counted, since Entries gives the top level only. A
    // fourth entry would be a leftover temporary file.
    EXPECT_EQ(dir.Entries().size(), 3u);  // app.exe, broken.exe, taken
}

// build, msi and deb write into folders that do not exist yet, as build
// tools do (image: ImageCommand); a file standing where a folder is needed
// is named.
TEST(PackOutput, EveryCommandMakesTheFoldersOfItsOutput) {
    KV_REQUIRE_STUB("win64");
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    // Nothing below the scratch folder exists yet, so this build has to make two levels. The Linux
    // one after it finds "made" already there and has only "linux" to add.
    const fs::path exe = dir / "made" / "first" / "app.exe";
    const fs::path elf = dir / "made" / "linux" / "app";
    // The product name, company and file version are given here because the msi command below is
    // passed none of them; the deb row brings its own version and maintainer.
    const RunResult built = Pack({"build", "--target", "win64", "--main-class", "a.B", "-o", exe.string(), "--product-name",
                                  "Acme", "--company", "Acme", "--file-version", "1.0.0.0"});
    // These are ASSERTs because both launchers are the input of the msi and deb commands; going on
    // without them would only report follow-on failures.
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(Pack({"build", "--target", "linux", "--main-class", "a.B", "-o", elf.string()}).status, 0);
    const struct {
        const char* command;
        std::vector<std::string> args;
        fs::path output;
    } cases[] = {
        {"msi", {"msi", "--launcher", exe.string(), }, dir / "out" / "msi" / "app.msi"},
        {"deb", {"deb", "--launcher", elf.string(), "--version", "1.0", "--maintainer", "A <a@b.example>"},
         dir / "out" / "deb" / "app.deb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", c.output.string()});
        const RunResult r = Pack(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(c.output));
    }
    // A file where a folder is needed: named, nothing written.
    WriteText(dir / "plain", "x");
    // "plain" is a file, so "sub" cannot be made below it. The status is 1, as for other trouble
    // with files, because the command line itself is correct.
    const RunResult r = Pack({"build", "--target", "win64", "--main-class", "a.B", "-o", (dir / "plain" / "sub" / "app.exe").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot make the folder " + (dir / "plain").string()), std::string::npos) << r.err;
}

// A later start is forwarded only to a single instance: --forward-arguments 1
// brings --multiple-instances 0 with it (noted), and is refused beside an
// explicit --multiple-instances 1.
TEST(PackBuild, ForwardingArgumentsBringsSingleInstance) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    const fs::path out = dir / "app";
    const std::string note = "note: --forward-arguments 1: the launcher runs a single instance (multiple-instances 0)";
    // A null `multiple` marks the row that must be refused; the other rows give the value expected
    // in the written launcher. The rows cover the option by name, as a word and by id 2048, which
    // must all lead to the same stored result.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* multiple;  // stored multiple-instances, when written
        bool noted;
    } cases[] = {
        {"forwarding alone", {"--forward-arguments", "1"}, 0, "0", true},
        {"forwarding in a word", {"--forward-arguments", "yes"}, 0, "0", true},
        {"forwarding by id", {"--set", "2048=1"}, 0, "0", true},
        {"with single instance", {"--forward-arguments", "1", "--multiple-instances", "0"}, 0, "0", false},
        {"no forwarding", {"--forward-arguments", "0"}, 0, "1", false},
        {"with multiple instances", {"--forward-arguments", "1", "--multiple-instances", "1"}, 2, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the launcher of the row before, so that the refused row's check for an absent
        // file speaks of that row alone. On the first round there is nothing to remove, which is
        // no error.
        fs::remove(out);
        std::vector<std::string> args = {"build", "--target", "linux", "--main-class", "a.B", "-o", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Pack(args);
        ASSERT_EQ(r.status, c.status) << r.err;
        // Compares found with expected, so a row with `noted` false also fails if the note
        // appears: someone who chose the single instance explicitly is not told about it.
        EXPECT_EQ(r.err.find(note) != std::string::npos, c.noted) << r.err;
        if (c.multiple == nullptr) {
            EXPECT_NE(r.err.find("--forward-arguments 1 needs --multiple-instances 0"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out));
            // Nothing was written for a refused row, so there is no launcher to read back.
            continue;
        }
        EXPECT_EQ(ReadBack(out).settings[kMultipleInstances], c.multiple);
    }
}

// The extraction folder is named after the stored main class (two hex digits
// a character): a long class name takes the extracted paths past what Windows
// programs without long-path support take, which the builder points out.
TEST(PackBuild, ExtractedPathsPastTheClassicLimitAreNoted) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    WriteText(dir / "application-with-a-long-name.jar", "a");
    const std::string jar = (dir / "application-with-a-long-name.jar").string();
    // 12 + 108 + 5 characters make 125, which at two hex digits each gives a folder name of 250.
    // With the 32 characters of the jar's name the path passes the classic Windows limit of 260
    // before any parent folder is counted. "org.acme.App" comes to just 24 digits.
    const std::string longClass = "org.example." + std::string(108, 'a') + ".Main";  // 125 characters
    // The first two rows draw the note; each row after them takes away one condition for it: the
    // folder per content, the long class, the embedded file, or Windows as the target.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool noted;
    } cases[] = {
        {"long class, temporary folder", {"--target", "win64", "--main-class", longClass, "--embed", jar}, true},
        {"long class, beside the executable", {"--target", "win64", "--main-class", longClass, "--embed", jar,
                                               "--extract-location", "1"}, true},
        {"long class, no folder per content", {"--target", "win64", "--main-class", longClass, "--embed", jar,
                                               "--extract-location", "0"}, false},
        {"short class", {"--target", "win64", "--main-class", "org.acme.App", "--embed", jar}, false},
        {"nothing embedded", {"--target", "win64", "--main-class", longClass}, false},
        {"Linux", {"--target", "linux", "--main-class", longClass, "--embed", jar}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"build", "-o", (dir / "out").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Pack(args);
        // The note is advice, not a refusal: the build succeeds in every row, with or without it.
        ASSERT_EQ(r.status, 0) << r.err;
        // The text looked for stops before the number, because the estimated path length is not
        // fixed by the test.
        EXPECT_EQ(r.err.find("application-with-a-long-name.jar would lie at a path of about") != std::string::npos, c.noted)
            << r.err;
    }
}

TEST(PackBuild, ValuesThatLookLikeOptionsAndRawMainClassAreStoredAsGiven) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const fs::path out = dir / "x.exe";
    // --main-class scrambles the name it is given, but --set 1200 takes the stored form as it is.
    // Passing an already scrambled name by id shows that it is not scrambled a second time.
    const std::string raw = Scramble("raw.Main");
    // The word after an option is its value even when it starts with '-', and the "-o x" inside
    // --app-options must not redirect the output. The percent signs check that a message is never
    // run through a format function on its way into the launcher.
    const RunResult r = Pack({"build", "--stub-defaults", "--target", "win64", "-o", out.string(), "--install-switch", "-inst",
                              "--app-options", "-debug -o x", "--set", "1200=" + raw, "--jvm-options", "",
                              "--set", "1616=100%% sure: %s"});
    ASSERT_EQ(r.status, 0) << r.err;
    LauncherInfo info = ReadBack(out);
    EXPECT_EQ(info.settings[kInstallSwitch], "-inst");
    EXPECT_EQ(info.settings[kAppOptions], "-debug -o x");
    EXPECT_EQ(info.settings[kMainClass], raw);
    EXPECT_EQ(info.settings[kJvmOptions], "");
    EXPECT_EQ(info.settings[kMsgFileAccess], "100%% sure: %s");
}

TEST(PackBuild, ConfigFilesInTomlAndIniSetOptionsAndTheCommandLineWins) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    WriteText(dir / "app.jar", "jar");
    // An option that may be repeated is an array here, one element for each time it would be
    // given. The escaped quotes belong to TOML and must come out as plain quotes around "a b" in
    // the stored JVM options.
    WriteText(dir / "pack.toml",
              "target = \"win64\"\n"
              "jvm-options = \"-Xmx1g -Dname=\\\"a b\\\"\"\n"
              "main-class = \"org.acme.App\"\n"
              "service-name = \"AcmeSvc\"\n"
              "set = [\"1232=acme.ini\", \"1104=1\"]\n"
              "embed = [\"" + (dir / "app.jar").string() + "=renamed.jar\"]\n");
    // The quotes around the description are dropped and its comma stays part of the value. In the
    // last line only the first '=' separates key from value; the second belongs to ID=TEXT.
    WriteText(dir / "pack.ini",
              "target = win64\n"
              "service-description = \"Acme, the service\"\n"
              "set = 1232=acme.ini\n");
    const fs::path t = dir / "t.exe", i = dir / "i.exe", o = dir / "o.exe";
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--config", (dir / "pack.toml").string(), "-o", t.string()}).status, 0);
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--config", (dir / "pack.ini").string(), "-o", i.string()}).status, 0);
    // Same file as the first build plus one option, so any difference between the two launchers
    // comes from the command line.
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--config", (dir / "pack.toml").string(), "-o", o.string(), "--service-name", "Cli"}).status, 0);

    LauncherInfo info = ReadBack(t);
    EXPECT_EQ(info.settings[kJvmOptions], "-Xmx1g -Dname=\"a b\"");
    // A main class from a config file is scrambled just as one from --main-class is.
    EXPECT_EQ(info.settings[kMainClass], Scramble("org.acme.App"));
    EXPECT_EQ(info.settings[kServiceName], "AcmeSvc");
    EXPECT_EQ(info.settings[kSettingsFile], "acme.ini");
    EXPECT_EQ(info.settings[kExtractLocation], "1");
    // An archive without content is a single byte, as the inspect test below builds it, so more
    // than one byte means that the jar went in.
    EXPECT_GT(info.archive.size(), 1u);
    info = ReadBack(i);
    EXPECT_EQ(info.settings[kServiceDescription], "Acme, the service");
    EXPECT_EQ(info.settings[kSettingsFile], "acme.ini");
    info = ReadBack(o);
    EXPECT_EQ(info.settings[kServiceName], "Cli");
    // Overriding the service name replaces that one setting; the others from the file still apply.
    EXPECT_EQ(info.settings[kSettingsFile], "acme.ini");
}

TEST(PackBuild, TargetStubsAreFoundBesideTheToolOrInTheStubDirectory) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    // A distribution laid out as scripts/build.sh does, without the variable.
    fs::create_directories(dir / "dist" / "stubs" / "win64");
    fs::copy_file(ToolPath(), dir / "dist" / "kelvora-pack");
    // The service name serves as a marker: this launcher becomes the stub beside the copied tool,
    // and --stub-defaults carries its settings on, so the name in a later output tells which stub
    // was used.
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", "win64", "-o", (dir / "configured.exe").string(), "--service-name", "FromStub"})
                  .status,
              0);
    fs::copy_file(dir / "configured.exe", dir / "dist" / "stubs" / "win64" / "kelvora.exe");
    // An empty KELVORA_STUB_DIR counts as not set, which sends the tool to the stubs folder next
    // to itself even if the test run's own environment sets the variable.
    RunResult r = RunProgram(dir / "dist" / "kelvora-pack",
                             {"build", "--stub-defaults", "--target", "win64", "-o", (dir / "a.exe").string()}, {}, {{"KELVORA_STUB_DIR", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBack(dir / "a.exe").settings[kServiceName], "FromStub");
    // The variable overrides the directory beside the tool.
    r = RunProgram(dir / "dist" / "kelvora-pack", {"build", "--stub-defaults", "--target", "win64", "-o", (dir / "b.exe").string()}, {},
                   {{"KELVORA_STUB_DIR", StubDir().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The stub in the regular directory has no service name, so an empty value here, after
    // "FromStub" above, shows that the variable took precedence.
    EXPECT_EQ(ReadBack(dir / "b.exe").settings[kServiceName], "");
    // A missing target stub is reported by its path.
    r = RunProgram(dir / "dist" / "kelvora-pack", {"build", "--stub-defaults", "--target", "win32", "-o", (dir / "c.exe").string()}, {},
                   {{"KELVORA_STUB_DIR", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find((dir / "dist" / "stubs" / "win32" / "kelvora.exe").string()), std::string::npos) << r.err;
}

// Packs a launcher and then uses the result as the stub for a second one. The old payload has to
// be cut off first, or launchers would grow with each repacking.
TEST(PackBuild, RepackingALinuxLauncherReplacesItsPayload) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    const std::size_t stubSize = fs::file_size(StubPath("linux"));
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--target", "linux", "-o", (dir / "a").string(), "--set", "1232=a.ini"}).status, 0);
    // "a.ini" and "b.ini" have the same length, so equal file sizes below mean that the payload
    // was replaced and not appended.
    ASSERT_EQ(Pack({"build", "--stub-defaults", "--stub", (dir / "a").string(), "-o", (dir / "b").string(), "--set", "1232=b.ini"}).status, 0);
    const LauncherInfo a = ReadBack(dir / "a"), b = ReadBack(dir / "b");
    EXPECT_EQ(a.stubSize, stubSize);
    // The stub size read from the repacked launcher is that of the bare stub, not of the launcher
    // it was made from.
    EXPECT_EQ(b.stubSize, stubSize);
    EXPECT_EQ(fs::file_size(dir / "a"), fs::file_size(dir / "b"));
    EXPECT_EQ(b.settings.at(kSettingsFile), "b.ini");
    // The bare stub's own runtime path is carried over, not the Windows one.
    EXPECT_EQ(b.settings.at(kRuntimePath), kLinuxStubRuntimePath);
    EXPECT_EQ(b.settings.size(), kSettingCount);  // every id is written
}

TEST(PackInspect, ShowsEachSettingAsTheLauncherParsesIt) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const fs::path out = dir / "x.exe";
    // Values the builder refuses to write, as a hand-edited or foreign
    // launcher may carry them: written here through the builder's model.
    const Bytes stub = ReadBytes(StubPath("win64"));
    LauncherInfo stubInfo;
    std::string error;
    ASSERT_TRUE(ReadLauncher(stub, &stubInfo, &error)) << error;
    // Starts from the stub's own settings, so ids not overridden below keep their values; the main
    // class line expected further down depends on that.
    std::map<unsigned, std::string> settings = stubInfo.settings;
    // Each value shows a parsing rule. Among the flags "0" and "00" are false, while an empty text
    // and " 0" are true. Numbers skip a leading blank and stop at the first character that is no
    // digit, so " 7x" is 7 and "abc" is 0. The Java version is read as hexadecimal: "1000A" is
    // 0x0001000A.
    const std::pair<unsigned, const char*> odd[] = {
        {kMultipleInstances, "0"}, {kServiceOnly, ""},    {kStopByExit, " 0"},       {kManualStart, "00"},
        {kPriority, " 7x"},        {kStdOutMode, "abc"},  {kStdErrMode, "-2"},       {kMinJavaVersion, "1000A"},
        {kServiceStartArgs, "a\nb"},
    };
    for (const auto& [id, text] : odd) settings[id] = text;
    // One zero byte stands for "nothing embedded"; inspect reports it as "Archive: none".
    const uint8_t emptyArchive = 0;
    OutputPlan archive, plan;
    archive.Append(&emptyArchive, 1);
    ASSERT_TRUE(PlanLauncher(stub, stubInfo, settings, archive, &plan, &error)) << error;
    ASSERT_TRUE(WritePlanAtomically(out.string(), plan, &error)) << error;
    const RunResult r = Pack({"inspect", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nearly every text starts and ends with a newline, so it must match a whole line and not part
    // of a longer one. Two blanks in a row are intended: one separates name and value, the other
    // is the value's own leading blank or is followed by an empty value. The main class line stops
    // at "(stored " so that the scrambled form is not spelled out here.
    const char* const lines[] = {
        "Format: PE32+ x86-64, console (Windows launcher)\n",
        "\n1392 multiple-instances 0 (false)\n",
        "\n1552 service-only  (true)\n",
        "\n1344 stop-by-exit  0 (true)\n",
        "\n1360 manual-start 00 (false)\n",
        "\n1520 priority  7x (7)\n",
        "\n1408 stdout-mode abc (0)\n",
        "\n1424 stderr-mode -2 (-2)\n",
        "\n1024 min-java-version 1000A (0x0001000A)\n",
        "\n1312 service-start-args a\\nb\n",
        "\n1200 main-class com.example.Main (stored ",
        "\nArchive: none\n",
        "\nMessage table: 1 (language 1033, 52 bytes)\n",
    };
    for (const char* line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// Needs no stub, because none of these inputs gets as far as being read as a launcher.
TEST(PackInspect, FailsClearlyOnWhatIsNotALauncher) {
    ScratchDir dir;
    WriteText(dir / "notes.txt", "just text");
    WriteText(dir / "empty", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Unusable files give status 1, wrong command lines status 2. Calling the tool with no
    // arguments counts as wrong too: the usage text then goes to standard error, whereas --help
    // succeeds with status 0.
    const Case cases[] = {
        {{"inspect", (dir / "notes.txt").string()}, 1, "not a launcher"},
        {{"inspect", (dir / "empty").string()}, 1, "empty file"},
        {{"inspect", (dir / "missing.exe").string()}, 1, "missing.exe"},
        {{"inspect", dir.path().string()}, 1, "directory"},
        {{"inspect"}, 2, "EXE"},
        {{"frobnicate"}, 2, "unknown command"},
        {{}, 2, "Usage"},
    };
    for (const Case& c : cases) {
        const RunResult r = Pack(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A failed run leaves standard output empty, so a script that reads it never takes an
        // error text for a result.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(PackHelp, ListsEverySettingAndTheArchiveRule) {
    const RunResult r = Pack({"build", "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Goes through the settings table itself, so a setting added there without a line in the help
    // fails here. The blank after the name keeps a longer option that merely begins with the same
    // name from matching.
    for (std::size_t i = 0; i < kSettingCount; ++i)
        EXPECT_NE(r.out.find(std::string("--") + kSettings[i].name + " "), std::string::npos) << kSettings[i].name;
    EXPECT_NE(r.out.find("Without --embed the stub's embedded archive is kept"), std::string::npos) << r.out;
    EXPECT_EQ(Pack({"--help"}).status, 0);
    const RunResult version = Pack({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // Compared as a whole, so the output is exactly one line with nothing before or after it.
    EXPECT_EQ(version.out, std::string("kelvora-pack ") + kToolVersion + "\n");
    EXPECT_NE(Pack({"--help"}).out.find("--version"), std::string::npos);
}

}  // namespace
}  // namespace kv::pack::test
