/*
 * Exercises the steps taken before the application is started: cutting a program path to its
 * directory, changing the working directory, and recognising the service switches. These steps act
 * on state that belongs to the whole process, namely the current directory, the settings table and
 * g_serviceMode. The LaunchSteps fixture therefore works in a temporary directory and resets the
 * settings around each test. The table tests also set up their starting state again for every row,
 * since one row's result would otherwise leak into the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "directories/directories.h"
#include "launcher/launch.h"
#include "report/report.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Only the last separator and what follows it go, so "rel/dir/" loses just its slash. A root keeps
// its separator: "/kelvora" becomes "/" and "C:/app.exe" becomes "C:/", as "C:" alone would mean
// something else. Without a separator the text stays as it was and the result is false.
TEST(CutToDirectory, KeepsTheDirectoryAndRootSeparators) {
    struct Case {
        const char* path;
        bool cut;
        const char* expected;
    } cases[] = {
        {"/opt/app/kelvora", true, "/opt/app"},
        {"/kelvora", true, "/"},
        {"C:/app.exe", true, "C:/"},
        {"C:/dir/app.exe", true, "C:/dir"},
        {"rel/dir/", true, "rel/dir"},
        {"a/b/c.exe", true, "a/b"},
        {"app.exe", false, "app.exe"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string buf = c.path;
        EXPECT_EQ(plat::CutToDirectory(buf.data()), c.cut) << c.path;
        // The cut is made in place by a terminator, which does not change buf.size(). The result
        // has to be compared as a C string.
        EXPECT_STREQ(buf.c_str(), c.expected) << c.path;
    }
#ifdef _WIN32
    std::string win = "C:\\app\\k.exe";
    EXPECT_TRUE(plat::CutToDirectory(win.data()));
    EXPECT_STREQ(win.c_str(), "C:\\app");
#endif
}

class LaunchSteps : public kv::testing::InTempDir {
protected:
    void SetUp() override {
        // The base class comes first here and last in TearDown, so the temporary directory exists
        // for as long as the fixture's own steps run.
        InTempDir::SetUp();
        ResetSettings();
        ReplaceSettingText(kMsgFileAccess, "Error accessing file/directory: %s");
    }
    void TearDown() override {
        g_serviceMode.store(false);
        ResetSettings();
        InTempDir::TearDown();
    }
    static std::string Cwd() { return fs::current_path().string(); }
};

TEST_F(LaunchSteps, WorkingDirectoryStepBothForms) {
    fs::create_directories(dir() / "start");
    fs::create_directories(dir() / "work");
    const std::string start = (dir() / "start").string();
    const std::string work = (dir() / "work").string();
    const std::string missing = (dir() / "missing").string();
    fs::current_path(start);
    // Saved once for all rows. From here on the rows move the current directory, and only the
    // saved value still names the start.
    ASSERT_TRUE(SaveStartDirectory());
    EXPECT_EQ(std::string(StartDirectory()), start);

    // The early step enters a configured directory whatever the flag says, and does nothing
    // without one. The late step goes to the start when returnToStart is set, even if a directory
    // is configured; otherwise it enters the configured one. A missing directory fails in either
    // step and leaves the current directory alone.
    struct Case {
        bool returnToStart;
        std::string workingDir;
        bool early;
        bool ok;
        std::string cwdAfter;  // "" : unchanged
    } cases[] = {
        {true, "", false, true, start},    // the shipped table: back to the start
        {true, "", true, true, ""},        // ... and the early step does nothing
        {true, work, true, true, work},
        {true, work, false, true, start},
        {false, work, false, true, work},
        {false, "", false, true, ""},
        {false, missing, false, false, ""},
        {true, missing, true, false, ""},
    };
    for (const Case& c : cases) {
        const std::string label = c.workingDir + (c.early ? " early" : " late") +
                                  (c.returnToStart ? " return" : " stay");
        // Every row sets out from dir(), which is what an empty cwdAfter is compared with.
        fs::current_path(dir());
        SetSettingFlag(kReturnToStartDir, c.returnToStart);
        ReplaceSettingText(kWorkingDirectory, c.workingDir.c_str());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ChangeToWorkingDirectory(c.early), c.ok) << label;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(Cwd(), c.cwdAfter.empty() ? dir().string() : c.cwdAfter) << label;
        if (c.ok) {
            EXPECT_EQ(err, "") << label;
        } else {
            // rfind with position 0 tests for a prefix. What follows "Reason: " is the system's
            // own wording and is left out of the check.
            EXPECT_EQ(err.rfind("Error accessing file/directory: " + c.workingDir + "\n\nReason: ", 0), 0u)
                << label << ": " << err;
        }
    }
}

TEST_F(LaunchSteps, StartDirectoryThatCannotBeReadIsReported) {
    fs::create_directories(dir() / "gone");
    fs::current_path(dir() / "gone");
    // On Linux a directory can be removed while it is the current one. Asking for the current
    // directory then fails, which is the error wanted here.
    fs::remove(dir() / "gone");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(SaveStartDirectory());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // No path could be read, so the message carries the word CURRENT_DIR in its place.
    EXPECT_EQ(err.rfind("Error accessing file/directory: CURRENT_DIR\n\nReason: ", 0), 0u) << err;
}

TEST_F(LaunchSteps, EnterExecutableDirectoryGoesBesideTheProgram) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    ASSERT_TRUE(EnterExecutableDirectory());
    EXPECT_EQ(fs::current_path(), exe.parent_path());
}

TEST_F(LaunchSteps, ServiceSwitchesAreFirstExactAndConfigured) {
    ReplaceSettingText(kInstallSwitch, "-install");
    ReplaceSettingText(kUninstallSwitch, "-uninstall");
    ReplaceSettingText(kServiceSwitch, "-startlauncherinservicemode");
    // The switch must be the first argument and match in case. Install and service mode take name,
    // description and start type, where "0" and "abc" both give a manual start and "2" does not.
    // Uninstall takes the name only. With serviceArguments off the switch is still handled, but
    // the configured values stay.
    struct Case {
        std::vector<std::string> args;
        bool serviceArguments;
        bool handled;
        const char* name;         // service name afterwards
        const char* description;  // service description afterwards
        bool manualStart;
    } cases[] = {
        {{"prog"}, true, false, "Configured", "Configured service", false},
        {{"prog", "app-arg"}, true, false, "Configured", "Configured service", false},
        {{"prog", "app-arg", "-install"}, true, false, "Configured", "Configured service", false},
        {{"prog", "-INSTALL", "X"}, true, false, "Configured", "Configured service", false},
        {{"prog", "-install", "Svc", "Desc", "0"}, true, true, "Svc", "Desc", true},
        {{"prog", "-install", "Svc", "Desc", "abc"}, true, true, "Svc", "Desc", true},
        {{"prog", "-install", "Svc", "Desc", "2"}, true, true, "Svc", "Desc", false},
        {{"prog", "-install", "Svc"}, true, true, "Svc", "Configured service", false},
        {{"prog", "-install", "Svc", "Desc", "0"}, false, true, "Configured", "Configured service", false},
        {{"prog", "-uninstall", "Svc", "Desc", "0"}, true, true, "Svc", "Configured service", false},
        {{"prog", "-uninstall", "Svc"}, false, true, "Configured", "Configured service", false},
        {{"prog", "-startlauncherinservicemode", "Svc", "Desc", "0"}, true, true, "Svc", "Desc", true},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        // A handled switch overwrites these settings, so each row starts from the configured
        // values again.
        ReplaceSettingText(kServiceName, "Configured");
        ReplaceSettingText(kServiceDescription, "Configured service");
        SetSettingFlag(kManualStart, false);
        SetSettingFlag(kServiceArguments, c.serviceArguments);
        // argv needs writable strings, so the row's arguments are copied. The pointers stay good
        // because copies is not resized after they are taken.
        std::vector<std::string> copies = c.args;
        std::vector<char*> argv;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        int status = -1;
        const bool handled = HandleServiceSwitches(static_cast<int>(c.args.size()), argv.data(), &status);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        // Cleared after every row, so that service mode cannot carry over to the next.
        g_serviceMode.store(false);
        EXPECT_EQ(handled, c.handled) << label;
        EXPECT_STREQ(SettingText(kServiceName), c.name) << label;
        EXPECT_STREQ(SettingText(kServiceDescription), c.description) << label;
        EXPECT_EQ(SettingFlag(kManualStart), c.manualStart) << label;
    }
}

TEST_F(LaunchSteps, AnEmptySwitchSettingNeverMatches) {
    // With an empty setting and an empty first argument a plain comparison would find them equal.
    // An empty setting has to mean that the switch is turned off.
    ReplaceSettingText(kInstallSwitch, "");
    ReplaceSettingText(kUninstallSwitch, "");
    ReplaceSettingText(kServiceSwitch, "");
    std::string prog = "prog", empty;
    char* argv[] = {prog.data(), empty.data(), nullptr};
    int status = -1;
    EXPECT_FALSE(HandleServiceSwitches(2, argv, &status));
    // The status is set even when nothing was handled: it went in as -1 and comes out as 0.
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kv
