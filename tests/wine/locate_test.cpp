// Runtime location under Wine: the vendors' registry keys read through the
// real registry API, and JAVA_HOME. The runtime found is the test runtime,
// whose scripted application prints what the launcher handed it.
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

constexpr const char* kJreKey = "HKLM\\Software\\JavaSoft\\Java Runtime Environment";
constexpr const char* kJdkKey = "HKLM\\Software\\JavaSoft\\Java Development Kit";
constexpr const char* kNoRuntime = "Unable to locate suitable Java Runtime Environment on this machine.\n";

// The scenario the test runtime runs: it shows the recorded Java home as
// the launcher expanded it into a VM option.
constexpr const char* kScenario = "class com/example/Main\nprint-prop home\nprint-out found\n";

// Packs a launcher with the given search order; its VM options carry
// %JAVA_HOME%, its Java streams stay on the console.
std::string PackLauncher(const TestDir& dir, const std::string& order,
                         const std::vector<std::string>& more = {}) {
    const std::string exe = dir.Path("app.exe");
    std::vector<std::string> args{"--main-class", "com.example.Main", "--search-order", order,
                                  "--jvm-options", "-Dhome=%JAVA_HOME%", "--class-path", "",
                                  "--stdout-mode", "0", "--stderr-mode", "0", "--app-options", ""};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_TRUE(Pack(exe, args));
    return exe;
}

// Puts the test runtime (with the scenario beside it) at dir/relative.
void InstallRuntime(const TestDir& dir, const std::string& relative) {
    dir.CopyIn(FakeJvmDll(), relative);
    const std::string folder = relative.substr(0, relative.rfind('/'));
    dir.Write(folder + "/fakejvm.scenario", kScenario);
}

TEST(WineLocate, RegisteredRuntimeIsFoundThroughTheJreKeys) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    struct Case {
        const char* type;
        bool runtimeLib;  // else found as JavaHome + the configured path
    };
    const Case cases[] = {{"REG_SZ", true}, {"REG_EXPAND_SZ", true}, {"REG_SZ", false}, {"REG_EXPAND_SZ", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.runtimeLib ? " RuntimeLib" : " JavaHome only"));
        TestDir dir;
        const std::string exe = PackLauncher(dir, "1");
        const std::string library = c.runtimeLib ? "Java/jre1.5.0/bin/client/jvm.dll" : "Java/jre1.5.0/JRE/bin/client/jvm.dll";
        InstallRuntime(dir, library);
        ASSERT_TRUE(RegDelete(prefix, kJreKey));
        const std::string versionKey = std::string(kJreKey) + "\\1.5.0";
        ASSERT_TRUE(RegAdd(prefix, versionKey, "JavaHome", c.type, dir.WinPath("Java/jre1.5.0")));
        if (c.runtimeLib) {
            ASSERT_TRUE(RegAdd(prefix, versionKey, "RuntimeLib", c.type, dir.WinPath(library)));
        }

        RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), "home=" + dir.WinPath("Java/jre1.5.0") + "\nfound\n") << r;
        EXPECT_EQ(r.Err(), "") << r;
    }
}

TEST(WineLocate, FirstAcceptableVersionInRegistryOrderWins) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    const std::string exe = PackLauncher(dir, "1");
    // Every one of these holds a working runtime; only the version rule and
    // the order decide. "1.10" fails the rule (its third character is 1);
    // "1.6.0_45" is current and passes, but its files are missing.
    for (const char* version : {"1.2", "1.10", "1.8", "2.5"}) {
        InstallRuntime(dir, std::string("jre") + version + "/bin/client/jvm.dll");
        const std::string key = std::string(kJreKey) + "\\" + version;
        ASSERT_TRUE(RegAdd(prefix, key, "JavaHome", "REG_SZ", dir.WinPath(std::string("jre") + version)));
        ASSERT_TRUE(RegAdd(prefix, key, "RuntimeLib", "REG_SZ",
                           dir.WinPath(std::string("jre") + version + "/bin/client/jvm.dll")));
    }
    const std::string current = std::string(kJreKey) + "\\1.6.0_45";
    ASSERT_TRUE(RegAdd(prefix, current, "JavaHome", "REG_SZ", dir.WinPath("jre1.6-missing")));
    ASSERT_TRUE(RegAdd(prefix, current, "RuntimeLib", "REG_SZ", dir.WinPath("jre1.6-missing/jvm.dll")));
    ASSERT_TRUE(RegAdd(prefix, kJreKey, "CurrentVersion", "REG_SZ", "1.6.0_45"));

    RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
    EXPECT_EQ(r.status, 0) << r;
    // Enumeration order: 1.10, 1.2, 1.6.0_45, 1.8, 2.5.
    EXPECT_EQ(r.Out(), "home=" + dir.WinPath("jre1.8") + "\nfound\n") << r;
}

TEST(WineLocate, DevelopmentKitRowsUseTheirRelativePaths) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    struct Case {
        const char* order;
        const char* relative;
    };
    const Case cases[] = {{"2", "jre/bin/client/jvm.dll"}, {"3", "jre/bin/server/jvm.dll"},
                          {"4", "jre/bin/classic/jvm.dll"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        TestDir dir;
        const std::string exe = PackLauncher(dir, c.order);
        InstallRuntime(dir, std::string("jdk/") + c.relative);
        ASSERT_TRUE(RegDelete(prefix, kJdkKey));
        ASSERT_TRUE(RegAdd(prefix, std::string(kJdkKey) + "\\1.6.0", "JavaHome", "REG_SZ", dir.WinPath("jdk")));
        RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), "home=" + dir.WinPath("jdk") + "\nfound\n") << r;
    }
}

TEST(WineLocate, RegistryWithoutAUsableRuntime) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    const std::string exe = PackLauncher(dir, "1234");
    InstallRuntime(dir, "old/bin/client/jvm.dll");
    ASSERT_TRUE(RegAdd(prefix, std::string(kJreKey) + "\\1.2", "RuntimeLib", "REG_SZ",
                       dir.WinPath("old/bin/client/jvm.dll")));
    ASSERT_TRUE(RegAdd(prefix, std::string(kJdkKey) + "\\1.5.0", "RuntimeLib", "REG_DWORD", "1"));
    RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.Out(), "") << r;
    EXPECT_EQ(r.Err(), kNoRuntime) << r;
}

TEST(WineLocate, JavaHomeVariableWithQuotes) {
    TestDir dir;
    const std::string exe = PackLauncher(dir, "5");
    const std::string candidate = dir.WinPath("jh") + "\\jre\\bin\\client\\jvm.dll";
    const RunOptions options{.env = {{"JAVA_HOME", "\"" + dir.WinPath("jh") + "\""}}, .cwd = dir.path()};

    RunResult missing = RunWine(exe, {}, options);
    EXPECT_EQ(missing.status, 255) << missing;
    // The candidate line goes to standard error, never into the
    // application's output.
    EXPECT_EQ(missing.Out(), "") << missing;
    EXPECT_EQ(missing.Err(), candidate + "\n" + kNoRuntime) << missing;

    InstallRuntime(dir, "jh/jre/bin/client/jvm.dll");
    RunResult found = RunWine(exe, {}, options);
    EXPECT_EQ(found.status, 0) << found;
    // %JAVA_HOME% is the registry's home, not the variable: empty here.
    EXPECT_EQ(found.Out(), "home=\nfound\n") << found;
    EXPECT_EQ(found.Err(), candidate + "\n") << found;

    RunResult unset = RunWine(exe, {}, {.cwd = dir.path()});
    EXPECT_EQ(unset.status, 255) << unset;
    EXPECT_EQ(unset.Out(), "") << unset;
    EXPECT_EQ(unset.Err(), kNoRuntime) << unset;
}

// Runtimes deeper than 260 characters, named by JAVA_HOME, by a registry
// home and by a configured path: found, loaded and started.
TEST(WineLocate, RuntimesPastThePathLimitAreFoundAndLoaded) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    std::string home = "jdk";
    while (dir.WinPath(home + "/jre/bin/client/jvm.dll").size() < 300) home += "/" + std::string(40, 'j');
    InstallRuntime(dir, home + "/jre/bin/client/jvm.dll");
    const std::string homePath = dir.WinPath(home);
    ASSERT_TRUE(RegDelete(prefix, kJdkKey));
    ASSERT_TRUE(RegAdd(prefix, std::string(kJdkKey) + "\\1.6.0", "JavaHome", "REG_SZ", homePath));
    struct Case {
        const char* what;
        std::string order;
        std::vector<std::string> more;
        std::vector<std::pair<std::string, std::string>> env;
        std::string out, err;
    };
    const Case cases[] = {
        {"JAVA_HOME", "5", {}, {{"JAVA_HOME", homePath}}, "home=\nfound\n", homePath + "\\jre\\bin\\client\\jvm.dll\n"},
        {"the registry's JavaHome", "2", {}, {}, "home=" + homePath + "\nfound\n", ""},
        {"a configured path", "0", {"--jvm-path", homePath + "\\jre\\bin\\client\\jvm.dll"}, {}, "home=\nfound\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string exe = PackLauncher(dir, c.order, c.more);
        RunResult r = RunWine(exe, {}, {.env = c.env, .cwd = dir.path(), .prefix = &prefix});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), c.out) << r;
        EXPECT_EQ(r.Err(), c.err) << r;
    }
}

TEST(WineLocate, ConfiguredPathsInOrderThenTheEnvironment) {
    TestDir dir;
    const std::string exe =
        PackLauncher(dir, "05", {"--jvm-path", "missing\\jvm.dll;;rt\\jvm.dll;JRE\\bin\\client\\jvm.dll"});
    InstallRuntime(dir, "rt/jvm.dll");
    InstallRuntime(dir, "JRE/bin/client/jvm.dll");
    RunResult r = RunWine(exe, {}, {.env = {{"JAVA_HOME", dir.WinPath("jh")}}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "home=\nfound\n") << r;
    EXPECT_TRUE(FileExists(dir.Path("rt/fakejvm.transcript")));
    EXPECT_FALSE(FileExists(dir.Path("JRE/bin/client/fakejvm.transcript")));
}

// JAVA_HOME naming an unzipped JDK of today (bin\server\jvm.dll and a
// release file): found after the specified jre\bin\client\jvm.dll, judged by
// version and machine. The specified path still comes first.
TEST(WineLocate, JavaHomeNamingAnUnzippedJdkStartsIt) {
    struct Case {
        const char* what;
        std::vector<std::string> libraries;  // below the home; the first is the i686 one when x86
        bool x86;
        const char* lowest;
        int status;
        const char* ran;  // the folder whose runtime ran, or the message's tail
    };
    const Case cases[] = {
        {"bin\\server of a JDK", {"bin/server/jvm.dll"}, false, "0", 0, "bin/server"},
        {"the specified path first", {"jre/bin/client/jvm.dll", "bin/server/jvm.dll"}, false, "0", 0, "jre/bin/client"},
        {"a version below the limit", {"bin/server/jvm.dll"}, false, "21", 255, nullptr},
        {"a 32-bit runtime", {"bin/server/jvm.dll"}, true, "0", 255, "but it is 32-bit and this launcher is 64-bit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        const std::string exe = PackLauncher(dir, "5", {"--min-java-feature", c.lowest});
        for (const std::string& library : c.libraries) {
            dir.CopyIn(FakeJvmDll(c.x86 ? Arch::Win32 : Arch::Win64), "jdk/" + library);
            dir.Write("jdk/" + library.substr(0, library.rfind('/')) + "/fakejvm.scenario", kScenario);
        }
        dir.Write("jdk/release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"17.0.2\"\n");
        const std::string candidate = dir.WinPath("jdk") + "\\jre\\bin\\client\\jvm.dll";
        RunResult r = RunWine(exe, {}, {.env = {{"JAVA_HOME", dir.WinPath("jdk")}}, .cwd = dir.path()});
        EXPECT_EQ(r.status, c.status) << r;
        if (c.status == 0) {
            EXPECT_EQ(r.Out(), "home=\nfound\n") << r;
            EXPECT_EQ(r.Err(), candidate + "\n") << r;
            EXPECT_TRUE(FileExists(dir.Path(std::string("jdk/") + c.ran + "/fakejvm.transcript"))) << r;
        } else if (c.ran) {
            EXPECT_EQ(r.Err(), candidate + "\nFound Java 17 at " + dir.WinPath("jdk") + "\\bin\\server\\jvm.dll, " +
                                   c.ran + "\n")
                << r;
        } else {
            EXPECT_EQ(r.Err(), candidate + "\n" + kNoRuntime) << r;
        }
    }
}

}  // namespace
}  // namespace kvtest
