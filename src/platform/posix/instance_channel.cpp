// The instance channel on Linux: a Unix stream socket in the user's private
// runtime folder (mode 0700, so other users cannot even reach it); both ends
// also check the peer's uid with SO_PEERCRED.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/fnv1a.h"
#include "platform/posix/posix_internal.h"

namespace plat {

namespace {

// Both ends turn the same name into one socket path. The first instance opens a listener there and
// accepts clients; a later instance connects, retrying until its time is up. An accepted or
// connected socket becomes a handle only once the peer's uid matches. Reads and writes then move
// exact byte counts, with no message framing, so both sides must agree on sizes. Handles are cast
// back unchecked: a listener goes to AcceptInstanceClient and CloseInstanceChannel, a connection
// to the other calls.
struct Connection {
    int fd;
};
struct Listener {
    int fd;
    sockaddr_un address;
};

// The socket's address: a hash of the name, so that any main class fits
// the short sun_path.
bool ChannelAddress(const char* name, sockaddr_un* address) {
    char dir[PATH_MAX];
    if (name == nullptr || posix::UserRuntimeDir(dir, sizeof dir) == 0) return false;
    const uint64_t hash = kv::Fnv1a(kv::kFnv1aOffset, name, std::strlen(name));
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const int n = std::snprintf(address->sun_path, sizeof address->sun_path, "%sinstance-%016llx.sock", dir,
                                static_cast<unsigned long long>(hash));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof address->sun_path) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    return true;
}

// A failed credentials query counts as a foreign peer.
bool PeerIsSelf(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

// Takes ownership of fd: when the allocation fails it is closed here, so callers have nothing to
// clean up.
Handle Wrap(int fd) {
    auto* c = new (std::nothrow) Connection{fd};
    if (!c) close(fd);
    return c;
}

}  // namespace

Handle OpenInstanceChannel(const char* name) {
    sockaddr_un address;
    if (!ChannelAddress(name, &address)) return nullptr;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        posix::SetErrnoError(errno);
        return nullptr;
    }
    // The caller holds the single-instance lock: a socket file left by an
    // instance that ended without removing it is stale.
    unlink(address.sun_path);
    // The mode is set before listen, so no client can connect while the file still has its default
    // permissions.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(address.sun_path, 0600) != 0 || listen(fd, 16) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        close(fd);
        posix::SetErrnoError(err);
        return nullptr;
    }
    // The address is kept so that CloseInstanceChannel can remove the socket file.
    auto* l = new (std::nothrow) Listener{fd, address};
    if (!l) close(fd);
    return l;
}

Handle AcceptInstanceClient(Handle channel) {
    auto* l = static_cast<Listener*>(channel);
    if (!l) return nullptr;
    for (;;) {
        const int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up while queued says nothing about the
            // listener, so keep waiting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            posix::SetErrnoError(errno);
            return nullptr;
        }
        if (PeerIsSelf(fd)) return Wrap(fd);
        close(fd);  // another user's process: turned away
    }
}

Handle ConnectInstanceChannel(const char* name, uint32_t ms) {
    sockaddr_un address;
    if (!ChannelAddress(name, &address)) return nullptr;
    // Taken once, so ms limits all attempts together, not each one.
    const uint64_t start = posix::MonotonicMs();
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            posix::SetErrnoError(errno);
            return nullptr;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (PeerIsSelf(fd)) return Wrap(fd);
            close(fd);
            // A listener of another user ends the attempt at once; waiting would not change its
            // owner.
            SetLastError(kErrorAccessDenied);
            return nullptr;
        }
        const int err = errno;
        close(fd);
        // Set before the retry decision, so a timeout leaves the last connect error for the
        // caller.
        posix::SetErrnoError(err);
        // Not there yet, or its backlog full: the instance may be starting.
        if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) return nullptr;
        if (posix::PollTimeout(ms, start) == 0) return nullptr;
        SleepMs(20);
    }
}

bool ChannelWrite(Handle connection, const void* data, uint32_t size) {
    auto* c = static_cast<Connection*>(connection);
    const char* p = static_cast<const char*>(data);
    while (c && size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE. A send may
        // be partial: of 10 bytes with 4 taken, p moves by 4 and 6 remain.
        const ssize_t n = send(c->fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            posix::SetErrnoError(errno);
            return false;
        }
        p += n;
        size -= static_cast<uint32_t>(n);
    }
    return c != nullptr;
}

// True only when all size bytes arrived within ms overall. After a false result, bytes already
// received are gone from the stream, so the read cannot simply be repeated.
bool ChannelRead(Handle connection, void* data, uint32_t size, uint32_t ms) {
    auto* c = static_cast<Connection*>(connection);
    if (!c) return false;
    char* p = static_cast<char*>(data);
    const uint64_t start = posix::MonotonicMs();
    while (size > 0) {
        pollfd waiting{c->fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, posix::PollTimeout(ms, start));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;  // the time passed
        const ssize_t n = recv(c->fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the peer went
        p += n;
        size -= static_cast<uint32_t>(n);
    }
    return true;
}

void CloseChannel(Handle connection) {
    auto* c = static_cast<Connection*>(connection);
    if (!c) return;
    close(c->fd);
    delete c;
}

void CloseInstanceChannel(Handle channel) {
    auto* l = static_cast<Listener*>(channel);
    if (!l) return;
    close(l->fd);
    unlink(l->address.sun_path);
    delete l;
}

}  // namespace plat
