// The service side of the seam on Linux, for a launcher that systemd runs:
// the dispatcher runs ServiceMain on the calling thread while a thread of its
// own waits for SIGTERM and SIGINT (taken by a handler that writes them into
// a pipe the thread reads; the VM is started with -Xrs so that it leaves them
// alone) and hands the first of them to the control handler as a stop. No
// signal is blocked, so every process the application starts gets them with
// their default meaning (a caught signal is reset by exec); status reports become systemd notifications (READY=1,
// STOPPING=1, STATUS=..., EXTEND_TIMEOUT_USEC=...) sent as datagrams to
// $NOTIFY_SOCKET; the event log is the standard error, which the journal
// keeps.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/service_states.h"
#include "platform/posix/posix_internal.h"

namespace plat {
namespace {

using kv::kControlStop;
using kv::kStateRunning;
using kv::kStateStartPending;
using kv::kStateStopPending;
using kv::kStateStopped;

// The notification socket: -1 when there is none or it cannot be used.
// Written before the dispatcher's threads start, read-only afterwards.
int g_notifyFd = -1;

std::atomic<void (*)(uint32_t)> g_controlHandler{nullptr};
// A stop control is given only once the service has reported a status (as
// the Windows service manager does): before that it would be overwritten.
std::atomic<bool> g_statusReported{false};

// READY=1 needs both: running reported, and main called.
pthread_mutex_t g_readyLock = PTHREAD_MUTEX_INITIALIZER;
bool g_runningReported = false;
bool g_mainCalled = false;
bool g_readySent = false;

// Handles that are only ever compared with null.
char g_statusHandle;
char g_eventSource;
constexpr uint16_t kEventTypeError = 1;  // EVENTLOG_ERROR_TYPE

// SIGTERM and SIGINT stop the service; SIGQUIT, which would end a VM that
// leaves signals to the launcher (-Xrs) with a core dump, is taken and
// dropped.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};

// The handler's pipe: the handler writes the signal's number, the signal
// thread reads it. Both ends are close-on-exec; the write end never blocks
// (a full pipe already holds a stop).
int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int sig) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!::write(g_signalPipe[1], &number, 1);
    errno = saved;
}

// One datagram, never waited for: a full or vanished receiver loses it.
void Notify(const char* text) {
    if (g_notifyFd < 0) return;
    const int saved = errno;
    (void)::send(g_notifyFd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = saved;
}

// Sends READY=1 once both halves are there; the caller holds g_readyLock.
void SendReadyLocked() {
    if (g_readySent || !g_runningReported || !g_mainCalled) return;
    g_readySent = true;
    Notify("READY=1\nSTATUS=Running");
}

// Reads the stop signals the handler passes on and hands the first to the
// control handler; later ones find the stop already under way.
void* SignalThread(void*) {
    bool stopping = false;
    for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(g_signalPipe[0], &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return nullptr;
        const int sig = number;
        if (stopping || sig == SIGQUIT) continue;
        stopping = true;
        // A stop that comes while the service starts waits for its first
        // report instead of being lost.
        while (!g_statusReported.load() || g_controlHandler.load() == nullptr) {
            const timespec pause{0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        g_controlHandler.load()(kControlStop);
    }
    return nullptr;
}

// Whether the standard error is the journal's stream: JOURNAL_STREAM holds
// its "device:inode" (a variable inherited past a redirection does not match).
bool StderrIsJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (value == nullptr || sscanf(value, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st;
    return fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

ServiceNotifierResult OpenServiceNotifier() {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0') return ServiceNotifierResult::None;
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = strlen(where);
    if (where[0] != '/' && where[0] != '@') {
        posix::SetErrnoError(EAFNOSUPPORT);
        return ServiceNotifierResult::Unusable;
    }
    // A path needs its terminating zero; an abstract name starts with one.
    if (length >= sizeof address.sun_path) {
        posix::SetErrnoError(ENAMETOOLONG);
        return ServiceNotifierResult::Unusable;
    }
    memcpy(address.sun_path, where, length);
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    if (where[0] == '@') {
        address.sun_path[0] = '\0';
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        posix::SetErrnoError(errno);
        return ServiceNotifierResult::Unusable;
    }
    // Connecting a datagram socket only checks that a socket is bound there:
    // a missing path, a file that is no socket and a socket nobody reads are
    // all found now, once, instead of at every report.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        const int err = errno;
        ::close(fd);
        posix::SetErrnoError(err);
        return ServiceNotifierResult::Unusable;
    }
    g_notifyFd = fd;
    return ServiceNotifierResult::Open;
}

bool RunServiceDispatcher(const char*, void (*serviceMain)()) {
    // The pipe first, then the handlers: a signal that comes at once is kept.
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    (void)::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int sig : kStopSignals) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            posix::SetErrnoError(errno);
            return false;
        }
    }
    // A mask inherited from whoever started the launcher would hold them
    // back (and pass on to the application's processes): cleared here.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const int started = pthread_create(&id, &attr, SignalThread, nullptr);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        posix::SetErrnoError(started);
        return false;
    }
    serviceMain();
    return true;
}

Handle RegisterServiceHandler(const char*, void (*handler)(uint32_t control)) {
    g_controlHandler.store(handler);
    return &g_statusHandle;
}

void ReportServiceStatus(Handle statusHandle, const ServiceStatus& status) {
    if (!statusHandle) return;
    struct Reported {
        ~Reported() { g_statusReported.store(true); }
    } reported;
    char text[128];
    switch (status.currentState) {
    case kStateStartPending:
        // The manager's start time-out is extended by the hint each time.
        snprintf(text, sizeof text, "STATUS=Starting\nEXTEND_TIMEOUT_USEC=%llu",
                 static_cast<unsigned long long>(status.waitHint) * 1000ull);
        Notify(text);
        return;
    case kStateRunning: {
        pthread_mutex_lock(&g_readyLock);
        g_runningReported = true;
        if (g_mainCalled) SendReadyLocked();
        else Notify("STATUS=Starting");
        pthread_mutex_unlock(&g_readyLock);
        return;
    }
    case kStateStopPending:
        snprintf(text, sizeof text, "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=%llu",
                 static_cast<unsigned long long>(status.waitHint) * 1000ull);
        Notify(text);
        return;
    case kStateStopped:
        if (status.win32ExitCode == kErrorServiceSpecific)
            snprintf(text, sizeof text, "STATUS=Stopped (failure %u)", status.serviceSpecificExitCode);
        else
            snprintf(text, sizeof text, "STATUS=Stopped");
        Notify(text);
        return;
    default:
        return;
    }
}

void ServiceMainCalled() {
    pthread_mutex_lock(&g_readyLock);
    g_mainCalled = true;
    SendReadyLocked();
    pthread_mutex_unlock(&g_readyLock);
}

Handle EventSourceOpen(const char*) { return &g_eventSource; }
void EventSourceClose(Handle) {}

// One line per message line on the standard error; under systemd (which
// says so in JOURNAL_STREAM) each line carries its priority, "<3>" error or
// "<6>" information, as the journal reads them.
void EventLogWrite(Handle source, uint16_t type, uint32_t, const char* text) {
    if (!source) return;
    const bool journal = StderrIsJournal();
    const char* prefix = journal ? (type == kEventTypeError ? "<3>" : "<6>") : "";
    const char* line = text ? text : "";
    for (;;) {
        const char* end = strchr(line, '\n');
        const size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
        if (n > 0 && line[n - 1] == '\r') fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(n - 1), line);
        else if (n > 0 || !end) fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(n), line);
        if (!end) break;
        line = end + 1;
    }
    fflush(stderr);
}

bool SystemdRunning() {
    struct stat st;
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool RunningAsRoot() { return ::geteuid() == 0; }

int RunProgram(const char* const* argv) {
    if (argv == nullptr || argv[0] == nullptr) {
        posix::SetErrnoError(EINVAL);
        return -1;
    }
    // A failed exec is reported through this pipe; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        posix::SetErrnoError(errno);
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        posix::SetErrnoError(err);
        return -1;
    }
    if (child == 0) {
        ::close(report[0]);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, 0);
            if (null != 0) ::close(null);
        }
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::execvp(argv[0], const_cast<char* const*>(argv));
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        posix::SetErrnoError(execError);
        return -1;
    }
    if (waited < 0) {
        posix::SetErrnoError(errno);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace plat
