// Class-data sharing on Windows: the win64 launcher under Wine with the test
// runtime, which records a class list when asked, dumps an archive from it
// and crashes on a damaged one as HotSpot does. The options passed, the
// detached maker and its rename into the user's cache, and the damaged
// archive that is never passed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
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
    bool Pack(const std::vector<std::string>& extra = {}) {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("JRE/release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"17.0.2\"\n");
        dir.Write("JRE/bin/client/classes.jsa", "the base archive");
        dir.Write("app.jar", "classes");
        dir.MakeDir("local");
        std::vector<std::string> options = {"--main-class", "com.example.Main", "--search-order", "0", "--stdout-mode", "0",
                                            "--stderr-mode", "0", "--app-options", "", "--jvm-options", "", "--class-path",
                                            "app.jar", "--class-data-sharing", "auto"};
        options.insert(options.end(), extra.begin(), extra.end());
        return kvtest::Pack(exe, options);
    }
    std::string transcriptPath;
    // toFiles: the run's output goes to files, and Run returns when the
    // launcher ends (Wine hands a detached child the Unix streams, so RunWine
    // would wait for the maker too).
    RunResult Run(const std::string& steps = "print-out hello\n", bool toFiles = false) {
        dir.Write("scenario.txt", "class com/example/Main\n" + steps);
        transcriptPath = dir.Path("transcript-" + std::to_string(runs++) + ".txt");
        RunOptions options;
        options.env = {{"KELVORA_FAKEJVM_SCENARIO", dir.Path("scenario.txt")},
                       {"KELVORA_FAKEJVM_TRANSCRIPT", transcriptPath},
                       {"LOCALAPPDATA", dir.WinPath("local")},
                       {"KELVORA_TRACE", "1"}};
        options.cwd = dir.path();
        RunResult r = toFiles ? RunWineToFiles(exe, {}, options) : RunWine(exe, {}, options);
        transcript = Lines(ReadFile(transcriptPath));
        trace = r.Err();
        FindAppFolder();
        return r;
    }
    // Once the maker of the last run has published (or given up): the
    // cache holds no record, job or temporary file, and the transcript (the
    // maker's VM appends to it) is read again. False when that never came.
    bool WaitForMaker() {
        const bool settled = WaitUntil([&] {
            bool busy = false;
            for (const std::string& n : CacheFiles())
                busy = busy || EndsWith(n, ".lst") || EndsWith(n, ".job") || EndsWith(n, ".tmp");
            const std::string text = ReadFile(transcriptPath);
            return !busy && (text.find("vm archive dumped") != std::string::npos ||
                             text.find("vm dump refused") != std::string::npos);
        }, std::chrono::seconds(90), std::chrono::milliseconds(100));
        transcript = Lines(ReadFile(transcriptPath));
        return settled;
    }
    std::vector<std::string> Archives() const {
        std::vector<std::string> out;
        for (const std::string& n : CacheFiles())
            if (EndsWith(n, ".jsa")) out.push_back(n);
        return out;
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
        const std::string marker = "class-data sharing: recording for the archive into ";
        const auto at = trace.find(marker);
        if (at == std::string::npos) return;
        std::string win = trace.substr(at + marker.size());
        win = win.substr(0, win.find_first_of("\r\n"));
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
        if (AppFolder().empty()) return names;
        for (const auto& e : fs::directory_iterator(AppFolder(), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static bool EndsWith(const std::string& text, const std::string& suffix) {
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
};

bool EndsWith(const std::string& text, const std::string& suffix) { return SharingApp::EndsWith(text, suffix); }

TEST(WineSharing, FirstRunMakesTheArchiveTheNextUsesItADamagedOneIsNeverPassed) {
    SharingApp app;
    ASSERT_TRUE(app.Pack());

    // First run: the VM records its classes into a file of this process;
    // once the run has ended, a detached maker dumps the archive from that
    // list, and it is renamed into the cache under its size. The run
    // returns while the maker still works (it holds none of the run's
    // streams).
    RunResult r = app.Run("print-out hello\ndump-sleep 4000\n", true);
    ASSERT_EQ(r.status, 0) << r << app.trace;
    EXPECT_EQ(r.Out(), "hello\n");
    const std::vector<std::string> record = app.Matching("\"-XX:DumpLoadedClassList=");
    ASSERT_EQ(record.size(), 1u) << ::testing::PrintToString(app.transcript);
    EXPECT_NE(record[0].find("\\Kelvora\\app-"), std::string::npos) << record[0];
    ASSERT_FALSE(app.AppFolder().empty()) << app.trace;
    EXPECT_TRUE(EndsWith(record[0], ".lst\"")) << record[0];
    EXPECT_GE(app.Matching("\"-Xlog:cds=off\"").size(), 1u);
    EXPECT_GE(app.Matching("\"-Xlog:cds+dynamic=off\"").size(), 1u);
    EXPECT_EQ(app.Matching("vm class list written").size(), 1u) << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(app.Archives(), std::vector<std::string>{}) << "the run returned before the archive existed";
    ASSERT_TRUE(app.WaitForMaker()) << ::testing::PrintToString(app.CacheFiles());
    // The maker's VM: a dump from the run's list into a file of its own.
    const std::vector<std::string> dump = app.Matching("\"-XX:SharedClassListFile=");
    ASSERT_EQ(dump.size(), 1u) << ::testing::PrintToString(app.transcript);
    EXPECT_TRUE(EndsWith(dump[0], ".lst\"")) << dump[0];
    EXPECT_EQ(app.Matching("\"-Xshare:dump\"").size(), 1u);
    EXPECT_TRUE(EndsWith(app.Matching("\"-XX:SharedArchiveFile=").at(0), ".tmp\""));
    EXPECT_EQ(app.Matching("\"-Djava.class.path=").size(), 2u) << "the maker dumps the run's class path";
    std::vector<std::string> files = app.Archives();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(app.CacheFiles()) << app.trace;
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
    // does) is never passed: removed, the run goes on and records again.
    fs::resize_file(archive, 100);
    r = app.Run();
    ASSERT_EQ(r.status, 0) << r << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(r.Out(), "hello\n");
    EXPECT_TRUE(app.Matching(".jsa\"").empty()) << ::testing::PrintToString(app.transcript);
    EXPECT_TRUE(app.Matching("CRASH").empty());
    ASSERT_TRUE(app.WaitForMaker());
    EXPECT_EQ(app.Matching("vm archive dumped").size(), 1u);
    files = app.Archives();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    EXPECT_EQ(fs::file_size(app.AppFolder() + "/" + files[0]), kFakeArchiveBytes);
}

// System.exit ends the process inside the VM: the exit hook the launcher
// gives a first run hands the record to the maker, and the status stays the
// application's.
TEST(WineSharing, AFirstRunEndedBySystemExitPublishesTheArchive) {
    SharingApp app;
    ASSERT_TRUE(app.Pack());
    RunResult r = app.Run("print-out bye\nexit 3\n");
    EXPECT_EQ(r.status, 3) << r << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(r.Out(), "bye\n");
    EXPECT_EQ(app.Matching("\"exit\" hook").size(), 1u) << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(app.Matching("vm hook exit 3").size(), 1u);
    ASSERT_TRUE(app.WaitForMaker()) << ::testing::PrintToString(app.CacheFiles());
    const std::vector<std::string> files = app.Archives();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files) << app.trace;
    EXPECT_TRUE(EndsWith(files[0], "." + std::to_string(kFakeArchiveBytes) + ".jsa")) << files[0];
}

// The older archive of the application goes when a new one is made, even
// though the VM wrote it read-only.
TEST(WineSharing, ANewClassPathReplacesTheOlderArchive) {
    SharingApp app;
    ASSERT_TRUE(app.Pack());
    ASSERT_EQ(app.Run().status, 0);
    ASSERT_TRUE(app.WaitForMaker());
    std::vector<std::string> before = app.Archives();
    ASSERT_EQ(before.size(), 1u);
    chmod((app.AppFolder() + "/" + before[0]).c_str(), 0444);  // Wine: the read-only attribute
    app.dir.Write("app.jar", "other classes");
    RunResult r = app.Run();
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_TRUE(app.WaitForMaker());
    EXPECT_EQ(app.Matching("vm archive dumped").size(), 1u);
    const std::vector<std::string> after = app.Archives();
    ASSERT_EQ(after.size(), 1u) << ::testing::PrintToString(after) << app.trace;
    EXPECT_NE(after[0], before[0]);
}

// A Windows image cannot be trained on Linux: `kelvora-pack image --train`
// refuses it and writes nothing. A Windows launcher naming a trained archive
// that is not there (or not its own) says why in the trace and makes its
// per-user archive on the first run, as without one.
// A runtime of 26 or later: the key holds the machine's class, from the
// processors and memory as Windows reports them (Wine: the host's).
TEST(WineSharing, AKeyOf26HoldsTheMachinesClassAsWindowsCountsIt) {
    SharingApp app;
    ASSERT_TRUE(app.Pack());
    app.dir.Write("JRE/release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"26\"\n");
    RunResult first = app.Run("print-out hello\n", true);
    EXPECT_EQ(first.status, 0) << app.trace;
    const std::string marker = "class-data sharing: the key holds a ";
    const auto at = app.trace.find(marker);
    ASSERT_NE(at, std::string::npos) << app.trace;
    char kind[8] = {};
    unsigned long long processors = 0;
    unsigned long long mib = 0;
    ASSERT_EQ(std::sscanf(app.trace.c_str() + at + marker.size(), "%6s class machine (%llu processors, %llu MiB)", kind,
                          &processors, &mib),
              3)
        << app.trace;
    EXPECT_STREQ(kind, processors >= 2 && mib >= 1792 ? "server" : "client") << app.trace;
    EXPECT_GE(processors, 1u);
    EXPECT_LE(processors, std::thread::hardware_concurrency());
    const unsigned long long host = static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
                                    static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) >> 20;
    EXPECT_GT(mib, host / 2) << "the host has " << host << " MiB";
    EXPECT_LE(mib, host + 1) << "the host has " << host << " MiB";
    app.WaitForMaker();
}

TEST(WineSharing, AWindowsImageGetsNoTrainedArchiveAndMakesItsOwn) {
    SharingApp app;
    ASSERT_TRUE(app.Pack({"--trained-archive", "lib\\kelvora-trained.jsa"}));
    RunResult refused = RunPack({"image", "--target", "win64", "--runtime", app.dir.Path("JRE"), "--jars", "lib",
                                 "--main-class", "com.example.Main", "--class-path", app.dir.Path("app.jar"), "-o",
                                 app.dir.Path("image"), "--train", "x"});
    EXPECT_EQ(refused.status, 2) << refused.Err();
    EXPECT_NE(refused.Err().find("a Windows image cannot do here"), std::string::npos) << refused.Err();
    EXPECT_FALSE(fs::exists(app.dir.Path("image")));

    RunResult first = app.Run("print-out hello\n", true);
    EXPECT_EQ(first.status, 0) << app.trace;
    EXPECT_NE(app.trace.find("class-data sharing: the trained archive "), std::string::npos) << app.trace;
    EXPECT_NE(app.trace.find("kelvora-trained.jsa has no readable key"), std::string::npos) << app.trace;
    EXPECT_NE(app.trace.find("class-data sharing: the per-user archive instead"), std::string::npos) << app.trace;
    EXPECT_NE(app.trace.find("class-data sharing: recording for the archive into "), std::string::npos) << app.trace;
    ASSERT_TRUE(app.WaitForMaker());
    EXPECT_EQ(app.Archives().size(), 1u) << ::testing::PrintToString(app.CacheFiles());
}

}  // namespace
}  // namespace kvtest
