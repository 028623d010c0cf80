// The operator's switches: start, stop, restart and status of the installed
// service through the service manager, each ending with a status a script
// can test, and saying the outcome through the report path.
#pragma once
#include <cstdint>

namespace kv {

// Exit statuses of the switches. Start, stop and restart end with 0 when the
// service reached the state asked for (also when it was there already); a
// start that ends in STOPPED ends with kControlStopped.
constexpr int kControlOk = 0;
constexpr int kControlFailed = 1;         // the manager refused, or the state was not reached
constexpr int kControlStopped = 3;        // status: installed, not running; start: it stopped instead
constexpr int kControlNotInstalled = 4;
constexpr int kControlPending = 5;        // status: starting, stopping (or paused)

// Reported with ReportErrorArgs (service name, then the codes or the state).
constexpr const char* kMsgServiceStoppedWhileStarting =
    "The %s service stopped while starting (exit code %s, service-specific code %s).";
constexpr const char* kMsgServiceWaitTimedOut = "The %s service did not become %s in time; it is %s.";

// "running", "stopped", "starting", "stopping", "paused", ... for a
// SERVICE_STATUS state.
const char* ServiceStateWord(uint32_t state);
// The status switch's exit status for a state.
int StatusExitCode(uint32_t state);

// Whether a wait for a state goes on: the check point last seen and when it
// changed, against the wait hint (at least kMinPatienceMs) and an overall
// limit. Plain, so the rule can be tested.
constexpr uint32_t kMinPatienceMs = 10000;
constexpr uint32_t kMaxControlWaitMs = 300000;
bool KeepWaiting(uint64_t nowMs, uint64_t startMs, uint64_t lastProgressMs, uint32_t waitHintMs);

int StartInstalledService(const char* name);
int StopInstalledService(const char* name);
int RestartInstalledService(const char* name);
int ShowServiceStatus(const char* name);

}  // namespace kv
