// The service states and the stop control of the service manager's
// protocol, shared by the service's own run-time, the operator's switches and
// the Linux seam that speaks for the service to systemd.
#pragma once
#include <cstdint>

namespace kv {

constexpr uint32_t kStateStopped = 1;
constexpr uint32_t kStateStartPending = 2;
constexpr uint32_t kStateStopPending = 3;
constexpr uint32_t kStateRunning = 4;
constexpr uint32_t kControlStop = 1;

// The service-stop-timeout setting as it is used: whole seconds, 1 to 86400.
constexpr uint32_t StopTimeoutSeconds(int setting) {
    return setting < 1 ? 1u : setting > 86400 ? 86400u : static_cast<uint32_t>(setting);
}

}  // namespace kv
