#include "common/state.h"

namespace kv {

std::atomic<bool> g_serviceMode{false};
std::atomic<bool> g_runSuccess{false};
std::atomic<bool> g_serviceFinished{false};

namespace {
std::atomic<plat::Handle> g_stopEvent{nullptr};
}

void SetStopEvent(plat::Handle event) { g_stopEvent.store(event); }

void SignalStopEvent() {
    plat::Handle event = g_stopEvent.load();
    if (event) plat::SignalEvent(event);
}

plat::Handle TakeStopEvent() { return g_stopEvent.exchange(nullptr); }

}  // namespace kv
