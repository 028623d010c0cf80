// The Wine test harness (see harness.h for the interface).
//
// Layout of a run's folder ($TMPDIR/kelvora-wine-XXXXXX):
//   template/          the pristine prefix made by wineboot; never run again
//   shared/            copy used by most tests (persistent wineserver)
//   iso-N/             isolated copies (own wineserver), removed after use
//   tests/<Test>-N/    per-test directories
//   procs/N.out|.err   output files of Start()ed programs
//   wineboot.log       output of wineboot and the first runs
//
// A guardian process (forked at set-up, reading a pipe from the test
// binary) stops every registered wineserver and deletes the folder when the
// test binary ends without tearing down (crash, signal, exit in a test).
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Runs programs for a GoogleTest binary, on the Linux host or under Wine, and hands back their
// output and exit status. Set-up lets wineboot make one template prefix, and tests work in copies
// of it, each with a wineserver of its own. Commands pass through ChildEnvironment and Spawn,
// after which their output is gathered by RunLogged into log files, by CollectPiped through pipes,
// or by Process into files that can be read while the program runs. The run's state sits in
// State(), which SetUpRun must fill before a test asks for a prefix; a failed set-up is kept there
// as text and reported at the start of each test.
extern char** environ;

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ run state ---
struct RunState {
    // Stays empty until mkdtemp has succeeded. TearDownRun, TestDir and Process::Launch take an
    // empty value to mean that there is no run folder.
    std::string runDir;
    std::string templatePrefix;
    Arch bootArch = Arch::Win64;  // the loader that makes the pristine prefix
    // Lies outside runDir, so it has to be removed separately. It stays empty when the template
    // names no usable folder, and RemoveTree ignores an empty path.
    std::string serverBaseDir;   // the wineservers' socket folder of our prefixes
    std::string setupError;      // non-empty: Wine is not usable in this run
    // Set at the start of SetUpRun, so it means attempted, not succeeded; success is an empty
    // setupError.
    bool setUp = false;
    // True when KELVORA_WINE_KEEP is exactly "1". Folders and output files then stay on disk, but
    // the wineservers are stopped all the same.
    bool keep = false;
    // Write end of the guardian's pipe, or -1 without a guardian, which turns GuardianSend into a
    // no-op. The guardian takes the closing of this end as the death of the test binary, so no
    // child may inherit it across exec; the pipe is made with O_CLOEXEC for that.
    int guardianFd = -1;
    // One sequence shared by isolated prefixes, test directories and output files; being atomic,
    // it gives different numbers to threads that ask at the same time. The first number handed out
    // is 1.
    std::atomic<int> counter{0};
};

// A function-local static is built on first use, so callers do not depend on the order in which
// global objects are initialised.
RunState& State() {
    static RunState state;
    return state;
}

int NextNumber() { return ++State().counter; }

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    // Zero keeps nftw going even if this entry could not be removed; any other value would end the
    // walk and leave the rest of the tree behind.
    return 0;
}

void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    // FTW_DEPTH visits the contents before their directory, which can be removed only when empty.
    // FTW_PHYS keeps the walk from following symbolic links: a Wine prefix normally has a
    // dosdevices link to the root of the Linux file system, and following it would delete the
    // host's files.
    nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

bool IsDir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// Asks the kernel's binfmt_misc entry for qemu-i386, whose first line tells whether it is enabled.
// A missing entry gives false, as does one that is registered but disabled.
bool ThirtyTwoBitProgramsEmulated() {
    std::FILE* f = std::fopen("/proc/sys/fs/binfmt_misc/qemu-i386", "r");
    if (!f) return false;
    char line[32] = {};
    // rfind with position 0 can match only at the very start, so this is a prefix test that also
    // accepts the newline fgets leaves on the line.
    const bool enabled = std::fgets(line, sizeof line, f) != nullptr && std::string(line).rfind("enabled", 0) == 0;
    std::fclose(f);
    return enabled;
}

namespace {

// Strips blanks and line ends at both ends, so " wine-1\n" becomes "wine-1"; text of nothing but
// white space becomes empty.
std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// ------------------------------------------------------------- spawning ---
// The environment of a child: ours, minus Wine variables we set ourselves,
// plus the run's settings.
std::vector<std::string> ChildEnvironment(const RunOptions& options, const Prefix* prefix) {
    // A map leaves one entry per name, so the later steps replace an inherited value instead of
    // adding a second entry with the same name.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Cut at the first equals sign, since a value may hold more of them: "A=b=c" gives the
        // name A and the value "b=c".
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Without a prefix the inherited variables stay as they are, Wine's included. StopServer uses
    // this path and names its prefix through options.env.
    if (prefix) {
        // Nothing of the developer's machine that the launcher or the test
        // runtime would read: a test sets what it needs in options.env.
        for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEARCH", "WINESERVER", "WINELOADER", "WINEPATH",
                                 "WINEDLLOVERRIDES", "JAVA_HOME", "CLASSPATH", "KELVORA_TRACE", "KELVORA_FAKEJVM_SCENARIO",
                                 "KELVORA_FAKEJVM_TRANSCRIPT"})
            vars.erase(name);
        // Never an empty WINEPREFIX: Wine would fall back to ~/.wine.
        vars["WINEPREFIX"] = prefix->path().empty() ? "/nonexistent/kelvora-no-prefix" : prefix->path();
        vars["WINEARCH"] = "win64";
        vars["WINEDEBUG"] = options.winedebug;
        // Command-line and file-name conversion between Linux and Windows in
        // UTF-8, whatever locale the tests were started in.
        vars["LC_ALL"] = "C.UTF-8";
    }
    // Removals come before additions, so a name in both lists ends up with the value from
    // options.env. Both come after the defaults above, which lets a test replace even WINEPREFIX
    // or WINEDEBUG.
    for (const auto& name : options.unsetEnv) vars.erase(name);
    for (const auto& [name, value] : options.env) vars[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
    return result;
}

// posix_spawn in a new process group with the given standard streams.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& cwd, int in, int out, int err, std::string* error) {
    // Guards the use of argv[0] below. As with a failed start, the caller gets -1 and a reason in
    // error.
    if (argv.empty()) {
        *error = "empty command";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves 0, 1 and 2 open across exec, while the originals, opened with O_CLOEXEC, close
    // there. A spare copy of a pipe's write end in the child would hold back end of file for the
    // reader.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Takes effect in the child alone, so the test binary's own directory stays put and runs in
    // several threads do not disturb each other. A relative program path containing a slash is
    // looked up from the new directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Blocked signals and ignored signals are both inherited through exec. Clearing the mask and
    // restoring these defaults gives the program a normal start whatever the test binary has done
    // with its own signals.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 asks for a new group whose id is the child's pid. KillGroup depends on this when it
    // signals -pid to reach the program's children as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args, envp;
    // These pointers borrow the text of argv and env, so both vectors must stay unchanged until
    // posix_spawnp has returned. The const_cast only suits the C signature, which does not write
    // through them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // Returns an error number instead of setting errno, hence strerror(rc) below. A name without a
    // slash is searched for in PATH.
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

void KillGroup(pid_t pid) {
    // Essential for failed starts: with pid -1 the second kill below would signal every process
    // this user may signal, and with 0 it would hit the test binary's own group.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void FillStatus(RunResult* r, int waitStatus) {
    // An exit with code 3 gives status 3; death by SIGKILL gives status -1 and signal 9. Callers
    // that gave up waiting set status to -1 themselves afterwards.
    if (WIFEXITED(waitStatus)) {
        r->status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        r->status = -1;
        r->signal = WTERMSIG(waitStatus);
    }
}

int OpenNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

// Runs to completion with all output sent to one file (or /dev/null when
// logPath is empty); waits for the program only.
RunResult RunLogged(const std::vector<std::string>& argv, const RunOptions& options,
                    const Prefix* prefix, const std::string& logPath, const std::string& errPath = "") {
    // Files suit the programs run here because a server or a service they start can outlive them
    // and keep the streams open. Waiting for end of file on a pipe, as CollectPiped does, could
    // then last until the time-out.
    RunResult result;
    int in = OpenNull(O_RDONLY);
    // Opened for appending, so wineboot.log collects the output of the successive set-up steps and
    // a later error message can show all of it.
    int out = logPath.empty() ? OpenNull(O_WRONLY)
                              : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int err = errPath.empty() ? out
                              : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = Spawn(argv, ChildEnvironment(options, prefix), options.cwd, in, out, err, &result.error);
    ::close(in);
    // With no errPath both streams share one descriptor. Closing it twice could close a descriptor
    // that another thread has just been given under the same number.
    if (err != out) ::close(err);
    ::close(out);
    if (pid < 0) return result;
    auto deadline = Clock::now() + options.timeout;
    int st = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &st, WNOHANG);
        if (done == pid) {
            FillStatus(&result, st);
            break;
        }
        // An error other than an interruption means there is no child left to wait for, so the
        // loop ends without a status from the program.
        if (done < 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            // The whole group goes, so helpers started by the program do not linger. The blocking
            // waitpid that follows reaps the program and cannot hang for long, as SIGKILL cannot
            // be caught.
            KillGroup(pid);
            ::waitpid(pid, &st, 0);
            FillStatus(&result, st);
            // Set after FillStatus because the program may have ended by itself between the last
            // look and the kill; a run marked as timed out must not show status 0.
            result.status = -1;
            break;
        }
        // waitpid has no time limit of its own, so the loop looks every 2 ms and compares the
        // clock with the deadline.
        std::this_thread::sleep_for(2ms);
    }
    return result;
}

// ------------------------------------------------------------- guardian ---
void GuardianSend(const std::string& line) {
    // Messages are single lines: "P path" registers a prefix whose server must be stopped, "D
    // path" a further folder to delete, and "DONE" reports an orderly teardown.
    int fd = State().guardianFd;
    if (fd < 0) return;
    std::string message = line + "\n";
    const char* p = message.data();
    size_t left = message.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Gives up silently, because losing the guardian must not make a test fail.
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Runs `wineserver -k` for a prefix, at most 15 s. Only async-safe-ish calls:
// the guardian is a forked copy of the test binary with one thread.
void GuardianKillServer(const std::string& wineserver, const std::string& prefix) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("WINEPREFIX", prefix.c_str(), 1);
        ::execl(wineserver.c_str(), wineserver.c_str(), "-k", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return;
    // 1500 looks, 10 ms apart, make up the 15 s. A wineserver command still running after that is
    // killed and reaped, so one stuck prefix cannot hold up the rest of the clean-up.
    for (int i = 0; i < 1500; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

[[noreturn]] void GuardianMain(int readFd, const std::string& runDir, const std::string& wineserver) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::setpgid(0, 0);
    // Lets go of the test binary's stdin and stdout, so whoever reads its output through a pipe
    // gets end of file without waiting for the guardian. stderr stays open for the message at the
    // end.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
    }
    std::vector<std::string> prefixes;
    std::vector<std::string> extraDirs;
    bool done = false;
    std::string pending;
    char buffer[4096];
    for (;;) {
        // Blocks for as long as the test binary lives. Once the last write end is closed, however
        // that came about, read returns 0 and the loop ends.
        ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read may stop in the middle of a line, so the remainder waits for the next one: after
        // "P /a\nP /" the prefix /a is registered and "P /" stays pending.
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("P ", 0) == 0) prefixes.push_back(line.substr(2));
            else if (line.rfind("D ", 0) == 0) extraDirs.push_back(line.substr(2));
            else if (line == "DONE") done = true;
        }
    }
    // Without DONE the test binary died before its teardown was complete. Servers are stopped
    // first and folders deleted after, since a running server could still write into its prefix.
    if (!done) {
        bool any = false;
        for (const auto& prefix : prefixes) {
            // Nobody tells the guardian when an isolated prefix is removed, so the list can hold
            // folders that are already gone; they are skipped.
            if (!IsDir(prefix)) continue;
            GuardianKillServer(wineserver, prefix);
            any = true;
        }
        for (const auto& dir : extraDirs) RemoveTree(dir);
        if (IsDir(runDir)) {
            RemoveTree(runDir);
            any = true;
        }
        if (any) {
            std::string message = "kelvora wine tests: the test binary ended without tearing down; "
                                  "stopped its wineservers and removed " + runDir + "\n";
            ssize_t ignored = ::write(2, message.data(), message.size());
            (void)ignored;
        }
    }
    ::_exit(0);
}

void StartGuardian() {
    int fds[2];
    // The tests can run without a guardian; they merely lose the clean-up after a crash, so a
    // failure here is not reported.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string runDir = State().runDir;
    std::string wineserver = WineServer();
    // Empties the stdio buffers before the fork, so the child holds no copy of pending output that
    // might appear twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // The child closes its own copy of the write end first. Otherwise it would keep the pipe open
    // itself and never see end of file.
    if (pid == 0) {
        ::close(fds[1]);
        GuardianMain(fds[0], runDir, wineserver);
    }
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        return;
    }
    // From here on this is the only write end, so closing it or ending the test binary wakes the
    // guardian.
    State().guardianFd = fds[1];
}

// ------------------------------------------------------- prefix servers ---
// Starts the persistent server of a prefix and makes the first run in it
// (services inherit this run's streams; see IsolatedPrefix).
bool StartServer(const Prefix& prefix, bool captureServices, std::string* error) {
    // Registered before the server starts, so a crash between the two steps still gets the server
    // stopped.
    GuardianSend("P " + prefix.path());
    RunOptions options;
    options.timeout = 30s;
    // With -p the server stays when its last client leaves, so the many short runs of the tests do
    // not each have to start the prefix afresh.
    RunResult server = RunLogged({WineServer(), "-p"}, options, &prefix, "");
    if (server.status != 0) {
        *error = "wineserver -p failed in " + prefix.path() + " (status " + std::to_string(server.status) + ")";
        return false;
    }
    options.timeout = 120s;
    std::string log = State().runDir + "/wineboot.log";
    RunResult warm;
    if (captureServices) {
        // The cast is unchecked: captureServices may be true only when the prefix really is an
        // IsolatedPrefix, as in that class's constructor, which passes itself.
        const auto& iso = static_cast<const IsolatedPrefix&>(prefix);
        // KELVORA_SERVICE_WINEDEBUG adds Wine channels (e.g. +seh,+thread)
        // for the services of such a prefix, when a service needs looking into.
        const char* extra = std::getenv("KELVORA_SERVICE_WINEDEBUG");
        // Silences the other channels and keeps eventlog, whose ReportEventW lines ParseEventLog
        // reads. With the variable set to "+seh" the result is "-all,+eventlog,+seh".
        options.winedebug = std::string("-all,+eventlog") + (extra && *extra ? std::string(",") + extra : "");
        // What services print later ends up in the files named here, which is where
        // EventLogCapture looks. The run must therefore be the first one in the prefix.
        warm = RunLogged({WineLoader(), "cmd", "/c", "exit"}, options, &prefix, iso.ServiceStdoutPath(),
                         iso.ServiceStderrPath());
    } else {
        warm = RunLogged({WineLoader(), "cmd", "/c", "exit"}, options, &prefix, log);
    }
    if (warm.status != 0) {
        *error = "the first run in " + prefix.path() + " failed (status " + std::to_string(warm.status) +
                 (warm.timedOut ? ", timed out" : "") + "); see " + log;
        return false;
    }
    return true;
}

void StopServer(const std::string& prefixPath) {
    // Makes the call harmless for a prefix that was never made, which teardown after a
    // half-finished set-up relies on.
    if (prefixPath.empty() || !IsDir(prefixPath)) return;
    RunOptions options;
    options.timeout = 30s;
    // No Prefix object is passed below, so ChildEnvironment sets no WINEPREFIX and the path has to
    // come from here. The result is not looked at, so having no server to stop is no error.
    options.env = {{"WINEPREFIX", prefixPath}};
    RunLogged({WineServer(), "-k"}, options, nullptr, "");
}

// Adds a settable path to Prefix, because the shared instance exists before its folder does.
// SetUpRun also uses the class to describe the template to RunLogged.
class SharedPrefixImpl : public Prefix {
public:
    explicit SharedPrefixImpl(std::string path) { path_ = std::move(path); }
    void SetPath(std::string path) { path_ = std::move(path); }
};

// One object for the whole run, so references from SharedPrefix() stay valid when its path is
// filled in. An empty path means that the prefix has not been made yet.
SharedPrefixImpl& SharedInstance() {
    static SharedPrefixImpl instance("");
    return instance;
}

bool CopyPrefix(const std::string& from, const std::string& to, std::string* error) {
    RunOptions options;
    options.timeout = 120s;
    // cp -a keeps symbolic links, modes and times, which a prefix needs. The target must not exist
    // yet, since cp would then place the copy inside it.
    RunResult r = RunHost({"cp", "-a", from, to}, options);
    if (r.status != 0) {
        *error = "cp -a " + from + " " + to + " failed: " + r.err + r.error;
        return false;
    }
    return true;
}

// Makes the run folder, the pristine prefix and the shared prefix.
void SetUpRun() {
    RunState& s = State();
    if (s.setUp) return;
    s.setUp = true;
    s.keep = EnvOr("KELVORA_WINE_KEEP", "") == "1";
    // The programs are checked before anything is created, so a missing one leaves runDir empty
    // and teardown has nothing to do.
    if (!IsExecutable(WineLoader())) {
        s.setupError = "Wine is not installed: " + WineLoader() +
                       " is missing (install the wine64 package, or set KELVORA_WINE)";
        return;
    }
    const bool wow64 = s.bootArch == Arch::Win32;
    if (wow64 && !IsExecutable(Wine32Loader())) {
        s.setupError = "32-bit Wine is not installed: " + Wine32Loader() +
                       " is missing (scripts/setup.sh installs wine32:i386, or set KELVORA_WINE32)";
        return;
    }
    if (!IsExecutable(WineServer())) {
        s.setupError = "the wineserver " + WineServer() + " is missing";
        return;
    }
    std::string pattern = EnvOr("TMPDIR", "/tmp") + "/kelvora-wine-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable copy
    // that ends in a zero byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        s.setupError = "cannot make a temporary folder from " + pattern + ": " + std::strerror(errno);
        return;
    }
    s.runDir = buffer.data();
    // Has to come after runDir is set, because the guardian takes its copy at the fork, and before
    // the first Wine program, so that each server can be registered.
    StartGuardian();
    MakeDirs(s.runDir + "/tests");
    MakeDirs(s.runDir + "/procs");

    auto started = Clock::now();
    s.templatePrefix = s.runDir + "/template";
    // wineboot starts a server of its own, so the template is registered even though StartServer
    // is not used for it.
    GuardianSend("P " + s.templatePrefix);
    SharedPrefixImpl templ(s.templatePrefix);
    RunOptions options;
    // With wine32 installed, wine64's wineboot sets up syswow64 too (about
    // 1.5 minutes idle); the 32-bit loader under qemu takes about 2 minutes.
    // On a busy machine either takes several times that.
    options.timeout = 900s;
    // No Mono or Gecko: nothing could fetch them, and wineboot would ask.
    options.env = {{"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    std::string log = s.runDir + "/wineboot.log";
    RunResult boot = RunLogged({wow64 ? Wine32Loader() : WineLoader(), "wineboot", "--init"}, options, &templ, log);
    // A failed start is tried once more, but a time-out is not: that run has already used up its
    // full 900 s.
    if (boot.status != 0 && !boot.timedOut) {
        // Wine's own start failed (seen once for the 32-bit loader: "could
        // not load kernel32.dll, status c0000135" in a new prefix, while the
        // next run made it): a new prefix, once more.
        StopServer(s.templatePrefix);
        // The server is stopped before its folder goes, and the folder is removed so that the
        // second attempt begins with an entirely new prefix instead of a half-made one.
        RemoveTree(s.templatePrefix);
        boot = RunLogged({wow64 ? Wine32Loader() : WineLoader(), "wineboot", "--init"}, options, &templ, log);
    }
    if (boot.status != 0) {
        s.setupError = "wineboot --init failed (status " + std::to_string(boot.status) +
                       (boot.timedOut ? ", timed out" : "") + boot.error + "):\n" + ReadFile(log);
        return;
    }
    if (wow64) {
        // A 32-bit service started under qemu needs far more than the service
        // manager's 10 s to reach its dispatcher.
        options.timeout = 60s;
        options.env.clear();
        // The value is in milliseconds, so 400000 is 400 s. It is written into the template, and
        // the shared and isolated copies inherit it.
        RunResult reg = RunLogged({WineLoader(), "reg", "add", "HKLM\\System\\CurrentControlSet\\Control", "/v",
                                   "ServicesPipeTimeout", "/t", "REG_DWORD", "/d", "400000", "/f"},
                                  options, &templ, log);
        if (reg.status != 0) {
            s.setupError = "setting the service start time-out failed:\n" + ReadFile(log);
            return;
        }
    }
    // Let the server write the registry and end, so copies are consistent.
    options.timeout = 60s;
    options.env.clear();
    // With -w wineserver returns when the prefix's server has ended. If that takes more than 60 s
    // the server is stopped by force, because the copy below must not be taken while it still
    // runs.
    RunResult wait = RunLogged({WineServer(), "-w"}, options, &templ, "");
    if (wait.timedOut) StopServer(s.templatePrefix);
    std::string serverName = Trim(ReadFile(s.templatePrefix + "/wineserver"));
    // The name becomes part of a path that is later deleted as a tree. The "wine-" start and the
    // ban on slashes keep it to a single folder directly under the base; other text is ignored.
    if (serverName.rfind("wine-", 0) == 0 && serverName.find('/') == std::string::npos) {
        // The folder may lie under TMPDIR or under /tmp, so both are tried and the first that
        // exists is used. With TMPDIR unset both are the same folder.
        for (const std::string& base : {EnvOr("TMPDIR", "/tmp"), std::string("/tmp")}) {
            if (!IsDir(base + "/" + serverName)) continue;
            s.serverBaseDir = base + "/" + serverName;
            GuardianSend("D " + s.serverBaseDir);
            break;
        }
    }

    std::string error;
    std::string shared = s.runDir + "/shared";
    // Tests get a copy so that the template stays untouched; isolated prefixes are copied from it
    // much later and must not carry traces of earlier tests.
    if (!CopyPrefix(s.templatePrefix, shared, &error)) {
        s.setupError = error;
        return;
    }
    // Until this line the shared path is empty. StartServer needs it, both for WINEPREFIX and for
    // the guardian's message.
    SharedInstance().SetPath(shared);
    if (!StartServer(SharedInstance(), false, &error)) {
        s.setupError = error + "\n" + ReadFile(log);
        return;
    }
    auto seconds = std::chrono::duration_cast<Millis>(Clock::now() - started).count() / 1000.0;
    std::printf("[ kelvora  ] Wine prefix ready in %.1f s: %s\n", seconds, s.runDir.c_str());
    std::fflush(stdout);
}

void TearDownRun() {
    RunState& s = State();
    // Set-up stopped before it made a folder, so no server runs and no guardian was started.
    if (s.runDir.empty()) return;
    StopServer(SharedInstance().path());
    StopServer(s.templatePrefix);  // only running when the set-up failed half-way
    if (!s.keep) {
        RemoveTree(s.runDir);
        RemoveTree(s.serverBaseDir);
    } else {
        std::printf("[ kelvora  ] kept %s\n", s.runDir.c_str());
    }
    // Sent after the deletions, so that if the test binary dies in the middle of them the guardian
    // still finishes the work. Closing the pipe then lets it leave.
    GuardianSend("DONE");
    if (s.guardianFd >= 0) ::close(s.guardianFd);
    s.guardianFd = -1;
}

class WineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SetUpRun(); }
    void TearDown() override { TearDownRun(); }
};

// Fails every test when Wine could not be set up.
class SetupFailureListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        // The failure is not fatal, so the test body still runs. RunWine and Start then return the
        // same reason through NotReady() instead of starting Wine.
        if (!State().setupError.empty())
            ADD_FAILURE() << "The Wine test environment is not usable: " << State().setupError;
    }
};

bool CheckReady() {
    // Stays silent here because SetupFailureListener has already reported the reason for this
    // test; an empty path without a reason means set-up never ran, which is reported below.
    if (!State().setupError.empty()) return false;
    if (SharedInstance().path().empty()) {
        ADD_FAILURE() << "The Wine test environment was not set up (run through kelvora_wine_tests' main)";
        return false;
    }
    return true;
}

// ------------------------------------------------------ output handling ---
RunResult CollectPiped(pid_t pid, int outFd, int errFd, Millis timeout) {
    // Takes over the child and both read ends: on return the child is reaped and the descriptors
    // are closed. The normal end needs both the program's exit and end of file on both streams, so
    // output of its children that share the streams is collected too.
    RunResult result;
    auto deadline = Clock::now() + timeout;
    bool exited = false;
    int st = 0;
    int fds[2] = {outFd, errFd};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[65536];
    for (;;) {
        if (!exited) {
            pid_t done = ::waitpid(pid, &st, WNOHANG);
            if (done == pid) exited = true;
        }
        bool open = fds[0] >= 0 || fds[1] >= 0;
        if (exited && !open) break;
        auto now = Clock::now();
        if (now >= deadline) {
            result.timedOut = true;
            break;
        }
        // The cast rounds down, so with 0.4 ms left the wait would be 0 and the loop would spin;
        // adding 1 makes it a real wait of 1 ms.
        int wait = static_cast<int>(std::chrono::duration_cast<Millis>(deadline - now).count()) + 1;
        // Both streams are closed but the program still runs. There is nothing to poll, so sleep
        // briefly and look at its exit again.
        if (!open) {
            std::this_thread::sleep_for(std::min<Millis>(Millis(wait), 2ms));
            continue;
        }
        struct pollfd pfds[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            pfds[count] = {fds[i], POLLIN, 0};
            // Closed streams are left out of pfds, so positions shift: with stdout finished,
            // pfds[0] is stderr and which[0] is 1.
            which[count++] = i;
        }
        // While the program runs, look at its exit now and then.
        int rc = ::poll(pfds, static_cast<nfds_t>(count), exited ? wait : std::min(wait, 10));
        if (rc <= 0) continue;
        for (int k = 0; k < count; ++k) {
            // A closed pipe may report POLLHUP without POLLIN. It has to be read as well, because
            // the read returning 0 is what marks the stream as finished.
            if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = which[k];
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    // Remembered to tell two time-outs apart: a program that was killed gets status -1, while one
    // that exited with 0 but left a child holding the streams keeps its 0, with timedOut set.
    bool exitedInTime = exited;
    if (result.timedOut) {
        if (exited) {
            // Only processes of its group that hold the streams are left.
            ::kill(-pid, SIGKILL);
        } else {
            KillGroup(pid);
            ::waitpid(pid, &st, 0);
        }
    }
    for (int i = 0; i < 2; ++i) {
        // A process that has moved to another group survives the kill and may still hold the write
        // end. A blocking read could then hang, so the descriptor is made non-blocking and only
        // what is already in the pipe is taken.
        if (fds[i] >= 0) {
            // Whatever is still buffered.
            ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
            ssize_t n;
            while ((n = ::read(fds[i], buffer, sizeof buffer)) > 0) sinks[i]->append(buffer, static_cast<size_t>(n));
            ::close(fds[i]);
        }
    }
    FillStatus(&result, st);
    if (result.timedOut && !exitedInTime) result.status = -1;
    return result;
}

RunResult RunPiped(const std::vector<std::string>& argv, const RunOptions& options, const Prefix* prefix) {
    RunResult result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = "pipe failed";
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        result.error = "pipe failed";
        return result;
    }
    int in = OpenNull(O_RDONLY);
    // The parent's copies of the write ends are closed straight after this call. While the parent
    // held one, the reader would never see end of file.
    pid_t pid = Spawn(argv, ChildEnvironment(options, prefix), options.cwd, in, outPipe[1], errPipe[1],
                      &result.error);
    ::close(in);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    return CollectPiped(pid, outPipe[0], errPipe[0], options.timeout);
}

std::vector<std::string> WineArgv(const std::string& exe, const std::vector<std::string>& args) {
    // Wine's loader is the program that is started and the Windows program is its first argument.
    // A bare name such as "reg" is usually no file here, so LoaderFor falls back to the 64-bit
    // loader.
    std::vector<std::string> argv{LoaderFor(exe), exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

const Prefix* PrefixFor(const RunOptions& options) {
    // A prefix chosen by the test is used without asking CheckReady. Callers still test its path,
    // which is empty if the isolated prefix could not be set up.
    if (options.prefix) return options.prefix;
    if (!CheckReady()) return nullptr;
    return &SharedInstance();
}

RunResult NotReady() {
    RunResult r;
    r.error = State().setupError.empty() ? "the Wine test environment is not set up"
                                         : "Wine is not usable: " + State().setupError;
    return r;
}

std::string ProbeRun(const Prefix& prefix, const std::vector<std::string>& args, Millis timeout = 30s) {
    if (!FileExists(ProbeExe("service"))) {
        ADD_FAILURE() << "the service probe is not built: " << ProbeExe("service") << " (build the win64 preset)";
        return "";
    }
    RunOptions options;
    options.prefix = &prefix;
    options.timeout = timeout;
    RunResult r = RunWine(ProbeExe("service"), args, options);
    // Time-outs and failed starts count as test failures, but an exit status alone does not,
    // because the probe's output also carries answers such as a missing service, and the callers
    // interpret those.
    if (r.timedOut || !r.error.empty()) ADD_FAILURE() << "service probe failed: " << r;
    return r.out;
}

std::map<std::string, std::string> KeyValues(const std::string& text) {
    std::map<std::string, std::string> values;
    for (const auto& line : Lines(text)) {
        // Splits at the first space only, so a value may contain spaces: "binary C:\a b" gives the
        // key binary with "C:\a b". A line without a space becomes a key with an empty value, and
        // a repeated key keeps its last value.
        size_t space = line.find(' ');
        if (space == std::string::npos) values[line] = "";
        else values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

uint32_t ToNumber(const std::string& text) {
    // Base 0 lets the text choose: "16" and "0x10" both give 16, and a leading zero means octal.
    // Text without digits gives 0.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// Appends one code point as one to four UTF-8 bytes. The first byte carries the top bits and the
// length mark, each further byte six more bits after the mark 0x80.
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9, for example, becomes C3 A9.
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: 2 from the top four bits, then 0x02 and 0x2C in the two groups of
        // six.
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // U+1F600 becomes F0 9F 98 80.
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// ---------------------------------------------------------------- paths ---
std::string SourceDir() { return KELVORA_SOURCE_DIR; }
std::string BuildDir() { return EnvOr("KELVORA_BUILD_DIR", SourceDir() + "/build"); }
std::string PackTool() { return BuildDir() + "/dist/kelvora-pack"; }
const char* TargetName(Arch arch) { return arch == Arch::Win32 ? "win32" : "win64"; }
std::string StubExe(Arch arch) { return BuildDir() + "/dist/stubs/" + TargetName(arch) + "/kelvora.exe"; }
std::string FakeJvmDll(Arch arch) { return BuildDir() + "/" + TargetName(arch) + "/tests/fakejvm/jvm.dll"; }
std::string ProbeExe(const std::string& name) {
    return BuildDir() + "/win64/tests/wine/probes/kelvora_probe_" + name + ".exe";
}
std::string WineLoader() { return EnvOr("KELVORA_WINE", "/usr/lib/wine/wine64"); }
std::string Wine32Loader() { return EnvOr("KELVORA_WINE32", "/usr/lib/wine/wine"); }
std::string LoaderFor(const std::string& exe) {
    // The machine field of the PE header: "PE\0\0" at e_lfanew, then 0x014C for i386.
    std::string head(4096, '\0');
    std::ifstream in(exe, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A read that meets the end of a short file sets the stream to failed, so the length comes
    // from gcount. A file that cannot be opened gives length 0 and, below, the 64-bit loader.
    head.resize(in ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    // 0x40 is the size of the DOS header, so after this check the four bytes at 0x3C can be read.
    if (head.size() < 0x40 || head.compare(0, 2, "MZ") != 0) return WineLoader();
    // The step through unsigned char stops sign extension; on a signed char 0x80 would otherwise
    // turn into 0xFFFFFF80 and spoil the combined value.
    const auto byte = [&](std::size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(head[at])); };
    // Little-endian: the bytes 80 00 00 00 put the PE header at 0x80.
    const uint32_t peAt = byte(0x3C) | byte(0x3D) << 8 | byte(0x3E) << 16 | byte(0x3F) << 24;
    // The length 4 is given because the signature contains zero bytes, which would end a plain C
    // string early. A header beyond the first 4096 bytes is not looked for, and such a file goes
    // to the 64-bit loader.
    if (peAt + 6 > head.size() || head.compare(peAt, 4, std::string("PE\0\0", 4)) != 0) return WineLoader();
    return (byte(peAt + 4) | byte(peAt + 5) << 8) == 0x014C ? Wine32Loader() : WineLoader();
}
std::string WineServer() {
    // Taken from the loader's own folder, so KELVORA_WINE switches both together:
    // /usr/lib/wine/wine64 leads to /usr/lib/wine/wineserver.
    std::string loader = WineLoader();
    size_t slash = loader.rfind('/');
    return (slash == std::string::npos ? std::string() : loader.substr(0, slash + 1)) + "wineserver";
}
std::string RunDir() { return State().runDir; }

std::string WinPath(const std::string& linuxPath) {
    std::string path = linuxPath;
    // A relative path is completed with the test binary's current directory, not with the cwd a
    // run may be given in its options.
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    // Wine normally maps drive Z: to the Linux root, so /tmp/a becomes Z:\tmp\a.
    std::string result = "Z:";
    for (char c : path) result.push_back(c == '/' ? '\\' : c);
    return result;
}

// The reverse of WinPath, for drive C: as well: "C:\x\y" becomes DriveC() followed by "/x/y". The
// drive letter may be in either case, but the rest keeps its spelling, which matters on a
// case-sensitive file system. Other drives and paths without a drive give an empty string.
std::string Prefix::LinuxPathOf(const std::string& windowsPath) const {
    if (windowsPath.size() < 2 || windowsPath[1] != ':') return "";
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windowsPath[0])));
    std::string rest = windowsPath.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    if (drive == 'c') return DriveC() + rest;
    if (drive == 'z') return rest.empty() ? "/" : rest;
    return "";
}

// ---------------------------------------------------------------- files ---
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads the same as an empty one. Process and EventLogCapture rely on this when
    // they look at output before it exists; callers who need the difference use FileExists.
    if (!in) return "";
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed before the check because buffered data may be written only now, and a full disk would
    // show up at this point.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void CopyFile(const std::string& from, const std::string& to) {
    // The mode is read first and applied after the copy, since the new file is created with
    // default rights and an executable has to stay one.
    struct stat st{};
    if (::stat(from.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot copy " << from << ": it does not exist";
        return;
    }
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot copy " << from << " to " << to;
        return;
    }
    ::chmod(to.c_str(), st.st_mode & 07777);
}

void MakeDirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash. For "/a/b" the rounds make "/a" and then,
        // with pos at npos and substr taking everything, "/a/b".
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // An existing directory is fine, which makes repeated calls harmless and copes with
        // another process making it first.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "cannot make " << partial << ": " << std::strerror(errno);
            return;
        }
    }
}

std::string NormalizeNewlines(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops a carriage return only directly before a line feed, so a lone one survives:
        // "a\r\r\n" becomes "a\r\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result.push_back(text[i]);
    }
    return result;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string normal = NormalizeNewlines(text);
    size_t start = 0;
    // A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a",
    // "" and "b". Empty text gives no lines.
    while (start < normal.size()) {
        size_t nl = normal.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(normal.substr(start));
            break;
        }
        lines.push_back(normal.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

bool WaitUntil(const std::function<bool()>& cond, Millis timeout, Millis tick) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // time-out and once more after the last sleep. A slow condition can make the whole wait
        // longer than the time-out.
        if (cond()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(tick);
    }
}

// --------------------------------------------------------------- prefix ---
const Prefix& SharedPrefix() {
    // The reference is returned even when Wine is not usable. Its path may then be empty, and
    // RunWine and Start answer that with an error instead of running.
    CheckReady();
    return SharedInstance();
}

IsolatedPrefix::IsolatedPrefix(bool captureServices) {
    if (!CheckReady()) return;
    // Set before the copy starts, so the destructor also removes a copy that failed half-way.
    path_ = State().runDir + "/iso-" + std::to_string(NextNumber());
    std::string error;
    if (!CopyPrefix(State().templatePrefix, path_, &error) || !StartServer(*this, captureServices, &error)) {
        ADD_FAILURE() << "cannot make an isolated Wine prefix: " << error;
        return;
    }
    // Reached only after the copy, the server and the first run have all succeeded.
    ok_ = true;
}

IsolatedPrefix::~IsolatedPrefix() {
    if (path_.empty()) return;
    // The server goes first; one still running could write into the folder while it is being
    // deleted.
    StopServer(path_);
    if (!State().keep) {
        RemoveTree(path_);
        ::unlink(ServiceStdoutPath().c_str());
        ::unlink(ServiceStderrPath().c_str());
    }
}

// ------------------------------------------------------------- test dir ---
TestDir::TestDir(const std::string& suffix) {
    std::string name = "test";
    // GoogleTest has no current test outside a test body and its fixture, for example in a global
    // set-up; the name then stays "test".
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes, which would create extra directory levels:
    // "All/Suite.Case/0" becomes "All_Suite.Case_0".
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    if (State().runDir.empty()) {
        // No run folder (Wine unusable): a folder of its own, removed whole.
        std::string pattern = EnvOr("TMPDIR", "/tmp") + "/kelvora-wine-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data())) path_ = buffer.data();
        return;
    }
    // The number keeps several directories of one test apart, and also names that became equal
    // through the replacement above.
    path_ = State().runDir + "/tests/" + name + "-" + std::to_string(NextNumber()) + suffix;
    MakeDirs(path_);
}

TestDir::~TestDir() {
    if (!State().keep) RemoveTree(path_);
}

std::string TestDir::Path(const std::string& relative) const { return path_ + "/" + relative; }

void SetMtime(const std::string& path, long seconds) {
    struct utimbuf times {};
    times.actime = seconds;
    times.modtime = seconds;
    // ASSERT_EQ leaves only this function, so after a failure the calling test goes on and has to
    // check for it if it matters.
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

long Mtime(const std::string& path) {
    struct stat st {};
    // -1 stands for a file that cannot be examined, so compare with it before using the value as a
    // time.
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_mtime);
}
std::string TestDir::WinPath() const { return kvtest::WinPath(path_); }
std::string TestDir::WinPath(const std::string& relative) const { return kvtest::WinPath(Path(relative)); }

void TestDir::Write(const std::string& relative, const std::string& content) const {
    std::string full = Path(relative);
    // Path() always puts in a slash, so rfind finds one and the parent folders are made: writing
    // "a/b.txt" creates "a" first.
    MakeDirs(full.substr(0, full.rfind('/')));
    WriteFile(full, content);
}

std::string TestDir::Read(const std::string& relative) const { return ReadFile(Path(relative)); }
bool TestDir::Exists(const std::string& relative) const { return FileExists(Path(relative)); }
void TestDir::MakeDir(const std::string& relative) const { MakeDirs(Path(relative)); }

std::string TestDir::CopyIn(const std::string& source, const std::string& relative) const {
    std::string full = Path(relative);
    MakeDirs(full.substr(0, full.rfind('/')));
    CopyFile(source, full);
    return full;
}

// ------------------------------------------------------------- running ---
std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    os << "\n  status " << r.status;
    if (r.timedOut) os << " (timed out)";
    if (r.signal) os << " (signal " << r.signal << ")";
    if (!r.error.empty()) os << " (" << r.error << ")";
    os << "\n  --- stdout ---\n" << r.Out() << "\n  --- stderr ---\n" << r.Err() << "\n  ---";
    return os;
}

RunResult RunHost(const std::vector<std::string>& argv, const RunOptions& options) {
    return RunPiped(argv, options, nullptr);
}

RunResult RunWine(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options) {
    const Prefix* prefix = PrefixFor(options);
    // An isolated prefix built while Wine was unusable has an empty path; refusing here returns
    // the reason instead of a confusing error from Wine.
    if (!prefix || prefix->path().empty()) return NotReady();
    return RunPiped(WineArgv(exe, args), options, prefix);
}

RunResult RunWineToFiles(const std::string& exe, const std::vector<std::string>& args,
                         const RunOptions& options) {
    // Ends when the program itself exits, whereas RunWine also waits for end of file on the pipes.
    // Use it for programs that leave children holding their streams.
    Process process = Start(exe, args, options);
    return process.Wait(options.timeout);
}

Process Process::Launch(const std::vector<std::string>& argv, const RunOptions& options,
                        const Prefix* prefix) {
    Process process;
    // Without a run folder the files go straight into the temporary folder, where other test
    // binaries may be at work, so the pid is part of the name as well as the number.
    std::string base = (State().runDir.empty() ? EnvOr("TMPDIR", "/tmp") : State().runDir + "/procs") +
                       "/" + std::to_string(::getpid()) + "-" + std::to_string(NextNumber());
    process.outPath_ = base + ".out";
    process.errPath_ = base + ".err";
    int in = OpenNull(O_RDONLY);
    int out = ::open(process.outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(process.errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Does not throw or fail the test: the object is returned without a pid and Wait() passes
    // error_ on.
    if (out < 0 || err < 0) {
        process.error_ = "cannot create " + base + ".out/.err";
    } else {
        process.pid_ = Spawn(argv, ChildEnvironment(options, prefix), options.cwd, in, out, err,
                             &process.error_);
    }
    ::close(in);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return process;
}

Process StartHost(const std::vector<std::string>& argv, const RunOptions& options) {
    return Process::Launch(argv, options, nullptr);
}

Process Start(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options) {
    const Prefix* prefix = PrefixFor(options);
    if (!prefix || prefix->path().empty()) {
        Process process;
        process.error_ = NotReady().error;
        return process;
    }
    return Process::Launch(WineArgv(exe, args), options, prefix);
}

Process::~Process() {
    // The object owns its program, so one still running at the end of a test is killed. After
    // exited_ is set the pid must not be signalled, as the system may have given it to another
    // process.
    if (pid_ > 0 && !exited_) Kill();
    if (!State().keep) {
        if (!outPath_.empty()) ::unlink(outPath_.c_str());
        if (!errPath_.empty()) ::unlink(errPath_.c_str());
    }
}

// Assignment looks at pid_ before it writes it, so the members need their default values from the
// class for this to work.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Overwriting the pid would leave the old program running with nobody to stop or reap it.
        if (pid_ > 0 && !exited_) Kill();
        pid_ = other.pid_;
        outPath_ = std::move(other.outPath_);
        errPath_ = std::move(other.errPath_);
        error_ = std::move(other.error_);
        exited_ = other.exited_;
        waitStatus_ = other.waitStatus_;
        // The source must give up the program and its files, or its destructor would kill and
        // delete what now belongs to this object. The paths are cleared explicitly because a
        // moved-from string has no guaranteed content.
        other.pid_ = -1;
        other.exited_ = true;
        other.outPath_.clear();
        other.errPath_.clear();
    }
    return *this;
}

void Process::Reap(bool block) {
    if (pid_ <= 0 || exited_) return;
    int st = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means still running and changes nothing. An error counts as the
    // end, or a caller looping on Running() would wait for a child that can no longer be reaped.
    if (done == pid_ || done < 0) {
        exited_ = true;
        waitStatus_ = st;
    }
}

bool Process::Running() {
    // Not a pure query: it reaps the program once it has ended, so waitStatus_ is filled by the
    // time this returns false.
    Reap(false);
    return pid_ > 0 && !exited_;
}

void Process::Kill() {
    if (pid_ <= 0 || exited_) return;
    KillGroup(pid_);
    // Blocking is fine after SIGKILL, and it stores the status before the next use of the object.
    Reap(true);
}

RunResult Process::Wait(Millis timeout) {
    RunResult result;
    if (pid_ <= 0) {
        result.error = error_.empty() ? "not started" : error_;
        return result;
    }
    auto deadline = Clock::now() + timeout;
    // The exit status is kept in the object, so a further call after the end returns at once with
    // the same status and output.
    while (Running()) {
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            Kill();
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    FillStatus(&result, waitStatus_);
    if (result.timedOut) result.status = -1;
    // Read after the program has ended, so its own output is complete; after a time-out this is
    // whatever it had written before the kill.
    result.out = OutSoFar();
    result.err = ErrSoFar();
    return result;
}

std::string Process::OutSoFar() const { return ReadFile(outPath_); }
std::string Process::ErrSoFar() const { return ReadFile(errPath_); }

bool Process::WaitForOutput(const std::string& needle, Millis timeout, bool inStderr) {
    // Reads the whole file again on each look, so the text may have been printed before the call.
    // The wait does not end early when the program exits without printing it.
    return WaitUntil([&] { return (inStderr ? ErrSoFar() : OutSoFar()).find(needle) != std::string::npos; },
                     timeout, 10ms);
}

// ---------------------------------------------------------------- tools ---
RunResult RunPack(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PackTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!IsExecutable(PackTool())) {
        RunResult r;
        r.error = "kelvora-pack not found at " + PackTool() + " (run scripts/build.sh)";
        return r;
    }
    RunOptions options;
    options.timeout = 60s;
    return RunHost(argv, options);
}

bool PackTestApp(const std::string& outPath, const std::vector<std::string>& options, Arch arch) {
    std::vector<std::pair<std::string, std::string>> settings{
        {"--main-class", "com.example.Main"}, {"--class-path", "app.jar"}, {"--search-order", "0"},
        {"--stdout-mode", "0"},               {"--stderr-mode", "0"},      {"--app-options", ""}};
    // Options come as name and value in turn; a last name without a value is ignored.
    // {"--stdout-mode", "1"} replaces the default "0" in its place, while an unknown name is added
    // at the end, so each name is passed on once.
    for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
        auto same = [&](const auto& s) { return s.first == options[i]; };
        auto it = std::find_if(settings.begin(), settings.end(), same);
        if (it != settings.end()) {
            it->second = options[i + 1];
        } else {
            settings.emplace_back(options[i], options[i + 1]);
        }
    }
    std::vector<std::string> args;
    for (const auto& s : settings) {
        args.push_back(s.first);
        args.push_back(s.second);
    }
    return Pack(outPath, args, arch);
}

bool Pack(const std::string& outPath, const std::vector<std::string>& args, Arch arch) {
    std::vector<std::string> full{"build", "--stub-defaults", "--target", TargetName(arch), "-o", outPath};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = RunPack(full);
    if (r.status != 0) {
        std::string command = "kelvora-pack";
        for (const auto& a : full) command += " '" + a + "'";
        ADD_FAILURE() << command << " failed:" << r;
        return false;
    }
    return true;
}

std::string Inspect(const std::string& exe) {
    RunResult r = RunPack({"inspect", exe});
    if (r.status != 0) {
        ADD_FAILURE() << "kelvora-pack inspect " << exe << " failed:" << r;
        return "";
    }
    return r.out;
}

// ------------------------------------------------------------- registry ---
bool RegAdd(const Prefix& prefix, const std::string& key, const std::string& valueName,
            const std::string& type, const std::string& data) {
    std::vector<std::string> args{"add", key};
    // reg has a switch of its own, /ve, for a key's unnamed default value; an empty valueName
    // stands for that one.
    if (valueName.empty()) {
        args.push_back("/ve");
    } else {
        args.push_back("/v");
        args.push_back(valueName);
    }
    // /f suppresses the question before overwriting, which nobody could answer because stdin is
    // /dev/null.
    args.insert(args.end(), {"/t", type, "/d", data, "/f"});
    RunResult r = RunWine("reg", args, {.prefix = &prefix});
    if (r.status != 0) {
        ADD_FAILURE() << "reg add " << key << " " << valueName << " failed:" << r;
        return false;
    }
    return true;
}

bool RegDelete(const Prefix& prefix, const std::string& key, const std::optional<std::string>& valueName) {
    std::vector<std::string> args{"delete", key};
    // Three cases: no valueName deletes the key itself, an empty one its default value, and any
    // other the value of that name.
    if (valueName) {
        if (valueName->empty()) {
            args.push_back("/ve");
        } else {
            args.push_back("/v");
            args.push_back(*valueName);
        }
    }
    args.push_back("/f");
    RunResult r = RunWine("reg", args, {.prefix = &prefix});
    // A key or value that is already gone counts as deleted, so clean-up can call this without
    // checking first.
    if (r.status != 0 && (r.out + r.err).find("Unable to find") == std::string::npos) {
        ADD_FAILURE() << "reg delete " << key << " failed:" << r;
        return false;
    }
    return true;
}

std::optional<RegValue> RegQuery(const Prefix& prefix, const std::string& key, const std::string& valueName) {
    if (!FileExists(ProbeExe("registry"))) {
        ADD_FAILURE() << "the registry probe is not built: " << ProbeExe("registry") << " (build the win64 preset)";
        return std::nullopt;
    }
    RunResult r = RunWine(ProbeExe("registry"), {key, valueName}, {.prefix = &prefix});
    if (r.status != 0) {
        // A leading "missing " is the probe's regular answer for an absent value, so the result is
        // empty without failing the test; any other failure is reported.
        if (r.out.rfind("missing ", 0) != 0) ADD_FAILURE() << "registry probe failed:" << r;
        return std::nullopt;
    }
    // "type T\ndata D\n", the data possibly spanning lines.
    const std::string typeTag = "type ", dataTag = "\ndata ";
    // The first match is the right one, because the type line holds no line break; data that
    // itself contains "\ndata " therefore stays whole.
    size_t dataAt = r.out.find(dataTag);
    if (r.out.rfind(typeTag, 0) != 0 || dataAt == std::string::npos || r.out.back() != '\n') {
        ADD_FAILURE() << "registry probe printed something unexpected:" << r;
        return std::nullopt;
    }
    RegValue value;
    value.type = r.out.substr(typeTag.size(), dataAt - typeTag.size());
    size_t dataStart = dataAt + dataTag.size();
    // Cuts off the one newline the probe adds and keeps those of the data. "type 1\ndata ab\n" has
    // 15 characters and dataAt 6, so the data starts at 12 and is 15 - 1 - 12 = 2 long: "ab".
    value.data = r.out.substr(dataStart, r.out.size() - 1 - dataStart);
    return value;
}

// ------------------------------------------------------------- services ---
namespace {
// Wine's own sc and net once ended with status 127 after printing their
// whole answer: the Linux loader's exit-time check failed in the wine64
// process ("Inconsistency detected by ld.so: dl-fini.c: ... _dl_fini:
// Assertion ..."), after the tool had done its work. Only then, and only
// when the output is the tool's answer of success, the status is taken
// from the output; the loader's line stays in err for the record.
RunResult WithStatusFromAnswer(RunResult r, const char* successMarker) {
    if (r.status == 127 && r.err.find("Inconsistency detected by ld.so: dl-fini.c") != std::string::npos &&
        r.out.find(successMarker) != std::string::npos)
        r.status = 0;
    return r;
}
}  // namespace

RunResult Sc(const Prefix& prefix, const std::vector<std::string>& args) {
    RunResult r = RunWine("sc", args, {.prefix = &prefix});
    // Wine's start of sc itself failed (status 1 before sc printed a word:
    // every answer of sc, a failure's too, says something): once more.
    if (r.status == 1 && r.out.empty() && r.err.empty()) r = RunWine("sc", args, {.prefix = &prefix});
    return WithStatusFromAnswer(r, "SERVICE_NAME:");
}

RunResult Net(const Prefix& prefix, const std::vector<std::string>& args) {
    return WithStatusFromAnswer(RunWine("net", args, {.prefix = &prefix}), "successfully");
}

ServiceStatus QueryServiceStatus(const Prefix& prefix, const std::string& name) {
    ServiceStatus status;
    auto values = KeyValues(ProbeRun(prefix, {"status", name}));
    // Three outcomes: "missing" with the error code from opening the service, no state line at
    // all, which leaves the defaults, or a full answer. Callers can tell the first two apart by
    // openError.
    if (values.count("missing")) {
        status.openError = ToNumber(values["missing"]);
        return status;
    }
    if (!values.count("state")) return status;
    status.exists = true;
    status.state = ToNumber(values["state"]);
    status.win32ExitCode = ToNumber(values["exit"]);
    status.specificExitCode = ToNumber(values["specific"]);
    status.pid = ToNumber(values["pid"]);
    return status;
}

bool WaitForServiceState(const Prefix& prefix, const std::string& name, uint32_t state, Millis timeout) {
    // Each look starts the probe under Wine, so the real interval is longer than the 50 ms pause.
    return WaitUntil([&] { return QueryServiceStatus(prefix, name).state == state; }, timeout, 50ms);
}

ServiceConfig QueryServiceConfig(const Prefix& prefix, const std::string& name) {
    ServiceConfig config;
    auto values = KeyValues(ProbeRun(prefix, {"qc", name}));
    // The probe answers every query, a missing service too; no answer at
    // all is Wine's start of the probe failing (seen once in a 32-bit run):
    // the query, which changes nothing, once more.
    if (!values.count("missing") && !values.count("type")) values = KeyValues(ProbeRun(prefix, {"qc", name}));
    if (values.count("missing")) {
        config.openError = ToNumber(values["missing"]);
        return config;
    }
    if (!values.count("type")) return config;
    config.exists = true;
    config.type = ToNumber(values["type"]);
    config.startType = ToNumber(values["start"]);
    config.errorControl = ToNumber(values["error"]);
    config.binaryPath = values["binary"];
    config.account = values["account"];
    config.displayName = values["display"];
    config.description = values["description"];
    std::string deps = values["dependencies"];
    size_t start = 0;
    // "a;b" gives two entries, and a closing semicolon adds no empty one because start then equals
    // the length.
    while (start < deps.size()) {
        size_t semi = deps.find(';', start);
        if (semi == std::string::npos) semi = deps.size();
        config.dependencies.push_back(deps.substr(start, semi - start));
        start = semi + 1;
    }
    return config;
}

ServiceExitWatch::ServiceExitWatch(const Prefix& prefix, const std::string& name, Millis timeout)
    : timeout_(timeout) {
    RunOptions options;
    options.prefix = &prefix;
    // Runs in the background and gets its own time limit in milliseconds, so the test can act on
    // the service while the probe watches it.
    process_ = Start(ProbeExe("service"), {"watch", name, std::to_string(timeout.count())}, options);
}

std::optional<long> ServiceExitWatch::Wait() {
    // Allows more than the probe's own limit, 70 s for a time-out of 30 s, so that a slow start
    // under Wine does not get the probe killed before it can report.
    RunResult r = process_.Wait(timeout_ * 2 + 10s);
    auto values = KeyValues(r.out);
    if (!values.count("exit")) return std::nullopt;
    return std::strtol(values["exit"].c_str(), nullptr, 10);
}

std::optional<uint32_t> ServiceExitWatch::Pid() {
    // Reads what the probe has printed so far, so this works while it is still watching; empty
    // until its pid line is there.
    auto values = KeyValues(process_.OutSoFar());
    if (!values.count("pid")) return std::nullopt;
    return ToNumber(values["pid"]);
}

// ------------------------------------------------------------ event log ---
std::ostream& operator<<(std::ostream& os, const EventLogEntry& e) {
    const char* kind = e.kind == EventKind::Error ? "error" : e.kind == EventKind::Warning ? "warning" : "info";
    os << "{" << kind << " \"" << e.text << "\"" << (e.truncated ? " (truncated)" : "") << "}";
    return os;
}

std::vector<EventLogEntry> ParseEventLog(const std::string& log) {
    std::vector<EventLogEntry> entries;
    static const std::string kMarker = ":eventlog:ReportEventW L\"";
    for (const auto& line : Lines(log)) {
        size_t marker = line.find(kMarker);
        if (marker == std::string::npos) continue;
        // The debug class just before the channel: "[pid:][tid:]class".
        size_t classStart = line.rfind(':', marker == 0 ? 0 : marker - 1);
        classStart = classStart == std::string::npos || classStart >= marker ? 0 : classStart + 1;
        // In 0024:warn:eventlog:ReportEventW L"x" the marker is at 9 and the colon before the
        // class at 4, so the class is the four characters from 5, "warn".
        std::string cls = line.substr(classStart, marker - classStart);
        EventLogEntry entry{EventKind::Info, "", false};
        if (cls == "err") entry.kind = EventKind::Error;
        else if (cls == "warn") entry.kind = EventKind::Warning;
        else if (cls != "trace" && cls != "fixme") continue;
        // Unescape up to the closing quote; UTF-16 units are paired up.
        std::u16string units;
        size_t i = marker + kMarker.size();
        bool closed = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '"') {
                closed = true;
                ++i;
                break;
            }
            // An ordinary character, or a backslash at the very end of the line with nothing after
            // it to decode, is taken as it stands.
            if (c != '\\' || i + 1 >= line.size()) {
                units.push_back(static_cast<unsigned char>(c));
                ++i;
                continue;
            }
            char e = line[i + 1];
            if (e == 'n') units.push_back(u'\n');
            else if (e == 'r') units.push_back(u'\r');
            else if (e == 't') units.push_back(u'\t');
            else if (e == '\\' || e == '"') units.push_back(static_cast<char16_t>(e));
            else if (i + 5 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                // A backslash and four hex digits form one unit: \20ac gives 0x20AC. The step of 5
                // covers the backslash and the digits; the short escapes further down take 2.
                units.push_back(static_cast<char16_t>(std::strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16)));
                i += 5;
                continue;
            } else {
                units.push_back(static_cast<char16_t>(e));
            }
            i += 2;
        }
        // Without the closing quote the message is incomplete and is left out.
        if (!closed) continue;
        // i is now just behind the closing quote, where Wine puts three dots when it has shortened
        // the string.
        entry.truncated = line.compare(i, 3, "...") == 0;
        for (size_t k = 0; k < units.size(); ++k) {
            uint32_t cp = units[k];
            if (cp >= 0xD800 && cp < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
                units[k + 1] < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step of k skips the second half.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
                ++k;
            }
            AppendUtf8(&entry.text, cp);
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<EventLogEntry> EventLogCapture::Entries() const { return ParseEventLog(RawLog()); }

std::vector<std::string> EventLogCapture::Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : Entries()) texts.push_back(e.text);
    return texts;
}

bool EventLogCapture::WaitFor(const std::string& needle, Millis timeout) const {
    return WaitUntil(
        [&] {
            // The whole log is parsed again on each look, so an entry written before the call is
            // found too. The first match in any entry ends the wait.
            for (const auto& e : Entries())
                if (e.text.find(needle) != std::string::npos) return true;
            return false;
        },
        timeout, 50ms);
}

std::string EventLogCapture::RawLog() const {
    // Complete lines only: a service may be writing right now.
    std::string log = ReadFile(prefix_.ServiceStderrPath());
    size_t last = log.rfind('\n');
    // With "a\nb" in the file the result is "a\n"; the unfinished "b" appears in a later call once
    // its newline has been written.
    return last == std::string::npos ? "" : log.substr(0, last + 1);
}

std::string EventLogCapture::ServiceStdout() const { return ReadFile(prefix_.ServiceStdoutPath()); }

// ---------------------------------------------------------------- setup ---
void InstallWineEnvironment(Arch bootLoader) {
    // Call this before RUN_ALL_TESTS: SetUpRun reads the value when GoogleTest sets up its
    // environments. GoogleTest takes ownership of the two objects created below and deletes them.
    State().bootArch = bootLoader;
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SetupFailureListener);
}

}  // namespace kvtest
