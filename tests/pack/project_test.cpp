// Fixtures fill only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// What a Java developer meets packing their own application: the defaults of
// a new launcher, configuration files, the main jar's manifest, and files
// that are no launcher.
#include <sys/stat.h>
#include <zlib.h>

#include <map>

#include "common/archive_format.h"
#include "common/scramble.h"
#include "common/settings_table.h"
#include "model/launcher_file.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// ---- a small zip writer for jar fixtures ----------------------------------

struct ZipEntry {
    // Name as stored in the headers, with forward slashes and no leading one. A folder is an entry
    // whose name ends in a slash, such as META-INF/ in Jar().
    std::string name;
    std::string data;
    // Chooses how Zip() writes the body: true runs the data through RawDeflate() and records
    // method 8, false copies the data as it is and records method 0. Tests build the same jar both
    // ways so that both read paths are covered.
    bool deflate = true;
    // Overrides the recorded uncompressed size (a lying header).
    std::optional<uint32_t> declaredSize;
};

// Appends the low 16 bits, low byte first, as the zip format wants its numbers. Higher bits are
// dropped without notice, so a caller must keep lengths and counts below 65536.
void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8 & 0xFF));
}
// Low half first, then the high half, which keeps the whole number little-endian: 0x04034B50 comes
// out as the bytes 50 4B 03 04, the "PK" mark at the start of a local zip header.
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// Compresses the data in one call, into the bare deflate stream that a zip entry holds. The EXPECT
// checks report a zlib failure against the running test but do not stop it.
std::string RawDeflate(const std::string& data) {
    z_stream z{};
    // The negative window size tells zlib to leave out its own header and trailing checksum. With
    // a positive one the entry would begin with two bytes that a zip reader does not expect.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound must come after deflateInit2, since the bound depends on the chosen parameters.
    // A buffer of that size lets a single deflate call with Z_FINISH consume the whole input,
    // which is why Z_STREAM_END is expected below and there is no loop.
    std::string out(deflateBound(&z, data.size()), '\0');
    // next_in may be declared as a pointer to non-const data, hence the cast; deflate reads the
    // input and does not write to it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case, so it is cut to the bytes really produced. Without
    // this the padding zeros would count as part of the compressed size that Zip() records.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Builds the archive in one pass with two strings: `file` collects the local headers and bodies
// while `directory` collects the matching central records. The directory is then appended behind
// the last body and the end record behind that. Sizes and offsets are 32-bit and there are no
// zip64 records, which is plenty for these fixtures. Duplicate names are written as given.
std::string Zip(const std::vector<ZipEntry>& entries) {
    std::string file, directory;
    for (const ZipEntry& e : entries) {
        const std::string body = e.deflate ? RawDeflate(e.data) : e.data;
        // The checksum covers the uncompressed data, also when the body is deflated, because a
        // reader checks it after inflating.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                          static_cast<uInt>(e.data.size())));
        // An overriding size goes into both headers, while the checksum and the compressed size
        // stay true. For example the 16 bytes of "Main-Class: a.B\n" with declaredSize 4 are
        // recorded as 4 bytes but inflate to 16, which is the mismatch the hostile jar cases need.
        const uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
        // Taken before the local header is written, since the central record has to point at the
        // first byte of that header.
        const uint32_t offset = static_cast<uint32_t>(file.size());
        // The 26 bytes that a local header and a central record share in the same order: version
        // needed, flags, method, time and date, checksum, compressed size, uncompressed size, name
        // length and extra length. Writing them from one place keeps the two copies in agreement.
        // The lambda refers to the loop's locals, so it must be used within the same iteration.
        auto common = [&](std::string& s) {
            Put16(s, 20);
            Put16(s, 0);
            Put16(s, e.deflate ? 8 : 0);
            Put32(s, 0);  // time and date
            Put32(s, crc);
            Put32(s, static_cast<uint32_t>(body.size()));
            Put32(s, size);
            Put16(s, static_cast<uint32_t>(e.name.size()));
            Put16(s, 0);
        };
        Put32(file, 0x04034B50);
        common(file);
        // The extra length was recorded as 0, so the body has to follow the name directly.
        file += e.name + body;
        Put32(directory, 0x02014B50);
        // The central record has one field more than the local header in front of the shared ones,
        // the version it was made by. After them come the comment length, disk number, internal
        // attributes and external attributes, all zero, and then the offset of the local header.
        Put16(directory, 20);
        common(directory);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, offset);
        directory += e.name;
    }
    // Has to be read before the directory is appended, otherwise the end record would point behind
    // the directory instead of at its start.
    const uint32_t directoryOffset = static_cast<uint32_t>(file.size());
    file += directory;
    // The end record, 22 bytes long with no comment. Readers search for its mark from the end of
    // the file, so nothing may follow it. The entry count is written twice, once for this disk and
    // once for the whole archive, and the two are equal because there is one disk.
    Put32(file, 0x06054B50);
    Put16(file, 0);
    Put16(file, 0);
    Put16(file, static_cast<uint32_t>(entries.size()));
    Put16(file, static_cast<uint32_t>(entries.size()));
    Put32(file, static_cast<uint32_t>(directory.size()));
    Put32(file, directoryOffset);
    Put16(file, 0);
    return file;
}

// A jar with the manifest given; it holds org.acme.App and the class its
// Main-Class names, as a jar built from the application would.
std::string Jar(const std::string& manifest, bool deflate = true) {
    // The class files hold just the four magic bytes of a class file. That will do because these
    // tests look classes up by entry name and do not run them. The folder entry is stored, having
    // no data to compress.
    std::vector<ZipEntry> entries = {{"META-INF/", "", false}, {"META-INF/MANIFEST.MF", manifest, deflate},
                                     {"org/acme/App.class", "\xCA\xFE\xBA\xBE"}};
    // Finds the header only at the start of a line: rfind with position 0 is a starts-with test
    // for the first line, and the leading newline in the other pattern covers the rest. The first
    // match counts, so a Main-Class in a later section of the manifest adds no class. Without the
    // header, or with its colon missing, `at` is npos and no class is added.
    const std::size_t at = manifest.rfind("Main-Class: ", 0) == 0 ? 0 : manifest.find("\nMain-Class: ");
    if (at != std::string::npos) {
        // Starting at `at`, the next colon is the one behind Main-Class in both cases, and adding
        // 2 skips the colon and the blank. The value then runs to the first CR or LF, or to the
        // end of the manifest if there is none; continuation lines are not joined.
        const std::size_t begin = manifest.find(':', at) + 2;
        std::string name = manifest.substr(begin, manifest.find_first_of("\r\n", begin) - begin);
        for (char& c : name)
            if (c == '.') c = '/';
        // org/acme/App.class is already in the list, and adding it again would give the jar two
        // entries of one name. Another name gets its own entry: a.B becomes a/B.class.
        if (name != "org/acme/App") entries.push_back({name + ".class", "\xCA\xFE\xBA\xBE"});
    }
    return Zip(entries);
}

// Gives a missing setting a text of its own, so that a comparison with "" passes for a setting
// stored empty but fails for one that is not in the table at all.
std::string Setting(const LauncherInfo& info, unsigned id) {
    const auto it = info.settings.find(id);
    return it == info.settings.end() ? "(absent)" : it->second;
}

// ---- a new launcher's defaults ----------------------------------------------

TEST(NewLauncher, StartsFromTheBuildersDefaultsAndStubDefaultsKeepsTheStubs) {
    ScratchDir dir;
    // One setting with the value a new launcher must store for it. The two targets have separate
    // columns because the runtime path differs between them.
    struct Expected {
        unsigned id;
        std::string windows, linux;
    };
    // The %s marks are part of the stored text and are compared as they stand; nothing is filled
    // in when the launcher is built.
    const std::string kNoRuntimeNew =
        "Unable to locate a suitable Java runtime: this launcher needs %s, %s. Run it with KELVORA_TRACE=1 to see "
        "where it looked.";
    const Expected profile[] = {
        {kJvmOptions, "", ""},
        {kClassPath, "", ""},
        {kAppOptions, "", ""},
        {kStaticOptions, "", ""},
        {kSearchOrder, "056789", "056789"},
        {kStdOutMode, "0", "0"},
        {kStdErrMode, "0", "0"},
        {kPriority, "-1", "-1"},
        {kClassDataSharing, "auto", "auto"},
        {kRuntimePath, "jre\\bin\\server\\jvm.dll;jre\\bin\\client\\jvm.dll", "jre/lib/server/libjvm.so"},
        {kExtractLocation, "2", "2"},
        {kReturnToStartDir, "1", "1"},
        {kMsgNoRuntime, kNoRuntimeNew, kNoRuntimeNew},
        {kSystemJavaFirst, "1", "1"},
        {kQuietJavaHome, "1", "1"},
        {kLoadFailureReason, "1", "1"},
        {kMsgLoadJvm, "Unable to load JVM: %s", "Unable to load JVM: %s"},
        {kServiceAccount, "NT SERVICE\\", "NT SERVICE\\"},
        {kServicePasswordEnv, "", ""},
        {kServiceFailureCodes, "1", "1"},
        {kServiceRecovery, "restart:10;restart:60;none", "restart:10;restart:60;none"},
        {kServiceRecoveryReset, "86400", "86400"},
        {kServiceRecoveryOnExit, "1", "1"},
        {kStopByExit, "1", "1"},
        {kServiceDelayedStart, "0", "0"},
        {kStartSwitch, "-start", "-start"},
        {kStopSwitch, "-stop", "-stop"},
        {kRestartSwitch, "-restart", "-restart"},
        {kStatusSwitch, "-status", "-status"},
    };
    // A target whose stub is not there is passed over, so a machine with one of the two stubs
    // still checks that one.
    for (const std::string target : {"win64", "linux"}) {
        if (!fs::exists(StubPath(target))) continue;
        SCOPED_TRACE(target);
        // Three launchers per target, in an order that matters: `fresh` is built with the
        // builder's defaults, `old` with --stub-defaults, and `again` takes `old` as its stub, so
        // `old` must exist by then.
        const fs::path fresh = dir / (target + "-new"), old = dir / (target + "-stub"), again = dir / (target + "-again");
        RunResult r = Pack({"build", "--target", target, "-o", fresh.string(), "--main-class", "org.acme.App"});
        ASSERT_EQ(r.status, 0) << r.err;
        const LauncherInfo info = ReadBack(fresh);
        // The loop does not stop at a wrong value, so one run lists all the settings that differ,
        // by name. FindSetting's result is dereferenced, so an id added to the profile must also
        // be in the settings table.
        for (const Expected& e : profile)
            EXPECT_EQ(Setting(info, e.id), target == "linux" ? e.linux : e.windows) << FindSetting(e.id)->name;

        // inspect tells which values are the defaults.
        r = Pack({"inspect", fresh.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // The newlines on both ends tie the text to one whole line of output, so a longer value or
        // a different mark behind it would not match. The main class is stored scrambled, and
        // inspect is expected to show both the plain name and the stored form.
        EXPECT_NE(r.out.find("\n1120 search-order 056789 [default]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n1200 main-class org.acme.App (stored " + Scramble("org.acme.App") + ")\n"),
                  std::string::npos)
            << r.out;

        // --stub-defaults: every setting not given is the stub's.
        r = Pack({"build", "--stub-defaults", "--target", target, "-o", old.string(), "--service-name", "Acme"});
        ASSERT_EQ(r.status, 0) << r.err;
        const LauncherInfo stub = ReadBack(old);
        // Walks the whole settings table rather than a chosen list, so a setting added to the
        // table is checked here without further work. Two ids depart from the shipped value: the
        // service name, which the command line gave, and the runtime path, which the Linux stub
        // has different.
        for (std::size_t i = 0; i < kSettingCount; ++i) {
            const unsigned id = kSettings[i].id;
            const std::string shipped = id == kRuntimePath && target == "linux" ? kLinuxStubRuntimePath : kSettings[i].shipped;
            EXPECT_EQ(Setting(stub, id), id == kServiceName ? "Acme" : shipped) << kSettings[i].name;
        }
        r = Pack({"inspect", old.string()});
        EXPECT_NE(r.out.find("\n1216 app-options -debug [stub default]\n"), std::string::npos) << r.out;

        // Re-packing a configured launcher keeps its values, the flag or not.
        r = Pack({"build", "--stub", old.string(), "-o", again.string(), "--jvm-options", "-Xmx1g"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The values that tell are those on which the two sets of defaults disagree. "-debug" and
        // "01234" came from the stub by way of `old`; had the re-pack applied the builder's
        // defaults, they would be empty and "056789". The JVM options show that a given option
        // still replaces the kept value.
        const LauncherInfo repacked = ReadBack(again);
        EXPECT_EQ(Setting(repacked, kAppOptions), "-debug");
        EXPECT_EQ(Setting(repacked, kSearchOrder), "01234");
        EXPECT_EQ(Setting(repacked, kJvmOptions), "-Xmx1g");
    }
}

// A new launcher stops by System.exit; stop arguments ask for the stop
// invocation instead (they would go unused otherwise), unless --stop-by-exit
// is given too. The stub's table keeps the stop invocation.
TEST(NewLauncher, StopArgumentsChooseTheStopInvocation) {
    ScratchDir dir;
    // One build: its extra options, what it is built on, and the stop-by-exit value that must be
    // read back from the result.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool repackNew;  // built on a new launcher (stop-by-exit 1) instead of the stub
        std::string stopByExit;
    } cases[] = {
        {"new launcher", {}, false, "1"},
        {"new launcher with stop arguments", {"--service-stop-args", "stop now"}, false, "0"},
        {"stop arguments and --stop-by-exit 1", {"--service-stop-args", "stop", "--stop-by-exit", "1"}, false, "1"},
        {"empty stop arguments", {"--service-stop-args", ""}, false, "1"},
        {"stub defaults", {"--stub-defaults"}, false, "0"},
        {"stub defaults, --stop-by-exit 1", {"--stub-defaults", "--stop-by-exit", "1"}, false, "1"},
        {"stop arguments given to a configured launcher", {"--service-stop-args", "stop"}, true, "0"},
    };
    for (const std::string target : {"win64", "linux"}) {
        if (!fs::exists(StubPath(target))) continue;
        SCOPED_TRACE(target);
        // Built without stop arguments, so it carries stop-by-exit 1. The last case re-packs it
        // with stop arguments and expects 0, which shows that they override a value already stored
        // and not just a default.
        const fs::path first = dir / (target + "-first");
        RunResult r = Pack({"build", "--target", target, "-o", first.string(), "--main-class", "org.acme.App"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path out = dir / (target + "-out");
            std::vector<std::string> args = {"build", "-o", out.string(), "--main-class", "org.acme.App"};
            // The starting point is either the configured launcher or the target's stub, not both.
            // The case's own options go behind these, and the output path is used again by the
            // next case.
            if (c.repackNew) args.insert(args.end(), {"--stub", first.string()});
            else args.insert(args.end(), {"--target", target});
            args.insert(args.end(), c.options.begin(), c.options.end());
            r = Pack(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Setting(ReadBack(out), kStopByExit), c.stopByExit);
        }
    }
}

TEST(NewLauncher, NeedsAMainClassAndHelpShowsEachDefault) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    RunResult r = Pack({"build", "--target", "linux", "-o", (dir / "a").string()});
    // Status 2 is what these tests expect when the command line or configuration asks for
    // something that cannot be done, and 1 when an input file itself is at fault, as with the
    // stubs and damaged jars below.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give --main-class or --main-jar"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "a"));

    r = Pack({"build", "--help"});
    ASSERT_EQ(r.status, 0);
    // Each text needs to occur somewhere in the help; which option it is printed under is not
    // checked. The three bracketed ones cover a value that differs, a default that is empty, and a
    // switch that is 0 in one set of defaults and 1 in the other.
    for (const char* shown : {"[default: \"056789\"; --stub-defaults: \"01234\"]", "[default: empty; --stub-defaults: \"-debug\"]",
                              "[default: \"0\"; --stub-defaults: \"1\"]", "--stub-defaults", "--main-jar FILE"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
}

// ---- files that are no launcher ---------------------------------------------

TEST(PackStubs, OnlyRegularKelvoraLaunchersAreTaken) {
    ScratchDir dir;
    // Opening a FIFO to read normally blocks until something opens it for writing, and nothing
    // here does. The tool therefore has to look at the kind of file before it waits for data.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        const char* message;
    };
    // /bin/ls is a regular file in a valid executable format, so it must be turned down for what
    // it holds. The other three must be turned down for what they are, before their content
    // matters; /dev/zero would have no end to read to.
    const Case cases[] = {
        {"another ELF program", "/bin/ls", "not a Kelvora launcher"},
        {"a FIFO", (dir / "fifo").string(), "not a regular file"},
        {"a device", "/dev/zero", "not a regular file"},
        {"a directory", dir.path().string(), "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A reader that waited for a writer would hang: the time-out shows it.
        RunResult r = RunProgram("/usr/bin/timeout", {"20", ToolPath().string(), "inspect", c.path});
        // timeout hands on the tool's own status, but exits with 124 when the 20 seconds run out.
        // Expecting 1 therefore tells a refusal from a hang.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The same file as a stub. The main class is given so that its absence cannot be the
        // reason for the failure.
        r = RunProgram("/usr/bin/timeout", {"20", ToolPath().string(), "build", "--stub", c.path, "-o",
                                            (dir / "out").string(), "--main-class", "a.B"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// ---- configuration files ----------------------------------------------------

TEST(PackConfig, TomlAndIniValuesArriveAsWritten) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    WriteText(dir / "a.jar", "a");
    WriteText(dir / "b.jar", "b");
    // Covers the forms of TOML text: a byte order mark in front, a multi-line string whose first
    // newline is dropped and whose backslash at a line end swallows the newline and the indent,
    // escapes in double quotes, plain backslashes in single quotes, a quoted key and a bare
    // number. The description's bytes EF BA 80 EF BB BE come close to the mark EF BB BF and must
    // still arrive unchanged.
    WriteText(dir / "app.toml",
              "\xEF\xBB\xBF"
              "target = \"linux\"\n"
              "main-class = \"org.acme.App\"\n"
              "# a comment\n"
              "jvm-options = \"\"\"\n-Xmx1g \\\n   -Dk=v\"\"\"\n"
              "app-options = \"back\\\\slash caf\\u00e9\"\n"
              "class-path = 'lib\\a.jar;lib\\b.jar'\n"
              "min-java-feature = 17\n"
              "service-description = \"\xEF\xBA\x80\xEF\xBB\xBE\" # caf\xC3\xA9\n"
              "\"stub-defaults\" = false\n"
              "service-dependencies = '''a\xC3\xA9\n\xC3\xA9'''\n"
              "embed = [\"" + (dir / "a.jar").string() + "\"]\n");
    // In the INI form a semicolon behind a blank starts a comment, while the one inside the class
    // path belongs to the value, as does the one in the quoted "a ; b". The embed key may be
    // repeated and adds up, which gives the two archive entries expected further down.
    WriteText(dir / "app.ini",
              "\xEF\xBB\xBF"
              "; comment\n"
              "target = linux\n"
              "main-class = org.acme.App ; the entry point\n"
              "class-path = lib\\a.jar;lib\\b.jar\n"
              "app-options = \"a ; b\"  # kept as quoted\n"
              "embed = " + (dir / "a.jar").string() + "\n"
              "embed = " + (dir / "b.jar").string() + "\n"
              "stub-defaults = yes\n");
    RunResult r = Pack({"build", "--config", (dir / "app.toml").string(), "-o", (dir / "t").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    LauncherInfo info = ReadBack(dir / "t");
    // The line break and the indent in the file are gone and a single blank remains, the one in
    // front of the backslash.
    EXPECT_EQ(Setting(info, kJvmOptions), "-Xmx1g -Dk=v");
    EXPECT_EQ(Setting(info, kAppOptions), "back\\slash caf\xC3\xA9");
    EXPECT_EQ(Setting(info, kClassPath), "lib\\a.jar;lib\\b.jar");
    EXPECT_EQ(Setting(info, kMinJavaFeature), "17");
    EXPECT_EQ(Setting(info, kServiceDescription), "\xEF\xBA\x80\xEF\xBB\xBE");  // Arabic presentation forms
    EXPECT_EQ(Setting(info, kServiceDependencies), "a\xC3\xA9\n\xC3\xA9");
    // The main class is stored scrambled, so the expected value goes through the same function.
    // The class path and the options are compared as plain text.
    EXPECT_EQ(Setting(info, kMainClass), Scramble("org.acme.App"));

    r = Pack({"build", "--config", (dir / "app.ini").string(), "-o", (dir / "i").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    info = ReadBack(dir / "i");
    EXPECT_EQ(Setting(info, kMainClass), Scramble("org.acme.App"));
    EXPECT_EQ(Setting(info, kClassPath), "lib\\a.jar;lib\\b.jar");
    EXPECT_EQ(Setting(info, kAppOptions), "a ; b");
    EXPECT_EQ(Setting(info, kSearchOrder), "01234");  // stub-defaults = yes
    r = Pack({"inspect", (dir / "i").string()});
    EXPECT_NE(r.out.find("Archive: 2 entries"), std::string::npos) << r.out;

    // The command line overrides the file, --no-archive its embed too.
    r = Pack({"build", "--config", (dir / "app.ini").string(), "-o", (dir / "o").string(), "--no-archive",
              "--app-options", "cli"});
    // The same INI file as before, which names two jars to embed. Its app-options must give way to
    // the command line, and its embed lines to --no-archive.
    ASSERT_EQ(r.status, 0) << r.err;
    info = ReadBack(dir / "o");
    EXPECT_EQ(Setting(info, kAppOptions), "cli");
    EXPECT_LE(info.archive.size(), 1u);
}

TEST(PackConfig, BrokenFilesAreRefusedWithFileLineAndKey) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    WriteText(dir / "a.jar", "a");
    const std::string head = "target = \"linux\"\nmain-class = \"org.acme.App\"\n";
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"misspelt key", "c.toml", head + "jvm-option = \"-Xmx1g\"\n", "c.toml:3: jvm-option: no such option (did you mean jvm-options?)"},
        {"misspelt key, INI", "c.ini", "target = linux\nmain-clas = a.B\n", "c.ini:2: main-clas: no such option (did you mean main-class?)"},
        {"unterminated string", "c.toml", head + "app-options = \"abc\n", "c.toml:3:"},
        {"unterminated multi-line string", "c.toml", head + "app-options = \"\"\"abc\n", "c.toml:"},
        {"bad escape", "c.toml", head + "app-options = \"a\\qb\"\n", "c.toml:3:"},
        {"table", "c.toml", head + "[build]\nservice-name = \"x\"\n", "c.toml:3: build: tables are not used"},
        {"section, INI", "c.ini", "target = linux\n[build]\nmain-class = a.B\n", "c.ini:2: [build]: sections are not used"},
        {"unterminated quote, INI", "c.ini", "target = linux\nmain-class = a.B\napp-options = \"a b\n", "c.ini:3: app-options: the quoted value has no closing"},
        {"no '=', INI", "c.ini", "target = linux\njust words\n", "c.ini:2: expected KEY = VALUE"},
        {"flag with a text", "c.toml", head + "no-archive = \"maybe\"\n", "c.toml:3: no-archive: expected true or false"},
        {"flag with a word, INI", "c.ini", "target = linux\nmain-class = a.B\nstub-defaults = maybe\n", "c.ini:3: stub-defaults: expected true/false, yes/no, on/off or 1/0, found \"maybe\""},
        {"one value given twice, INI", "c.ini", "target = linux\nmain-class = a.B\nservice-name = a\nservice-name = b\n",
         "c.ini:3: service-name: given again on line 4; the option takes one value: keep one of them"},
        {"a flag given twice, INI", "c.ini", "target = linux\nmain-class = a.B\nwindowed = yes\nwindowed = no\n",
         "c.ini:3: windowed: given again on line 4"},
        {"text with a boolean", "c.toml", head + "jvm-options = true\n", "c.toml:3: jvm-options: expected a string"},
        {"one value given a list", "c.toml", head + "service-name = [\"a\", \"b\"]\n", "c.toml:3: service-name: takes one value"},
        // toml++ would meet undefined behaviour on each of these.
        {"U+FE80 outside a string", "c.toml", head + "app-options = \"x\" \xEF\xBA\x80\n", "c.toml:3: a character beyond ASCII"},
        {"U+00E9 as a bare key", "c.toml", head + "\n\xC3\xA9 = 1\n", "c.toml:4: a character beyond ASCII"},
        {"U+3001 as a value", "c.toml", head + "app-options = \xE3\x80\x81\n", "c.toml:3: a character beyond ASCII"},
        {"after a multi-line string", "c.toml", head + "app-options = \"\"\"a\n\"\"\"\"\" \xC3\xA9\n", "c.toml:4: a character beyond ASCII"},
        {"a float", "c.toml", head + "priority = 1.5\n", "c.toml:3: priority: expected a string"},
        {"a value its option refuses", "c.toml", "target = \"win16\"\nmain-class = \"a.B\"\n", "c.toml:1: target:"},
        {"embed and no-archive together", "c.toml", head + "embed = [\"" + (dir / "a.jar").string() + "\"]\nno-archive = true\n",
         "c.toml:4: no-archive: cannot be used with --embed"},
        {"the file names itself", "c.toml", head + "config = \"other.toml\"\n", "c.toml:3: config: not allowed"},
        {"not UTF-8", "c.ini", "target = linux\nservice-name = \xFF\n", "c.ini: the file is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file name is shared by many cases, so the text is written anew each time.
        const fs::path file = dir / c.file;
        WriteText(file, c.text);
        const RunResult r = Pack({"build", "--config", file.string(), "-o", (dir / "out").string()});
        EXPECT_EQ(r.status, 2) << r.err;
        // The table writes the short file name, but the tool prints the path it was given. The
        // short name is cut off and the full path put in its place: "c.toml:3: ..." loses its 6
        // leading characters and becomes the path followed by ":3: ...".
        EXPECT_NE(r.err.find(file.string() + std::string(c.message).substr(std::string(c.file).size())), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// ---- the main jar ------------------------------------------------------------

TEST(PackMainJar, TheManifestGivesMainClassClassPathAndModuleOptions) {
    ScratchDir dir;
    // The blank line ends the main section, so the second Main-Class belongs to the entry
    // org/acme/ and must be ignored. The continuation line starts with two blanks: the first marks
    // the continuation, the second separates the new entry from the URL before it. %20 in an entry
    // stands for a blank in the file name.
    const std::string manifest =
        "Manifest-Version: 1.0\r\n"
        "Main-Class: org.acme.App\r\n"
        "Class-Path: lib/dep.jar lib/two%20words.jar http://example.com/x.jar\r\n"
        "  lib/continued.jar\r\n"
        "Add-Opens: java.base/java.lang java.base/java.util\r\n"
        "Add-Exports: jdk.compiler/com.sun.tools.javac.api\r\n"
        "\r\n"
        "Name: org/acme/\r\n"
        "Main-Class: not.This\r\n";
    WriteText(dir / "app.jar", Jar(manifest));
    WriteText(dir / "stored.jar", Jar(manifest, false));
    // Each package in the manifest becomes an option of its own, opened or exported to
    // ALL-UNNAMED, since code on the class path lives in the unnamed module. The order follows the
    // manifest.
    const std::string modules = "--add-opens=java.base/java.lang=ALL-UNNAMED --add-opens=java.base/java.util=ALL-UNNAMED "
                                "--add-exports=jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED";
    for (const std::string target : {"linux", "win64"}) {
        if (!fs::exists(StubPath(target))) continue;
        SCOPED_TRACE(target);
        const char sep = target == "linux" ? '/' : '\\';
        // Turns the expected text into the target's form: the manifest writes forward slashes, and
        // a Windows launcher must have them stored as backslashes.
        auto p = [&](std::string s) {
            for (char& c : s)
                if (c == '/') c = sep;
            return s;
        };
        // Embedded: the jar goes into the archive, its Class-Path is read beside the executable.
        RunResult r = Pack({"build", "--target", target, "--main-jar", (dir / "app.jar").string(), "-o", (dir / "e").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("http://example.com/x.jar\" left out"), std::string::npos) << r.err;
        LauncherInfo info = ReadBack(dir / "e");
        EXPECT_EQ(Setting(info, kMainClass), Scramble("org.acme.App"));
        // The URL is gone, the escaped blank is decoded and the continued entry is joined in. The
        // embedded jar itself is not listed, and the list ends with a semicolon.
        EXPECT_EQ(Setting(info, kClassPath), p("lib/dep.jar;lib/two words.jar;lib/continued.jar;"));
        EXPECT_EQ(Setting(info, kJvmOptions), modules);
        // No Java range was given; the minimum of 9 comes with the module options, which older
        // versions do not know.
        EXPECT_EQ(Setting(info, kMinJavaFeature), "9");
        r = Pack({"inspect", (dir / "e").string()});
        EXPECT_NE(r.out.find("Archive: 1 entry"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  app.jar "), std::string::npos) << r.out;

        // Referenced where it lies; given options stay and come first.
        r = Pack({"build", "--target", target, "--main-jar", (dir / "stored.jar").string(), "--main-jar-path", "lib/app.jar",
                  "--class-path", "conf", "--jvm-options", "-Xmx1g", "--main-class", "org.acme.Other",
                  "--min-java-feature", "11", "-o", (dir / "r").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        info = ReadBack(dir / "r");
        EXPECT_EQ(Setting(info, kMainClass), Scramble("org.acme.Other"));
        // The manifest's entries are relative to the jar's own folder. With the jar at
        // lib/app.jar, the entry lib/dep.jar becomes lib/lib/dep.jar. The given "conf" comes
        // first, then the jar, then what its manifest names.
        EXPECT_EQ(Setting(info, kClassPath), p("conf;lib/app.jar;lib/lib/dep.jar;lib/lib/two words.jar;lib/lib/continued.jar;"));
        EXPECT_EQ(Setting(info, kJvmOptions), "-Xmx1g " + modules);
        // The given minimum already covers the 9 that the module options need, so it stays as it
        // is.
        EXPECT_EQ(Setting(info, kMinJavaFeature), "11");
        EXPECT_LE(info.archive.size(), 1u);
    }
}

TEST(PackMainJar, TheJavaRangeDecidesTheModuleOptions) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    WriteText(dir / "app.jar", Jar("Main-Class: a.B\nAdd-Opens: java.base/java.lang\nEnable-Native-Access: ALL-UNNAMED\n"));
    const std::string jar = (dir / "app.jar").string(), out = (dir / "out").string();
    // With Java 8 as the upper end the options could stop the runtime from starting, so they are
    // expected to be dropped with a note rather than stored.
    RunResult r = Pack({"build", "--target", "linux", "--main-jar", jar, "--max-java-feature", "8", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Setting(ReadBack(out), kJvmOptions), "");
    EXPECT_NE(r.err.find("left out: they need Java 9 or later"), std::string::npos) << r.err;

    // Without a range, the opens go in but native access stays out: the two headers have different
    // minimum versions. Raising the minimum to 21 in the last build lets both through.
    r = Pack({"build", "--target", "linux", "--main-jar", jar, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Setting(ReadBack(out), kJvmOptions), "--add-opens=java.base/java.lang=ALL-UNNAMED");
    EXPECT_NE(r.err.find("Enable-Native-Access is left out"), std::string::npos) << r.err;

    r = Pack({"build", "--target", "linux", "--main-jar", jar, "--min-java-feature", "21", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Setting(ReadBack(out), kJvmOptions),
              "--add-opens=java.base/java.lang=ALL-UNNAMED --enable-native-access=ALL-UNNAMED");
}

TEST(PackMainJar, BrokenAndHostileJarsAreRefusedOrBounded) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    // Lines of 72 bytes, added until the manifest passes 10 MB. Being so repetitive it deflates to
    // a small jar, so the limit has to apply to the inflated manifest and not to the size of the
    // jar file.
    std::string longLines = "Main-Class: a.B\nX-Long: x\n";
    while (longLines.size() < 10 * 1024 * 1024) longLines += " " + std::string(70, 'c') + "\n";
    // Each added line is about 33 bytes, so the manifest comes to roughly 330 KB. That stays under
    // the 1024 KB limit for manifests on purpose of reaching the next one: the joined class path
    // is far longer than the 65535 characters a setting may have.
    std::string manyEntries = "Main-Class: a.B\nClass-Path: first.jar\n";
    for (int i = 0; i < 10000; ++i) manyEntries += "  lib/dependency-number-" + std::to_string(i) + ".jar\n";
    std::string wrongSize = Jar("Main-Class: a.B\n");
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* message;
    };
    // Status 1 marks a jar or manifest that cannot be used as it is, 2 a value that the build
    // cannot accept or that an option could supply. The two false sizes differ in where they are
    // caught: the 4 GB claim exceeds the limit before anything is inflated, the claim of 4 bytes
    // shows when the 16 real ones come out. The last case ends in 22 zero bytes, the length of an
    // end record but without its mark.
    const Case cases[] = {
        {"not a zip", "just text", 1, "not a jar"},
        {"an empty file", "", 1, "not a jar"},
        {"no manifest", Zip({{"org/acme/App.class", "x"}}), 1, "has no manifest"},
        {"no Main-Class", Jar("Manifest-Version: 1.0\n"), 2, "names no Main-Class; give --main-class"},
        {"Main-Class no Java name", Jar("Main-Class: org.acme.App.class\n"), 2, "Main-Class: \"org.acme.App.class\" is not a Java class name"},
        {"a line that is no header", Jar("Main-Class a.B\n"), 1, "line 1 of the manifest is not \"Name: value\""},
        {"a continuation of nothing", Jar(" a.B\n"), 1, "continues nothing"},
        {"10 MB of continuation lines", Jar(longLines), 1, "larger than 1024 KB"},
        {"a declared size of 4 GB", Zip({{"META-INF/MANIFEST.MF", "Main-Class: a.B\n", true, 0xFFFFFFF0u}}), 1, "larger than 1024 KB"},
        {"a declared size below the real one", Zip({{"META-INF/MANIFEST.MF", "Main-Class: a.B\n", true, 4u}}), 1,
         "does not inflate to its recorded size"},
        {"10 000 Class-Path entries", Jar(manyEntries), 2, "longer than 65535 characters"},
        {"a bad Add-Opens", Jar("Main-Class: a.B\nAdd-Opens: java.base\n"), 1, "is not module/package"},
        {"the directory cut off", Jar("Main-Class: a.B\n").substr(0, 60) + std::string(22, '\0'), 1, "not a jar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(dir / "app.jar", c.bytes);
        const RunResult r = Pack({"build", "--target", "linux", "--main-jar", (dir / "app.jar").string(), "-o", (dir / "out").string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// The main jar's SplashScreen-Image, as `java -jar` shows it: the entry is
// taken out of the jar, embedded under its base name (bytes and the jar's
// time) and named by splash-image; --splash-image given wins; an entry the
// jar lacks, or a name another embedded file has, is left out with a note;
// a damaged entry is refused.
TEST(PackMainJar, TheSplashScreenImageIsTakenOutOfTheJar) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    // The length is given because the text contains zero bytes, at which a plain conversion from a
    // literal would stop: 8 bytes of signature, 4 of length and 13 of text make 25. Comparing the
    // whole image later also shows that no step cuts it at a zero.
    const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-and-more", 25);
    // The blank behind splash.png is deliberate: the value must be trimmed, or the entry would not
    // be found in the jar.
    const std::string manifest = "Main-Class: org.acme.App\r\nSplashScreen-Image: img/splash.png \r\n";
    WriteText(dir / "app.jar", Zip({{"META-INF/MANIFEST.MF", manifest, true},
                                    {"org/acme/App.class", "\xCA\xFE\xBA\xBE"},
                                    {"img/splash.png", image, true}}));
    WriteText(dir / "stored.jar", Zip({{"META-INF/MANIFEST.MF", manifest, false},
                                       {"org/acme/App.class", "\xCA\xFE\xBA\xBE"},
                                       {"img/splash.png", image, false}}));
    WriteText(dir / "other.png", "another image");
    // Reads a launcher's archive into a map from name to content. Names and data are copied out of
    // the archive, so the map may outlive the LauncherInfo, which below is often a temporary. The
    // loop ends at whatever is not an entry, the end as well as an error, so the callers check
    // what they expect to find.
    auto entries = [](const LauncherInfo& info) {
        std::map<std::string, std::string> out;
        ArchiveReader reader(info.archive.data(), info.archive.size());
        ArchiveEntry e;
        while (reader.next(&e) == ArchiveReader::Next::Entry)
            out[std::string(e.name, e.nameLength)] = std::string(reinterpret_cast<const char*>(e.data), e.length);
        return out;
    };
    for (const char* jar : {"app.jar", "stored.jar"}) {
        SCOPED_TRACE(jar);
        RunResult r = Pack({"build", "--target", "linux", "--main-jar", (dir / jar).string(), "-o", (dir / "e").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        LauncherInfo info = ReadBack(dir / "e");
        EXPECT_EQ(Setting(info, kSplashImage), "splash.png");
        const auto archive = entries(info);
        // Must hold before the next line, where at() would throw for a missing name. The size of 2
        // then stands for the jar and the image and nothing else.
        ASSERT_EQ(archive.count("splash.png"), 1u);
        EXPECT_EQ(archive.at("splash.png"), image);
        EXPECT_EQ(archive.size(), 2u);
    }

    // No own.gif is on disk in this test: the option stores a name and does not embed a file. The
    // manifest's image must then stay out of the archive as well.
    RunResult r = Pack({"build", "--target", "linux", "--main-jar", (dir / "app.jar").string(), "--splash-image",
                        "own.gif", "-o", (dir / "g").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Setting(ReadBack(dir / "g"), kSplashImage), "own.gif");
    EXPECT_EQ(entries(ReadBack(dir / "g")).count("splash.png"), 0u);

    // The given file takes the name splash.png inside the archive before the jar's image could.
    // Its content must survive, and the setting stays empty so that the launcher does not show a
    // picture the manifest did not mean.
    r = Pack({"build", "--target", "linux", "--main-jar", (dir / "app.jar").string(), "--embed",
              (dir / "other.png").string() + "=splash.png", "-o", (dir / "c").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("another embedded file is named splash.png"), std::string::npos) << r.err;
    EXPECT_EQ(Setting(ReadBack(dir / "c"), kSplashImage), "");
    EXPECT_EQ(entries(ReadBack(dir / "c")).at("splash.png"), "another image");

    WriteText(dir / "lacking.jar", Zip({{"META-INF/MANIFEST.MF", manifest, true}, {"org/acme/App.class", "\xCA\xFE\xBA\xBE"}}));
    r = Pack({"build", "--target", "linux", "--main-jar", (dir / "lacking.jar").string(), "-o", (dir / "l").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("SplashScreen-Image names img/splash.png, which the jar does not hold"), std::string::npos) << r.err;
    EXPECT_EQ(Setting(ReadBack(dir / "l"), kSplashImage), "");

    // The image is still the 25 bytes from above; the recorded size alone is far over the limit.
    // The refusal therefore has to rest on the header, before memory of that size is asked for.
    WriteText(dir / "huge.jar", Zip({{"META-INF/MANIFEST.MF", manifest, true},
                                     {"org/acme/App.class", "\xCA\xFE\xBA\xBE"},
                                     {"img/splash.png", image, true, 0x7FFFFFF0u}}));
    r = Pack({"build", "--target", "linux", "--main-jar", (dir / "huge.jar").string(), "-o", (dir / "h").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("SplashScreen-Image: the entry img/splash.png is larger than 16384 KB"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "h"));
}

// ---- the class path and the main class ---------------------------------------

// The README's example: the manifest's Class-Path repeats --class-path.
TEST(PackClassPath, EntriesNamingTheSameFileAreKeptOnceFirstPlaceWins) {
    ScratchDir dir;
    // The three entries test three things: a file that --class-path also names, a folder with a
    // trailing slash, and a name that differs from the first only in case.
    WriteText(dir / "acme.jar", Jar("Main-Class: org.acme.App\nClass-Path: lib/deps.jar conf/ lib/Deps.jar\n"));
    struct Case {
        const char* target;
        std::string classPath;
        std::string stored;
    };
    const Case cases[] = {
        {"win64", "lib\\deps.jar", "lib\\deps.jar;conf\\;"},
        {"win32", "LIB\\DEPS.JAR;conf", "LIB\\DEPS.JAR;conf;"},
        {"linux", "lib\\deps.jar;extra.jar;lib/deps.jar", "lib\\deps.jar;extra.jar;conf/;lib/Deps.jar;"},
    };
    for (const Case& c : cases) {
        if (!fs::exists(StubPath(c.target))) continue;
        SCOPED_TRACE(c.target);
        const RunResult r = Pack({"build", "--target", c.target, "--main-jar", (dir / "acme.jar").string(), "--class-path",
                                  c.classPath, "-o", (dir / "out").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Setting(ReadBack(dir / "out"), kClassPath), c.stored);
    }
}

TEST(PackMainClass, AMainClassInNoJarIsWarnedOrRefused) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    WriteText(dir / "app.jar", Jar("Main-Class: org.acme.App\n"));
    // The output goes into dist, and the class path is looked up beside the output. lib and
    // classes are therefore made there, not next to the main jar.
    fs::create_directories(dir / "dist/lib");
    fs::create_directories(dir / "dist/classes/com/acme");
    WriteText(dir / "dist/lib/deps.jar", Zip({{"com/acme/Dep.class", "\xCA\xFE\xBA\xBE"}}));
    WriteText(dir / "dist/classes/com/acme/Loose.class", "\xCA\xFE\xBA\xBE");
    const std::string jar = (dir / "app.jar").string(), out = (dir / "dist/app").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;  // "" when nothing is said
    };
    // The outcomes turn on whether the search could be complete. A class that is found, or that
    // belongs to the runtime, builds quietly. A class missing although every entry could be read
    // is an error with status 2. If an entry is absent now or depends on an environment variable,
    // the class may still turn up when the launcher runs, so the build goes through with a warning
    // that names that entry.
    const Case cases[] = {
        {"in the main jar", {"--main-jar", jar}, 0, ""},
        {"in a jar of the class path", {"--main-jar", jar, "--main-class", "com.acme.Dep", "--class-path", "lib/deps.jar"}, 0, ""},
        {"in a class path folder", {"--main-jar", jar, "--main-class", "com.acme.Loose", "--class-path", "classes"}, 0, ""},
        {"in a jar below a class path folder", {"--main-jar", jar, "--main-class", "com.acme.Dep", "--class-path", "lib"}, 0, ""},
        {"a class of the runtime", {"--main-jar", jar, "--main-class", "sun.tools.jar.Main"}, 0, ""},
        {"nowhere, everything seen",
         {"--main-jar", jar, "--main-class", "com.acme.Nope", "--class-path", "lib\\deps.jar"},
         2,
         "kelvora-pack: --main-class: com.acme.Nope is in none of the jars on the class path (searched: app.jar, lib\\deps.jar); "
         "check the class name and its package\n"},
        {"nowhere, by the manifest", {"--main-jar", (dir / "gone.jar").string()}, 2,
         "gone.jar: Main-Class: org.acme.Gone is in none of the jars on the class path (searched: gone.jar)"},
        {"nowhere seen, an entry missing",
         {"--main-jar", jar, "--main-class", "com.acme.Nope", "--class-path", "lib/deps.jar;lib/later.jar"},
         0,
         "kelvora-pack: warning: --main-class: com.acme.Nope is in none of the jars searched (app.jar, lib/deps.jar); the "
         "launcher may still find it in lib/later.jar (not beside " + out + " now)\n"},
        {"nowhere seen, the class path from the environment",
         {"--main-jar", jar, "--main-class", "com.acme.Nope", "--class-path", "%APP_HOME%/x.jar"},
         0,
         "warning: --main-class: com.acme.Nope is in none of the jars searched (app.jar); the launcher may still find it in "
         "%APP_HOME%/x.jar (resolved when the launcher runs)"},
        {"no jar to look into", {"--main-class", "com.acme.Nope"}, 0,
         "warning: --main-class: com.acme.Nope is in no jar: nothing is embedded and the class path is empty"},
    };
    // Written by Zip() because Jar() would add the very class that the manifest names. The table
    // above holds just the path, so it is enough that the file exists before the loop starts.
    WriteText(dir / "gone.jar", Zip({{"META-INF/MANIFEST.MF", "Main-Class: org.acme.Gone\n"}, {"org/acme/App.class", "x"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The path is shared by the cases, and a launcher left from the one before would make the
        // check for an existing output meaningless.
        fs::remove(out);
        std::vector<std::string> args = {"build", "--target", "linux", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Pack(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(fs::exists(out), c.status == 0);
        if (c.message.empty())
            EXPECT_EQ(r.err.find("Main"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// ---- configuration files used from elsewhere ------------------------------------

TEST(PackConfig, PathsInAConfigurationFileAreTakenFromItsFolder) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    fs::create_directories(dir / "project/cfg");
    fs::create_directories(dir / "project/build/libs");
    fs::create_directories(dir / "elsewhere");
    WriteText(dir / "project/build/libs/acme.jar", Jar("Main-Class: org.acme.App\n"));
    WriteText(dir / "project/notes.txt", "notes");
    // Seen from project/cfg, ../build/libs/acme.jar is project/build/libs/acme.jar and
    // ../dist-acme is project/dist-acme. From the folder in which the tool is run first, the same
    // names would lead outside the scratch folder, so a wrong base cannot pass by chance. In the
    // embed entry the part behind the equals sign is a name in the archive, not a path.
    WriteText(dir / "project/cfg/acme.toml",
              "target = 'linux'\n"
              "main-jar = '../build/libs/acme.jar'\n"
              "embed = ['../notes.txt=notes.txt']\n"
              "output = '../dist-acme'\n");
    WriteText(dir / "project/cfg/acme-build.ini",
              "target = linux\n"
              "main-jar = ../build/libs/acme.jar\n");
    // From the folder above the project, and from a folder beside it.
    RunResult r = Pack({"build", "--config", "project/cfg/acme.toml"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    LauncherInfo info = ReadBack(dir / "project/dist-acme");
    EXPECT_EQ(Setting(info, kMainClass), Scramble("org.acme.App"));
    r = Pack({"inspect", (dir / "project/dist-acme").string()});
    // The main jar and notes.txt, which shows that the embed path was resolved from the
    // configuration file's folder too.
    EXPECT_NE(r.out.find("Archive: 2 entries"), std::string::npos) << r.out;
    // Both rules in one run: the jar named in the INI file is found from project/cfg, while the
    // relative -o given on the command line lands in the folder the tool is run from.
    r = Pack({"build", "--config", "../project/cfg/acme-build.ini", "-o", "ini-acme"}, dir / "elsewhere");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "elsewhere/ini-acme"));  // the command line's paths stay the current directory's

    // A file that is not there: the configuration file and line name it.
    WriteText(dir / "project/cfg/missing.toml", "target = 'linux'\n\nmain-jar = 'build/libs/acme.jar'\n");
    r = Pack({"build", "--config", "project/cfg/missing.toml", "-o", "x"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("kelvora-pack: project/cfg/missing.toml:3: main-jar: no such file: project/cfg/build/libs/acme.jar "
                         "(a relative name is taken from the folder of the configuration file, project/cfg)"),
              std::string::npos)
        << r.err;
    // A Windows path in double quotes: TOML reads "\d" as an escape.
    WriteText(dir / "project/cfg/escape.toml", "target = 'win64'\nmain-jar = \"C:\\dev\\acme.jar\"\n");
    // The file itself holds single backslashes, C:\dev\acme.jar; the doubled ones belong to the
    // C++ literal. Reading the file already fails on its second line, so the jar's absence does
    // not come into it.
    r = Pack({"build", "--config", "project/cfg/escape.toml", "-o", "x"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("project/cfg/escape.toml:2: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a Windows path is easiest in single quotes"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kv::pack::test
