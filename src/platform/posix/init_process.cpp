// PID 1's duties for a launcher that is the entrypoint of a container. The
// launcher cannot take them in the process that runs the VM: a waitpid(-1)
// there would take the exit status of the application's own children from
// Process.waitFor(), and the kernel drops every signal PID 1 has no handler
// for (a VM started with -Xrs, or one whose handlers are not installed yet).
// So PID 1 forks at once: the child runs the launcher as any other start
// would, and PID 1 only waits for signals, forwards the stop signals to the
// child, reaps whatever ends and finally ends with the child's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace plat {
namespace {

// What an engine or an operator sends to stop, reload or ask for a dump.
constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 1;
}

// Reaps every process that has ended; true (and *status) once `child` has.
bool ReapEnded(pid_t child, int* status) {
    bool childEnded = false;
    for (;;) {
        int waitStatus = 0;
        const pid_t ended = waitpid(-1, &waitStatus, WNOHANG);
        if (ended > 0) {
            if (ended == child) {
                childEnded = true;
                *status = StatusOf(waitStatus);
            }
            continue;
        }
        if (ended < 0 && errno == EINTR) continue;
        // 0: others still run; ECHILD: nobody is left, the child included
        // (already reaped above, or never seen: then it cannot be waited for).
        if (ended < 0 && errno == ECHILD && !childEnded) {
            *status = 1;
            return true;
        }
        return childEnded;
    }
}

// PID 1 from the fork on; every signal is blocked and taken here one by one.
[[noreturn]] void ServeAsInit(pid_t child) {
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    for (const int sig : kForwardedSignals) sigaddset(&waited, sig);
    int status = 0;
    if (ReapEnded(child, &status)) _exit(status);
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&waited, &info);
        if (sig < 0) continue;  // EINTR
        if (sig == SIGCHLD) {
            if (ReapEnded(child, &status)) _exit(status);
            continue;
        }
        // A terminal's signals (the kernel's) reach the child too, being
        // sent to the foreground process group that both are in.
        if (info.si_code == SI_KERNEL) continue;
        kill(child, sig);
    }
}

}  // namespace

InitRole TakeInitDuties() {
    if (getpid() != 1) return InitRole::NotInit;
    // Blocked before the fork, so that no stop signal arrives between it
    // and the wait, with the kernel's default (dropped) for PID 1; SIGCHLD's
    // default from the start, so that an inherited SIG_IGN never reaps the
    // child before its status is read.
    sigset_t all, started;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &started);
    struct sigaction dfl {}, startedChld {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &startedChld);
    const pid_t child = fork();
    if (child == 0 || child < 0) {
        const int err = errno;
        sigaction(SIGCHLD, &startedChld, nullptr);
        sigprocmask(SIG_SETMASK, &started, nullptr);
        if (child == 0) return InitRole::Child;
        posix::SetErrnoError(err);
        return InitRole::Unavailable;
    }
    ServeAsInit(child);
}

}  // namespace plat
