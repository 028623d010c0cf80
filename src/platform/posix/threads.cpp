// Threads, auto-reset events, the lock, and closing handles.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/posix/posix_internal.h"

namespace plat {
namespace {

// Shared by the handle and the running thread; the last of the two to let go
// frees it, so closing the handle of a running thread is safe (the thread goes
// on, as on Windows).
struct ThreadObject : posix::Object {
    // The kind lets CloseHandleOf and JoinThread tell what a plain Handle points to before they
    // cast it.
    ThreadObject() : Object(posix::Kind::Thread) {}
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Not usable until StartThread has initialised it, which it does before any path that can
    // reach Release.
    pthread_cond_t ended{};
    // Read and written only under mutex; it is the condition that ended announces.
    bool done = false;
    // One reference belongs to the handle and one to Trampoline, hence two before the thread even
    // exists.
    std::atomic<int> refs{2};
};

// fetch_sub returns the value before the subtraction, so 1 marks the last holder. The
// acquire-release order makes the other side's writes visible before the object is destroyed.
void Release(ThreadObject* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_cond_destroy(&t->ended);
        pthread_mutex_destroy(&t->mutex);
        delete t;
    }
}

void* Trampoline(void* p) {
    ThreadObject* t = static_cast<ThreadObject*>(p);
    t->fn(t->arg);
    // Setting done under the mutex keeps a joiner from missing the broadcast between its check of
    // done and its wait.
    pthread_mutex_lock(&t->mutex);
    t->done = true;
    pthread_cond_broadcast(&t->ended);
    pthread_mutex_unlock(&t->mutex);
    // Has to come last: if the handle is already closed, this frees t.
    Release(t);
    return nullptr;
}

// An auto-reset event is an eventfd: readable while signalled; one read takes
// the signal, however many times it was set.
struct EventObject : posix::Object {
    explicit EventObject(int f) : Object(posix::Kind::Event), fd(f) {}
    int fd;
};

// Gives null for a null object or another kind of handle, so the callers need only one check
// before they use fd.
EventObject* AsEvent(Handle h) {
    posix::Object* o = posix::AsObject(h);
    return o != nullptr && o->kind == posix::Kind::Event ? static_cast<EventObject*>(o) : nullptr;
}

}  // namespace

// Returns a handle that must be closed with CloseHandleOf even after a successful join. A
// stackBytes of 0 keeps the default stack size; a size that pthreads refuses makes the call fail.
Handle StartThread(void (*fn)(void*), void* arg, std::size_t stackBytes) {
    ThreadObject* t = new (std::nothrow) ThreadObject;
    if (t == nullptr) {
        posix::SetErrnoError(ENOMEM);
        return nullptr;
    }
    t->fn = fn;
    t->arg = arg;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // Must be the same clock that JoinThread reads for its deadline; it also keeps changes of the
    // system time from stretching or cutting a wait.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&t->ended, &ca);
    pthread_condattr_destroy(&ca);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, because JoinThread waits on the condition and not with pthread_join; the system
    // reclaims the thread by itself when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackBytes != 0) {
        const int sized = pthread_attr_setstacksize(&attr, stackBytes);
        if (sized != 0) {
            pthread_attr_destroy(&attr);
            posix::SetErrnoError(sized);
            // No thread exists to drop the second reference, so the count is cut to one and the
            // single Release below frees the object.
            t->refs.store(1);
            Release(t);
            return nullptr;
        }
    }
    pthread_t id;
    const int err = pthread_create(&id, &attr, Trampoline, t);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        posix::SetErrnoError(err);
        // Trampoline will not run, so its share of the references is given up here as well.
        t->refs.store(1);
        Release(t);
        return nullptr;
    }
    return t;
}

// Reports whether the thread has ended within ms. It drops no reference, so it may be called again
// after a timeout, and the handle must stay open during the call.
bool JoinThread(Handle thread, uint32_t ms) {
    posix::Object* o = posix::AsObject(thread);
    if (o == nullptr || o->kind != posix::Kind::Thread) {
        posix::SetErrnoError(EBADF);
        return false;
    }
    ThreadObject* t = static_cast<ThreadObject*>(o);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second. With ms = 1500 and a clock at 700000000 ns, the sum is
    // 1200000000 ns, which becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&t->mutex);
    // A wait can wake without a broadcast, so done is tested again each time; the deadline is
    // absolute and does not move with these rounds.
    while (!t->done) {
        if (ms == kInfinite) {
            pthread_cond_wait(&t->ended, &t->mutex);
        } else if (pthread_cond_timedwait(&t->ended, &t->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    // Read afresh under the mutex, so a thread that ended just as the wait timed out still counts
    // as ended.
    const bool done = t->done;
    pthread_mutex_unlock(&t->mutex);
    return done;
}

// The kind picks the matching release; null is ignored. For a thread this only gives up the
// handle's reference.
void CloseHandleOf(Handle h) {
    posix::Object* o = posix::AsObject(h);
    if (o == nullptr) return;
    switch (o->kind) {
        case posix::Kind::Thread: Release(static_cast<ThreadObject*>(o)); break;
        case posix::Kind::Event: posix::CloseEventObject(o); break;
        case posix::Kind::File: posix::CloseFileObject(o); break;
        case posix::Kind::Pipe: posix::ClosePipeObject(o); break;
    }
}

Handle CreateAutoResetEvent() {
    // Starts at zero, thus not signalled. Non-blocking mode is what lets TryConsumeEvent return at
    // once when there is nothing to read.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        posix::SetErrnoError(errno);
        return nullptr;
    }
    EventObject* e = new (std::nothrow) EventObject(fd);
    if (e == nullptr) {
        close(fd);
        posix::SetErrnoError(ENOMEM);
    }
    return e;
}

// Adds one to the counter. Two calls before a wait make it 2, and the next read takes both and
// resets it to 0, so only one waiter gets through.
void SignalEvent(Handle event) {
    EventObject* e = AsEvent(event);
    if (e == nullptr) return;
    const uint64_t one = 1;
    ssize_t n;
    do n = write(e->fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is at its limit: the event is set already.
}

bool WaitEvent(Handle event, uint32_t ms) {
    EventObject* e = AsEvent(event);
    if (e == nullptr) {
        posix::SetErrnoError(EBADF);
        return false;
    }
    // Taken once outside the loop, so each round hands PollTimeout the same starting point, even
    // after an interrupted poll or a signal lost to another waiter.
    const uint64_t start = posix::MonotonicMs();
    for (;;) {
        // Another waiter may take the signal between poll and read: try again.
        if (posix::TryConsumeEvent(event)) return true;
        struct pollfd p = {e->fd, POLLIN, 0};
        const int timeout = posix::PollTimeout(ms, start);
        const int r = poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) {
            posix::SetErrnoError(errno);
            return false;
        }
        // One last try for a signal that arrived after the poll. When a non-zero timeout runs out,
        // the loop goes round again and asks PollTimeout anew.
        if (r == 0 && timeout == 0) return posix::TryConsumeEvent(event);
    }
}

namespace posix {

// The descriptor is only lent: the event still owns it, and it becomes invalid when the handle is
// closed.
int EventDescriptor(Handle event) {
    EventObject* e = AsEvent(event);
    return e != nullptr ? e->fd : -1;
}

// Takes the signal without waiting. False means either that nothing was signalled or that the
// handle is no event.
bool TryConsumeEvent(Handle event) {
    EventObject* e = AsEvent(event);
    if (e == nullptr) return false;
    uint64_t count;
    ssize_t n;
    do n = read(e->fd, &count, sizeof count);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof count);
}

// The cast is unchecked, so o must be of kind Event, as the switch in CloseHandleOf ensures.
void CloseEventObject(Object* o) {
    EventObject* e = static_cast<EventObject*>(o);
    close(e->fd);
    delete e;
}

}  // namespace posix

// ---- The lock: a recursive mutex, as a critical section may be re-entered
// by the thread that holds it. ----

static_assert(sizeof(pthread_mutex_t) <= 64, "the lock's storage is too small for a pthread mutex");
static_assert(alignof(pthread_mutex_t) <= 8, "the lock's storage is not aligned for a pthread mutex");

// The mutex is built in place in storage_, which is why the size and alignment are asserted above.
Lock::Lock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
Lock::~Lock() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::enter() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
// Must be called by the thread that entered, once for each enter; the mutex is free for others
// only after the last of them.
void Lock::leave() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

}  // namespace plat
