// The Linux launcher finds the installed OpenJDK without JAVA_HOME through
// the well-known places (search method 9): /usr/lib/jvm and the java on
// PATH. Homes whose library this launcher cannot load are skipped and named.
#include <optional>
#include <string>
#include <vector>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

const char* const kNoRuntime = "Unable to locate suitable Java Runtime Environment on this machine.\n";

std::vector<std::string> Options(const std::vector<std::string>& extra) {
    std::vector<std::string> options = {"--main-class",  "kvtest.Probe", "--class-path",  Jar("probe.jar"),
                                        "--stdout-mode", "0",            "--stderr-mode", "0"};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
}

bool HasLine(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A home in the test folder that says it is Java 26 (above every installed
// one), reached through bin/java on PATH; its library is `library`.
std::string MakeHome(const TestDir& dir, const std::string& name, const std::string& library, bool link) {
    const std::string home = dir.MakeDir(name);
    dir.Write(name + "/release", "JAVA_VERSION=\"26\"\n");
    dir.MakeDir(name + "/bin");
    dir.Write(name + "/bin/java", "#!/bin/sh\n");
    dir.MakeDir(name + "/lib/server");
    if (link)
        dir.Link(library, name + "/lib/server/libjvm.so");
    else
        dir.Write(name + "/lib/server/libjvm.so", library);
    dir.MakeDir("path-" + name);
    dir.Link(home + "/bin/java", "path-" + name + "/java");
    return home;
}

TEST(Discover, WithoutJavaHomeTheOpenJdkUnderUsrLibJvmRuns) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    // Limited to 17: the installed OpenJDK, whatever newer runtime sits beside it.
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, Options({"--search-order", "9", "--max-java-feature", "17"})));
    const std::string trace = dir.Path("trace.txt");
    RunResult r = Launch(dir, exe, {}, {.env = {{"JAVA_HOME", std::nullopt}, {"PATH", "/bin"}, {"KELVORA_TRACE", trace}}});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("main.thread"), "main") << r;
    EXPECT_EQ(r.err, "probe stderr\n") << r << "an ordinary run writes nothing of its own";
    const std::string lines = ReadFile(trace);
    EXPECT_TRUE(HasLine(lines, "kelvora-trace: runtime: /usr/lib/jvm/")) << lines;
    EXPECT_TRUE(HasLine(lines, "(Java 17) by method 9")) << lines;
    EXPECT_TRUE(HasLine(lines, "kelvora-trace: phase runtime start: ")) << lines;
}

TEST(Discover, TheJavaOnPathIsFollowedToItsHome) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string home = RealPath(MakeHome(dir, "jdk26", RealPath(JdkHome() + "/lib/server/libjvm.so"), true));
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, Options({"--search-order", "9", "--min-java-feature", "26"})));
    const std::string trace = dir.Path("trace.txt");
    RunResult r = Launch(dir, exe, {},
                         {.env = {{"JAVA_HOME", std::nullopt},
                                  {"PATH", dir.Path("path-jdk26") + ":/usr/bin:/bin"},
                                  {"KELVORA_TRACE", trace}}});
    ASSERT_EQ(r.status, 0) << r << ReadFile(trace);
    const std::string lines = ReadFile(trace);
    EXPECT_TRUE(HasLine(lines, dir.Path("path-jdk26/java") + " (java on PATH): library " + home +
                                   "/lib/server/libjvm.so, version 26: accepted"))
        << lines;
    EXPECT_TRUE(HasLine(lines, "runtime: " + home + "/lib/server/libjvm.so (Java 26) by method 9")) << lines;
}

TEST(Discover, HomesThisLauncherCannotLoadAreSkippedAndNamed) {
    std::string elf32(64, '\0');
    elf32.replace(0, 4, "\x7f" "ELF");
    elf32[4] = 1;   // 32-bit
    elf32[5] = 1;   // little-endian
    elf32[18] = 3;  // i386
    const struct {
        const char* what;
        std::string library;
        std::string message;
        const char* verdict;
    } cases[] = {
        {"32-bit", elf32, "Found Java 26 at @/lib/server/libjvm.so, but it is 32-bit and this launcher is 64-bit.\n",
         "wrong architecture"},
        {"no ELF file", "not a library", kNoRuntime, "not a runtime library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string home = RealPath(MakeHome(dir, "bad", c.library, false));
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, Options({"--search-order", "9", "--min-java-feature", "26"})));
        const std::string trace = dir.Path("trace.txt");
        RunResult r = Launch(dir, exe, {},
                             {.env = {{"JAVA_HOME", std::nullopt},
                                      {"PATH", dir.Path("path-bad") + ":/usr/bin:/bin"},
                                      {"KELVORA_TRACE", trace}}});
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(r.out, "") << r;
        std::string message = c.message;
        if (message.find('@') != std::string::npos) message.replace(message.find('@'), 1, home);
        EXPECT_EQ(r.err, message) << r;
        const std::string lines = ReadFile(trace);
        EXPECT_TRUE(HasLine(lines, home + "/lib/server/libjvm.so, version 26: " + c.verdict)) << lines;
        // The installed runtimes were seen and refused for their version.
        EXPECT_TRUE(HasLine(lines, ": version too low")) << lines;
    }
}

// ---- New launchers: the runtime a user or the system chose -----------------

// A fake /usr/lib/jvm below root (the test launcher's seam) with two
// runtimes: "jdk-17" (the installed OpenJDK 17 itself) and "jdk-25" (the same
// files, linked, with a release file that says 25: higher than every other).
// default-java leads to jdk-17 when asked for.
struct FakeJvmRoot {
    explicit FakeJvmRoot(const TestDir& dir, bool defaultJava) : root(dir.MakeDir("root")) {
        dir.MakeDir("root/usr/lib/jvm");
        jdk17 = dir.Link(JdkHome(), "root/usr/lib/jvm/jdk-17");
        jdk25 = dir.MakeDir("root/usr/lib/jvm/jdk-25");
        for (const char* entry : {"bin", "conf", "lib", "legal"})
            dir.Link(JdkHome() + "/" + entry, std::string("root/usr/lib/jvm/jdk-25/") + entry);
        dir.Write("root/usr/lib/jvm/jdk-25/release", "JAVA_VERSION=\"25.0.1\"\n");
        if (defaultJava) dir.Link("jdk-17", "root/usr/lib/jvm/default-java");
        dir.MakeDir("empty");
        path = dir.Path("empty");
    }
    std::string root, jdk17, jdk25, path;
};

// JAVA_HOME comes right after the configured paths, and the system's choice
// (default-java) before the other installed runtimes unless the version
// limits exclude it: the chosen runtime runs, not the highest one. A launcher
// from the stub's shipped table searches as before.
TEST(Discover, TheRuntimeTheUserOrTheSystemChoseRuns) {
    const struct {
        const char* what;
        bool javaHome;
        bool defaultJava;
        std::vector<std::string> options;
        bool stubDefaults;
        const char* runtime;  // the home below the fake /usr/lib/jvm that ran
        const char* method;
    } cases[] = {
        {"JAVA_HOME over a higher installed one", true, false, {}, false, "jdk-17", "by method 5"},
        {"default-java over a higher one", false, true, {}, false, "default-java", "(Java 17) by method 9"},
        {"default-java excluded by the limits", false, true, {"--min-java-feature", "21"}, false, "jdk-25",
         "(Java 25) by method 9"},
        {"the shipped table: the highest wins", true, true, {"--search-order", "067895"}, true, "jdk-25",
         "(Java 25) by method 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        const FakeJvmRoot fake(dir, c.defaultJava);
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/probe");
        std::vector<std::string> options = Options(c.options);
        options.insert(options.end(), {"--class-data-sharing", "off"});
        if (c.stubDefaults) options.insert(options.begin(), "--stub-defaults");
        ASSERT_NO_FATAL_FAILURE(PackAsNew(dir, exe, options, KV_JVM_ROOTED_STUB));
        const std::string trace = dir.Path("trace.txt");
        RunResult r = Launch(dir, exe, {},
                             {.env = {{"JAVA_HOME", c.javaHome ? std::optional<std::string>(fake.jdk17) : std::nullopt},
                                      {"PATH", fake.path},
                                      {"HOME", dir.Path("empty")},
                                      {"KELVORA_TEST_PLACE_ROOT", fake.root},
                                      {"KELVORA_TRACE", trace}}});
        const std::string lines = ReadFile(trace);
        ASSERT_EQ(r.status, 0) << r << lines;
        EXPECT_EQ(r.Value("main.thread"), "main") << r;
        const std::string home = fake.root + "/usr/lib/jvm/" + c.runtime;
        EXPECT_TRUE(HasLine(lines, "kelvora-trace: runtime: " + home + "/lib/server/libjvm.so " + c.method)) << lines;
        // A new launcher names its JAVA_HOME candidate in the trace only.
        EXPECT_EQ(r.err, "probe stderr\n") << r;
    }
}

// A new launcher that finds no runtime says what it needs and how to see
// where it looked; one whose runtime library does not load adds the system's
// reason.
TEST(Discover, ANewLaunchersFailuresSayWhatToDo) {
    TestDir dir;
    const FakeJvmRoot fake(dir, false);
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(PackAsNew(dir, exe, Options({"--min-java-feature", "26"}), KV_JVM_ROOTED_STUB));
    RunResult none = Launch(dir, exe, {},
                            {.env = {{"JAVA_HOME", std::nullopt},
                                     {"PATH", fake.path},
                                     {"HOME", dir.Path("empty")},
                                     {"KELVORA_TEST_PLACE_ROOT", fake.root}}});
    EXPECT_EQ(none.status, 255) << none;
    EXPECT_EQ(none.out, "") << none;
    EXPECT_EQ(none.err,
              "Unable to locate a suitable Java runtime: this launcher needs Java 26 or later, 64-bit. Run it with "
              "KELVORA_TRACE=1 to see where it looked.\n")
        << none;

    // A junk file where the new launcher looks first (jre/lib/server beside it).
    dir.MakeDir("bin/jre/lib/server");
    dir.Write("bin/jre/lib/server/libjvm.so", std::string(512, 'x'));
    RunResult junk = Launch(dir, exe, {}, {.env = {{"JAVA_HOME", std::nullopt}, {"PATH", fake.path}}});
    EXPECT_EQ(junk.status, 255) << junk;
    const std::string head = "Unable to load JVM: jre/lib/server/libjvm.so\n\nReason: ";
    EXPECT_EQ(junk.err.rfind(head, 0), 0u) << junk;
    EXPECT_TRUE(HasLine(junk.err, "libjvm.so: invalid ELF header")) << junk;
}

}  // namespace
}  // namespace jvmtest
