// The capture pipe: a FIFO in the user's runtime directory that the Java side
// opens by name for writing.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/posix/posix_internal.h"

namespace plat {
namespace {

struct PipeObject : posix::Object {
    PipeObject() : Object(posix::Kind::Pipe) {}
    int fd = -1;
    char path[PATH_MAX] = "";
    // Once finish has been seen, only the bytes that were in the pipe at that
    // moment are still returned, so that a writer that keeps writing cannot
    // hold the reader forever.
    bool finishing = false;
    std::size_t drainLeft = 0;
};

PipeObject* AsPipe(Handle h) {
    posix::Object* o = posix::AsObject(h);
    return o != nullptr && o->kind == posix::Kind::Pipe ? static_cast<PipeObject*>(o) : nullptr;
}

// One non-blocking read into buf; Data, Closed (end of file) or Error, or
// false from *again when nothing is there.
PipeRead ReadAvailable(PipeObject* p, char* buf, std::size_t cap, uint32_t* got, bool* again) {
    *again = false;
    ssize_t n;
    do n = read(p->fd, buf, cap);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        *got = static_cast<uint32_t>(n);
        return PipeRead::Data;
    }
    if (n == 0) return PipeRead::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *again = true;
        return PipeRead::Data;
    }
    posix::SetErrnoError(errno);
    return PipeRead::Error;
}

PipeRead Finish(PipeObject* p, Handle finish) {
    posix::TryConsumeEvent(finish);
    p->finishing = false;
    p->drainLeft = 0;
    return PipeRead::Finished;
}

}  // namespace

void CapturePipeName(char* buf, uint32_t cap, unsigned long pid) {
    if (buf == nullptr || cap == 0) return;
    buf[0] = '\0';
    char dir[PATH_MAX];
    if (posix::UserRuntimeDir(dir, sizeof dir) == 0) return;
    const int n = std::snprintf(buf, cap, "%skelvora-%lu.pipe", dir, pid);
    if (n < 0 || static_cast<uint32_t>(n) >= cap) buf[0] = '\0';  // a cut name would be another file
}

Handle CreateCapturePipe(const char* name) {
    const posix::NativePath path(name);
    if (!path.ok()) return nullptr;
    if (path.c_str()[0] == '\0') {
        posix::SetErrnoError(ENOENT);
        return nullptr;
    }
    PipeObject* p = new (std::nothrow) PipeObject;
    if (p == nullptr) {
        posix::SetErrnoError(ENOMEM);
        return nullptr;
    }
    std::memcpy(p->path, path.c_str(), std::strlen(path.c_str()) + 1);
    // A FIFO left by an earlier process with the same id is replaced;
    // anything else of that name stays and the pipe is not made.
    struct stat st;
    if (lstat(p->path, &st) == 0 && S_ISFIFO(st.st_mode)) unlink(p->path);
    if (mkfifo(p->path, 0600) != 0) {
        posix::SetErrnoError(errno);
        delete p;
        return nullptr;
    }
    p->fd = open(p->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (p->fd < 0) {
        posix::SetErrnoError(errno);
        unlink(p->path);
        delete p;
        return nullptr;
    }
    return p;
}

PipeRead ReadCapturePipe(Handle pipe, Handle finish, char* buf, uint32_t cap, uint32_t* got) {
    *got = 0;
    PipeObject* p = AsPipe(pipe);
    if (p == nullptr || buf == nullptr || cap == 0) {
        posix::SetErrnoError(EINVAL);
        return PipeRead::Error;
    }
    const int finishFd = posix::EventDescriptor(finish);
    for (;;) {
        if (p->finishing) {
            // Drain what was there when finish came, never waiting.
            if (p->drainLeft == 0) return Finish(p, finish);
            bool again;
            const std::size_t want = cap < p->drainLeft ? cap : p->drainLeft;
            const PipeRead r = ReadAvailable(p, buf, want, got, &again);
            if (again) return Finish(p, finish);
            if (r == PipeRead::Data) p->drainLeft -= *got;
            return r;
        }

        struct pollfd fds[2] = {{p->fd, POLLIN, 0}, {finishFd, POLLIN, 0}};
        const int r = poll(fds, finishFd >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            posix::SetErrnoError(errno);
            return PipeRead::Error;
        }
        if (finishFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            int available = 0;
            if (ioctl(p->fd, FIONREAD, &available) != 0 || available < 0) available = 0;
            p->finishing = true;
            p->drainLeft = static_cast<std::size_t>(available);
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            bool again;
            const PipeRead result = ReadAvailable(p, buf, cap, got, &again);
            if (!again) return result;
        }
    }
}

void CloseCapturePipe(Handle pipe) {
    if (AsPipe(pipe) != nullptr) posix::ClosePipeObject(posix::AsObject(pipe));
}

namespace posix {

void ClosePipeObject(Object* o) {
    PipeObject* p = static_cast<PipeObject*>(o);
    if (p->fd >= 0) close(p->fd);
    unlink(p->path);
    delete p;
}

}  // namespace posix
}  // namespace plat
