// Automatic class-data sharing with the installed OpenJDK: the archive the
// launcher keeps in the user's cache, recorded on a first run, made by a
// detached maker once that run has ended, used afterwards, and every way it
// can be missing, stale or damaged ending in a normal start.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A launcher of the probe (a copy of its jar inside the test folder, so the
// tests can touch it) with sharing on, its cache under cache/.
struct SharingApp {
    TestDir dir;
    std::string exe;
    std::string jar;
    std::string cache;  // XDG_CACHE_HOME
    int runs = 0;

    explicit SharingApp(const std::vector<std::string>& extra = {}) {
        dir.MakeDir("bin");
        dir.MakeDir("app");
        jar = dir.Copy(Jar("probe.jar"), "app/probe.jar");
        exe = dir.Path("bin/probe");
        cache = dir.Path("cache");
        std::vector<std::string> options = {"--main-class",  "kvtest.Probe", "--class-path", jar,
                                            "--search-order", "5",           "--stdout-mode", "0",
                                            "--stderr-mode",  "0",           "--class-data-sharing", "auto"};
        for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
            auto at = std::find(options.begin(), options.end(), extra[i]);
            if (at != options.end()) {
                at[1] = extra[i + 1];
            } else {
                options.push_back(extra[i]);
                options.push_back(extra[i + 1]);
            }
        }
        Pack(dir, exe, options);
    }

    RunOptions Options(EnvChanges env = {}) {
        env.emplace("XDG_CACHE_HOME", cache);
        env.emplace("KVTEST_MODE", "sharing");
        return RunOptions{.env = env};
    }

    // One run; *trace gets its trace.
    RunResult Run(std::string* trace = nullptr, EnvChanges env = {}) {
        const std::string file = dir.Path("trace" + std::to_string(++runs) + ".txt");
        env.emplace("KELVORA_TRACE", file);
        RunResult r = Launch(dir, exe, {}, Options(env));
        if (trace) *trace = Exists(file) ? ReadFile(file) : "";
        return r;
    }

    // Every file in the application's cache folder (names), sorted.
    std::vector<std::string> CacheFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        const fs::path root = fs::path(cache) / "kelvora";
        for (const auto& app : fs::directory_iterator(root, ec)) {
            for (const auto& f : fs::directory_iterator(app.path(), ec)) names.push_back(f.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string AppFolder() const {
        std::error_code ec;
        for (const auto& app : fs::directory_iterator(fs::path(cache) / "kelvora", ec)) return app.path();
        return "";
    }
    std::vector<std::string> Archives() const {
        std::vector<std::string> names;
        for (const std::string& n : CacheFiles())
            if (EndsWith(n, ".jsa") || EndsWith(n, ".aot")) names.push_back(n);
        return names;
    }
    // What stays beside the archives once the makers are done: nothing but
    // the class count an archive was made from ("<key>.classes"); a maker's
    // marker is held while it works and removed when it is done.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const std::string& n : CacheFiles())
            if (!EndsWith(n, ".jsa") && !EndsWith(n, ".aot") && !EndsWith(n, ".classes")) names.push_back(n);
        return names;
    }
    // The archives once every maker has ended (bounded: a maker that never
    // ends is a failure the caller sees as a missing archive).
    // (A run has started its maker before it ends.)
    std::vector<std::string> SettledArchives() const {
        for (int i = 0; i < 1200 && !MakerProcesses().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Archives();
    }
    // The process ids of makers started from this test's launcher.
    std::vector<int> MakerProcesses() const {
        std::vector<int> pids;
        DIR* proc = opendir("/proc");
        if (!proc) return pids;
        while (dirent* e = readdir(proc)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.rfind(exe + '\0', 0) == 0 && cmdline.find("-kvmakesharedarchive") != std::string::npos)
                pids.push_back(pid);
        }
        closedir(proc);
        return pids;
    }
};

// The size a published archive's name records: "<key>.<size>.jsa".
unsigned long long NamedSize(const std::string& name) {
    const auto last = name.rfind('.');
    const auto before = name.rfind('.', last - 1);
    return std::stoull(name.substr(before + 1, last - before - 1));
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The application's own output: nothing of the VM's sharing in it.
void ExpectOnlyTheApplication(const RunResult& r, const std::string& jdk = JdkHome()) {
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.HasLine("sharing done")) << r;
    for (const std::string& l : r.OutLines()) {
        EXPECT_TRUE(l.rfind("vm.sharing=", 0) == 0 || l.rfind("mapped=", 0) == 0 || l == "sharing done") << r;
    }
    EXPECT_EQ(r.err, jdk + "/jre/lib/amd64/server/libjvm.so\n") << r;  // the JAVA_HOME notice
}

std::vector<std::string> Mapped(const RunResult& r) {
    std::vector<std::string> paths;
    for (const std::string& l : r.OutLines())
        if (l.rfind("mapped=", 0) == 0) paths.push_back(l.substr(7));
    return paths;
}

bool MapsFrom(const RunResult& r, const std::string& folder) {
    for (const std::string& p : Mapped(r))
        if (!folder.empty() && p.rfind(folder, 0) == 0) return true;
    return false;
}

TEST(ClassDataSharing, MadeOnTheFirstRunAndUsedOnTheNext) {
    SharingApp app;
    std::string trace;
    RunResult first = app.Run(&trace);
    ExpectOnlyTheApplication(first);
    EXPECT_TRUE(Contains(trace, "class-data sharing: recording for the archive")) << trace;
    EXPECT_TRUE(Contains(trace, "class-data sharing: maker started")) << trace;
    EXPECT_TRUE(Contains(first.out, "vm.sharing=-XX:DumpLoadedClassList=")) << first;
    const std::vector<std::string> archives = app.SettledArchives();
    ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(app.CacheFiles());
    EXPECT_EQ(app.Leftovers(), std::vector<std::string>{}) << "no record, job or temporary file stays";
    // The maker writes to the same trace.
    EXPECT_TRUE(Contains(ReadFile(app.dir.Path("trace1.txt")), "class-data sharing: archive ")) << ReadFile(app.dir.Path("trace1.txt"));
    const std::string archive = app.AppFolder() + "/" + archives[0];
    EXPECT_EQ(NamedSize(archives[0]), fs::file_size(archive));

    // Private: the folders are the user's alone.
    for (const std::string& folder : {app.cache + "/kelvora", app.AppFolder()}) {
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    RunResult second = app.Run(&trace);
    ExpectOnlyTheApplication(second);
    EXPECT_TRUE(Contains(trace, "class-data sharing: using archive " + archive)) << trace;
    EXPECT_TRUE(second.HasLine("vm.sharing=-XX:SharedArchiveFile=" + archive)) << second;
    EXPECT_EQ(Mapped(second), std::vector<std::string>{archive}) << second << "ours holds the runtime's classes too";
    EXPECT_EQ(app.Archives(), archives);

    // The VM's own word, in a run of the plain java launcher with the same
    // class path: the probe's class comes from the archive.
    RunResult java = Launch(app.dir, JdkHome() + "/bin/java",
                            {"-XX:SharedArchiveFile=" + archive, "-Xlog:class+load=info", "-cp", app.jar,
                             "kvtest.Probe"},
                            {.env = {{"KVTEST_MODE", "sharing"}}});
    EXPECT_EQ(java.status, 0) << java;
    EXPECT_TRUE(Contains(java.out, "kvtest.Probe source: shared objects file")) << java;
}

TEST(ClassDataSharing, OffWhenTheUserChoosesSharingOrLogging) {
    struct Case {
        const char* jvmOptions;
        EnvChanges env;
    } cases[] = {
        {"-Xshare:off", {}},
        {"-Xlog:gc=off", {}},
        {"-Xmx64m", {{"JAVA_TOOL_OPTIONS", "-Xshare:auto"}}},
        {"-Xmx64m", {{"_JAVA_OPTIONS", "-Xlog:disable"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jvmOptions);
        SharingApp app({"--jvm-options", c.jvmOptions});
        std::string trace;
        RunResult r = app.Run(&trace, c.env);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(Contains(trace, "class-data sharing: off (the option")) << trace;
        EXPECT_FALSE(Contains(r.out, "DumpLoadedClassList")) << r;
        EXPECT_TRUE(app.CacheFiles().empty());
    }
}

TEST(ClassDataSharing, TouchingAJarOnTheClassPathMakesANewArchive) {
    SharingApp app;
    ASSERT_EQ(app.Run().status, 0);
    const std::vector<std::string> before = app.SettledArchives();
    ASSERT_EQ(before.size(), 1u);
    SetMtime(app.jar, Stamp(app.jar).mtimeNs + 5'000'000'000LL);

    std::string trace;
    RunResult r = app.Run(&trace);
    ExpectOnlyTheApplication(r);
    EXPECT_TRUE(Contains(trace, "class-data sharing: recording for the archive")) << trace;
    EXPECT_FALSE(MapsFrom(r, app.AppFolder())) << r << "the stale archive is not given to the VM";
    const std::vector<std::string> after = app.SettledArchives();
    ASSERT_EQ(after.size(), 1u) << "the older archive is removed";
    EXPECT_NE(after[0].substr(0, 16), before[0].substr(0, 16));

    RunResult next = app.Run(&trace);
    EXPECT_TRUE(Contains(trace, "using archive")) << trace;
    EXPECT_TRUE(MapsFrom(next, app.AppFolder())) << next;
}

// Whatever is wrong with the archive in place, the run starts without it
// and a good one is made again.
TEST(ClassDataSharing, ADamagedArchiveIsNeverGivenToTheVm) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& path);
    } cases[] = {
        {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "junk"; }},
        {"emptied", [](const std::string& p) { fs::resize_file(p, 0); }},
        {"a link", [](const std::string& p) {
             const std::string aside = p + ".aside";
             fs::rename(p, aside);
             fs::create_symlink(aside, p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharingApp app;
        ASSERT_EQ(app.Run().status, 0);
        ASSERT_EQ(app.SettledArchives().size(), 1u);
        const std::string archive = app.AppFolder() + "/" + app.Archives()[0];
        c.damage(archive);

        std::string trace;
        RunResult r = app.Run(&trace);
        ExpectOnlyTheApplication(r);
        EXPECT_FALSE(Contains(r.out, "SharedArchiveFile")) << r;
        EXPECT_FALSE(MapsFrom(r, app.AppFolder())) << r;
        EXPECT_TRUE(Contains(trace, "damaged or not ours, removed")) << trace;
        // Made again after this run.
        const std::vector<std::string> archives = app.SettledArchives();
        ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(app.CacheFiles());
        EXPECT_EQ(NamedSize(archives[0]), fs::file_size(app.AppFolder() + "/" + archives[0]));
        RunResult next = app.Run();
        EXPECT_TRUE(MapsFrom(next, app.AppFolder())) << next;
    }
}

// An archive the VM itself refuses (it no longer matches the class path)
// would be reported on standard output in the middle of the application's:
// the launcher keeps the VM quiet.
TEST(ClassDataSharing, NoSharingMessageReachesTheApplicationsOutput) {
    SharingApp app;
    // A dynamic archive of the jar as it is now, made by the plain java
    // launcher: the VM reports one it cannot use (the key of a static one
    // it checks in silence).
    const std::string stale = app.dir.Path("stale.jsa");
    RunResult made = Launch(app.dir, JdkHome() + "/bin/java",
                            {"-XX:ArchiveClassesAtExit=" + stale, "-cp", app.jar, "kvtest.Probe"},
                            {.env = {{"KVTEST_MODE", "sharing"}}});
    ASSERT_EQ(made.status, 0) << made;
    ASSERT_TRUE(Exists(stale));
    // A new key (the jar's time changed) gets the old archive under its name,
    // with the right size: the launcher passes it, the VM refuses it.
    SetMtime(app.jar, Stamp(app.jar).mtimeNs + 5'000'000'000LL);
    std::string trace;
    ASSERT_EQ(app.Run(&trace).status, 0);
    ASSERT_EQ(app.SettledArchives().size(), 1u);
    const std::string fresh = app.Archives()[0];
    fs::remove(app.AppFolder() + "/" + fresh);
    const std::string planted =
        app.AppFolder() + "/" + fresh.substr(0, 16) + "." + std::to_string(fs::file_size(stale)) + ".jsa";
    fs::copy_file(stale, planted);

    RunResult r = app.Run(&trace);
    EXPECT_TRUE(Contains(trace, "using archive " + planted)) << trace;
    ExpectOnlyTheApplication(r);
    EXPECT_FALSE(Contains(r.out + r.err, "warning")) << r;

    // Without the launcher's quieting the same VM does speak.
    RunResult java = Launch(app.dir, JdkHome() + "/bin/java",
                            {"-XX:SharedArchiveFile=" + planted, "-cp", app.jar, "kvtest.Probe"},
                            {.env = {{"KVTEST_MODE", "sharing"}}});
    EXPECT_TRUE(Contains(java.out, "Unable to use shared archive")) << java;
}

TEST(ClassDataSharing, TwoFirstRunsAtOnceLeaveOneGoodArchive) {
    SharingApp app;
    {
        Running a(app.dir, app.exe, {}, app.Options());
        Running b(app.dir, app.exe, {}, app.Options());
        ExpectOnlyTheApplication(a.Wait());
        ExpectOnlyTheApplication(b.Wait());
    }
    const std::vector<std::string> archives = app.SettledArchives();
    ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(app.CacheFiles());
    EXPECT_EQ(app.Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(NamedSize(archives[0]), fs::file_size(app.AppFolder() + "/" + archives[0]));
    std::string trace;
    RunResult next = app.Run(&trace);
    EXPECT_TRUE(MapsFrom(next, app.AppFolder())) << next;
}

// A cache that cannot take an archive: the run goes on without sharing.
TEST(ClassDataSharing, AnUnusableCacheMeansAStartWithoutSharing) {
    struct Case {
        const char* what;
        bool asOtherUser;  // root writes anywhere: read-only means something only to another user
        void (*prepare)(SharingApp& app);
    } cases[] = {
        {"cache folder read-only", true,
         [](SharingApp& app) {
             app.dir.MakeDir("cache");
             chmod(app.cache.c_str(), 0500);
         }},
        {"application folder read-only", true,
         [](SharingApp& app) {
             // Made by a first run of the same user, then made read-only.
             app.Run();
             app.SettledArchives();
             for (const auto& f : fs::directory_iterator(app.AppFolder())) fs::remove(f.path());
             chmod(app.AppFolder().c_str(), 0500);
         }},
        {"kelvora folder of another user", false,
         [](SharingApp& app) {
             app.dir.MakeDir("cache/kelvora");
             chmod(app.cache.c_str(), 0700);
             chmod((app.cache + "/kelvora").c_str(), 0700);
             ASSERT_EQ(chown((app.cache + "/kelvora").c_str(), 65534, 65534), 0);
         }},
        {"kelvora folder open to the group", false,
         [](SharingApp& app) {
             app.dir.MakeDir("cache/kelvora");
             chmod((app.cache + "/kelvora").c_str(), 0770);
         }},
        {"kelvora is a link", false,
         [](SharingApp& app) {
             app.dir.MakeDir("elsewhere");
             app.dir.MakeDir("cache");
             app.dir.Link(app.dir.Path("elsewhere"), "cache/kelvora");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asOtherUser && geteuid() != 0) continue;
        SharingApp app;
        std::string exe = app.exe;
        if (c.asOtherUser) {
            // Everything the run needs readable by nobody; its cache its own.
            for (const std::string& p : {app.dir.path(), app.dir.Path("bin"), app.dir.Path("app")})
                chmod(p.c_str(), 0755);
            chmod(app.jar.c_str(), 0644);
        }
        c.prepare(app);
        if (c.asOtherUser) {
            for (const auto& f : fs::recursive_directory_iterator(app.cache))
                ASSERT_EQ(lchown(f.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(app.cache.c_str(), 65534, 65534), 0);
        }
        const std::vector<std::string> before = app.CacheFiles();
        RunResult r;
        std::string trace;
        const std::string traceFile = app.dir.Path("other-user-trace.txt");
        if (c.asOtherUser) {
            app.dir.Write("other-user-trace.txt", "");
            chmod(traceFile.c_str(), 0666);
            r = Launch(app.dir, "/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", app.exe},
                       app.Options({{"KELVORA_TRACE", traceFile}, {"HOME", app.dir.Path("home")}}));
            trace = ReadFile(traceFile);
        } else {
            r = app.Run(&trace);
        }
        ExpectOnlyTheApplication(r);
        EXPECT_FALSE(Contains(r.out, "vm.sharing=")) << r;
        EXPECT_TRUE(Contains(trace, "class-data sharing: off")) << trace;
        EXPECT_EQ(app.CacheFiles(), before);
    }
}

// System.exit ends the process from inside the VM: the record still goes
// to a maker, and the exit status is the application's.
TEST(ClassDataSharing, AFirstRunEndedBySystemExitPublishesTheArchive) {
    SharingApp app;
    RunResult r = Launch(app.dir, app.exe, {}, app.Options({{"KVTEST_MODE", "exit:7"}}));
    EXPECT_EQ(r.status, 7) << r;
    EXPECT_EQ(r.out, "exiting\n") << r;
    ASSERT_EQ(app.SettledArchives().size(), 1u) << ::testing::PrintToString(app.CacheFiles());
    EXPECT_EQ(app.Leftovers(), std::vector<std::string>{});
    RunResult next = app.Run();
    EXPECT_TRUE(MapsFrom(next, app.AppFolder())) << next;
}

// The VM cannot archive a class path that holds a folder with anything in
// it (it ends the process with an error as it exits): such a class path,
// as a folder of jars gives it, runs without sharing.
TEST(ClassDataSharing, AClassPathFolderMeansAStartWithoutSharing) {
    SharingApp app({"--class-path", "../app"});
    std::string trace;
    RunResult r = Launch(app.dir, app.exe, {},
                         app.Options({{"KVTEST_MODE", "exit:5"}, {"KELVORA_TRACE", app.dir.Path("t.txt")}}));
    EXPECT_EQ(r.status, 5) << r;
    EXPECT_EQ(r.out, "exiting\n") << r;
    EXPECT_EQ(r.err, JdkHome() + "/jre/lib/amd64/server/libjvm.so\n") << r;  // the JAVA_HOME notice
    EXPECT_TRUE(Contains(ReadFile(app.dir.Path("t.txt")), "which the VM cannot archive")) << ReadFile(app.dir.Path("t.txt"));
    EXPECT_TRUE(app.CacheFiles().empty());
}

// The directory a run starts in is not part of the key: a tool used in two
// folders by turns keeps one archive, made once.
TEST(ClassDataSharing, RunsFromTwoDirectoriesShareOneArchive) {
    SharingApp app;
    app.dir.MakeDir("one");
    app.dir.MakeDir("two");
    std::string traces;
    std::string archive;
    for (int i = 0; i < 6; ++i) {
        const std::string file = app.dir.Path("turn" + std::to_string(i) + ".txt");
        EnvChanges env = {{"KELVORA_TRACE", file}};
        RunOptions options = app.Options(env);
        options.cwd = app.dir.Path(i % 2 ? "two" : "one");
        RunResult r = Launch(app.dir, app.exe, {}, options);
        ExpectOnlyTheApplication(r);
        if (i == 0) {
            ASSERT_EQ(app.SettledArchives().size(), 1u) << ::testing::PrintToString(app.CacheFiles());
            archive = app.AppFolder() + "/" + app.Archives()[0];
        } else {
            EXPECT_TRUE(r.HasLine("vm.sharing=-XX:SharedArchiveFile=" + archive)) << r;
        }
        traces += ReadFile(file);
    }
    EXPECT_EQ(app.SettledArchives().size(), 1u);
    std::size_t made = 0;
    for (std::size_t at = 0; (at = traces.find("class-data sharing: archive ", at)) != std::string::npos; ++at) ++made;
    EXPECT_EQ(made, 1u) << traces;
    EXPECT_FALSE(Contains(traces, "removed")) << traces;
}

// The maker works after the run that recorded has ended, detached. While it
// works, a start goes without sharing; a maker killed in the middle leaves
// nothing the VM could be given, and the next run records again.
TEST(ClassDataSharing, TheMakerWorksAfterTheRunAndNeverInTheWay) {
    SharingApp app;
    ASSERT_EQ(app.Run().status, 0);
    // Stopped once it holds its marker (it takes it as soon as it has read
    // its settings).
    auto holdsMarker = [&] {
        for (const std::string& n : app.CacheFiles())
            if (EndsWith(n, ".making")) return true;
        return false;
    };
    for (int i = 0; i < 5000 && !holdsMarker(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<int> makers = app.MakerProcesses();
    for (int pid : makers) kill(pid, SIGSTOP);
    ASSERT_FALSE(makers.empty()) << "the maker ran while the first run was still going";
    EXPECT_EQ(app.Archives(), std::vector<std::string>{}) << "the first run returned before the archive existed";

    std::string trace;
    RunResult during = app.Run(&trace);
    ExpectOnlyTheApplication(during);
    EXPECT_TRUE(Contains(trace, "is still being made")) << trace;
    EXPECT_FALSE(Contains(during.out, "vm.sharing=")) << during;

    for (int pid : makers) kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !app.MakerProcesses().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RunResult after = app.Run(&trace);
    ExpectOnlyTheApplication(after);
    EXPECT_FALSE(MapsFrom(after, app.AppFolder())) << after;
    EXPECT_TRUE(Contains(trace, "recording for the archive")) << trace;
    const std::vector<std::string> archives = app.SettledArchives();
    ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(app.CacheFiles());
    EXPECT_EQ(NamedSize(archives[0]), fs::file_size(app.AppFolder() + "/" + archives[0]));
    EXPECT_TRUE(MapsFrom(app.Run(), app.AppFolder()));
}

// Java 24 and later: the ahead-of-time cache (classes linked ahead of time),
// through the same cache folder, and the application's output exactly that
// of java -cp on the recording run and with the cache.
TEST(ClassDataSharing, ARuntimeOf24OrLaterUsesTheAheadOfTimeCache) {
    const std::string jdk = "/usr/lib/jvm/temurin-25-jdk-amd64";
    if (!Exists(jdk + "/lib/server/libjvm.so") || !Exists(jdk + "/lib/server/classes.jsa"))
        GTEST_SKIP() << "no JDK 25 in /usr/lib/jvm";
    SharingApp app;
    const EnvChanges env = {{"JAVA_HOME", jdk}};
    RunResult java = Launch(app.dir, jdk + "/bin/java", {"-cp", app.jar, "kvtest.Probe"}, {.env = {{"KVTEST_MODE", "exit:0"}}});
    std::string trace;
    RunResult first = Launch(app.dir, app.exe, {}, app.Options({{"JAVA_HOME", jdk}, {"KVTEST_MODE", "exit:0"}, {"KELVORA_TRACE", app.dir.Path("t25.txt")}}));
    EXPECT_EQ(first.status, 0) << first;
    EXPECT_EQ(first.out, java.out) << first;
    EXPECT_TRUE(Contains(ReadFile(app.dir.Path("t25.txt")), "recording for the cache")) << ReadFile(app.dir.Path("t25.txt"));
    const std::vector<std::string> caches = app.SettledArchives();
    ASSERT_EQ(caches.size(), 1u) << ::testing::PrintToString(app.CacheFiles());
    EXPECT_TRUE(EndsWith(caches[0], ".aot")) << caches[0];
    const std::string cache = app.AppFolder() + "/" + caches[0];

    RunResult next = app.Run(&trace, env);
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_TRUE(next.HasLine("vm.sharing=-XX:AOTCache=" + cache)) << next;
    EXPECT_TRUE(MapsFrom(next, app.AppFolder())) << next;
    RunResult plain = Launch(app.dir, app.exe, {}, app.Options({{"JAVA_HOME", jdk}, {"KVTEST_MODE", "exit:0"}}));
    EXPECT_EQ(plain.out, java.out) << plain;
}

// A runtime of Java 26 or later keys its cache by the machine's server class
// (its default collector follows it): a start confined to one processor
// makes a cache of its own instead of mapping the server's. (No JDK 26 is
// here: Temurin 25's files behind a release file that says 26.)
TEST(ClassDataSharing, ARuntimeOf26MapsNoCacheOfAMachineOfAnotherClass) {
    const std::string temurin = "/usr/lib/jvm/temurin-25-jdk-amd64";
    if (!Exists(temurin + "/lib/server/libjvm.so") || !Exists(temurin + "/lib/server/classes.jsa"))
        GTEST_SKIP() << "no JDK 25 in /usr/lib/jvm";
    if (!Exists("/usr/bin/taskset") || std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs taskset and 2 processors";
    SharingApp app;
    const std::string jdk = app.dir.Path("jdk26");
    fs::create_directory(jdk);
    for (const auto& entry : fs::directory_iterator(temurin)) {
        if (entry.path().filename() != "release") fs::create_symlink(entry.path(), fs::path(jdk) / entry.path().filename());
    }
    std::string release = ReadFile(temurin + "/release");
    const std::size_t at = release.find("JAVA_VERSION=\"");
    ASSERT_NE(at, std::string::npos) << release;
    release.replace(at, std::string("JAVA_VERSION=\"25").size(), "JAVA_VERSION=\"26");
    std::ofstream(jdk + "/release") << release;
    const EnvChanges env = {{"JAVA_HOME", jdk}, {"KVTEST_MODE", "exit:0"}};
    std::string trace;
    RunResult first = app.Run(&trace, env);
    EXPECT_EQ(first.status, 0) << first;
    if (Contains(trace, "the key holds a client class machine")) {
        app.SettledArchives();
        GTEST_SKIP() << "this machine is no server class machine itself: " << trace;
    }
    EXPECT_TRUE(Contains(trace, "the key holds a server class machine")) << trace;
    EXPECT_TRUE(Contains(trace, "recording for the cache")) << trace;
    ASSERT_EQ(app.SettledArchives().size(), 1u) << ::testing::PrintToString(app.CacheFiles());
    RunResult next = app.Run(&trace, env);
    EXPECT_TRUE(Contains(trace, "class-data sharing: using cache")) << trace;

    // One processor: a client class machine, another key.
    const std::string file = app.dir.Path("trace-one.txt");
    EnvChanges one = env;
    one.emplace("KELVORA_TRACE", file);
    RunResult confined = Launch(app.dir, "/usr/bin/taskset", {"-c", "0", app.exe}, app.Options(one));
    EXPECT_EQ(confined.status, 0) << confined;
    trace = ReadFile(file);
    EXPECT_TRUE(Contains(trace, "the key holds a client class machine (1 processors")) << trace;
    EXPECT_FALSE(Contains(trace, "using cache")) << trace;
    EXPECT_TRUE(Contains(trace, "recording for the cache")) << trace;
    app.SettledArchives();
}

// An archive made from a short first run (Rhino's usage message) is made again
// once a later run loads clearly more classes (a script); the first runs with
// an archive record too, a bounded number of them, and an archive that holds
// what they load is kept.
TEST(ClassDataSharing, AnArchiveFromAShortFirstRunIsMadeAgainForLongerRuns) {
    const std::string rhino = "/usr/share/java/js.jar";
    if (!Exists(rhino)) GTEST_SKIP() << rhino << " is missing";
    SharingApp app({"--main-class", "org.mozilla.javascript.tools.shell.Main", "--class-path", rhino});
    const std::vector<std::string> script = {
        "-e", "var m = new java.util.TreeMap(); m.put('a', 1); JSON.stringify({a:[1,2,{b:3}]}); /x+y/.test('xxy');"
              " java.util.logging.Logger.getLogger('k').fine('z'); new java.util.concurrent.ConcurrentHashMap().put(1,2);"
              " new Date().toString(); print(Math.sqrt(2))"};
    int runs = 0;
    auto run = [&](const std::vector<std::string>& args, std::string* trace) {
        const std::string file = app.dir.Path("rhino-trace" + std::to_string(++runs) + ".txt");
        RunResult r = Launch(app.dir, app.exe, args, app.Options({{"KELVORA_TRACE", file}}));
        *trace = Exists(file) ? ReadFile(file) : "";
        return r;
    };
    std::string trace;
    // Rhino's usage message (-version wants a number): a short run.
    run({"-version"}, &trace);
    const std::vector<std::string> short_ = app.SettledArchives();
    ASSERT_EQ(short_.size(), 1u) << trace;
    const std::string kept = app.dir.Path("short-archive");
    fs::copy_file(app.AppFolder() + "/" + short_[0], kept);

    RunResult longer = run(script, &trace);
    ASSERT_EQ(longer.status, 0) << longer;
    EXPECT_TRUE(longer.HasLine("1.4142135623730951")) << longer;
    EXPECT_TRUE(Contains(trace, "class-data sharing: using archive")) << trace;
    EXPECT_TRUE(Contains(trace, "with the archive also records")) << trace;
    EXPECT_TRUE(Contains(trace, ": made again")) << trace;
    const std::vector<std::string> remade = app.SettledArchives();
    ASSERT_EQ(remade.size(), 1u) << ::testing::PrintToString(app.CacheFiles());
    EXPECT_NE(remade[0], short_[0]);
    EXPECT_GT(NamedSize(remade[0]), NamedSize(short_[0]));
    // The older archive back beside it (as when a process elsewhere still
    // used it while the maker cleaned up, on Windows): the newer one wins,
    // and the older goes.
    const std::string older = app.AppFolder() + "/" + short_[0];
    fs::copy_file(kept, older);
    fs::last_write_time(older, fs::last_write_time(app.AppFolder() + "/" + remade[0]) - std::chrono::hours(1));

    // The new archive holds what the script loads: checked a few runs, kept,
    // then no run records any more.
    for (int i = 0; i < 3; ++i) {
        RunResult again = run(script, &trace);
        ASSERT_EQ(again.status, 0) << again;
        EXPECT_TRUE(Contains(trace, "class-data sharing: using archive " + app.AppFolder() + "/" + remade[0])) << trace;
        EXPECT_TRUE(Contains(trace, ": kept")) << trace;
        if (i == 0) {
            EXPECT_TRUE(Contains(trace, "older archive " + older + " removed")) << trace;
        }
        EXPECT_FALSE(Exists(older));
    }
    run(script, &trace);
    EXPECT_TRUE(Contains(trace, "class-data sharing: using archive")) << trace;
    EXPECT_FALSE(Contains(trace, "also records")) << trace;
    EXPECT_EQ(app.SettledArchives(), remade);
}

// ---- the archive trained when an image is built ----

// The runtimes a trained file is tried with: the installed OpenJDK (a
// class-data archive on top of its base archive) and Temurin 25 when present
// (an ahead-of-time cache).
std::vector<std::string> TrainingRuntimes() {
    std::vector<std::string> homes = {JdkHome()};
    const std::string jdk25 = "/usr/lib/jvm/temurin-25-jdk-amd64";
    if (Exists(jdk25 + "/lib/server/classes.jsa")) homes.push_back(jdk25);
    return homes;
}

// A training run (KELVORA_TRAIN_OUTPUT) writes the file and its key; a start
// with an empty cache then maps it and records nothing for the per-user
// archive. A jar touched since the training changes the key: the start goes
// without it and, with sharing auto, records for the per-user archive. A
// damaged file or key never fails a start.
TEST(TrainedArchive, UsedWhileItMatchesAndPassedOverOtherwise) {
    for (const std::string& jdk : TrainingRuntimes()) {
        SCOPED_TRACE(jdk);
        SharingApp app({"--trained-archive", "lib/app.jsa"});
        app.dir.MakeDir("bin/lib");
        const std::string trained = app.dir.Path("bin/lib/app.jsa");
        std::string trace;
        RunResult training = app.Run(&trace, {{"JAVA_HOME", jdk}, {"KELVORA_TRAIN_OUTPUT", trained}});
        EXPECT_EQ(training.status, 0) << training;
        EXPECT_TRUE(Contains(trace, "class-data sharing: training the trained ")) << trace;
        ASSERT_TRUE(Exists(trained)) << trace;
        ASSERT_TRUE(Exists(trained + ".key")) << trace;
        EXPECT_TRUE(app.CacheFiles().empty()) << "a training run keeps nothing per user";

        RunResult first = app.Run(&trace, {{"JAVA_HOME", jdk}});
        ExpectOnlyTheApplication(first, jdk);
        EXPECT_TRUE(Contains(trace, "class-data sharing: using the trained ")) << trace;
        const std::vector<std::string> mapped = Mapped(first);
        EXPECT_NE(std::find(mapped.begin(), mapped.end(), trained), mapped.end()) << first;
        EXPECT_TRUE(app.CacheFiles().empty()) << ::testing::PrintToString(app.CacheFiles());

        struct Spoiled {
            const char* name;
            std::function<void()> spoil;
            const char* why;
        } spoiled[] = {
            {"a garbled key", [&] { app.dir.Write("bin/lib/app.jsa.key", "kelvora trained archive 1\nx\n"); },
             "was made for another runtime, class path or options"},
            {"no key", [&] { fs::remove(trained + ".key"); }, "has no readable key"},
            {"a touched jar",
             [&] {
                 fs::last_write_time(app.jar, fs::last_write_time(app.jar) + std::chrono::seconds(5));
             },
             "was made for another runtime, class path or options"},
        };
        const std::string goodKey = ReadFile(trained + ".key");
        for (const Spoiled& c : spoiled) {
            SCOPED_TRACE(c.name);
            app.dir.Write("bin/lib/app.jsa.key", goodKey);
            c.spoil();
            RunResult r = app.Run(&trace, {{"JAVA_HOME", jdk}});
            ExpectOnlyTheApplication(r, jdk);
            EXPECT_TRUE(Contains(trace, c.why)) << trace;
            EXPECT_FALSE(MapsFrom(r, app.dir.Path("bin/lib"))) << r;
            EXPECT_TRUE(Contains(trace, "class-data sharing: the per-user ")) << trace;
            app.SettledArchives();
        }

        // A file cut short under a key that still matches: the VM's own
        // checks refuse it, and the application starts all the same.
        SharingApp cut({"--trained-archive", "lib/app.jsa"});
        cut.dir.MakeDir("bin/lib");
        const std::string file = cut.dir.Path("bin/lib/app.jsa");
        cut.Run(&trace, {{"JAVA_HOME", jdk}, {"KELVORA_TRAIN_OUTPUT", file}});
        ASSERT_TRUE(Exists(file)) << trace;
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        fs::resize_file(file, fs::file_size(file) / 2);
        RunResult r = cut.Run(&trace, {{"JAVA_HOME", jdk}});
        ExpectOnlyTheApplication(r, jdk);
        EXPECT_FALSE(MapsFrom(r, cut.dir.Path("bin/lib"))) << r;
        cut.SettledArchives();
    }
}

// The steps of a training of several runs: a recording step runs the
// application and writes its class list but no trained file; the dumping
// step runs no application, dumps the trained file from a list and writes
// its key, which a later start uses as a single run's. A dumping step in
// which the launcher shares no classes (an option of the user's own chooses
// sharing) ends with status 1, still without running the application.
TEST(TrainedArchive, StepsOfSeveralRunsRecordThenDumpWithoutTheApplication) {
    for (const std::string& jdk : TrainingRuntimes()) {
        SCOPED_TRACE(jdk);
        SharingApp app({"--trained-archive", "lib/app.jsa"});
        app.dir.MakeDir("bin/lib");
        const std::string trained = app.dir.Path("bin/lib/app.jsa");
        const std::string list = app.dir.Path("run.classlist");
        std::string trace;
        RunResult recording = app.Run(
            &trace, {{"JAVA_HOME", jdk}, {"KELVORA_TRAIN_OUTPUT", trained}, {"KELVORA_TRAIN_RECORD", list}});
        ExpectOnlyTheApplication(recording, jdk);
        EXPECT_TRUE(Contains(trace, "class-data sharing: training records the classes of this run into " + list))
            << trace;
        ASSERT_TRUE(Exists(list)) << trace;
        EXPECT_TRUE(Contains(ReadFile(list), "kvtest/Probe")) << "the application's classes are recorded";
        EXPECT_FALSE(Exists(trained));
        EXPECT_FALSE(Exists(trained + ".key"));
        EXPECT_TRUE(app.CacheFiles().empty()) << ::testing::PrintToString(app.CacheFiles());

        RunResult dumping =
            app.Run(&trace, {{"JAVA_HOME", jdk}, {"KELVORA_TRAIN_OUTPUT", trained}, {"KELVORA_TRAIN_FROM", list}});
        EXPECT_EQ(dumping.status, 0) << dumping << trace;
        EXPECT_EQ(dumping.out, "") << "the application does not run";
        EXPECT_TRUE(Contains(trace, "class-data sharing: dumping the trained ")) << trace;
        ASSERT_TRUE(Exists(trained + ".key")) << trace;
        EXPECT_TRUE(app.CacheFiles().empty()) << ::testing::PrintToString(app.CacheFiles());

        RunResult first = app.Run(&trace, {{"JAVA_HOME", jdk}});
        ExpectOnlyTheApplication(first, jdk);
        EXPECT_TRUE(Contains(trace, "class-data sharing: using the trained ")) << trace;
        const std::vector<std::string> mapped = Mapped(first);
        EXPECT_NE(std::find(mapped.begin(), mapped.end(), trained), mapped.end()) << first;

        SharingApp chosen({"--trained-archive", "lib/app.jsa", "--jvm-options", "-Xshare:auto"});
        chosen.dir.MakeDir("bin/lib");
        const std::string none = chosen.dir.Path("bin/lib/app.jsa");
        RunResult refused =
            chosen.Run(&trace, {{"JAVA_HOME", jdk}, {"KELVORA_TRAIN_OUTPUT", none}, {"KELVORA_TRAIN_FROM", list}});
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_EQ(refused.out, "") << "the application does not run";
        EXPECT_TRUE(Contains(trace, "no trained file is dumped")) << trace;
        EXPECT_FALSE(Exists(none));
        EXPECT_FALSE(Exists(none + ".key"));
    }
}

TEST(ClassDataSharing, ShippedOffTouchesNoCache) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    Pack(dir, exe,
         {"--main-class", "kvtest.Probe", "--class-path", Jar("probe.jar"), "--search-order", "5", "--stdout-mode",
          "0", "--stderr-mode", "0"});
    RunResult r = Launch(dir, exe, {}, {.env = {{"XDG_CACHE_HOME", dir.Path("cache")}, {"KVTEST_MODE", "sharing"}}});
    ExpectOnlyTheApplication(r);
    EXPECT_FALSE(Contains(r.out, "vm.sharing=")) << r;
    EXPECT_FALSE(Exists(dir.Path("cache")));
}

}  // namespace
}  // namespace jvmtest
