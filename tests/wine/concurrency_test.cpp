// Launchers and services under Wine doing things at the same time: many
// launchers writing out the same embedded archive, many starts racing for
// the single-instance rule, a service installed, started, stopped and
// removed over and over, and stop requests that arrive while the VM is
// being created or destroyed.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

constexpr long kTime = 1600000000;  // whole seconds: FILETIME holds them exactly


std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Bytes that differ from position to position, so a copy that is cut,
// shifted or mixed from two writers does not compare equal.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

std::string TempDirOf(const IsolatedPrefix& prefix) {
    for (const char* user : {"root", "wine"}) {
        const std::string candidate = prefix.DriveC() + "/users/" + user + "/Temp";
        if (FileExists(candidate)) return candidate;
    }
    const char* name = std::getenv("USER");
    return prefix.DriveC() + "/users/" + (name ? name : "") + "/Temp";
}

// Twenty launchers of one application start together and write the same
// archive into the same folder of the temporary directory. Files are opened
// without sharing: one that cannot be created because another launcher has
// it open is taken as present, which reports nothing. So every launcher
// starts its application with the whole class path and reports nothing, and
// the copies end up byte-identical to the embedded files.
TEST(WineConcurrency, TwentyLaunchersExtractTheSameArchive) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"big.jar", Pattern(8 << 20, 1)}, {"small.jar", Pattern(100, 2)}, {"empty.jar", ""}, {"mid.jar", Pattern(300000, 3)}};
    std::vector<std::string> args = {"--main-class", "com.example.Main", "--search-order", "0", "--stdout-mode", "0",
                                     "--stderr-mode", "0", "--app-options", "", "--class-path", "app.jar"};
    for (const auto& [name, bytes] : files) {
        dir.Write("src/" + name, bytes);
        SetMtime(dir.Path("src/" + name), kTime);
        args.insert(args.end(), {"--embed", dir.Path("src/" + name)});
    }
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(Pack(exe, args));
    dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nprint-prop java.class.path\n");

    constexpr int kLaunchers = 20;
    std::vector<Process> launchers;
    for (int i = 0; i < kLaunchers; ++i) {
        launchers.push_back(Start(exe, {}, {.env = {{"KELVORA_FAKEJVM_TRANSCRIPT", dir.Path("t" + std::to_string(i) + ".log")}},
                                            .cwd = dir.path(), .prefix = &prefix}));
    }
    std::string classPath;
    for (int i = 0; i < kLaunchers; ++i) {
        SCOPED_TRACE("launcher " + std::to_string(i));
        RunResult r = launchers[i].Wait(180s);
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Err(), "") << "the one case that may fail, a file taken as present, reports nothing";
        const std::string transcript = dir.Read("t" + std::to_string(i) + ".log");
        EXPECT_NE(transcript.find("app main#1 returns"), std::string::npos) << transcript;
        EXPECT_EQ(transcript.find("MISUSE"), std::string::npos) << transcript;
        if (i == 0) classPath = r.Out();
        EXPECT_EQ(r.Out(), classPath) << "every launcher lists every file";
    }
    // java.class.path=Z:\...\app.jar;C:\users\...\Temp\<stored>\big.jar;...
    const std::string key = "java.class.path=" + dir.WinPath("app.jar") + ";";
    ASSERT_EQ(classPath.rfind(key, 0), 0u) << classPath;
    const std::string first = classPath.substr(key.size(), classPath.find(';', key.size()) - key.size());
    ASSERT_GT(first.size(), std::string("\\big.jar").size()) << classPath;
    const std::string where = first.substr(0, first.size() - std::string("\\big.jar").size());
    std::string expected = "java.class.path=" + dir.WinPath("app.jar");
    for (const auto& file : files) expected += ";" + where + "\\" + file.first;
    EXPECT_EQ(classPath, expected + "\n");
    for (const auto& [name, bytes] : files) {
        const std::string copy = prefix.LinuxPathOf(where + "\\" + name);
        EXPECT_TRUE(ReadFile(copy) == bytes) << name << " differs from the embedded file";
        EXPECT_EQ(Mtime(copy), kTime) << name;
    }
}

// Twenty starts of an application that allows one instance: exactly one
// runs, every other one says so and ends with 0 without starting the VM.
TEST(WineConcurrency, TwentyStartsWithOneInstanceAllowed) {
    TestDir dir;
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(Pack(exe, {"--main-class", "com.example.Single", "--search-order", "0", "--stdout-mode", "0",
                           "--stderr-mode", "0", "--app-options", "", "--class-path", "app.jar", "--set", "1392=0"}));
    dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Single\nprint-out started\nsleep 120000\n");

    constexpr int kStarts = 20;
    std::vector<Process> starts;
    for (int i = 0; i < kStarts; ++i) {
        starts.push_back(Start(exe, {}, {.env = {{"KELVORA_FAKEJVM_TRANSCRIPT", dir.Path("t" + std::to_string(i) + ".log")}},
                                         .cwd = dir.path(), .timeout = 180s}));
    }
    auto ended = [&] {
        int n = 0;
        for (Process& p : starts) n += p.Running() ? 0 : 1;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return ended() >= kStarts - 1; }, 150s, 100ms)) << ended() << " ended";
    int running = 0;
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE("start " + std::to_string(i));
        const std::string transcript = dir.Read("t" + std::to_string(i) + ".log");
        if (starts[i].Running()) {
            ++running;
            EXPECT_TRUE(starts[i].WaitForOutput("started", 60s)) << starts[i].ErrSoFar();
            EXPECT_EQ(starts[i].ErrSoFar(), "");
            starts[i].Kill();
            continue;
        }
        RunResult r = starts[i].Wait(10s);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Err(), "An instance of this program is already running.\n") << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(transcript, "") << "the VM was started";
    }
    EXPECT_EQ(running, 1);
}

// ---- the service -------------------------------------------------------------

// A launcher folder with the test runtime; services read the scenario and
// write the transcript beside jvm.dll.
struct ServiceFolder {
    TestDir dir;
    void Runtime(const std::string& steps) {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Service\n" + steps);
    }
    bool Pack(const std::string& exe, const std::string& name, const std::vector<std::string>& options) {
        std::vector<std::string> args{"--main-class", "com.example.Service", "--class-path", "app.jar",
                                      "--search-order", "0", "--app-options", "", "--service-name", name};
        args.insert(args.end(), options.begin(), options.end());
        return kvtest::Pack(dir.Path(exe), args);
    }
    std::string Transcript() const { return dir.Read("JRE/bin/client/fakejvm.transcript"); }
};

std::vector<std::string> Cycles(const std::string& name, std::size_t n) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
        texts.push_back("The " + name + " service has started.");
        texts.push_back("The " + name + " service has stopped.");
    }
    return texts;
}

// Fifty install -> start -> stop -> remove cycles in one prefix, the Java
// output captured through the pipe, alternating between a launcher that
// stops the application by a second call of main and one that stops it
// through System.exit. Every step ends in time and leaves the expected
// state; the captured output reaches the service's error stream each time.
TEST(WineConcurrency, FiftyServiceCyclesWithOutputCapture) {
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    const Prefix& prefix = log.prefix();
    const std::string name = "KvCycle";
    ServiceFolder folder;
    folder.Runtime("print-out cycle running\nwait-stop 60000\n[stop]\nprint-out stop seen\n");
    const std::vector<std::string> capture = {"--stdout-mode", "2", "--stderr-mode", "2"};
    ASSERT_TRUE(folder.Pack("bycall.exe", name, capture));
    std::vector<std::string> byExit = capture;
    byExit.insert(byExit.end(), {"--stop-by-exit", "1"});
    ASSERT_TRUE(folder.Pack("byexit.exe", name, byExit));

    const auto started = std::chrono::steady_clock::now();
    constexpr int kCycles = 50;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::string exe = folder.dir.Path(cycle % 2 == 0 ? "bycall.exe" : "byexit.exe");
        RunResult install = RunWine(exe, {"-install"}, {.cwd = folder.dir.path(), .timeout = 60s, .prefix = &prefix});
        ASSERT_EQ(install.Out(), "Service installed: " + name + "\n") << install;

        RunResult start = Sc(prefix, {"start", name});
        ASSERT_EQ(start.status, 0) << start;
        ASSERT_TRUE(WaitUntil([&] { return Count(folder.Transcript(), "app wait-stop 60000 ms") == std::size_t(cycle + 1); },
                              60s))
            << folder.Transcript();
        // The Java streams went into the capture pipe (one connection for
        // both), and main's line was written into it.
        {
            const std::string transcript = folder.Transcript();
            EXPECT_EQ(Count(transcript, "FileOutputStream.<init>(\"\\\\.\\pipe\\"), std::size_t(cycle + 1))
                << transcript.substr(transcript.size() > 6000 ? transcript.size() - 6000 : 0);
            EXPECT_EQ(Count(transcript, "app print-out \"cycle running\""), std::size_t(cycle + 1));
            EXPECT_EQ(transcript.find("write dropped"), std::string::npos);
        }

        RunResult stop = Sc(prefix, {"stop", name});
        EXPECT_EQ(stop.status, 0) << stop;
        ASSERT_TRUE(WaitForServiceState(prefix, name, kServiceStopped, 60s)) << log.RawLog();
        ServiceStatus status = QueryServiceStatus(prefix, name);
        EXPECT_EQ(status.win32ExitCode, 0u);
        ASSERT_TRUE(WaitUntil([&] { return log.Texts().size() == std::size_t(2 * (cycle + 1)); }, 30s)) << log.RawLog();
        ASSERT_EQ(log.Texts(), Cycles(name, cycle + 1));

        RunResult remove = RunWine(exe, {"-uninstall"}, {.cwd = folder.dir.path(), .timeout = 60s, .prefix = &prefix});
        ASSERT_EQ(remove.Out(), "Service uninstalled: " + name + "\n") << remove;
        ASSERT_EQ(QueryServiceConfig(prefix, name).openError, 1060u);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::printf("[ kelvora  ] %d service cycles took %lld s\n", kCycles, static_cast<long long>(seconds.count()));
    const std::string transcript = folder.Transcript();
    EXPECT_EQ(transcript.find("MISUSE"), std::string::npos) << transcript;
    EXPECT_EQ(Count(transcript, "CallStaticVoidMethod java/lang/System.exit(0)"), std::size_t(kCycles / 2));
    EXPECT_EQ(Count(transcript, "app main#2 returns"), std::size_t(kCycles / 2));
}

// A stop request while the VM is being created is kept and carried out once
// the VM is usable (main is then not called). A stop request while
// DestroyJavaVM has not yet ended the VM (here: it takes its time before it
// waits for the application's threads) still reaches it, through the
// standing stopper. Either way the service ends long before the stop
// time-out and reports that it has stopped.
TEST(WineConcurrency, StopWhileTheVmIsCreatedOrDestroyed) {
    struct Row {
        std::string what;
        std::vector<std::string> options;
        std::string steps;
        std::string trigger;  // the transcript line after which the stop is sent
        std::string stopCall;  // the transcript line of the stop's call
        std::string end;  // the transcript line of the VM's end
        std::string out;
    } rows[] = {
        // The test runtime runs its scripted steps in the first call of main,
        // which here is the stop call; the streams were never sent to the
        // log files (that is main's start), so nothing reaches out.log.
        {"stop by a second call during JNI_CreateJavaVM", {},
         "create-sleep 6000\nprint-out running\nsleep 1000\n", "vm JNI_CreateJavaVM sleeping", "app main#1",
         "vm DestroyJavaVM -> 0", ""},
        {"stop by exit during JNI_CreateJavaVM", {"--stop-by-exit", "1"},
         "create-sleep 6000\nprint-out running\nsleep 1000\n", "vm JNI_CreateJavaVM sleeping",
         "CallStaticVoidMethod java/lang/System.exit(0)", "vm hook exit 0", ""},
        {"stop by a second call during DestroyJavaVM", {}, "destroy-sleep 6000\nprint-out running\n",
         "vm DestroyJavaVM sleeping", "app main#2", "vm DestroyJavaVM -> 0", "running\n"},
        {"stop by exit during DestroyJavaVM", {"--stop-by-exit", "1"}, "destroy-sleep 6000\nprint-out running\n",
         "vm DestroyJavaVM sleeping", "CallStaticVoidMethod java/lang/System.exit(0)", "vm hook exit 0", "running\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EventLogCapture log;
        ASSERT_TRUE(log.ok());
        const Prefix& prefix = log.prefix();
        ServiceFolder folder;
        folder.Runtime(row.steps);
        std::vector<std::string> options = {"--stdout-log", folder.dir.WinPath("out.log"), "--stderr-log",
                                            folder.dir.WinPath("err.log")};
        options.insert(options.end(), row.options.begin(), row.options.end());
        ASSERT_TRUE(folder.Pack("app.exe", "KvRace", options));
        RunResult install = RunWine(folder.dir.Path("app.exe"), {"-install"}, {.cwd = folder.dir.path(), .prefix = &prefix});
        ASSERT_EQ(install.Out(), "Service installed: KvRace\n") << install;

        ServiceExitWatch watch(prefix, "KvRace", 60s);
        ASSERT_EQ(Sc(prefix, {"start", "KvRace"}).status, 0);
        ASSERT_TRUE(WaitUntil([&] { return folder.Transcript().find(row.trigger) != std::string::npos; }, 30s))
            << folder.Transcript();
        const auto stopSent = std::chrono::steady_clock::now();
        Sc(prefix, {"stop", "KvRace"});
        // The final report, whichever it is.
        ASSERT_TRUE(WaitUntil([&] { return log.Texts().size() >= 2; }, 40s)) << log.RawLog() << folder.Transcript();
        const auto took = std::chrono::steady_clock::now() - stopSent;
        EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << folder.Transcript();
        EXPECT_LT(took, 25s) << "the service waited for the stop time-out";
        EXPECT_EQ(log.Texts(), (std::vector<std::string>{"The KvRace service has started.",
                                                          "The KvRace service has stopped."}))
            << log.RawLog();
        ASSERT_TRUE(WaitForServiceState(prefix, "KvRace", kServiceStopped));
        EXPECT_EQ(QueryServiceStatus(prefix, "KvRace").win32ExitCode, 0u);
        const std::string transcript = folder.Transcript();
        EXPECT_EQ(transcript.find("MISUSE"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find(row.stopCall), std::string::npos) << transcript;
        EXPECT_NE(transcript.find(row.end), std::string::npos) << transcript;
        EXPECT_EQ(NormalizeNewlines(folder.dir.Read("out.log")), row.out);
    }
}

}  // namespace
}  // namespace kvtest
