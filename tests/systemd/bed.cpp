/*
 * Gives tests a throwaway Linux tree in which packages can be installed and run under a real
 * systemd. Mount gets a cached tree from a script and puts a writable layer or a copy of it in a
 * fresh work folder; Boot does the same and then starts systemd-nspawn on it. Sh enters the
 * container once leader_ is set and uses a plain chroot before that, while Put hands files in
 * through the merged tree. Mount or Boot has to succeed before either is used, and Stop undoes
 * what they left, also after a failure. BedPackage builds the packages to try, and Eventually
 * polls a condition inside the bed.
 */
#include "bed.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace bedtest {

namespace fs = std::filesystem;
using namespace jvmtest;

namespace {

const EnvChanges kSystemPath = {{"PATH", std::string("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")}};

// The container's systemd: the child of nspawn named systemd.
int FindLeader(int nspawn) {
    TestDir scratch;
    // pgrep exits non-zero when nothing matches, which gives -1; Boot takes that as not started
    // yet and asks again.
    RunResult r = Launch(scratch, "/usr/bin/pgrep", {"-P", std::to_string(nspawn), "-x", "systemd"}, {.env = kSystemPath});
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

}  // namespace

// A failure after the work folder is made leaves work_ set, so that Stop can still remove the
// folder.
bool Bed::Mount(std::string* why) {
    TestDir scratch;
    // The script's whole output, less its final newlines, is taken as the path of the cached tree,
    // so it must print nothing else to stdout.
    RunResult made = Launch(scratch, "/bin/bash", {KV_BED_SCRIPT}, {.env = kSystemPath, .timeoutSeconds = 900});
    if (made.status != 0) {
        *why = "the test bed could not be made: " + made.err;
        return false;
    }
    std::string cache = made.out;
    while (!cache.empty() && cache.back() == '\n') cache.pop_back();
    fs::create_directories("/var/tmp");
    char pattern[] = "/var/tmp/kelvora-bed.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    if (!::mkdtemp(pattern)) {
        *why = "cannot make a folder in /var/tmp";
        return false;
    }
    work_ = pattern;
    merged_ = work_ + "/tree";
    // An overlay needs its upper and work folders on one file system, hence both lie under work_.
    for (const char* d : {"/upper", "/work", "/tree"}) fs::create_directories(work_ + d);
    const std::string data = "lowerdir=" + cache + ",upperdir=" + work_ + "/upper,workdir=" + work_ + "/work";
    if (::mount("overlay", merged_.c_str(), "overlay", 0, data.c_str()) == 0) {
        mounted_ = true;
        return true;
    }
    // No overlay here: a copy of the cache.
    fs::remove(merged_);
    // The empty folder had to go first: cp into an existing folder would put the cache below it,
    // not in its place. mounted_ is not set here, so Stop has nothing to unmount and just deletes
    // the copy.
    RunResult copied = Launch(scratch, "/bin/cp", {"-a", "--reflink=auto", cache, merged_}, {.timeoutSeconds = 600});
    if (copied.status != 0) {
        *why = "cannot copy the test bed: " + copied.err;
        return false;
    }
    return true;
}

bool Bed::MountOnly(std::string* why) { return Mount(why); }

// Running out of time leaves the container running and the tree in place, so Stop has to follow a
// failed Boot as well.
bool Bed::Boot(std::string* why) {
    if (::geteuid() != 0) {
        *why = "the bed needs root";
        return false;
    }
    if (!Exists("/usr/bin/systemd-nspawn") || !Exists("/usr/sbin/debootstrap")) {
        *why = "systemd-nspawn or debootstrap is missing: run scripts/setup.sh";
        return false;
    }
    if (!Mount(why)) return false;
    const pid_t pid = ::fork();
    // The child moves to a session of its own and sends its output to boot.log, which the error
    // messages below quote. exec keeps the pid, so nspawn_ is nspawn itself; if exec fails, the
    // exit with 127 is noticed by the waitpid in the loop.
    if (pid == 0) {
        ::setsid();
        const std::string log = work_ + "/boot.log";
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        (void)out;
        ::dup2(1, 2);
        FILE* in = std::freopen("/dev/null", "r", stdin);
        (void)in;
        const std::string machine = "kvbed-" + std::to_string(::getpid());
        ::execl("/usr/bin/systemd-nspawn", "systemd-nspawn", "-q", "--register=no", "--keep-unit", "-D", merged_.c_str(),
                "-b", "--machine", machine.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    nspawn_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The deadline is checked between rounds only, so one slow Sh call can carry the wait past 120
    // seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        const int leader = FindLeader(nspawn_);
        if (leader > 0) {
            // Set before the call because Sh picks nsenter over chroot by it. Any answer but the
            // two below, such as an error while systemd is still coming up, clears it again for
            // the next round.
            leader_ = leader;
            RunResult r = Sh("systemctl is-system-running --wait", 60);
            // "degraded" means that boot finished with some unit failed, which is good enough for
            // a bed.
            if (r.out == "running\n" || r.out == "degraded\n") return true;
            leader_ = -1;
        }
        int status = 0;
        if (::waitpid(nspawn_, &status, WNOHANG) == nspawn_) {
            // The process is reaped by now and its pid may be reused, so Stop must not signal it.
            nspawn_ = -1;
            *why = "systemd-nspawn ended: " + ReadFile(work_ + "/boot.log");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    *why = "the tree did not boot in 120 s: " + ReadFile(work_ + "/boot.log");
    return false;
}

// The container ends first, then the tree is unmounted, and the folder goes last, since a mount
// point in use cannot be removed. Each step checks its own state, so a half-made bed or a second
// call is fine.
void Bed::Stop() {
    if (nspawn_ > 0) {
        ::kill(nspawn_, SIGTERM);
        int status = 0;
        // Allows 300 waits of 100 ms, about 30 seconds, for a clean shutdown.
        for (int i = 0; i < 300 && ::waitpid(nspawn_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // If the loop reaped the child, waitpid now returns -1 rather than 0 and the kill is
        // skipped.
        if (::waitpid(nspawn_, &status, WNOHANG) == 0) {
            ::kill(nspawn_, SIGKILL);
            ::waitpid(nspawn_, &status, 0);
        }
        nspawn_ = -1;
    }
    leader_ = -1;
    if (mounted_) {
        // A busy tree is detached lazily: it leaves the path at once and is released when its last
        // user ends.
        if (::umount2(merged_.c_str(), 0) != 0) ::umount2(merged_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    // KVTEST_KEEP keeps the work folder for a look afterwards, whatever its value; the bed forgets
    // the path either way.
    if (!work_.empty() && !std::getenv("KVTEST_KEEP")) {
        std::error_code ec;
        fs::remove_all(work_, ec);
    }
    work_.clear();
}

RunResult Bed::Sh(const std::string& script, int timeoutSeconds) const {
    TestDir scratch;
    // env -i drops the host's variables, so the script sees only the ones listed here.
    const std::vector<std::string> env = {"env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                          "DEBIAN_FRONTEND=noninteractive", "LANG=C.UTF-8", "SYSTEMD_PAGER=",
                                          "/bin/sh", "-c", script};
    std::vector<std::string> args;
    std::string program;
    if (leader_ > 0) {
        program = "/usr/bin/nsenter";
        args = {"-t", std::to_string(leader_), "-a"};
    } else {
        program = "/usr/sbin/chroot";
        args = {merged_};
    }
    args.insert(args.end(), env.begin(), env.end());
    RunResult r = Launch(scratch, program, args, {.env = kSystemPath, .timeoutSeconds = timeoutSeconds});
    // Reports then show the script, not the nsenter or chroot line around it.
    r.command = script;
    return r;
}

// The result is the path as seen from inside the tree, ready for use in a script for Sh.
std::string Bed::Put(const std::string& hostFile, const std::string& name) const {
    fs::create_directories(merged_ + "/root/kvbed");
    fs::copy_file(hostFile, merged_ + "/root/kvbed/" + name, fs::copy_options::overwrite_existing);
    return "/root/kvbed/" + name;
}

// For package "demo" and version "1.0" the launcher is demo-1.0/demo and the result demo_1.0.deb.
// Without packed, a failing step fails the test. With it, packed holds the last run: a refused
// launcher gives an empty path, but a failed deb step still returns the path, so check the status
// first.
std::string BedPackage(const TestDir& dir, const std::string& package, const std::string& version,
                       const std::vector<std::string>& options, const std::vector<std::string>& debOptions,
                       RunResult* packed) {
    const std::string build = dir.MakeDir(package + "-" + version);
    const std::string jar = dir.Copy(Jar("bedapp.jar"), package + "-" + version + "/bedapp.jar");
    const std::string exe = build + "/" + package;
    // The class path names the place where --add puts the jar below; the two must agree.
    std::vector<std::string> all = {"--main-class", "kvbed.BedApp", "--class-path", "lib/bedapp.jar",
                                    "--jvm-options", "-Dkvbed.version=" + version};
    all.insert(all.end(), options.begin(), options.end());
    if (!packed) {
        PackAsNew(dir, exe, all);
    } else {
        // The builder's refusal is the caller's to judge: the same run as
        // PackAsNew's, without its assertion.
        dir.MakeDir(".stubs/linux");
        // Several packages may share one dir, so the link is made only the first time.
        if (!Exists(dir.Path(".stubs/linux/kelvora"))) dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
        std::vector<std::string> args = {"build", "--target", "linux", "-o", exe};
        args.insert(args.end(), all.begin(), all.end());
        *packed = Launch(dir, KV_JVM_PACK, args, {.env = {{"KELVORA_STUB_DIR", dir.Path(".stubs")}}});
        if (packed->status != 0) return "";
    }
    const std::string deb = dir.Path(package + "_" + version + ".deb");
    std::vector<std::string> args = {"deb", "--launcher", exe, "-o", deb, "--name", package, "--version", version,
                                     "--maintainer", "Kelvora Tests <tests@kelvora.invalid>", "--add", jar + "=lib/bedapp.jar"};
    args.insert(args.end(), debOptions.begin(), debOptions.end());
    // A fixed SOURCE_DATE_EPOCH keeps the build time out of the package.
    RunResult r = Launch(dir, KV_JVM_PACK, args, {.env = {{"SOURCE_DATE_EPOCH", std::string("1700000000")}}});
    if (packed) {
        *packed = r;
    } else {
        EXPECT_EQ(r.status, 0) << r;
    }
    return deb;
}

// The condition is a shell script that holds when it exits with 0. It is tried at least once, even
// with seconds at 0, and a last slow try may end after the deadline.
bool Eventually(const Bed& bed, const std::string& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        if (bed.Sh(condition, 30).status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace bedtest
