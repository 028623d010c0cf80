// The Linux launcher as a systemd service: the service mode against the real
// OpenJDK with a notification socket the test listens on, as systemd would,
// and the unit the install switch writes, checked by systemd-analyze.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <fstream>
#include <thread>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

constexpr const char* kSwitch = "-startlauncherinservicemode";

// A datagram socket bound where NOTIFY_SOCKET will point.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
    ~NotifyListener() {
        if (fd_ >= 0) close(fd_);
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    // The next datagram, or nullopt after the seconds given.
    std::optional<std::string> Next(int seconds) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Reads datagrams until one holds `line` as one of its lines; every
    // datagram read is kept in `seen`. False after the seconds given.
    bool WaitFor(const std::string& line, std::vector<std::string>* seen, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<std::string> message = Next(1);
            if (!message) continue;
            seen->push_back(*message);
            if (HasLine(*message, line)) return true;
        }
        return false;
    }

    static bool HasLine(const std::string& message, const std::string& line) {
        return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::vector<std::string> ServiceOptions(const std::vector<std::string>& extra) {
    std::vector<std::string> options = {"--main-class",   "kvtest.ServiceApp", "--class-path",  Jar("serviceapp.jar"),
                                        "--search-order", "5",                 "--stdout-mode", "0",
                                        "--stderr-mode",  "0",                 "--service-name", "KvSvc"};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
}

std::string Joined(const std::vector<std::string>& messages) {
    std::string all;
    for (const std::string& m : messages) all += "[" + m + "]";
    return all;
}

long Count(const std::string& text, const std::string& part) {
    long n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Ready only once main is called (the application's main class, initialized
// just before, has left its mark by then); SIGTERM takes the stop path the
// settings choose, the stop is announced, the shutdown hook runs, and the
// exit status is the application's.
TEST(SystemdService, NotifiesReadyAfterMainAndStopsOnSigterm) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        EnvChanges env;
        std::vector<int> signals;  // sent in turn once READY=1 has come; the last one stops
        int status;
        const char* stopArgs;  // the stop invocation's line, nullptr: none expected
    } cases[] = {
        {"stop by System.exit", {"--stop-by-exit", "1"}, {}, {SIGTERM}, 0, nullptr},
        {"stop invocation, main returns", {"--service-stop-args", "stop now"}, {}, {SIGTERM}, 0, "stop.args=stop,now"},
        {"stop invocation calls System.exit(7)",
         {"--service-stop-args", "stop"},
         {{"KVTEST_STOP_EXIT", "7"}},
         {SIGTERM},
         7,
         "stop.args=stop"},
        // Ctrl-C stops as SIGTERM does; SIGQUIT (no thread dump under -Xrs)
        // neither ends the VM nor stops the service.
        {"SIGQUIT, then SIGINT", {"--stop-by-exit", "1"}, {}, {SIGQUIT, SIGINT}, 0, nullptr},
        {"the application ends itself", {}, {{"KVTEST_SVC", "exit:3"}}, {}, 3, nullptr},
        // Its low 8 bits would read as success.
        {"the application ends itself with 512", {}, {{"KVTEST_SVC", "exit:512"}}, {}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/svc");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ServiceOptions(c.options)));
        NotifyListener listener(dir.Path("notify"));
        EnvChanges env = c.env;
        env["NOTIFY_SOCKET"] = dir.Path("notify");
        env["KVTEST_MARK"] = dir.Path("mark");
        Running service(dir, exe, {kSwitch}, {.env = env, .timeoutSeconds = 90});

        std::vector<std::string> seen;
        ASSERT_TRUE(listener.WaitFor("READY=1", &seen)) << Joined(seen);
        EXPECT_TRUE(Exists(dir.Path("mark"))) << "READY=1 came before main was called";
        EXPECT_TRUE(NotifyListener::HasLine(seen.back(), "STATUS=Running")) << Joined(seen);
        for (std::size_t i = 0; i + 1 < seen.size(); ++i)
            EXPECT_FALSE(NotifyListener::HasLine(seen[i], "STOPPING=1")) << Joined(seen);

        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            const bool last = i + 1 == c.signals.size();
            ASSERT_EQ(kill(service.pid(), c.signals[i]), 0);
            if (last) {
                EXPECT_TRUE(listener.WaitFor("STOPPING=1", &seen)) << Joined(seen);
            } else {
                // Not a stop: nothing is announced and the process stays.
                EXPECT_FALSE(listener.Next(1)) << Joined(seen);
                EXPECT_EQ(kill(service.pid(), 0), 0);
            }
        }
        RunResult r = service.Wait();
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_TRUE(r.HasLine("hook ran")) << r;
        if (c.stopArgs) {
            EXPECT_TRUE(r.HasLine(c.stopArgs)) << r;
        }
        EXPECT_EQ(r.HasLine("main.released"), c.stopArgs != nullptr && c.status == 0) << r;
        // The service's own messages go to the standard error (the journal).
        EXPECT_NE(r.err.find("The KvSvc service has started."), std::string::npos) << r;
        while (std::optional<std::string> late = listener.Next(0)) seen.push_back(*late);
        EXPECT_EQ(Count(Joined(seen), "READY=1"), 1) << Joined(seen);
    }
}

// The stop signals' bits in a process's mask of blocked signals
// (/proc/PID/status SigBlk); nullopt when it cannot be read.
std::optional<unsigned long long> BlockedStopSignals(pid_t pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos) return std::nullopt;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    const unsigned long long stops = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
    return mask & stops;
}

// A server's main returns after starting its own thread, and DestroyJavaVM
// then waits for that thread: SIGTERM still reaches the living VM and ends
// the service at once, hooks run, by System.exit and by the stop invocation.
// The application's child process gets the stop signals unblocked, so
// Process.destroy() in the hook ends it (SIGTERM: 143).
TEST(SystemdService, StopsAServerWhoseMainReturnedAndItsChild) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* stopLine;  // a line the stop leaves
        const char* traced;    // the trace's line of the stop's call
    } cases[] = {
        {"stop by System.exit", {"--stop-by-exit", "1"}, nullptr, "stop: System.exit(0)"},
        {"stop invocation", {"--service-stop-args", "stop"}, "server.released", "stop: the stop invocation calls main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/svc");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ServiceOptions(c.options)));
        NotifyListener listener(dir.Path("notify"));
        Running service(dir, exe, {kSwitch},
                        {.env = {{"NOTIFY_SOCKET", dir.Path("notify")},
                                 {"KVTEST_SVC", "server"},
                                 {"KVTEST_CHILD", dir.Path("child")},
                                 {"KELVORA_TRACE", dir.Path("trace")}},
                         .timeoutSeconds = 90});
        std::vector<std::string> seen;
        ASSERT_TRUE(listener.WaitFor("READY=1", &seen)) << Joined(seen);
        ASSERT_TRUE(WaitForFile(dir.Path("child"), 60));
        const pid_t child = static_cast<pid_t>(std::stol(ReadFile(dir.Path("child"))));
        EXPECT_EQ(BlockedStopSignals(child), std::optional<unsigned long long>(0));
        EXPECT_EQ(BlockedStopSignals(service.pid()), std::optional<unsigned long long>(0));
        // main has returned by now: the pid file is the last thing it writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
        EXPECT_TRUE(listener.WaitFor("STOPPING=1", &seen)) << Joined(seen);
        RunResult r = service.Wait();
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(r.HasLine("main.returned")) << r;
        EXPECT_TRUE(r.HasLine("hook ran")) << r;
        EXPECT_TRUE(r.HasLine("child.destroyed=143")) << r;
        if (c.stopLine) {
            EXPECT_TRUE(r.HasLine(c.stopLine)) << r;
        }
        EXPECT_EQ(r.err.find("timed out during a stop request"), std::string::npos) << r;
        // The trace tells the stop's path: what arrived, who carried it out
        // (the standing stopper, while the VM was being released), the call.
        const std::string trace = ReadFile(dir.Path("trace"));
        for (const char* line : {"stop: control 1 arrived", "stop: carried out while the VM is released",
                                 "stop: the stop handed to the standing stopper", c.traced})
            EXPECT_NE(trace.find(std::string("kelvora-trace: ") + line), std::string::npos) << line << "\n" << trace;
        if (kill(child, 0) == 0) {
            ADD_FAILURE() << "the child outlived the service";
            kill(child, SIGKILL);
        }
    }
}

// A new launcher (the builder's defaults) stops by System.exit: the hook
// runs and main is entered once per start; given stop arguments it calls
// main with them instead.
TEST(SystemdService, NewLauncherStopsByExitAndEntersMainOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* stopArgs;  // the stop invocation's line, nullptr: none
    } cases[] = {
        {"the builder's defaults", {}, nullptr},
        {"stop arguments given", {"--service-stop-args", "stop"}, "stop.args=stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/svc");
        ASSERT_NO_FATAL_FAILURE(PackAsNew(dir, exe, ServiceOptions(c.options)));
        NotifyListener listener(dir.Path("notify"));
        Running service(dir, exe, {kSwitch}, {.env = {{"NOTIFY_SOCKET", dir.Path("notify")}}, .timeoutSeconds = 90});
        std::vector<std::string> seen;
        ASSERT_TRUE(listener.WaitFor("READY=1", &seen)) << Joined(seen);
        ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
        RunResult r = service.Wait();
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(r.HasLine("hook ran")) << r;
        EXPECT_EQ(Count(r.out, "main.started"), 1) << r;
        EXPECT_EQ(Count(r.out, "stop.args="), c.stopArgs ? 1 : 0) << r;
        if (c.stopArgs) {
            EXPECT_TRUE(r.HasLine(c.stopArgs)) << r;
        }
        EXPECT_EQ(r.HasLine("main.released"), c.stopArgs != nullptr) << r;
    }
}

// A run that fails: its status says so (an exception in main 1, no runtime
// the launcher's own 255), and READY=1 is never sent for a main that never
// started.
TEST(SystemdService, FailedRunsEndWithTheirStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        EnvChanges env;
        int status;
        bool ready;
    } cases[] = {
        {"main throws", {"--service-failure-codes", "1"}, {{"KVTEST_SVC", "throw"}}, 1, true},
        {"no runtime", {"--service-failure-codes", "1"}, {{"JAVA_HOME", std::nullopt}}, 255, false},
        {"no runtime, without failure codes", {}, {{"JAVA_HOME", std::nullopt}}, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/svc");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ServiceOptions(c.options)));
        NotifyListener listener(dir.Path("notify"));
        EnvChanges env = c.env;
        env["NOTIFY_SOCKET"] = dir.Path("notify");
        RunResult r = Launch(dir, exe, {kSwitch}, {.env = env, .timeoutSeconds = 90});
        EXPECT_EQ(r.status, c.status) << r;
        std::vector<std::string> seen;
        while (std::optional<std::string> m = listener.Next(0)) seen.push_back(*m);
        EXPECT_EQ(Count(Joined(seen), "READY=1"), c.ready ? 1 : 0) << Joined(seen);
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(NotifyListener::HasLine(seen.back(), "STATUS=Stopped (failure " +
                                                             std::string(c.status == 1 ? "1" : "1013") + ")"))
            << Joined(seen);
    }
}

// A NOTIFY_SOCKET that cannot be used costs one message: the service still
// runs, stops on SIGTERM and ends well, and nothing waits on the socket.
TEST(SystemdService, UnusableNotifySocketIsReportedOnceAndIgnored) {
    TestDir names;
    const std::string longPath = "/" + std::string(120, 'n');
    struct Case {
        const char* name;
        std::string value;  // "@file", "@dead": made by the test below
    } cases[] = {
        {"a regular file", "@file"},
        {"a path longer than sun_path", longPath},
        {"a socket nobody listens on", "@dead"},
        {"a missing path", "/nonexistent/notify"},
        {"neither a path nor an abstract name", "vsock:2:1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/svc");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ServiceOptions({"--stop-by-exit", "1"})));
        std::string value = c.value;
        if (value == "@file") value = dir.Write("notify", "not a socket");
        if (value == "@dead") {
            { NotifyListener gone(dir.Path("notify")); }  // bound, then closed: the file stays
            value = dir.Path("notify");
        }
        Running service(dir, exe, {kSwitch},
                        {.env = {{"NOTIFY_SOCKET", value}, {"KVTEST_MARK", dir.Path("mark")}}, .timeoutSeconds = 90});
        ASSERT_TRUE(WaitForFile(dir.Path("mark"), 60));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
        RunResult r = service.Wait();
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(r.HasLine("hook ran")) << r;
        EXPECT_EQ(Count(r.err, "notification socket"), 1) << r;
        EXPECT_NE(r.err.find("The service manager's notification socket " + value + " cannot be used"),
                  std::string::npos)
            << r;
    }
}

// ---- the work a service leaves for after its end ----

// The files of a folder (names), sorted; empty when it is not there.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(folder, ec))
        if (!f.is_directory()) names.push_back(f.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The first child of a process: the service inside the wrapper below.
int FirstChild(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = -1;
    in >> child;
    return child;
}

// systemd stops what is left in a service's control group once its main
// process has exited; here the service runs as the first process of a PID
// namespace of its own, whose end the kernel makes the end of every process
// left in it, detached or not. A first run with sharing on and an embedded
// jar removed after exit makes its archive and removes its files before it
// ends (a detached maker and remover would die with it); the next run maps
// that archive. Both ways a service ends: System.exit, and a stop whose
// invocation lets main return.
TEST(SystemdService, MakesItsArchiveAndRemovesItsFilesBeforeItEnds) {
    if (!Exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is not installed";
    struct Case {
        const char* name;
        const char* mode;
        bool stopBySignal;
    } cases[] = {
        {"System.exit", "exit:0", false},
        {"a stop invocation, main returns", "wait", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/svc");
        std::vector<std::string> options = ServiceOptions({"--embed", Jar("serviceapp.jar") + "=svc.jar",
                                                           "--remove-after-exit", "1", "--extract-location", "1",
                                                           "--class-data-sharing", "auto", "--service-stop-args", "stop"});
        options[std::find(options.begin(), options.end(), "--class-path") - options.begin() + 1] = "";
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, options));
        const std::string cache = dir.Path("cache");
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const std::string trace = dir.Path("trace" + std::to_string(run) + ".txt");
            NotifyListener listener(dir.Path("notify" + std::to_string(run)));
            EnvChanges env = {{"NOTIFY_SOCKET", dir.Path("notify" + std::to_string(run))},
                              {"KVTEST_MARK", dir.Path("mark")},
                              {"KVTEST_SVC", c.mode},
                              {"XDG_CACHE_HOME", cache},
                              {"KELVORA_TRACE", trace}};
            Running wrapper(dir, "/usr/bin/unshare", {"--pid", "--fork", "--kill-child", exe, kSwitch},
                            {.env = env, .timeoutSeconds = 120});
            std::vector<std::string> seen;
            ASSERT_TRUE(listener.WaitFor("READY=1", &seen)) << Joined(seen);
            if (c.stopBySignal) {
                const int service = FirstChild(wrapper.pid());
                ASSERT_GT(service, 0);
                ASSERT_EQ(kill(service, SIGTERM), 0);
            }
            RunResult r = wrapper.Wait();
            EXPECT_FALSE(r.timedOut) << r;
            EXPECT_EQ(r.status, 0) << r;
            const std::string text = Exists(trace) ? ReadFile(trace) : "";
            // Every process of the namespace has ended with the service.
            std::vector<std::string> archives;
            for (const std::string& name : FilesIn(cache + "/kelvora"))
                if (name.size() > 4 && (name.ends_with(".jsa") || name.ends_with(".aot"))) archives.push_back(name);
            EXPECT_EQ(archives.size(), 1u) << text;
            if (run == 2) {
                EXPECT_NE(text.find("class-data sharing: using"), std::string::npos) << text;
            }
            std::vector<std::string> left = FilesIn(dir.Path("bin"));
            EXPECT_EQ(left, std::vector<std::string>{"svc"}) << "extracted files left; trace:\n" << text;
        }
    }
}

// ---- the install and uninstall switches ----

std::string Analyze(const TestDir& dir, const std::string& unit) {
    RunResult r = Launch(dir, "/usr/bin/systemd-analyze", {"verify", unit}, {.cwd = "/"});
    return r.status == 0 ? "" : r.err + r.out + " (status " + std::to_string(r.status) + ")";
}

// Installed: a unit systemd accepts, running this launcher in service mode;
// a second install finds it; uninstall removes it, and a second uninstall
// says it is not there.
TEST(SystemdInstall, WritesAUnitSystemdAcceptsAndRemovesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the install switch is root's";
    if (!Exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    TestDir dir;
    dir.MakeDir("opt/kv app%1$x");
    dir.MakeDir("units");
    const std::string exe = dir.Path("opt/kv app%1$x/svc");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe,
                                 ServiceOptions({"--service-description", "Kelvora's 100% test service",
                                                 "--service-recovery", "restart:5;restart:30;none",
                                                 "--service-dependencies", "dbus;bad name"})));
    const RunOptions options{.env = {{"KELVORA_SYSTEMD_UNIT_DIR", dir.Path("units")}}};
    const std::string unit = dir.Path("units/KvSvc.service");

    RunResult r = Launch(dir, exe, {"-install"}, options);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "Service installed: KvSvc\n") << r;
    ASSERT_TRUE(Exists(unit)) << r;
    // The test folder lies in the temporary folder (or another), which the
    // unit may hide from the service: the install says so on standard error.
    const std::string real = RealPath(exe);
    const char* hidden = nullptr;
    for (const char* folder : {"/tmp/", "/var/tmp/", "/home/", "/root/"})
        if (real.rfind(folder, 0) == 0) hidden = folder;
    if (hidden) {
        EXPECT_NE(r.err.find("Warning: the launcher " + real + " lies under " + std::string(hidden, std::strlen(hidden) - 1) +
                             ", which the service's unit hides from it"),
                  std::string::npos)
            << r;
    } else {
        EXPECT_EQ(r.err, "") << r;
    }
    const std::string text = ReadFile(unit);
    EXPECT_NE(text.find("ExecStart=\"" + RealPath(exe).replace(RealPath(exe).find("%1$x"), 4, "%%1$x") +
                        "\" \"-startlauncherinservicemode\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Analyze(dir, unit), "") << text;

    r = Launch(dir, exe, {"-install"}, options);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "Service is already installed: KvSvc\n") << r;
    EXPECT_EQ(ReadFile(unit), text);

    r = Launch(dir, exe, {"-uninstall"}, options);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "Service uninstalled: KvSvc\n") << r;
    EXPECT_FALSE(Exists(unit));
    r = Launch(dir, exe, {"-uninstall"}, options);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "The KvSvc service is not installed.\n") << r;
}

// Refused before anything is written: a name a unit cannot carry (given on
// the command line with service-arguments), and any user but root.
TEST(SystemdInstall, RefusesBadNamesAndOtherUsers) {
    TestDir dir;
    dir.MakeDir("bin");
    dir.MakeDir("units");
    const std::string exe = dir.Path("bin/svc");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ServiceOptions({"--service-arguments", "1"})));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.Path("bin").c_str(), 0755), 0);
    const RunOptions options{.env = {{"KELVORA_SYSTEMD_UNIT_DIR", dir.Path("units")}}};
    struct Case {
        const char* name;
        const char* sw;
        const char* serviceName;
        bool asNobody;
        const char* message;
    } cases[] = {
        {"a space", "-install", "kv svc", false, "The service name \"kv svc\" cannot name a systemd unit"},
        {"a slash", "-install", "kv/svc", false, "The service name \"kv/svc\" cannot name a systemd unit"},
        {"not ASCII", "-uninstall", "k\xc3\xa9", false, "cannot name a systemd unit"},
        {"an empty name", "-install", "", false, "cannot name a systemd unit: a service name is needed"},
        // StateDirectory= would read a ':' as a link.
        {"a colon", "-install", "kv:svc", false, "The service name \"kv:svc\" cannot name a systemd unit: a unit name holds only"},
        {"Debian's own", "-install", "dpkg", false, "cannot name a systemd unit: Debian uses \"dpkg\" for its own folders or units"},
        {"the dynamic users' folder", "-install", "private", false, "Debian uses \"private\""},
        {"not root: install", "-install", "KvSvc", true, "Only root can install or remove the KvSvc service.\n"},
        {"not root: uninstall", "-uninstall", "KvSvc", true, "Only root can install or remove the KvSvc service.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r;
        if (c.asNobody) {
            r = Launch(dir, "/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", exe, c.sw, c.serviceName}, options);
        } else {
            r = Launch(dir, exe, {c.sw, c.serviceName}, options);
        }
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path("units")));
    }
}

// A name an existing unit has is refused whatever its kind and unit folder
// (a NAME.socket would start NAME.service; a unit in /lib/systemd/system is
// a package's), and nothing is written.
TEST(SystemdInstall, RefusesANameAnExistingUnitHas) {
    if (geteuid() != 0) GTEST_SKIP() << "the install switch is root's";
    TestDir dir;
    dir.MakeDir("bin");
    dir.MakeDir("units");
    const std::string exe = dir.Path("bin/svc");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ServiceOptions({"--service-arguments", "1"})));
    dir.Write("units/KvTaken.socket", "[Socket]\nListenStream=1234\n");
    // A unit of this machine's that the fixed list does not name.
    std::string system;
    for (const char* folder : {"/lib/systemd/system", "/usr/lib/systemd/system"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            const std::string file = e.path().filename().string();
            if (file.size() <= 8 || file.compare(file.size() - 8, 8, ".service") != 0) continue;
            const std::string name = file.substr(0, file.size() - 8);
            if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos) continue;
            if (name.rfind("systemd", 0) == 0 || Exists(dir.Path("units/" + file))) continue;
            RunResult probe = Launch(dir, exe, {"-install", name}, {.env = {{"KELVORA_SYSTEMD_UNIT_DIR", dir.Path("units")}}});
            if (probe.err.find("Debian uses") != std::string::npos) continue;
            EXPECT_EQ(probe.status, 1) << probe;
            EXPECT_EQ(probe.err, "The service name " + name + " is taken by the unit " + folder + "/" + file + ".\n")
                << probe;
            system = name;
            break;
        }
        if (!system.empty()) break;
    }
    if (system.empty()) ADD_FAILURE() << "no unit of this machine outside the fixed list";
    const RunOptions options{.env = {{"KELVORA_SYSTEMD_UNIT_DIR", dir.Path("units")}}};
    RunResult r = Launch(dir, exe, {"-install", "KvTaken"}, options);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "The service name KvTaken is taken by the unit " + dir.Path("units/KvTaken.socket") + ".\n") << r;
    EXPECT_FALSE(Exists(dir.Path("units/KvTaken.service")));
    EXPECT_EQ(r.out, "") << r;
    // A free name goes in.
    r = Launch(dir, exe, {"-install", "KvFree"}, options);
    EXPECT_EQ(r.status, 0) << r;
}

// The unit file is 0644 whatever the umask (systemd and every administrator
// read it), and the hardening rates as systemd-analyze's "OK": the unit
// the install switch wrote, with a low port's capability and without.
TEST(SystemdInstall, UnitIsReadableAndRatesOk) {
    if (geteuid() != 0) GTEST_SKIP() << "the install switch is root's";
    if (!Exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    for (const bool lowPorts : {false, true}) {
        SCOPED_TRACE(lowPorts);
        TestDir dir;
        dir.MakeDir("bin");
        dir.MakeDir("units");
        const std::string exe = dir.Path("bin/svc");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ServiceOptions({"--service-low-ports", lowPorts ? "1" : "0"})));
        RunResult r = Launch(dir, "/bin/sh", {"-c", "umask 077 && exec \"$0\" -install", exe},
                             {.env = {{"KELVORA_SYSTEMD_UNIT_DIR", dir.Path("units")}}});
        ASSERT_EQ(r.status, 0) << r;
        const std::string unit = dir.Path("units/KvSvc.service");
        struct stat st {};
        ASSERT_EQ(stat(unit.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const std::string text = ReadFile(unit);
        EXPECT_NE(text.find(lowPorts ? "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"
                                     : "\nCapabilityBoundingSet=\n"),
                  std::string::npos)
            << text;
        r = Launch(dir, "/usr/bin/systemd-analyze", {"security", "--offline=yes", "--no-pager", unit}, {.cwd = "/"});
        const std::size_t at = r.out.find("Overall exposure level for KvSvc.service: ");
        ASSERT_NE(at, std::string::npos) << r;
        const double exposure = std::strtod(r.out.c_str() + at + 42, nullptr);
        EXPECT_LE(exposure, 2.5) << r.out.substr(at);
        EXPECT_NE(r.out.find(" OK", at), std::string::npos) << r.out.substr(at);
    }
}

}  // namespace
}  // namespace jvmtest
