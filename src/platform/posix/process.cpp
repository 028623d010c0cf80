// The process: identity, priority, sleeping, the detached copy of ourselves,
// waiting for another process, the single-instance lock and dynamic libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/fnv1a.h"
#include "platform/posix/posix_internal.h"

namespace plat {

unsigned long CurrentProcessId() { return static_cast<unsigned long>(getpid()); }

bool TakeArguments(int*, char***) { return true; }

bool RandomBytes(void* out, uint32_t size) {
    unsigned char* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            posix::SetErrnoError(errno);
            return false;
        }
        at += n;
        size -= static_cast<uint32_t>(n);
    }
    return true;
}

void SetPriorityClass(uint32_t priorityClass) {
    struct Mapping {
        uint32_t priorityClass;
        int nice;
    };
    constexpr Mapping kMappings[] = {
        {0x100, -20},  // realtime
        {0x80, -10},   // high
        {0x8000, -5},  // above normal
        {0x20, 0},     // normal
        {0x4000, 5},   // below normal
        {0x40, 19},    // idle
    };
    for (const Mapping& m : kMappings)
        if (m.priorityClass == priorityClass) {
            // Raising the priority needs privileges; without them it stays as it is.
            setpriority(PRIO_PROCESS, 0, m.nice);
            return;
        }
}

bool PlatformVersionKnown() {
    struct utsname u;
    return uname(&u) == 0;
}

void SleepMs(uint32_t ms) {
    if (ms == kInfinite) {
        for (;;) pause();
    }
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

namespace {

// In a forked child before exec: no signal blocked, and standard input,
// output and error on /dev/null.
void UnblockEverySignal() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void StandardStreamsToNull() {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
}

}  // namespace

bool StartDetachedSelf(const char* exePath, const char* switchArg, unsigned long pid) {
    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls.
    const posix::NativePath exe(exePath);
    if (!exe.ok() || switchArg == nullptr) return false;
    char pidText[32];
    std::snprintf(pidText, sizeof pidText, "%lu", pid);
    char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(switchArg), pidText, nullptr};

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it (close-on-exec) and the parent reads end of file.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        posix::SetErrnoError(err);
        return false;
    }
    if (child == 0) {
        // The child leads a session of its own and starts the copy in it
        // (which never leads it, so it can never take a terminal), then
        // ends. The copy starts through vfork: this child ends anyway, and
        // copying the launcher's memory map once more (a VM's is large)
        // would cost the run's end a millisecond or two.
        close(report[0]);
        setsid();
        // The launcher's signal state is not passed on.
        UnblockEverySignal();
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        sigaction(SIGCHLD, &dfl, nullptr);
        StandardStreamsToNull();
        const pid_t grandchild = vfork();
        if (grandchild == 0) {
            execv(argv[0], argv);
            const int err = errno;
            ssize_t ignored = write(report[1], &err, sizeof err);
            (void)ignored;
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }

    close(report[1]);
    int status = 0;
    pid_t r;
    do r = waitpid(child, &status, 0);
    while (r < 0 && errno == EINTR);
    // ECHILD: children are reaped by the system (SIGCHLD ignored); the report
    // pipe still tells the outcome.
    bool started = (r == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) || (r < 0 && errno == ECHILD);
    if (started) {
        int err = 0;
        ssize_t n;
        do n = read(report[0], &err, sizeof err);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof err)) {
            posix::SetErrnoError(err);
            started = false;
        } else if (n != 0) {
            // The second fork failed before anything could be told.
            started = false;
            posix::SetErrnoError(EAGAIN);
        }
    } else {
        posix::SetErrnoError(EAGAIN);
    }
    close(report[0]);
    return started;
}

bool RunSelf(const char* exePath, const char* switchArg, unsigned long pid, uint32_t ms) {
    const posix::NativePath exe(exePath);
    if (!exe.ok() || switchArg == nullptr) return false;
    char pidText[32];
    std::snprintf(pidText, sizeof pidText, "%lu", pid);
    char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(switchArg), pidText, nullptr};
    const pid_t child = fork();
    if (child < 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    if (child == 0) {
        UnblockEverySignal();
        StandardStreamsToNull();
        execv(argv[0], argv);
        _exit(127);
    }
    // Asked every 20 ms: the child is ours to reap, and SIGCHLD may be ignored.
    const uint64_t start = posix::MonotonicMs();
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return errno == ECHILD;
        if (posix::PollTimeout(ms, start) == 0) break;
        SleepMs(20);
    }
    kill(child, SIGKILL);
    pid_t r;
    do r = waitpid(child, &status, 0);
    while (r < 0 && errno == EINTR);
    posix::SetErrnoError(ETIMEDOUT);
    return false;
}

void WaitForProcessEnd(unsigned long pid, uint32_t ms) {
    if (pid == 0 || pid > 0x7FFFFFFFul) return;
    const pid_t target = static_cast<pid_t>(pid);
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, target, 0));
    if (fd >= 0) {
        // Readable once the process has ended.
        const uint64_t start = posix::MonotonicMs();
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            const int r = poll(&p, 1, posix::PollTimeout(ms, start));
            if (r >= 0 || errno != EINTR) break;
        }
        close(fd);
        return;
    }
    if (errno == ESRCH) return;  // no such process
#endif
    // No pidfd (old kernel): ask every 50 ms whether it is still there.
    const uint64_t start = posix::MonotonicMs();
    while (kill(target, 0) == 0 || errno == EPERM) {
        const int left = posix::PollTimeout(ms, start);
        if (left == 0) return;
        SleepMs(left < 0 || left > 50 ? 50 : static_cast<uint32_t>(left));
    }
}

// ---- Single instance ----

InstanceResult AcquireInstanceMutex(const char* name) {
    char dir[PATH_MAX];
    const uint32_t n = posix::UserRuntimeDir(dir, sizeof dir);
    if (n == 0 || name == nullptr) return InstanceResult::Acquired;  // no lock can be had: do not refuse

    // A readable prefix of the name, then a hash of the whole name, so that
    // names differing only in characters a file name cannot hold stay apart.
    char safe[101];
    std::size_t i = 0;
    for (; name[i] != '\0' && i < sizeof safe - 1; ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '$';
        safe[i] = plain ? c : '_';
    }
    safe[i] = '\0';
    const uint64_t hash = kv::Fnv1a(kv::kFnv1aOffset, name, std::strlen(name));
    char path[PATH_MAX];
    const int len = std::snprintf(path, sizeof path, "%s%s-%016llx.lock", dir, safe,
                                  static_cast<unsigned long long>(hash));
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof path) return InstanceResult::Acquired;

    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        posix::SetErrnoError(errno);
        return InstanceResult::Acquired;
    }
    int r;
    do r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            SetLastError(kErrorAlreadyExists);
            return InstanceResult::AlreadyRunning;
        }
        posix::SetErrnoError(err);
        return InstanceResult::Acquired;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return InstanceResult::Acquired;
}

// ---- Extraction folders in use ----

namespace {
// The descriptors of this process's claims, for DropInUseClaims (claims
// past this many are held until the process ends).
constexpr int kHeldClaimCapacity = 16;
int g_heldClaims[kHeldClaimCapacity];
int g_heldClaimCount = 0;
}  // namespace

bool ClaimInUse(const char* markerPath) {
    const posix::NativePath p(markerPath);
    if (!p.ok()) return false;
    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    int r;
    do r = flock(fd, LOCK_SH);
    while (r != 0 && errno == EINTR);
    // A cleaner may have deleted the marker between the open and the lock:
    // then this claim guards nothing.
    struct stat held, named;
    if (r != 0 || fstat(fd, &held) != 0 || stat(p.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        posix::SetErrnoError(r != 0 ? errno : ENOENT);
        close(fd);
        return false;
    }
    // The descriptor stays open, and the claim held, until the process ends
    // or DropInUseClaims.
    if (g_heldClaimCount < kHeldClaimCapacity) g_heldClaims[g_heldClaimCount++] = fd;
    return true;
}

void DropInUseClaims() {
    while (g_heldClaimCount > 0) close(g_heldClaims[--g_heldClaimCount]);
}

Handle ClaimUnused(const char* markerPath) {
    const posix::NativePath p(markerPath);
    if (!p.ok()) return nullptr;
    const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        posix::SetErrnoError(errno);
        return nullptr;
    }
    int r;
    do r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        posix::SetErrnoError(errno);
        close(fd);
        return nullptr;
    }
    // Handles are never null: the descriptor is kept one above its value.
    return reinterpret_cast<Handle>(static_cast<intptr_t>(fd) + 1);
}

void DropUnusedClaim(Handle claim, const char* markerPath) {
    if (claim == nullptr) return;
    const posix::NativePath p(markerPath);
    if (p.ok()) unlink(p.c_str());  // under the lock: a later claim finds it gone
    close(static_cast<int>(reinterpret_cast<intptr_t>(claim) - 1));
}

// ---- Dynamic libraries ----

Handle LoadLib(const char* path) {
    const posix::NativePath p(path);
    if (!p.ok()) return nullptr;
    void* lib = dlopen(p.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) posix::SetLoaderError(posix::kErrorModNotFound, dlerror());
    return lib;
}

void* LibSymbol(Handle lib, const char* name) {
    if (lib == nullptr || name == nullptr) {
        posix::SetLoaderError(posix::kErrorProcNotFound, nullptr);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(lib, name);
    if (symbol == nullptr) posix::SetLoaderError(posix::kErrorProcNotFound, dlerror());
    return symbol;
}

void FreeLib(Handle lib) {
    if (lib != nullptr) dlclose(lib);
}

// ---- Console: Linux has no console to allocate, and Ctrl+C stays a signal. ----

void AttachNewConsole() {}

int ReadSecretLine(char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return -1;
    buf[0] = '\0';
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    uint32_t length = 0;
    bool any = false, fits = true;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        if (c == '\n') break;
        if (length + 1 < cap)
            buf[length++] = c;
        else
            fits = false;
    }
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (length > 0 && buf[length - 1] == '\r') --length;
    buf[length] = '\0';
    if (!any || !fits) {
        volatile char* p = buf;
        for (uint32_t i = 0; i < cap; ++i) p[i] = '\0';
        return -1;
    }
    return static_cast<int>(length);
}
void AddConsoleCtrlHandler(bool (*)(unsigned long)) {}

}  // namespace plat
