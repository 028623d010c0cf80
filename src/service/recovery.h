// What the service manager is asked to do about a failed service, and how a
// run's end becomes the service's final status.
//
// Recovery: the service-recovery setting lists at most three failure
// actions ("restart:SECONDS" or "none", ';'-separated); the reset period
// and the flag that lets a service's own failure code count come from their
// settings; the delayed automatic start is an option of the start type. They
// are requested at installation; a service manager that does not keep one
// of them is named in the install's output and does not fail it.
#pragma once
#include <cstdint>

#include "state/run.h"

namespace kv {

constexpr uint32_t kMaxFailureActions = 3;

enum class FailureAction : uint32_t { None = 0, Restart = 1 };

struct RecoveryPlan {
    uint32_t resetSeconds = 0;
    uint32_t count = 0;  // 0: no failure actions are written
    FailureAction actions[kMaxFailureActions] = {};
    uint32_t delayMs[kMaxFailureActions] = {};
};

// Reported (ReportError, with the setting's text) before anything is created.
constexpr const char* kMsgInvalidRecovery = "Invalid service recovery actions: %s";

// Parses the actions text ("" or only separators: count 0). Spaces around an
// action are ignored; the delay is whole seconds, at most a day. False for
// anything else, more than three actions included.
bool ParseRecoveryActions(const char* text, uint32_t resetSeconds, RecoveryPlan* plan);

// ---- the final status ----

struct RunOutcome {
    bool vmStarted = true;       // the VM was created
    bool mainFailed = false;     // main ended by an exception (or could not be called)
    bool stopRequested = false;  // the service manager asked for the stop
    bool runSuccess = true;      // the launcher's own verdict (the stop call made, no failure report)
    int javaExitStatus = kNoJavaExitStatus;
};

struct ServiceEnd {
    bool failed = false;            // STOPPED with ERROR_SERVICE_SPECIFIC_ERROR
    uint32_t specificCode = 0;      // then the service-specific code
    bool exitStatusFailure = false; // the failure is the application's System.exit status
};

// With failureCodes off: failed exactly when the launcher's verdict is
// false, with the launcher's own code. With it on: a stop the manager asked
// for never fails; a non-zero System.exit status, an exception in main and
// a VM that did not start do, with the status, 1 and the launcher's code.
ServiceEnd DecideServiceEnd(bool failureCodes, const RunOutcome& outcome, uint32_t launcherCode);

}  // namespace kv
