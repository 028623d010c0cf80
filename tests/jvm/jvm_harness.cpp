/*
 * Runs launchers and tools as child processes for the suite and hands back what they printed and
 * how they ended. A TestDir supplies the private folder that holds each run's home, runtime folder
 * and captured output, so it has to outlive every Running started in it. Launch is a Running that
 * is waited for at once; Pack adds one option and goes through PackAsNew, which itself launches
 * the packing tool. Problems in the helpers mostly surface as test failures, while a child's own
 * failure is only recorded in its RunResult for the test to judge.
 */
#include "jvm_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace jvmtest {
namespace {

// Shared by all runs in this process, so two runs in one TestDir never write to the same output
// files.
int g_runCounter = 0;

// A final newline adds no empty last line, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "", "b". Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The clean environment of every run, with the test's changes applied.
std::vector<std::string> Environment(const TestDir& dir, const EnvChanges& changes) {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"HOME", dir.Path("home")},
        {"XDG_RUNTIME_DIR", dir.Path("run")},
        {"JAVA_HOME", JdkHome()},
    };
    // Applied after the defaults, so a test can replace or drop even PATH or JAVA_HOME. Nothing is
    // inherited from the test process itself.
    for (const auto& [name, value] : changes) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// fork + execve with stdout and stderr in files; the child leads its own
// process group so a time-out can end everything it started.
int Spawn(const TestDir& dir, const std::string& exe, const std::vector<std::string>& args,
          const RunOptions& options, const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> argvText = {exe};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText = Environment(dir, options.env);
    // These arrays point into argvText and envText, which must stay alive and unchanged until
    // execve. Building them before fork leaves the child with little more than system calls to
    // make.
    std::vector<char*> argv, envp;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.empty() ? dir.path() : options.cwd;

    // Close-on-exec applies to these descriptors but not to the dup2 copies, so the new program
    // keeps just 0, 1 and 2 of them.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
        // still gets a valid pid, so a bad working folder shows up as status 126 and a program
        // that cannot be executed as 127.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(err);
    close(in);
    return pid;
}

}  // namespace

std::string JdkHome() { return KV_JVM_JDK; }
std::string Jar(const std::string& name) { return std::string(KV_JVM_JARS) + "/" + name; }
std::string StopHost() { return KV_JVM_STOPHOST; }

// A path that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string result(real);
    std::free(real);
    return result;
}

TestDir::TestDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvjvm-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real name. On failure path_
    // stays empty, which the destructor checks.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    path_ = RealPath(pattern);
    MakeDir("home");
    MakeDir("run");
    // XDG_RUNTIME_DIR is meant to be accessible to its owner only, and create_directories leaves
    // the mode to the umask.
    chmod(Path("run").c_str(), 0700);
    if (const char* keep = std::getenv("KVTEST_KEEP"); keep && std::string(keep) == "1")
        std::cerr << "[ kept     ] " << path_ << "\n";
}

TestDir::~TestDir() {
    if (path_.empty()) return;
    if (const char* keep = std::getenv("KVTEST_KEEP"); keep && std::string(keep) == "1") return;
    std::error_code ec;
    // Symbolic links are removed as links, so a folder linked into the test, such as part of the
    // JDK, is not emptied.
    fs::remove_all(path_, ec);
}

std::string TestDir::MakeDir(const std::string& relative) const {
    std::error_code ec;
    fs::create_directories(Path(relative), ec);
    EXPECT_FALSE(ec) << relative << ": " << ec.message();
    return Path(relative);
}

std::string TestDir::Write(const std::string& relative, const std::string& text) const {
    const std::string path = Path(relative);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    EXPECT_TRUE(f.good()) << path;
    return path;
}

std::string TestDir::Copy(const std::string& from, const std::string& relative) const {
    std::error_code ec;
    fs::copy_file(from, Path(relative), fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << from << " -> " << relative << ": " << ec.message();
    return Path(relative);
}

// The target is stored as given; a relative one is resolved from the link's own folder, so ".." at
// loop/lib/back leads to loop. An already existing link is a failure.
std::string TestDir::Link(const std::string& target, const std::string& relative) const {
    std::error_code ec;
    fs::create_symlink(target, Path(relative), ec);
    EXPECT_FALSE(ec) << relative << " -> " << target << ": " << ec.message();
    return Path(relative);
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat looks at the link itself, so a dangling link counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> RunResult::OutLines() const { return SplitLines(out); }
std::vector<std::string> RunResult::ErrLines() const { return SplitLines(err); }

std::optional<std::string> RunResult::Value(const std::string& key) const {
    for (const std::string& line : OutLines()) {
        // The '=' must follow the key directly, so key "a" does not match "ab=1". "a=" yields an
        // empty string, and "a=b=c" yields "b=c".
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

bool RunResult::HasLine(const std::string& line) const {
    for (const std::string& l : OutLines())
        if (l == line) return true;
    return false;
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    os << "\n$ " << r.command << "\nstatus " << r.status << (r.timedOut ? " (timed out)" : "") << "\n--- stdout\n"
       << r.out << "\n--- stderr\n"
       << r.err << "\n---";
    return os;
}

// The process starts here, but its time-out is counted from the call to Wait().
Running::Running(const TestDir& dir, const std::string& exe, const std::vector<std::string>& args,
                 const RunOptions& options)
    : timeoutSeconds_(options.timeoutSeconds) {
    const int n = ++g_runCounter;
    outPath_ = dir.Path(".run" + std::to_string(n) + ".out");
    errPath_ = dir.Path(".run" + std::to_string(n) + ".err");
    result_.command = exe;
    for (const std::string& a : args) result_.command += " '" + a + "'";
    pid_ = Spawn(dir, exe, args, options, outPath_, errPath_);
    EXPECT_GT(pid_, 0) << "cannot start " << exe;
}

Running::~Running() {
    if (!done_ && pid_ > 0) {
        // The negative pid addresses the whole process group that Spawn set up. The waitpid after
        // it reaps the child so no zombie remains.
        kill(-pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

RunResult Running::Wait() {
    // A second call returns the stored result; a process that never started keeps status -1.
    if (done_ || pid_ <= 0) return result_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    int status = 0;
    for (;;) {
        // Polled before the deadline is checked, so a child that has already ended is not reported
        // as timed out.
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            result_.timedOut = true;
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done_ = true;
    // A child killed at the time-out gives 128 + 9 = 137, unless it had exited just before.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result_.out = ReadFile(outPath_);
    result_.err = ReadFile(errPath_);
    return result_;
}

RunResult Launch(const TestDir& dir, const std::string& exe, const std::vector<std::string>& args,
              const RunOptions& options) {
    Running running(dir, exe, args, options);
    return running.Wait();
}

void Pack(const TestDir& dir, const std::string& out, const std::vector<std::string>& options,
          const std::string& stub) {
    // These tests state the launcher's behaviour setting by setting, from the
    // stub's shipped table.
    std::vector<std::string> all = {"--stub-defaults"};
    all.insert(all.end(), options.begin(), options.end());
    PackAsNew(dir, out, all, stub);
}

void PackAsNew(const TestDir& dir, const std::string& out, const std::vector<std::string>& options,
               const std::string& stub) {
    // The stub folder laid out as beside an installed kelvora-pack.
    const std::string stubs = dir.Path(".stubs");
    // Done once per TestDir, because Link fails when the link is already there.
    if (!Exists(stubs + "/linux/kelvora")) {
        dir.MakeDir(".stubs/linux");
        dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
    }
    std::vector<std::string> args = {"build", "--target", "linux", "-o", out};
    if (!stub.empty()) {
        args.push_back("--stub");
        args.push_back(stub);
    }
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = Launch(dir, KV_JVM_PACK, args, {.env = {{"KELVORA_STUB_DIR", stubs}}});
    // A fatal assertion returns from this function only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_EQ(r.status, 0) << "packing failed" << r;
}

bool WaitForFile(const std::string& path, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches a file that appeared during the final sleep, and makes zero seconds a
    // single check.
    return Exists(path);
}

// Follows links. A missing file gives the all-zero stamp, so two missing files compare equal.
FileStamp Stamp(const std::string& path) {
    struct stat st;
    FileStamp s;
    if (stat(path.c_str(), &st) != 0) return s;
    s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    s.inode = st.st_ino;
    return s;
}

// Leaves the access time alone. 1500000000 ns becomes 1 s and 500000000 ns; ns must not be
// negative, or the remainder would be no valid tv_nsec. The kernel still updates the ctime, so
// Stamp sees a change even when the same mtime is set again.
void SetMtime(const std::string& path, long long ns) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000LL);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000LL);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string TinyIcon() {
    // The explicit length is needed because the literal begins with a zero byte and would
    // otherwise give an empty string. The whole icon is 22 + 40 + 4 + 4 = 70 bytes.
    std::string ico("\0\0\1\0\1\0" "\1\1\0\0\1\0\x20\0" "\x30\0\0\0" "\x16\0\0\0", 22);
    std::string header(40, '\0');
    header[0] = 40;
    header[4] = 1;   // width
    header[8] = 2;   // height: image and mask
    header[12] = 1;  // planes
    header[14] = 32;
    return ico + header + std::string("\x10\x20\x30\xFF", 4) + std::string(4, '\0');
}

}  // namespace jvmtest
