// The Linux launcher as PID 1, as the entrypoint of a container is: run by
// `unshare --pid --fork --mount-proc` as the first process of a new PID
// namespace (with /proc of that namespace), against the real OpenJDK. The
// signals come from outside the namespace, as a container engine's do.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

const char* const kUnshare = "/usr/bin/unshare";

std::vector<std::string> ProbeOptions(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options = {"--main-class",  "kvtest.Probe", "--class-path",  Jar("probe.jar"),
                                        "--search-order", "5",           "--stdout-mode", "0",
                                        "--stderr-mode",  "0"};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
}

// A new PID namespace needs root's powers.
bool PidNamespacesAvailable(std::string* why) {
    if (geteuid() != 0) {
        *why = "a new PID namespace is root's";
        return false;
    }
    if (!Exists(kUnshare)) {
        *why = "unshare (util-linux) is not installed";
        return false;
    }
    return true;
}

#define REQUIRE_PID_NAMESPACES()                                \
    do {                                                        \
        std::string why;                                        \
        if (!PidNamespacesAvailable(&why)) GTEST_SKIP() << why; \
    } while (0)

// The arguments that make `program` PID 1 of a new namespace; through bash
// with SIGCHLD ignored when asked (what it passes on to the exec).
std::vector<std::string> AsInit(const std::string& program, bool chldIgnored = false) {
    std::vector<std::string> args = {"--pid", "--fork", "--mount-proc"};
    if (chldIgnored) {
        args.insert(args.end(), {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\"", program});
    } else {
        args.push_back(program);
    }
    return args;
}

// The process whose parent is `parent` (unshare's child: PID 1 of the
// namespace, known here by its outer id); -1 when none appears in 10 s.
int ChildOf(int parent) {
    for (int tries = 0; tries < 500; ++tries) {
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return -1;
        int found = -1;
        while (dirent* entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) found = pid;
        }
        closedir(proc);
        if (found > 0) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The application's status is the process's, also when the launcher was
// started with SIGCHLD ignored (which would let the kernel reap the run
// before its status is read).
TEST(Init, TheApplicationsStatusIsTheProcessStatus) {
    REQUIRE_PID_NAMESPACES();
    TestDir dir;
    const std::string exe = dir.Path("app");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions()));
    struct Case {
        const char* name;
        const char* mode;
        bool chldIgnored;
        int status;
        const char* line;
    } cases[] = {
        {"System.exit(7)", "exit:7", false, 7, "exiting"},
        {"System.exit(7), SIGCHLD ignored", "exit:7", true, 7, "exiting"},
        {"main returns", "report", false, 0, "main.thread=main"},
        {"main returns, SIGCHLD ignored", "report", true, 0, "main.thread=main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Launch(dir, kUnshare, AsInit(exe, c.chldIgnored), {.env = {{"KVTEST_MODE", c.mode}}});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_TRUE(r.HasLine(c.line)) << r;
    }
}

// SIGTERM, SIGINT and SIGHUP sent to the namespace's PID 1 reach the VM,
// which runs the shutdown hooks and ends with 128 + the signal; a VM that
// leaves the signals alone (-Xrs), or a signal the VM has no handler for,
// ends it by the signal itself, whose number the process's status gives the
// same way. As PID 1 the kernel would drop a signal that has no handler.
TEST(Init, StopSignalsRunTheShutdownHooksAndEndTheProcess) {
    REQUIRE_PID_NAMESPACES();
    struct Case {
        const char* name;
        int sig;
        const char* jvmOptions;
        bool hooks;
    } cases[] = {
        {"SIGTERM", SIGTERM, "", true},
        {"SIGINT", SIGINT, "", true},
        {"SIGHUP", SIGHUP, "", true},
        {"SIGTERM, -Xrs", SIGTERM, "-Xrs", false},
        {"SIGINT, -Xrs", SIGINT, "-Xrs", false},
        // The VM has no handler of its own for it: it ends by the signal, as when not PID 1.
        {"SIGUSR1", SIGUSR1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        const std::string exe = dir.Path("app");
        std::vector<std::string> extra;
        if (*c.jvmOptions) extra = {"--jvm-options", c.jvmOptions};
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(extra)));
        Running run(dir, kUnshare, AsInit(exe),
                    {.env = {{"KVTEST_MODE", "stop-exit"}, {"KVTEST_READY", dir.Path("ready")}}, .timeoutSeconds = 40});
        ASSERT_TRUE(WaitForFile(dir.Path("ready"), 60));
        const int init = ChildOf(run.pid());
        ASSERT_GT(init, 0);
        ASSERT_EQ(kill(init, c.sig), 0);
        const RunResult r = run.Wait();
        // The probe's main waits two minutes: a dropped signal shows as the time-out.
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, 128 + c.sig) << r;
        EXPECT_TRUE(r.HasLine("main waiting")) << r;
        EXPECT_EQ(r.Value("hook.threads").has_value(), c.hooks) << r;
        EXPECT_FALSE(r.HasLine("main timed out")) << r;
    }
}

// A run whose controlling terminal is a new pseudo-terminal, the session's
// leader `unshare`, so that PID 1 and the run are its foreground process
// group; the environment is the probe's own.
class TerminalRun {
public:
    TerminalRun(const TestDir& dir, const std::vector<std::string>& args, const EnvChanges& env) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slave = ptsname(master_);
        std::vector<std::string> argvText = {kUnshare};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + dir.Path("home"),
                                            "XDG_RUNTIME_DIR=" + dir.Path("run"), "JAVA_HOME=" + JdkHome()};
        for (const auto& [name, value] : env) envText.push_back(name + "=" + value.value_or(""));
        std::vector<char*> argv, envp;
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int tty = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
            if (tty < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
            termios mode;  // no echo of the ^C among the lines
            if (tcgetattr(tty, &mode) == 0) {
                mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
                tcsetattr(tty, TCSANOW, &mode);
            }
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0 && !done_) {
            kill(-pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0; }
    // What a user's Ctrl-C is: the terminal's interrupt character.
    void Interrupt() const { (void)!write(master_, "\x03", 1); }
    // Reads what the run writes until it ends; 128 + SIGKILL after the time-out.
    RunResult Wait(int seconds) {
        RunResult r;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
            }
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                r.timedOut = true;
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
        }
        done_ = true;
        for (;;) {  // what is left once the run has ended
            pollfd p{master_, POLLIN, 0};
            char buf[4096];
            if (poll(&p, 1, 0) <= 0) break;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, static_cast<std::size_t>(n));
        }
        r.out.erase(std::remove(r.out.begin(), r.out.end(), '\r'), r.out.end());
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

private:
    int master_ = -1;
    int pid_ = -1;
    bool done_ = false;
};

// One SIGINT reaches the VM once: sent to PID 1 it is forwarded; a
// terminal's Ctrl-C goes to the whole foreground process group, the run
// included, and PID 1 does not send it a second time (an application
// whose second Ctrl-C ends it at once would end at the first).
TEST(Init, AnInterruptReachesTheRunOnce) {
    REQUIRE_PID_NAMESPACES();
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "Ctrl-C on the terminal" : "SIGINT sent to PID 1");
        TestDir dir;
        const std::string exe = dir.Path("app");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions()));
        const EnvChanges env = {{"KVTEST_MODE", "count-int"}, {"KVTEST_READY", dir.Path("ready")}};
        RunResult r;
        if (terminal) {
            TerminalRun run(dir, AsInit(exe), env);
            ASSERT_TRUE(run.started());
            ASSERT_TRUE(WaitForFile(dir.Path("ready"), 60));
            run.Interrupt();
            r = run.Wait(60);
        } else {
            Running run(dir, kUnshare, AsInit(exe), {.env = env, .timeoutSeconds = 60});
            ASSERT_TRUE(WaitForFile(dir.Path("ready"), 60));
            const int init = ChildOf(run.pid());
            ASSERT_GT(init, 0);
            ASSERT_EQ(kill(init, SIGINT), 0);
            r = run.Wait();
        }
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Value("int.count"), "1") << r;
    }
}

// Orphans the application leaves end as children of PID 1 and are reaped,
// while Process.waitFor() still gets the status of the application's own
// children, one of them waited for while the orphans end.
TEST(Init, OrphansAreReapedWhileOwnChildrenKeepTheirStatus) {
    REQUIRE_PID_NAMESPACES();
    TestDir dir;
    const std::string exe = dir.Path("app");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions()));
    const RunResult r = Launch(dir, kUnshare, AsInit(exe), {.env = {{"KVTEST_MODE", "orphans"}}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("child.0"), "0") << r;
    EXPECT_EQ(r.Value("child.1"), "3") << r;
    EXPECT_EQ(r.Value("child.2"), "42") << r;
    EXPECT_EQ(r.Value("child.3"), std::to_string(128 + SIGTERM)) << r;
    EXPECT_EQ(r.Value("together.wrong"), "") << r;
    EXPECT_EQ(r.Value("orphans.gone"), "true") << r;
    EXPECT_EQ(r.Value("zombies"), "") << r;
}

// The run in PID 1's child starts as any other start: the same signal mask,
// ignored and caught signals as the launcher run by a shell that is PID 1
// (SIGCHLD ignored at the start stays ignored for the run). Only PID 1
// takes the duties.
TEST(Init, TheRunStartsAsAnyOtherStart) {
    REQUIRE_PID_NAMESPACES();
    TestDir dir;
    const std::string exe = dir.Path("app");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions()));
    const RunOptions options{.env = {{"KVTEST_MODE", "signals"}, {"KELVORA_TRACE", "1"}}};
    const std::string duties = "kelvora-trace: init: process 1 reaps";
    for (const bool chldIgnored : {false, true}) {
        SCOPED_TRACE(chldIgnored ? "SIGCHLD ignored" : "as the harness starts it");
        const RunResult init = Launch(dir, kUnshare, AsInit(exe, chldIgnored), options);
        // bash as PID 1, the launcher its child.
        const std::string script = std::string(chldIgnored ? "trap '' CHLD; " : "") + "\"$0\"; exit $?";
        const RunResult plain =
            Launch(dir, kUnshare, {"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", script, exe}, options);
        ASSERT_EQ(init.status, 0) << init;
        ASSERT_EQ(plain.status, 0) << plain;
        for (const char* key : {"sig.blk", "sig.ign", "sig.cgt"}) {
            ASSERT_TRUE(init.Value(key)) << init;
            EXPECT_EQ(init.Value(key), plain.Value(key)) << key << "\n" << init << plain;
        }
        EXPECT_NE(init.err.find(duties), std::string::npos) << init;
        EXPECT_EQ(plain.err.find("kelvora-trace: init:"), std::string::npos) << plain;
    }
}

}  // namespace
}  // namespace jvmtest
