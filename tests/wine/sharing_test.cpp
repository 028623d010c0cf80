// Class-data sharing on Windows: the win64 launcher under Wine with the test
// runtime, which writes an archive at exit when asked and crashes on a
// damaged one as HotSpot does. The options passed, the rename into the
// user's cache and the damaged archive that is never passed.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long kFakeArchiveBytes = 12288;  // what the test runtime writes

struct SharingApp {
    TestDir dir;
    std::string exe = dir.Path("app.exe");
    std::vector<std::string> transcript;
    std::string trace;
    int runs = 0;

    // The test runtime as a Java 17 with its base archive, and a launcher of
    // it with sharing on; LOCALAPPDATA is a folder of the test.
    bool Pack() {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("JRE/release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"17.0.2\"\n");
        dir.Write("JRE/bin/client/classes.jsa", "the base archive");
        dir.Write("app.jar", "classes");
        dir.MakeDir("local");
        return kvtest::Pack(exe, {"--main-class", "com.example.Main", "--search-order", "0", "--stdout-mode", "0",
                                  "--stderr-mode", "0", "--app-options", "", "--jvm-options", "", "--class-path",
                                  "app.jar", "--class-data-sharing", "auto"});
    }
    RunResult Run(const std::string& steps = "print-out hello\n") {
        dir.Write("scenario.txt", "class com/example/Main\n" + steps);
        const std::string transcriptPath = dir.Path("transcript-" + std::to_string(runs++) + ".txt");
        RunOptions options;
        options.env = {{"KELVORA_FAKEJVM_SCENARIO", dir.Path("scenario.txt")},
                       {"KELVORA_FAKEJVM_TRANSCRIPT", transcriptPath},
                       {"LOCALAPPDATA", dir.WinPath("local")},
                       {"KELVORA_TRACE", "1"}};
        options.cwd = dir.path();
        RunResult r = RunWine(exe, {}, options);
        transcript = Lines(ReadFile(transcriptPath));
        trace = r.Err();
        FindAppFolder();
        return r;
    }
    std::vector<std::string> Matching(const std::string& part) const {
        std::vector<std::string> out;
        for (const std::string& line : transcript)
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
    // The application's cache folder (Linux path), as the first run's trace
    // names it: under the LOCALAPPDATA given, or Wine's own when Wine sets
    // the variable from the user's profile.
    std::string appFolder;
    ~SharingApp() {
        std::error_code ec;
        if (!appFolder.empty()) fs::remove_all(appFolder, ec);
    }
    void FindAppFolder() {
        if (!appFolder.empty()) return;
        const std::string marker = "class-data sharing: making archive ";
        const auto at = trace.find(marker);
        if (at == std::string::npos) return;
        std::string win = trace.substr(at + marker.size());
        win = win.substr(0, win.find(" at exit"));
        win = win.substr(0, win.rfind('\\'));
        if (win.size() > 2 && (win[0] == 'Z' || win[0] == 'z') && win[1] == ':') {
            appFolder = win.substr(2);
            std::replace(appFolder.begin(), appFolder.end(), '\\', '/');
        } else {
            appFolder = SharedPrefix().LinuxPathOf(win);
        }
    }
    std::string AppFolder() const { return appFolder; }
    std::vector<std::string> CacheFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(AppFolder(), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(WineSharing, FirstRunMakesTheArchiveTheNextUsesItADamagedOneIsNeverPassed) {
    SharingApp app;
    ASSERT_TRUE(app.Pack());

    // First run: the VM is asked to write a file of this process, which is
    // renamed into the cache under its size once the VM has ended.
    RunResult r = app.Run();
    ASSERT_EQ(r.status, 0) << r << app.trace;
    EXPECT_EQ(r.Out(), "hello\n");
    const std::vector<std::string> make = app.Matching("\"-XX:ArchiveClassesAtExit=");
    ASSERT_EQ(make.size(), 1u) << ::testing::PrintToString(app.transcript);
    EXPECT_NE(make[0].find("\\Kelvora\\app-"), std::string::npos) << make[0];
    ASSERT_FALSE(app.AppFolder().empty()) << app.trace;
    EXPECT_TRUE(EndsWith(make[0], ".tmp\"")) << make[0];
    EXPECT_EQ(app.Matching("\"-Xlog:cds=off\"").size(), 1u);
    EXPECT_EQ(app.Matching("\"-Xlog:cds+dynamic=off\"").size(), 1u);
    EXPECT_EQ(app.Matching("vm archive written").size(), 1u) << ::testing::PrintToString(app.transcript);
    std::vector<std::string> files = app.CacheFiles();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files) << app.trace;
    EXPECT_TRUE(EndsWith(files[0], "." + std::to_string(kFakeArchiveBytes) + ".jsa")) << files[0];
    const std::string archive = app.AppFolder() + "/" + files[0];

    // Second run: the archive is passed and mapped; nothing is written.
    r = app.Run();
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "hello\n");
    const std::vector<std::string> use = app.Matching("\"-XX:SharedArchiveFile=");
    ASSERT_EQ(use.size(), 1u) << ::testing::PrintToString(app.transcript);
    EXPECT_TRUE(EndsWith(use[0], files[0] + "\"")) << use[0];
    EXPECT_EQ(app.Matching("vm archive mapped").size(), 1u);
    EXPECT_TRUE(app.Matching("ArchiveClassesAtExit").empty());

    // A truncated archive (the test runtime would crash on it, as HotSpot
    // does) is never passed: removed, the run goes on and makes a new one.
    fs::resize_file(archive, 100);
    r = app.Run();
    ASSERT_EQ(r.status, 0) << r << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(r.Out(), "hello\n");
    EXPECT_TRUE(app.Matching("SharedArchiveFile").empty()) << ::testing::PrintToString(app.transcript);
    EXPECT_TRUE(app.Matching("CRASH").empty());
    EXPECT_EQ(app.Matching("vm archive written").size(), 1u);
    files = app.CacheFiles();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    EXPECT_EQ(fs::file_size(app.AppFolder() + "/" + files[0]), kFakeArchiveBytes);
}

// System.exit ends the process inside the VM: the exit hook the launcher
// gives a first run publishes the archive, and the status stays the
// application's.
TEST(WineSharing, AFirstRunEndedBySystemExitPublishesTheArchive) {
    SharingApp app;
    ASSERT_TRUE(app.Pack());
    RunResult r = app.Run("print-out bye\nexit 3\n");
    EXPECT_EQ(r.status, 3) << r << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(r.Out(), "bye\n");
    EXPECT_EQ(app.Matching("\"exit\" hook").size(), 1u) << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(app.Matching("vm hook exit 3").size(), 1u);
    const std::vector<std::string> files = app.CacheFiles();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files) << app.trace;
    EXPECT_TRUE(EndsWith(files[0], "." + std::to_string(kFakeArchiveBytes) + ".jsa")) << files[0];
}

// The older archive of the application goes when a new one is made, even
// though the VM wrote it read-only.
TEST(WineSharing, ANewClassPathReplacesTheOlderArchive) {
    SharingApp app;
    ASSERT_TRUE(app.Pack());
    ASSERT_EQ(app.Run().status, 0);
    std::vector<std::string> before = app.CacheFiles();
    ASSERT_EQ(before.size(), 1u);
    chmod((app.AppFolder() + "/" + before[0]).c_str(), 0444);  // Wine: the read-only attribute
    app.dir.Write("app.jar", "other classes");
    RunResult r = app.Run();
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(app.Matching("vm archive written").size(), 1u);
    const std::vector<std::string> after = app.CacheFiles();
    ASSERT_EQ(after.size(), 1u) << ::testing::PrintToString(after) << app.trace;
    EXPECT_NE(after[0], before[0]);
}

}  // namespace
}  // namespace kvtest
