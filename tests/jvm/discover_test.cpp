// The Linux launcher finds the installed OpenJDK without JAVA_HOME through
// the well-known places (search method 9): /usr/lib/jvm and the java on
// PATH. Homes whose library this launcher cannot load are skipped and named.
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

}  // namespace
}  // namespace jvmtest
