#include "common/state.h"

#include <new>

namespace kv {

std::atomic<bool> g_serviceMode{false};
std::atomic<bool> g_runSuccess{false};
std::atomic<bool> g_serviceFinished{false};

namespace {
std::atomic<plat::Handle> g_stopEvent{nullptr};

// Signalling and taking the event are kept apart, so a signal never reaches
// a handle that has been taken (and may be closed or reused). Built on first
// use and never destroyed: a VM thread may signal while the process exits.
plat::Lock& StopEventLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}
}  // namespace

void SetStopEvent(plat::Handle event) {
    plat::LockGuard guard(StopEventLock());
    g_stopEvent.store(event);
}

void SignalStopEvent() {
    plat::LockGuard guard(StopEventLock());
    plat::Handle event = g_stopEvent.load();
    if (event) plat::SignalEvent(event);
}

plat::Handle TakeStopEvent() {
    plat::LockGuard guard(StopEventLock());
    return g_stopEvent.exchange(nullptr);
}

}  // namespace kv
