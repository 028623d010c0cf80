// JVM start-up on the host: the "PATH" extension, the failures before the VM
// exists, and the VM hooks. Creating a VM is left to the runtime tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/capture.h"
#include "common/settings_table.h"
#include "jvm/locate.h"
#include "jvm/startup.h"
#include "platform/platform.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

// Fills the record straight from the table, without LoadSettings, so the messages that StartJvm
// prints are there too. Flags and numbers need a second step because they are read through their
// own accessors and not from the text.
void LoadShippedSettings() {
    ResetSettings();
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        ReplaceSettingText(def.id, def.shipped);
        if (def.kind == SettingKind::Flag) SetSettingFlag(def.id, ParseFlag(def.shipped));
        if (def.kind == SettingKind::Number) SetSettingNumber(def.id, ParseNumber(def.shipped));
    }
}

// Keeps the process's PATH and current directory for the test's length.
class StartupTest : public ::testing::Test {
protected:
    // hadPath_ keeps an unset PATH apart from an empty one, so that TearDown can restore either.
    // The located runtime is forgotten and JAVA_HOME removed, or a runtime installed on the host
    // could be found in place of the files a test sets up.
    void SetUp() override {
        const char* path = std::getenv("PATH");
        hadPath_ = path != nullptr;
        if (path) savedPath_ = path;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd_ = cwd;
        // A writable array, since mkdtemp puts the chosen name in place of the X characters.
        char pattern[] = "/tmp/kv-startup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        LoadShippedSettings();
        ResetRuntimeLocation();
        unsetenv("JAVA_HOME");
    }
    void TearDown() override {
        if (hadPath_) {
            setenv("PATH", savedPath_.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
        // Goes back before the scratch directory is deleted, because a test with an early working
        // directory may have left the process inside it.
        EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + scratch_ + "'").c_str()), 0);
        ResetRuntimeLocation();
        ResetSettings();
    }
    // Sets PATH to the given text, or removes it for null, runs ExtendPath and returns what the
    // environment holds afterwards. The marker "<unset>" keeps a PATH that is still missing apart
    // from one that is empty.
    std::string ExtendedPath(const char* before, const char* located, bool absolute = false) {
        if (before) {
            setenv("PATH", before, 1);
        } else {
            unsetenv("PATH");
        }
        ExtendPath(located, absolute);
        const char* after = std::getenv("PATH");
        return after ? after : "<unset>";
    }
    // Writes a file under the scratch directory that exists but has no library header, so the
    // search accepts it and loading it fails. Folders in the name must already exist.
    std::string MakeFile(const std::string& name) {
        const std::string path = scratch_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            std::fputs("not a library\n", f);
            std::fclose(f);
        }
        return path;
    }
    // Runs StartJvm; returns its result with what it wrote.
    bool Start(std::string* out, std::string* err) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool started = StartJvm();
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        return started;
    }

    std::string scratch_;

private:
    bool hadPath_ = false;
    std::string savedPath_, savedCwd_;
};

TEST_F(StartupTest, PathGainsEveryAncestorOfTheLibraryDeepestFirst) {
    struct Case {
        const char* before;
        const char* located;
        const char* expected;
    };
    // The library path is cut at its separators from the right, and each piece left of a cut is
    // appended. For /opt/j/libjvm.so that gives /opt/j and then /opt; the cut at position 0 is
    // skipped, so the root is not added. Backslashes come out as slashes.
    const Case cases[] = {
        // On Linux the list never ends in a separator the launcher added: an
        // empty entry would name the current directory.
        {"/usr/bin", "/opt/java/lib/server/libjvm.so", "/usr/bin:/opt/java/lib/server:/opt/java/lib:/opt/java:/opt"},
        {"/usr/bin:", "/opt/j/libjvm.so", "/usr/bin:/opt/j:/opt"},
        // The shipped relative path, written for Windows.
        {"/bin", "JRE\\bin\\client\\jvm.dll", "/bin:JRE/bin/client:JRE/bin:JRE"},
        {"", "JRE\\bin\\client\\jvm.dll", "JRE/bin/client:JRE/bin:JRE"},
        {nullptr, "JRE/bin/client/jvm.dll", "JRE/bin/client:JRE/bin:JRE"},
        // The first character is never a cut; no separator adds nothing.
        {"/bin", "/libjvm.so", "/bin"},
        {"/bin", "libjvm.so", "/bin"},
        {"/bin:", "libjvm.so", "/bin:"},
        {"", "libjvm.so", ""},
        {"/bin", "a//b.so", "/bin:a/:a"},
        {"/bin", "%PATH%/x.so", "/bin:%PATH%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtendedPath(c.before, c.located), c.expected)
            << "PATH [" << (c.before ? c.before : "<unset>") << "] library [" << c.located << "]";
    }
}

// As the launcher extends it: the same folders in full form, against the
// current directory, so that they keep naming the runtime's folders when the
// working directory is entered later.
TEST_F(StartupTest, PathGetsTheAncestorsOfARelativeLibraryInFullForm) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    // The current directory is put in front, but its own ancestors are not added: the relative
    // path has three folders, so three entries appear. A path that is already absolute gives the
    // same list as without the flag.
    EXPECT_EQ(ExtendedPath("/bin", "JRE\\bin\\client\\jvm.dll", true),
              "/bin:" + here + "/JRE/bin/client:" + here + "/JRE/bin:" + here + "/JRE");
    EXPECT_EQ(ExtendedPath("/bin", "/opt/j/libjvm.so", true), "/bin:/opt/j:/opt");
}

TEST_F(StartupTest, PathStopsGrowingAtItsLimit) {
    const std::string a(30, 'a'), b(30, 'b');
    const std::string located = "/" + a + "/" + b + "/libjvm.so";
    // Room for the separator and the deepest ancestor (62 characters and its
    // separator), not for the next one.
    const std::string before(32700, 'p');
    // The lengths add up to 32700 + 1 + 62 = 32763. The next ancestor needs a separator and 31
    // more characters, which would pass the limit of 32766, so it is left out whole and no entry
    // is ever cut in the middle.
    const std::string result = ExtendedPath(before.c_str(), located.c_str());
    EXPECT_EQ(result, before + ":/" + a + "/" + b);
    EXPECT_LE(result.size(), 32766u);

    // Exactly full: nothing more fits, not even the separator.
    const std::string full(32766, 'q');
    EXPECT_EQ(ExtendedPath(full.c_str(), located.c_str()), full);
}

TEST_F(StartupTest, PathTooLongToReadIsLeftAlone) {
    const std::string huge(40000, 'h');
    // A value longer than the limit must not be read in part and written back, as that would lose
    // the user's own entries.
    EXPECT_EQ(ExtendedPath(huge.c_str(), "/opt/java/lib/server/libjvm.so"), huge);
}

TEST_F(StartupTest, NoRuntimeFound) {
    // An empty search order means no place is tried, which gives the final message without any
    // candidate line.
    ReplaceSettingText(kSearchOrder, "");
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Unable to locate suitable Java Runtime Environment on this machine.\n");
}

TEST_F(StartupTest, JavaHomeWithoutARuntimeNamesItsCandidatesThenFails) {
    setenv("JAVA_HOME", scratch_.c_str(), 1);
    ReplaceSettingText(kSearchOrder, "5");
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    unsetenv("JAVA_HOME");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, scratch_ + "/jre/lib/amd64/server/libjvm.so\n" +
                       "Unable to locate suitable Java Runtime Environment on this machine.\n");
}

TEST_F(StartupTest, LibraryThatDoesNotLoad) {
    // A name with printf directives shows them unchanged.
    const std::string library = MakeFile("100%s%d.so");
    ReplaceSettingText(kRuntimePath, ("missing.so;" + library).c_str());
    ReplaceSettingText(kSearchOrder, "0");
    setenv("PATH", "/bin", 1);
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    EXPECT_EQ(err, "Unable to load JVM: " + library + "\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::string(SettingText(kRuntimePath)), library) << "the located path replaces the setting";
    // On Linux the application's PATH stays as it was: the runtime's
    // folders are for the Windows DLL search.
    EXPECT_STREQ(std::getenv("PATH"), "/bin");
}

// With setting 2032 the failure carries the loader's reason, as the
// error-with-reason messages do; without it, the message alone.
TEST_F(StartupTest, LibraryThatDoesNotLoadWithTheSystemsReason) {
    const std::string library = MakeFile("junk.so");
    ReplaceSettingText(kRuntimePath, library.c_str());
    ReplaceSettingText(kSearchOrder, "0");
    setenv("PATH", "/bin", 1);
    SetSettingFlag(kLoadFailureReason, true);
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    EXPECT_EQ(out, "");
    const std::string head = "Unable to load JVM: " + library + "\n\nReason: ";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    // dlopen's own words, naming the file.
    EXPECT_NE(err.find(library + ": ", head.size()), std::string::npos) << err;
    // Allows for the file name, the colon and space after it, and at least three characters more,
    // so a reason that stops after the name does not pass. The loader's exact wording is left
    // open.
    EXPECT_GT(err.size(), head.size() + library.size() + 4) << err;
}

// A quiet JAVA_HOME (setting 2016) names its candidates in the trace only.
TEST_F(StartupTest, QuietJavaHomeWritesNoCandidateLine) {
    setenv("JAVA_HOME", scratch_.c_str(), 1);
    ReplaceSettingText(kSearchOrder, "5");
    SetSettingFlag(kQuietJavaHome, true);
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    unsetenv("JAVA_HOME");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Unable to locate suitable Java Runtime Environment on this machine.\n");
}

// A library found by a configured path or JAVA_HOME that is built for another
// machine does not load; the failure says so, with its version when the
// runtime has a `release` file. The search itself is unchanged: the first
// library that exists is taken.
TEST_F(StartupTest, LibraryOfAnotherMachineIsNamedWhenItDoesNotLoad) {
    auto elf = [](unsigned char elfClass, uint16_t machine) {
        std::string b(64, '\0');
        b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
        b[4] = static_cast<char>(elfClass);
        b[5] = 1;
        b[18] = static_cast<char>(machine & 0xFF);
        return b;
    };
    struct Case {
        const char* name;
        std::string header;
        const char* release;  // nullptr: no release file
        const char* order;    // 0: configured path, 5: JAVA_HOME
        std::string expected;
    };
    const Case cases[] = {
        {"32-bit, configured", elf(1, 3), "JAVA_VERSION=\"17.0.9\"\n", "0",
         "Found Java 17 at %s, but it is 32-bit and this launcher is 64-bit.\n"},
        {"ARM64, JAVA_HOME", elf(2, 183), "JAVA_VERSION=\"21\"\n", "5",
         "Found Java 21 at %s, but it is ARM64 and this launcher is 64-bit.\n"},
        {"32-bit, no release file", elf(1, 3), nullptr, "0",
         "Found Java (version unknown) at %s, but it is 32-bit and this launcher is 64-bit.\n"},
        // This machine's own header that still does not load, and no library
        // at all: the load failure as before.
        {"own machine", elf(2, 62), "JAVA_VERSION=\"17\"\n", "0", "Unable to load JVM: %s\n"},
        // (Below JAVA_HOME such a file is judged before it is taken, and
        // passed over as no runtime library: see the discovery tests.)
        {"no header", "not a library\n", nullptr, "0", "Unable to load JVM: %s\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadShippedSettings();
        ResetRuntimeLocation();
        const std::string home = scratch_ + "/home" + std::to_string(n++);
        ASSERT_EQ(std::system(("mkdir -p '" + home + "/lib/server'").c_str()), 0);
        const std::string library = home + "/lib/server/libjvm.so";
        auto write = [](const std::string& path, const std::string& bytes) {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr) << path;
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        };
        write(library, c.header);
        if (c.release) write(home + "/release", c.release);
        ReplaceSettingText(kRuntimePath, library.c_str());
        ReplaceSettingText(kSearchOrder, c.order);
        setenv("JAVA_HOME", home.c_str(), 1);
        std::string out, err;
        EXPECT_FALSE(Start(&out, &err));
        unsetenv("JAVA_HOME");
        std::string expected = c.expected;
        expected.replace(expected.find("%s"), 2, library);
        // JAVA_HOME names the candidate it takes whatever its version first
        // (the JDK layout that follows is judged in silence).
        if (c.order[0] == '5') expected = home + "/jre/lib/amd64/server/libjvm.so\n" + expected;
        EXPECT_EQ(err, expected);
        EXPECT_EQ(out, "");
    }
}

TEST_F(StartupTest, LibraryWithoutTheInvocationInterface) {
    // A real library that loads but exports no JNI functions, which gets StartJvm past the load
    // and on to the next failure. The path holds for some distributions only, so the test is
    // skipped where it is absent.
    const char* library = "/lib/x86_64-linux-gnu/libm.so.6";
    if (access(library, R_OK) != 0) GTEST_SKIP() << "no " << library << " here";
    ReplaceSettingText(kRuntimePath, library);
    ReplaceSettingText(kSearchOrder, "0");
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    EXPECT_EQ(err, std::string("Unable to locate JNI interfaces in ") + library + "\n");
}

TEST_F(StartupTest, EarlyWorkingDirectoryIsEnteredBeforeTheSearch) {
    ASSERT_EQ(mkdir((scratch_ + "/rel").c_str(), 0755), 0);
    MakeFile("rel/notalib.so");
    SetSettingFlag(kEarlyWorkingDir, true);
    ReplaceSettingText(kWorkingDirectory, scratch_.c_str());
    // Relative to the scratch directory, so the file is found only if that directory was entered
    // before the search. The message keeps the backslash: the setting is shown as written, though
    // the file was opened through a converted path.
    ReplaceSettingText(kRuntimePath, "rel\\notalib.so");
    ReplaceSettingText(kSearchOrder, "0");
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    EXPECT_EQ(err, "Unable to load JVM: rel\\notalib.so\n") << "found relative to the working directory";
}

TEST_F(StartupTest, EarlyWorkingDirectoryThatCannotBeEnteredStopsTheStart) {
    SetSettingFlag(kEarlyWorkingDir, true);
    const std::string missing = scratch_ + "/missing";
    ReplaceSettingText(kWorkingDirectory, missing.c_str());
    // With an empty search order, a search that ran after the failure would print "Unable to
    // locate". The absence of that text is what proves that StartJvm stopped early.
    ReplaceSettingText(kSearchOrder, "");
    std::string out, err;
    EXPECT_FALSE(Start(&out, &err));
    EXPECT_EQ(err.rfind("Error accessing file/directory: " + missing + "\n", 0), 0u) << err;
    EXPECT_EQ(err.find("Unable to locate"), std::string::npos) << "no search after the failure";
}

// The hook takes a va_list, as the VM's vfprintf callback does. This wrapper lets a test call it
// with ordinary arguments and hands back its result.
jint CallOutputHook(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const jint result = JvmOutputHook(stderr, format, args);
    va_end(args);
    return result;
}

// Reads the whole capture buffer, with one more byte for a terminator. The string is built from
// the returned length, so its content does not decide where it ends.
std::string Captured() {
    std::vector<char> text(kCaptureCapacity + 1);
    const std::size_t n = ReadCapturedOutput(text.data(), text.size());
    return std::string(text.data(), n);
}

// The result counts the characters formatted, before carriage returns are added: "plain\n" gives 6
// while 7 characters are captured. A newline gets its carriage return even if one is already
// there. Directives inside an argument are left as text, which shows that the formatted message is
// not used as a format again.
TEST(JvmOutputHook, FormatsOnceAndAddsCarriageReturns) {
    InitCaptureLock();
    struct Case {
        jint result;
        std::string captured;
        jint (*call)();
    };
    const Case cases[] = {
        {6, "plain\r\n", [] { return CallOutputHook("plain\n"); }},
        {9, "x=5 (ok)\r\n", [] { return CallOutputHook("%s=%d (%s)\n", "x", 5, "ok"); }},
        {11, "100% done\r\r\n", [] { return CallOutputHook("100%% done\r\n"); }},
        {6, "a%d%sb", [] { return CallOutputHook("a%sb", "%d%s"); }},
        {4, "\r\n\r\n\r\n\r\n", [] { return CallOutputHook("\n\n\n\n"); }},
        {0, "", [] { return CallOutputHook(""); }},
    };
    for (const Case& c : cases) {
        // The captured text is kept for the whole process and grows with each call, so it is
        // emptied before each case and once more at the end for later tests.
        ClearCapturedOutput();
        EXPECT_EQ(c.call(), c.result) << c.captured;
        EXPECT_EQ(Captured(), c.captured);
    }
    ClearCapturedOutput();
}

// The longest message kept whole is 4095 characters; one more and the result is -1, though the
// first 4095 are still captured. The limit applies before carriage returns are added, so 4095
// newlines give 8190 captured characters and none is lost.
TEST(JvmOutputHook, LongMessagesAreCutTo4095Characters) {
    InitCaptureLock();
    struct Case {
        std::size_t length;
        char fill;
        jint result;
        std::string captured;
    };
    const Case cases[] = {
        {5000, 'x', -1, std::string(4095, 'x')},
        {4096, 'y', -1, std::string(4095, 'y')},
        {4095, 'z', 4095, std::string(4095, 'z')},
        // Every character doubled still fits the copy.
        {4095, '\n', 4095, [] {
             std::string s;
             for (int i = 0; i < 4095; ++i) s += "\r\n";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        ClearCapturedOutput();
        const std::string text(c.length, c.fill);
        EXPECT_EQ(CallOutputHook("%s", text.c_str()), c.result) << c.length;
        EXPECT_EQ(Captured(), c.captured) << c.length;
    }
    ClearCapturedOutput();
}

// The hooks end the process, so they run in a child. The threadsafe style starts the test program
// afresh for it, which suits tests that start threads, and SetUp runs again there, giving the
// child its own settings.
class JvmEndHooks : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LoadShippedSettings();
    }
    void TearDown() override { ResetSettings(); }
};

// With g_runSuccess off there is no service to wait for: the hook must end at once, with the
// status it was given.
TEST_F(JvmEndHooks, ExitHookEndsWithTheVmStatus) {
    EXPECT_EXIT(
        {
            g_runSuccess = false;
            JvmExitHook(7);
        },
        ::testing::ExitedWithCode(7), "");
}

// The service's end: a thread standing in for ServiceMain waits for the stop
// event, reports, and sets the finished flag last.
plat::Handle g_standInEvent = nullptr;
// Kept reachable (and the store kept) until the process ends.
plat::Handle volatile g_standInThread = nullptr;

// The wait has a limit of 10 seconds, so a hook that does not signal the event gives "no stop
// event" and a failed match, not a test that hangs. The pause of 300 ms gives a hook that fails to
// wait time to end the process before the last line is written. The flag is set after that line
// because the hook may end the process as soon as it sees it.
void StandInServiceMain(void*) {
    const bool signalled = plat::WaitEvent(g_standInEvent, 10000);
    std::fprintf(stderr, signalled ? "stop event seen\n" : "no stop event\n");
    plat::SleepMs(300);
    std::fprintf(stderr, "service finished\n");
    g_serviceFinished = true;
}

TEST_F(JvmEndHooks, ExitHookWaitsForTheServiceToFinishWhileRunning) {
    // The flag is cleared and the event registered before the thread starts, since the thread uses
    // both. Finding the two lines in this order shows that the hook signalled the stop and then
    // waited for the finished flag before ending with status 4.
    EXPECT_EXIT(
        {
            g_runSuccess = true;
            g_serviceFinished = false;
            g_standInEvent = plat::CreateAutoResetEvent();
            SetStopEvent(g_standInEvent);
            g_standInThread = plat::StartThread(StandInServiceMain, nullptr);
            JvmExitHook(4);
        },
        ::testing::ExitedWithCode(4), "stop event seen\nservice finished\n");
}

TEST_F(JvmEndHooks, AbortHookReportsAndAborts) {
    // Without a running service the hook reports and aborts without waiting. The process must die
    // by SIGABRT and not through a normal exit.
    EXPECT_EXIT(
        {
            g_runSuccess = false;
            JvmAbortHook();
        },
        ::testing::KilledBySignal(SIGABRT), "JVM has aborted due to an internal error.\n");
}

TEST_F(JvmEndHooks, AbortHookWaitsForTheServiceToFinishWhileRunning) {
    // The abort message comes first in the expected text: the hook reports before it signals the
    // stop, so the message is out even if the service takes long to finish. The abort follows the
    // wait.
    EXPECT_EXIT(
        {
            g_runSuccess = true;
            g_serviceFinished = false;
            g_standInEvent = plat::CreateAutoResetEvent();
            SetStopEvent(g_standInEvent);
            g_standInThread = plat::StartThread(StandInServiceMain, nullptr);
            JvmAbortHook();
        },
        ::testing::KilledBySignal(SIGABRT),
        "JVM has aborted due to an internal error.\nstop event seen\nservice finished\n");
}

}  // namespace
}  // namespace kv
