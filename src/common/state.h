// Process-wide service run state shared across the subsystems.
#pragma once
#include <atomic>

#include "platform/platform.h"

namespace kv {

extern std::atomic<bool> g_serviceMode;      // on from the dispatcher's start until exit
extern std::atomic<bool> g_runSuccess;       // see the service run-time
extern std::atomic<bool> g_serviceFinished;  // ServiceMain's last act

// The stop event: signalling a cleared event does nothing.
void SetStopEvent(plat::Handle event);
void SignalStopEvent();
// Clears it and returns the old handle (to close); once it has returned, no
// signal reaches that handle any more.
plat::Handle TakeStopEvent();

}  // namespace kv
