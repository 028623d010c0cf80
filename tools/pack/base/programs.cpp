/*
 * Starts other programs without a shell and turns their end into an exit status, or -1 with a
 * reason. A name is first looked up on PATH, and the path found is then given as argv[0] to one of
 * two runners. One waits as long as the program takes and can feed its input and collect its
 * output. The other gives it an exact environment, a process group and a deadline, and can fork so
 * that the child sees a folder at another path. Both refuse to start once an interrupt has come,
 * and both record the running child through SetRunningChild and clear it when it has ended.
 */
#include "programs.h"

#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kv::pack {

std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    // The fallback holds only when PATH is unset; a PATH set to the empty text is one empty entry,
    // which means the current folder.
    std::string list = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With `<=` an empty last entry counts too: "/bin:" gives "/bin", then start is 5, equal to
    // the size, and the empty piece becomes ".".
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        // Folders usually carry the execute bit as well, so access alone would accept a folder of
        // that name.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

int RunProgram(const std::vector<std::string>& argv, const char* cwd, std::string* error, std::string* output,
               const std::string* input) {
    // The pointers lead into the strings of argv, which must stay unchanged until the program has
    // started; the null ends the list for exec.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of the started program; it gets only the copies that dup2
    // makes as its descriptors 1 and 2.
    if (output && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *error = "cannot run " + argv[0] + ": " + std::strerror(errno);
        return -1;
    }
    int inputEnds[2] = {-1, -1};
    // The size is tested before a pipe is made, because the whole input is written while nobody
    // reads yet: a larger one could block here for good.
    if (input && (input->size() > 65536 || ::pipe2(inputEnds, O_CLOEXEC) != 0)) {
        *error = "cannot run " + argv[0] + ": " + (input->size() > 65536 ? std::string("input too large") : std::strerror(errno));
        if (output) ::close(pipeEnds[0]), ::close(pipeEnds[1]);
        return -1;
    }
    // Written before the program starts: it fits the pipe's buffer, so the
    // write never waits for the reader.
    if (input) {
        std::size_t written = 0;
        while (written < input->size()) {
            const ssize_t n = ::write(inputEnds[1], input->data() + written, input->size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(inputEnds[1]);
    }
    if (Interrupted()) {
        if (input) ::close(inputEnds[0]);
        if (output) ::close(pipeEnds[0]), ::close(pipeEnds[1]);
        *error = argv[0] + " not started: interrupted";
        return -1;
    }
    pid_t pid = 0;
    // The folder change is done in the child before the exec, so a relative argv[0] is looked up
    // from `cwd`, not from the caller's folder.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd);
    if (output) {
        ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    }
    if (input) ::posix_spawn_file_actions_adddup2(&actions, inputEnds[0], 0);
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (input) ::close(inputEnds[0]);
    // Recorded first, then the flag is asked once more: an interrupt between the check above and
    // this line found no child recorded to end.
    if (rc == 0) SetRunningChild(pid);
    // An interrupt that came while it started.
    if (rc == 0 && Interrupted()) ::kill(pid, SIGTERM);
    // The parent's copy of the write end must be closed before reading, or read would never report
    // the end. Reading comes before waitpid, since a program that fills the pipe would otherwise
    // wait for a reader while this waits for it.
    if (output) {
        ::close(pipeEnds[1]);
        if (rc == 0) {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
                if (n > 0) {
                    output->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    break;
                }
            }
        }
        ::close(pipeEnds[0]);
    }
    // posix_spawn returns its error number, so rc is used here and not errno.
    if (rc != 0) {
        *error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            SetRunningChild(0);
            *error = "cannot wait for " + argv[0] + ": " + std::strerror(errno);
            return -1;
        }
    }
    SetRunningChild(0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    *error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

// Prepares everything that allocates memory before the child exists, starts the child in its own
// group by fork (with a view) or posix_spawn (without), then polls until it ends, the time is up
// or an interrupt comes.
int RunTimedProgram(const std::vector<std::string>& argv, const char* cwd, const std::vector<std::string>& env,
                    int timeoutSeconds, bool* timedOut, std::string* error, const PathView* view) {
    *timedOut = false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> variables;
    for (const std::string& v : env) variables.push_back(const_cast<char*>(v.c_str()));
    variables.push_back(nullptr);
    if (Interrupted()) {
        *error = argv[0] + " not started: interrupted";
        return -1;
    }
    pid_t pid = 0;
    PreparedView prepared;
    // Close-on-exec makes this pipe tell the two outcomes apart: a successful execve closes the
    // write end with nothing written, a failure before it leaves a message.
    int report[2] = {-1, -1};  // a child that cannot make the view says why here
    if (view) {
        if (!prepared.Prepare(*view, error)) return -1;
        if (::pipe2(report, O_CLOEXEC) != 0) {
            *error = "cannot run " + argv[0] + ": " + std::strerror(errno);
            return -1;
        }
        // Child and parent both set the group, so it exists whichever of them runs first, and a
        // kill of -pid reaches it.
        pid = ::fork();
        if (pid == 0) {
            // The child: system calls only until the program runs.
            ::setpgid(0, 0);
            char reason[1024];
            // Nothing to do in this branch: Enter has already put its message in `reason`, which
            // is sent below.
            if (!prepared.Enter(reason, sizeof reason)) {
            } else if (::chdir(cwd) != 0) {
                std::snprintf(reason, sizeof reason, "cannot enter %s: %s", cwd, std::strerror(errno));
            } else {
                ::execve(args[0], args.data(), variables.data());
                std::snprintf(reason, sizeof reason, "cannot run %s: %s", args[0], std::strerror(errno));
            }
            const ssize_t written = ::write(report[1], reason, std::strlen(reason));
            (void)written;
            ::_exit(127);
        }
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            *error = "cannot run " + argv[0] + ": " + std::strerror(errno);
            return -1;
        }
        ::setpgid(pid, pid);
    } else {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addchdir_np(&actions, cwd);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), variables.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            *error = "cannot run " + argv[0] + ": " + std::strerror(rc);
            return -1;
        }
    }
    SetRunningChild(pid);
    // The steady clock does not jump when the system's time is set, so the limit holds; it counts
    // from after the start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        // Polled without blocking, every 20 ms, so that the deadline and the interrupt flag are
        // seen while the program still runs.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            SetRunningChild(0);
            *error = "cannot wait for " + argv[0] + ": " + std::strerror(errno);
            return -1;
        }
        // An interrupt is not reported as a timeout, even when both hold: the call then ends with
        // the message about the killing signal.
        if (Interrupted() || std::chrono::steady_clock::now() >= deadline) {
            *timedOut = !Interrupted();
            ::kill(-pid, SIGKILL);
            // The group has just been killed, so this blocking wait is short; it collects the
            // child so that no zombie stays.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);  // whatever it left running in its group
    SetRunningChild(0);
    if (report[0] >= 0) {
        // Its write end closed when the program started (or the child ended).
        char reason[1024];
        const ssize_t n = ::read(report[0], reason, sizeof reason - 1);
        ::close(report[0]);
        // Any bytes mean that the program itself never ran, so the child's exit status 127 is
        // dropped in favour of its message.
        if (n > 0) {
            *error = std::string(reason, static_cast<std::size_t>(n));
            return -1;
        }
    }
    if (*timedOut) {
        *error = argv[0] + " took longer than " + std::to_string(timeoutSeconds) + " s and was ended";
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    *error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

}  // namespace kv::pack
