// The search methods for Java 9 and later under Wine: installer keys written
// with `reg add` under HKLM and HKCU, folders below C:\Program Files, version
// limits and `release` files, the header check with the i686 test runtime,
// and the trace. Each runtime found is the test runtime; its scenario names
// which one it is.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// The whole of stderr when no search method yields a runtime and none was turned down for its
// architecture; the launcher then ends with status 255.
constexpr const char* kNoRuntime = "Unable to locate suitable Java Runtime Environment on this machine.\n";

std::string I686FakeJvmDll() { return FakeJvmDll(Arch::Win32); }

// A launcher with the given search order and more options; Java streams on
// the console.
std::string PackLauncher(const TestDir& dir, const std::string& order, const std::vector<std::string>& more = {}) {
    // The file name is fixed, so a second call with the same `dir` overwrites the launcher built
    // before. Run one launcher before packing the next; two variables holding results of this
    // function name the same file.
    const std::string exe = dir.Path("app.exe");
    // Names sit at even positions and values at odd ones. The replacement below depends on that,
    // so add entries in pairs only.
    std::vector<std::string> args{"--main-class", "com.example.Main", "--search-order", order, "--jvm-options", "",
                                  "--class-path", "", "--stdout-mode", "0", "--stderr-mode", "0", "--app-options", ""};
    // An option given again replaces the base one: the builder takes each once.
    for (std::size_t i = 0; i + 1 < more.size(); i += 2) {
        // Stepping by two compares names with names, so a value that looks like an option is never
        // taken for one. With `more` = {"--class-path", "a.jar"} the scan stops at 6 and args[7]
        // becomes "a.jar"; "--min-java-feature" is not in the base list, so `at` reaches 14, the
        // size, and the pair is appended.
        std::size_t at = 0;
        while (at < args.size() && args[at] != more[i]) at += 2;
        if (at < args.size()) {
            args[at + 1] = more[i + 1];
        } else {
            args.push_back(more[i]);
            args.push_back(more[i + 1]);
        }
    }
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. After a failed build the path is still returned, and the caller's run fails
    // as well.
    EXPECT_TRUE(Pack(exe, args));
    return exe;
}

// A runtime home at `root`/`home`: the test runtime at `layout` below it
// printing "found <tag>", and a release file when `version` is not empty.
void InstallHome(const std::string& root, const std::string& home, const std::string& layout, const std::string& tag,
                 const std::string& version = "", const std::string& dll = FakeJvmDll()) {
    // `layout` must contain a slash: the text before the last one is the library's folder, which
    // is created first and also receives the scenario.
    const std::string library = root + "/" + home + "/" + layout;
    MakeDirs(library.substr(0, library.rfind('/')));
    CopyFile(dll, library);
    WriteFile(library.substr(0, library.rfind('/')) + "/fakejvm.scenario",
              "class com/example/Main\nprint-out found " + tag + "\n");
    // The release file goes directly into the home, not beside the library. For a layout starting
    // with "jre/" it is therefore one level above the jre folder.
    if (!version.empty())
        WriteFile(root + "/" + home + "/release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"" + version + "\"\n");
}

// One installer's registry entry and the place of the library below the home it names.
struct VendorRow {
    const char* what;
    const char* key;    // below HKLM or HKCU
    const char* value;  // names the home
    const char* layout;
    char method;        // under HKLM; HKCU is method 8
};
// Between them the rows cover server and client libraries, each both directly below the home and
// below its jre folder.
const VendorRow kRows[] = {
    {"JavaSoft JDK 17", "Software\\JavaSoft\\JDK\\17.0.2", "JavaHome", "bin/server/jvm.dll", '6'},
    {"JavaSoft JRE 9", "Software\\JavaSoft\\JRE\\9", "JavaHome", "bin/client/jvm.dll", '6'},
    {"Adoptium JDK", "Software\\Eclipse Adoptium\\JDK\\21.0.5.11\\hotspot\\MSI", "Path", "bin/server/jvm.dll", '7'},
    {"Adoptium JRE openj9", "Software\\Eclipse Adoptium\\JRE\\17.0.9.9\\openj9\\MSI", "Path",
     "jre/bin/server/jvm.dll", '7'},
    {"AdoptOpenJDK", "Software\\AdoptOpenJDK\\JDK\\11.0.11.9\\hotspot\\MSI", "Path", "jre/bin/client/jvm.dll", '7'},
    {"Microsoft", "Software\\Microsoft\\JDK\\17.0.9.8\\hotspot\\MSI", "Path", "bin/server/jvm.dll", '7'},
    {"Azul Zulu", "Software\\Azul Systems\\Zulu\\zulu-21", "InstallationPath", "bin/server/jvm.dll", '7'},
};

// The vendor key of a row: its path up to the version subkey.
std::string VendorKey(const std::string& key) {
    // The result is handed to RegDelete, so each entry reaches just deep enough to cover what a
    // row added. Microsoft stops at JDK because Software\Microsoft also holds settings of Windows
    // itself.
    static const char* const kVendors[] = {"Software\\JavaSoft\\JDK",        "Software\\JavaSoft\\JRE",
                                           "Software\\Eclipse Adoptium",     "Software\\AdoptOpenJDK",
                                           "Software\\Microsoft\\JDK",       "Software\\Azul Systems"};
    for (const char* v : kVendors)
        if (key.rfind(v, 0) == 0) return v;
    // A key of a vendor not listed comes back whole, so only that key would be deleted. A new row
    // in kRows needs an entry above if its parent keys are to go too.
    return key;
}

TEST(WineDiscover, EveryVendorLayoutIsFoundUnderHklmAndHkcu) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    for (const VendorRow& row : kRows) {
        for (const char* root : {"HKLM", "HKCU"}) {
            SCOPED_TRACE(std::string(row.what) + " " + root);
            TestDir dir;
            // The expected digit is taken out of "6789" and put at the end: '7' gives "6897", and
            // a row under HKCU gives "6798". The search thus passes through the other three
            // methods before it reaches the expected one.
            const char method = std::string(root) == "HKCU" ? '8' : row.method;
            // Every registry method in the order: only the right one finds it.
            const std::string exe = PackLauncher(dir, std::string("6789").erase(method - '6', 1) + method);
            // No version is given, so there is no release file; the registry methods must accept
            // such a home all the same when no version limits are set.
            InstallHome(dir.path(), "home", row.layout, row.what);
            const std::string full = std::string(root) + "\\" + row.key;
            // The value ends in a backslash, so the launcher has to join the library's path to a
            // home written that way.
            ASSERT_TRUE(RegAdd(prefix, full, row.value, "REG_SZ", dir.WinPath("home") + "\\"));
            RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.Out(), std::string("found ") + row.what + "\n") << r;
            EXPECT_EQ(r.Err(), "") << r;
            // The prefix is shared by all rounds. An entry left behind would still be there for
            // the next row, and several rows are searched by the same method 7. ASSERT ends the
            // test rather than let later rounds run on a changed registry.
            ASSERT_TRUE(RegDelete(prefix, std::string(root) + "\\" + VendorKey(row.key)));
        }
    }
}

TEST(WineDiscover, MethodsRunInTheConfiguredOrderTheHighestVersionWinsWithinOne) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    // HKLM Adoptium: 11, 21, 17 (release files "11.0.22", "21", "17.0.2");
    // HKCU Zulu: Java 8 ("1.8.0_392").
    const std::pair<const char*, const char*> adoptium[] = {{"11", "11.0.22"}, {"21", "21"}, {"17", "17.0.2"}};
    // The newest version is registered neither first nor last, so taking the first or the last key
    // instead of the highest version would show.
    for (const auto& [name, version] : adoptium) {
        InstallHome(dir.path(), std::string("jdk-") + name, "bin/server/jvm.dll", name, version);
        ASSERT_TRUE(RegAdd(prefix, std::string("HKLM\\Software\\Eclipse Adoptium\\JDK\\") + name + ".0.0\\hotspot\\MSI",
                           "Path", "REG_SZ", dir.WinPath(std::string("jdk-") + name)));
    }
    InstallHome(dir.path(), "zulu8", "jre/bin/server/jvm.dll", "8", "1.8.0_392");
    ASSERT_TRUE(RegAdd(prefix, "HKCU\\Software\\Azul Systems\\Zulu\\zulu-8", "InstallationPath", "REG_SZ",
                       dir.WinPath("zulu8")));

    // Order comes before version: "87" gives 8 although method 7 would find 21. Limits filter
    // within a method: a maximum of 17 rules out 21 and leaves 17 ahead of 11. From 12 to 16
    // nothing fits, as 8 and 11 are too low and 17 and 21 too high. With both limits at 8, method
    // 7 has no match and the search moves on to method 8, where "1.8.0_392" counts as Java 8.
    const struct {
        const char* order;
        std::vector<std::string> limits;
        int status;
        const char* out;
    } cases[] = {
        {"78", {}, 0, "found 21\n"},
        {"87", {}, 0, "found 8\n"},
        {"78", {"--min-java-feature", "17"}, 0, "found 21\n"},
        {"78", {"--max-java-feature", "17"}, 0, "found 17\n"},
        {"78", {"--min-java-feature", "12", "--max-java-feature", "16"}, 255, ""},
        {"78", {"--min-java-feature", "8", "--max-java-feature", "8"}, 0, "found 8\n"},
        {"0123456", {}, 255, ""},  // none of the old methods looks there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " " + testing::PrintToString(c.limits));
        // Only the launcher is rebuilt for each case; runtimes and registry keys stay as set up
        // above.
        const std::string exe = PackLauncher(dir, c.order, c.limits);
        RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.Out(), c.out) << r;
        EXPECT_EQ(r.Err(), c.status == 0 ? "" : kNoRuntime) << r;
    }
}

TEST(WineDiscover, AnI686RuntimeAloneGivesTheArchitectureMessage) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    // Checked before anything is copied, so a build without the i686 runtime stops here with a
    // clear reason.
    ASSERT_TRUE(FileExists(I686FakeJvmDll())) << "the win32 preset builds the i686 test runtime";
    InstallHome(dir.path(), "jdk-21.0.5.11-hotspot", "bin/server/jvm.dll", "x86", "21.0.5", I686FakeJvmDll());
    ASSERT_TRUE(RegAdd(prefix, "HKLM\\Software\\Eclipse Adoptium\\JDK\\21.0.5.11\\hotspot\\MSI", "Path", "REG_SZ",
                       dir.WinPath("jdk-21.0.5.11-hotspot") + "\\"));
    // Method 7 turns the runtime down and the rest of the order finds nothing. The message at the
    // end must still name the rejected one in place of the general "Unable to locate" text.
    const std::string exe = PackLauncher(dir, "67890");
    RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.Out(), "") << r;
    EXPECT_EQ(r.Err(), "Found Java 21 at " + dir.WinPath("jdk-21.0.5.11-hotspot/bin/server/jvm.dll") +
                           ", but it is 32-bit and this launcher is 64-bit.\n")
        << r;

    // The message is a setting of its own.
    const std::string custom = PackLauncher(dir, "7", {"--msg-wrong-architecture", "Java %s (%s) is %s, I am %s"});
    r = RunWine(custom, {}, {.cwd = dir.path(), .prefix = &prefix});
    // The placeholders are filled in a fixed order: Java version, library path, the library's
    // width, the launcher's width. The configured text has no line end; the output does.
    EXPECT_EQ(r.Err(), "Java 21 (" + dir.WinPath("jdk-21.0.5.11-hotspot/bin/server/jvm.dll") +
                           ") is 32-bit, I am 64-bit\n")
        << r;
}

// The older methods take the first library that exists, whatever its
// machine; when it does not load because it is built for another one, the
// message says so instead of only that it did not load.
TEST(WineDiscover, AnI686RuntimeFoundByAConfiguredPathTheRegistryOrJavaHomeIsNamed) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    InstallHome(dir.path(), "configured", "jre/bin/server/jvm.dll", "x86", "", I686FakeJvmDll());
    // This release file lies in the jre folder, next to bin, while the one for "home" below lies
    // above jre. The versions expected for methods 0 and 5 show that both places are read.
    WriteFile(dir.Path("configured/jre/release"), "JAVA_VERSION=\"17.0.2\"\n");
    InstallHome(dir.path(), "registry", "bin/client/jvm.dll", "x86", "1.8.0_392", I686FakeJvmDll());
    // RuntimeLib names the library itself, unlike the vendor values in kRows, which name a home.
    ASSERT_TRUE(RegAdd(prefix, "HKLM\\Software\\JavaSoft\\Java Runtime Environment\\1.8", "RuntimeLib", "REG_SZ",
                       dir.WinPath("registry/bin/client/jvm.dll")));
    InstallHome(dir.path(), "home", "jre/bin/client/jvm.dll", "x86", "11.0.2", I686FakeJvmDll());
    const std::string homeLibrary = dir.WinPath("home") + "\\jre\\bin\\client\\jvm.dll";
    // Method 0 reports the path just as configured, relative to the launcher's folder; the other
    // two report full paths. Only the JAVA_HOME search prints the library on a line of its own
    // before the message.
    const struct {
        const char* order;
        std::string noticed;  // what JAVA_HOME's search names first
        std::string library;  // as the message names it
        const char* version;
    } cases[] = {
        {"0", "", "configured\\jre\\bin\\server\\jvm.dll", "17"},
        {"1", "", dir.WinPath("registry/bin/client/jvm.dll"), "8"},
        {"5", homeLibrary + "\n", homeLibrary, "11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        // All three runtimes, JAVA_HOME and the configured path are present in every case, so the
        // single digit of the order alone decides which library is tried.
        const std::string exe =
            PackLauncher(dir, c.order, {"--jvm-path", "configured\\jre\\bin\\server\\jvm.dll"});
        RunResult r = RunWine(exe, {},
                              {.env = {{"JAVA_HOME", dir.WinPath("home")}, {"KELVORA_TRACE", dir.WinPath("trace.txt")}},
                               .cwd = dir.path(),
                               .prefix = &prefix});
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(r.Out(), "") << r;
        EXPECT_EQ(r.Err(), c.noticed + "Found Java " + c.version + " at " + c.library +
                               ", but it is 32-bit and this launcher is 64-bit.\n")
            << r;
        const std::string trace = dir.Read("trace.txt");
        EXPECT_NE(trace.find("library " + c.library + ": wrong architecture (32-bit, this launcher is 64-bit)"),
                  std::string::npos)
            << trace;
        // The trace is appended to its file, so without this the next case would also read the
        // lines of this one.
        std::remove(dir.Path("trace.txt").c_str());
    }
}

TEST(WineDiscover, FolderScanBelowProgramFiles) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    // The folders are written through the Linux path of the prefix's drive C, where the launcher
    // sees them as C:\Program Files.
    const std::string programFiles = prefix.DriveC() + "/Program Files";
    InstallHome(programFiles, "Eclipse Adoptium/jdk-17.0.9.9-hotspot", "bin/server/jvm.dll", "adoptium 17", "17.0.9");
    InstallHome(programFiles, "Zulu/zulu-21", "bin/server/jvm.dll", "zulu 21", "21.0.1");
    // Without a release file a folder is no runtime home, however new.
    InstallHome(programFiles, "Java/jdk-25", "bin/server/jvm.dll", "java 25");
    InstallHome(programFiles, "Microsoft/jdk-11.0.21.9-hotspot", "bin/server/jvm.dll", "microsoft 11", "11.0.21");

    const std::string exe = PackLauncher(dir, "9");
    RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
    EXPECT_EQ(r.status, 0) << r;
    // The highest version wins across vendor folders: 21 beats 17 and 11, and jdk-25 is passed
    // over.
    EXPECT_EQ(r.Out(), "found zulu 21\n") << r;

    const std::string limited = PackLauncher(dir, "9", {"--max-java-feature", "17"});
    r = RunWine(limited, {}, {.cwd = dir.path(), .prefix = &prefix});
    // With 21 above the limit, 17 is the best of what remains and still beats 11.
    EXPECT_EQ(r.Out(), "found adoptium 17\n") << r;
}

TEST(WineDiscover, TheTraceShowsEveryCandidateWithItsVerdict) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    const std::string key = "HKLM\\Software\\Eclipse Adoptium\\JDK\\";
    // With limits of 17 to 21, "low" and "high" fail on version alone. "x86" has an allowed
    // version, so its architecture is what rules it out, and "ok" is the one left to run.
    const struct {
        const char* name;
        const char* version;
        std::string dll;
    } homes[] = {{"low", "11", FakeJvmDll()}, {"high", "25", FakeJvmDll()}, {"x86", "21", I686FakeJvmDll()},
                 {"ok", "17.0.2", FakeJvmDll()}};
    for (const auto& h : homes) {
        InstallHome(dir.path(), h.name, "bin/server/jvm.dll", h.name, h.version, h.dll);
        ASSERT_TRUE(RegAdd(prefix, key + h.name + "\\hotspot\\MSI", "Path", "REG_SZ", dir.WinPath(h.name)));
    }
    // A truncated DLL, a value of 5000 characters (past any path) and a home
    // that is not there.
    dir.Write("cut/release", "JAVA_VERSION=\"17\"\n");
    // Forty bytes are less than the 64-byte DOS header that opens every Windows DLL, so the header
    // check has nothing to go on. Version 17 is within the limits, which lets the candidate get as
    // far as that check.
    dir.Write("cut/bin/server/jvm.dll", ReadFile(FakeJvmDll()).substr(0, 40));
    ASSERT_TRUE(RegAdd(prefix, key + "cut\\hotspot\\MSI", "Path", "REG_SZ", dir.WinPath("cut")));
    ASSERT_TRUE(RegAdd(prefix, key + "long\\hotspot\\MSI", "Path", "REG_SZ", "C:\\" + std::string(5000, 'v')));
    ASSERT_TRUE(RegAdd(prefix, key + "gone\\hotspot\\MSI", "Path", "REG_SZ", dir.WinPath("gone")));

    // Method 0 has no configured path here and finds nothing, so the search goes on to method 7.
    // The two limits are appended, while the VM options and the class path replace the empty base
    // values.
    const std::string exe = PackLauncher(dir, "07", {"--min-java-feature", "17", "--max-java-feature", "21",
                                                     "--jvm-options", "-Xmx64m -Dx=y", "--class-path", "a.jar"});
    // The value 1 sends the trace to stderr, where the checks below look for it; a path, as in the
    // last run, sends it to that file.
    RunResult r = RunWine(exe, {}, {.env = {{"KELVORA_TRACE", "1"}}, .cwd = dir.path(), .prefix = &prefix});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "found ok\n") << r;
    const std::string err = r.Err();
    auto lib = [&](const char* home) { return dir.WinPath(std::string(home) + "/bin/server/jvm.dll"); };
    // Each text is looked for by itself, so the order of the trace lines is not checked.
    // key.substr(5) cuts off "HKLM\", because the line about an unusable value gives the key
    // without its root, while the one for a missing library includes it.
    for (const std::string& expected : {
             std::string("kelvora-trace: settings: the executable's string resources\n"),
             std::string("kelvora-trace: search order \"07\"\n"),
             std::string("kelvora-trace: method 7 (vendor keys)\n"),
             "library " + lib("low") + ", version 11: version too low\n",
             "library " + lib("high") + ", version 25: version too high\n",
             "library " + lib("x86") + ", version 21: wrong architecture\n",
             "library " + lib("cut") + ", version 17: not a runtime library\n",
             "library " + lib("ok") + ", version 17: accepted\n",
             key.substr(5) + "long\\hotspot\\MSI\\Path: missing, not a text or too long\n",
             key + "gone\\hotspot\\MSI: no runtime library there: missing\n",
             "kelvora-trace: runtime: " + lib("ok") + " (Java 17) by method 7\n",
             std::string("kelvora-trace: PATH: added "),
             std::string("kelvora-trace: VM option: -Xmx64m\n"),
             "kelvora-trace: class path: " + dir.WinPath("a.jar") + "\n",
             "kelvora-trace: VM option: -Djava.class.path=" + dir.WinPath("a.jar") + "\n",
             "kelvora-trace: VM option: -Duser.dir=" + dir.WinPath() + "\n",
             std::string("kelvora-trace: property kelvora.exe.path="),
             std::string("kelvora-trace: phase runtime start: "),
         }) {
        EXPECT_NE(err.find(expected), std::string::npos) << expected << "\n" << err;
    }

    // To a file, appended: the console stays as without a trace.
    const std::string file = dir.Path("trace.txt");
    // Content present beforehand shows whether the launcher appends or starts the file anew.
    dir.Write("trace.txt", "earlier line\n");
    r = RunWine(exe, {}, {.env = {{"KELVORA_TRACE", dir.WinPath("trace.txt")}}, .cwd = dir.path(), .prefix = &prefix});
    EXPECT_EQ(r.Out(), "found ok\n") << r;
    EXPECT_EQ(r.Err(), "") << r;
    const std::string traced = ReadFile(file);
    // rfind with position 0 can match only at the very start, so this holds only if the earlier
    // line is still the first.
    EXPECT_EQ(traced.rfind("earlier line\n", 0), 0u) << traced;
    EXPECT_NE(traced.find("version 17: accepted"), std::string::npos) << traced;
}

}  // namespace
}  // namespace kvtest
