// The embedded archive under Wine: files written out with their times, kept
// when current, listed on the class path, the extraction locations, the
// switches that suppress extraction, and the remover process.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

constexpr long kTimeA = 1600000000;  // whole seconds: FILETIME holds them exactly
constexpr long kTimeB = 1500000000;


// A launcher that carries a.jar ("alpha", time A) and b.jar ("bravo!", time
// B), with the test runtime beside it and the Java streams on the console.
struct ArchiveApp {
    TestDir dir;
    std::string exe = dir.Path("app.exe");

    bool Pack(const std::vector<std::string>& more, bool embed = true) {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("src/a.jar", "alpha");
        dir.Write("src/b.jar", "bravo!");
        SetMtime(dir.Path("src/a.jar"), kTimeA);
        SetMtime(dir.Path("src/b.jar"), kTimeB);
        std::vector<std::string> args = {"--main-class", "com.example.Main", "--search-order", "0",
                                         "--stdout-mode", "0", "--stderr-mode", "0", "--app-options", ""};
        if (std::find(more.begin(), more.end(), "--class-path") == more.end()) {
            args.insert(args.end(), {"--class-path", "app.jar;"});
        }
        if (embed) {
            args.insert(args.end(), {"--embed", dir.Path("src/a.jar") + "=a.jar", "--embed",
                                     dir.Path("src/b.jar") + "=b.jar"});
        }
        args.insert(args.end(), more.begin(), more.end());
        dir.Write("JRE/bin/client/fakejvm.scenario",
                  "class com/example/Main\nprint-prop java.class.path\nprint-prop kelvora.extract.path\n");
        return kvtest::Pack(exe, args);
    }
    RunResult Run(const std::vector<std::string>& args = {}, RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = dir.path();
        return RunWine(exe, args, options);
    }
};

TEST(WineArchive, FirstRunWritesSecondKeepsCurrentCopies) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "0"}));
    // The VM gets every class path entry absolute, against the directory
    // current when it is created (the executable's).
    const std::string expected = "java.class.path=" + app.dir.WinPath("app.jar") + ";" + app.dir.WinPath("a.jar") + ";" +
                                 app.dir.WinPath("b.jar") + "\nkelvora.extract.path=.\n";
    RunResult r = app.Run();
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), expected);
    EXPECT_EQ(app.dir.Read("a.jar"), "alpha");
    EXPECT_EQ(app.dir.Read("b.jar"), "bravo!");
    EXPECT_EQ(Mtime(app.dir.Path("a.jar")), kTimeA);
    EXPECT_EQ(Mtime(app.dir.Path("b.jar")), kTimeB);

    // a.jar: other bytes, same size and time -> current, kept as it is.
    // b.jar: same size, another time -> rewritten with the entry's time.
    app.dir.Write("a.jar", "ALPHA");
    SetMtime(app.dir.Path("a.jar"), kTimeA);
    app.dir.Write("b.jar", "BRAVO?");
    SetMtime(app.dir.Path("b.jar"), kTimeA);
    r = app.Run();
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), expected);
    EXPECT_EQ(app.dir.Read("a.jar"), "ALPHA");
    EXPECT_EQ(app.dir.Read("b.jar"), "bravo!");
    EXPECT_EQ(Mtime(app.dir.Path("b.jar")), kTimeB);

    // Another size -> rewritten.
    app.dir.Write("a.jar", "alpha, longer");
    SetMtime(app.dir.Path("a.jar"), kTimeA);
    r = app.Run();
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(app.dir.Read("a.jar"), "alpha");
}

TEST(WineArchive, LocationOneIsASubdirectoryBesideTheExecutable) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "1", "--class-path", ""}));
    app.dir.MakeDir("start");
    RunResult r = app.Run({}, {.cwd = app.dir.Path("start")});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r;
    const std::string prefix = "kelvora.extract.path=.\\";
    ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << r;
    const std::string stored = lines[1].substr(prefix.size());
    // The stored main class, '-' and a digest of the archive's content.
    ASSERT_GT(stored.size(), 13u) << stored;
    EXPECT_EQ(stored.substr(0, stored.size() - 13).find_first_not_of("0123456789ABCDEF"), std::string::npos)
        << stored;
    EXPECT_EQ(stored[stored.size() - 13], '-') << stored;
    EXPECT_EQ(stored.substr(stored.size() - 12).find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
    // No configured class path: no leading ';'.
    EXPECT_EQ(lines[0], "java.class.path=" + app.dir.WinPath(stored + "/a.jar") + ";" + app.dir.WinPath(stored + "/b.jar"));
    EXPECT_EQ(app.dir.Read(stored + "/a.jar"), "alpha");
    EXPECT_EQ(app.dir.Read(stored + "/b.jar"), "bravo!");
    EXPECT_FALSE(app.dir.Exists("start/" + stored));
}

TEST(WineArchive, LocationTwoIsASubdirectoryOfTheTemporaryDirectory) {
    IsolatedPrefix prefix;  // writes below C:\users
    ASSERT_TRUE(prefix.ok());
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({}));  // the shipped location, 2
    RunResult r = app.Run({}, {.prefix = &prefix});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r;
    const std::string key = "kelvora.extract.path=";
    ASSERT_EQ(lines[1].rfind(key, 0), 0u) << r;
    const std::string where = lines[1].substr(key.size());
    EXPECT_EQ(where.rfind("C:\\users\\", 0), 0u) << where;
    EXPECT_NE(where.find("\\Temp\\"), std::string::npos) << where;
    EXPECT_EQ(lines[0], "java.class.path=" + app.dir.WinPath("app.jar") + ";" + where + "\\a.jar;" + where + "\\b.jar");
    EXPECT_EQ(ReadFile(prefix.LinuxPathOf(where + "\\a.jar")), "alpha");
    EXPECT_EQ(Mtime(prefix.LinuxPathOf(where + "\\b.jar")), kTimeB);
}

TEST(WineArchive, InstallAndUninstallSwitchesWriteNothing) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "0"}));  // no service name: the switches reach main
    for (const char* sw : {"-uninstall", "-install"}) {
        RunResult r = app.Run({sw});
        EXPECT_EQ(r.status, 0) << sw << r;
        EXPECT_EQ(r.Out(), "java.class.path=" + app.dir.WinPath("app.jar") + "\nkelvora.extract.path unset\n") << sw;
        EXPECT_FALSE(app.dir.Exists("a.jar")) << sw;
    }
    // The service start switch does not suppress it.
    RunResult r = app.Run({"-startlauncherinservicemode"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(app.dir.Exists("a.jar"));
    // Nor does a switch that is not the first argument.
    std::remove(app.dir.Path("a.jar").c_str());
    r = app.Run({"x", "-uninstall"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(app.dir.Exists("a.jar"));
}

TEST(WineArchive, OneByteArchiveLeavesTheClassPathAsConfigured) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "0", "--no-archive"}, false));
    RunResult r = app.Run();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "java.class.path=" + app.dir.WinPath("app.jar") + "\nkelvora.extract.path unset\n");
}

// The remover starts only once the VM has ended and waits for the launcher
// to end, then deletes the files and the (now empty) extraction directory:
// while the application's threads still run, long after its wait (shortened
// for the test) would have run out, the files are there.
TEST(WineArchive, RemoverWaitsForALiveLauncher) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "1", "--remove-after-exit", "1"}));
    // main returns at once; a non-daemon thread keeps the launcher in
    // DestroyJavaVM for a while after the remover has been started.
    app.dir.Write("JRE/bin/client/fakejvm.scenario",
                  "class com/example/Main\nprint-prop kelvora.extract.path\nthread 4000\nprint-out main done\n");
    Process launcher =
        Start(app.exe, {}, {.env = {{"KELVORA_TEST_REMOVER_WAIT_MS", "200"}}, .cwd = app.dir.path()});
    ASSERT_TRUE(launcher.WaitForOutput("main done")) << launcher.ErrSoFar();
    const std::string out = NormalizeNewlines(launcher.OutSoFar());
    const std::string key = "kelvora.extract.path=.\\";
    ASSERT_EQ(out.rfind(key, 0), 0u) << out;
    const std::string stored = out.substr(key.size(), out.find('\n') - key.size());
    ASSERT_TRUE(app.dir.Exists(stored + "/a.jar"));
    // The launcher is still running: the files must still be there.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(launcher.Running());
    EXPECT_TRUE(app.dir.Exists(stored + "/a.jar"));
    EXPECT_TRUE(app.dir.Exists(stored + "/b.jar"));
    RunResult r = launcher.Wait();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(WaitUntil([&] { return !app.dir.Exists(stored); }, 20s)) << "the remover did not clean up";
    EXPECT_TRUE(app.dir.Exists("app.exe"));
}

// A launcher deep in the folder tree: its remover's command line (the quoted
// path, the switch and the process id) passes 256 characters, which once
// kept the remover from starting at all and left the jars behind. (Past 260
// characters Wine itself cuts the name of the program to start, so a
// launcher there starts no copy of itself under Wine.)
TEST(WineArchive, RemoverOfADeepLauncherDeletesTheFiles) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "1", "--remove-after-exit", "1"}));
    for (std::size_t depth : {225u, 240u, 259u}) {
        SCOPED_TRACE(depth);
        // Folders of at most 60 characters, down to a path of `depth`
        // characters for the executable.
        const std::string top = "deep" + std::to_string(depth);
        const std::size_t fixed = app.dir.WinPath().size() + 1 + top.size() + std::string("\\app.exe").size();
        ASSERT_LT(fixed + 2, depth);
        std::size_t left = depth - fixed;  // the folders below `top`, each with its separator
        std::string deep = top;
        for (char name = 'a'; left > 0; ++name) {
            const std::size_t part = std::min<std::size_t>(left - 1, 60);
            deep += "/" + std::string(part, name);
            left -= part + 1;
            if (left == 1) {  // no folder fits in one character: the last one grows
                deep += "z";
                left = 0;
            }
        }
        const std::string exe = app.dir.CopyIn(app.exe, deep + "/app.exe");
        app.dir.CopyIn(app.dir.Path("JRE/bin/client/jvm.dll"), deep + "/JRE/bin/client/jvm.dll");
        app.dir.CopyIn(app.dir.Path("JRE/bin/client/fakejvm.scenario"), deep + "/JRE/bin/client/fakejvm.scenario");
        const std::string winExe = app.dir.WinPath(deep + "/app.exe");
        ASSERT_EQ(winExe.size(), depth) << winExe;
        RunResult r = RunWineToFiles(exe, {}, {.env = {{"KELVORA_TEST_REMOVER_WAIT_MS", "200"}},
                                               .cwd = app.dir.Path(deep)});
        ASSERT_EQ(r.status, 0) << winExe.size() << r;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r;
        const std::string stored = lines[1].substr(std::string("kelvora.extract.path=.\\").size());
        EXPECT_TRUE(WaitUntil([&] { return !app.dir.Exists(deep + "/" + stored); }, 20s))
            << "the remover of a launcher at " << winExe.size() << " characters did not clean up";
        EXPECT_TRUE(app.dir.Exists(deep + "/app.exe"));
    }
}

// Started by hand with a process id that names no process, or is no number
// at all, the remover deletes at once, before its own run ends.
TEST(WineArchive, RemoverWithoutALiveParentDeletesAtOnce) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "1"}));
    for (const char* pid : {"not-a-number", "4000000"}) {
        RunResult r = app.Run();
        ASSERT_EQ(r.status, 0) << r;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r;
        const std::string stored = lines[1].substr(std::string("kelvora.extract.path=.\\").size());
        ASSERT_TRUE(app.dir.Exists(stored + "/a.jar")) << r;
        app.dir.Write(stored + "/foreign.txt", "not ours");
        RunResult remover = RunWineToFiles(app.exe, {"-kvremovetemporaryjarfiles", pid}, {.cwd = app.dir.path()});
        EXPECT_EQ(remover.status, 0) << pid << remover;
        EXPECT_EQ(remover.out, "") << pid;
        EXPECT_FALSE(app.dir.Exists(stored + "/a.jar")) << pid;
        EXPECT_FALSE(app.dir.Exists(stored + "/b.jar")) << pid;
        // A file the archive does not name keeps the directory.
        EXPECT_TRUE(app.dir.Exists(stored + "/foreign.txt")) << pid;
        std::remove(app.dir.Path(stored + "/foreign.txt").c_str());
    }
}

TEST(WineArchive, RemoverInLocationZeroKeepsTheExecutablesDirectory) {
    ArchiveApp app;
    ASSERT_TRUE(app.Pack({"--extract-location", "0"}));
    ASSERT_EQ(app.Run().status, 0);
    ASSERT_TRUE(app.dir.Exists("a.jar"));
    RunResult remover = RunWineToFiles(app.exe, {"-kvremovetemporaryjarfiles", "0"}, {.cwd = app.dir.path()});
    EXPECT_EQ(remover.status, 0) << remover;
    EXPECT_FALSE(app.dir.Exists("a.jar"));
    EXPECT_FALSE(app.dir.Exists("b.jar"));
    EXPECT_TRUE(app.dir.Exists("app.exe"));
    EXPECT_TRUE(app.dir.Exists("JRE/bin/client/jvm.dll"));
}

}  // namespace
}  // namespace kvtest
