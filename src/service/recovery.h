// What the service manager is asked to do about a failed service, and how a
// run's end becomes the service's final status.
//
// Recovery: the service-recovery setting lists at most three failure
// actions ("restart:SECONDS" or "none", ';'-separated); the reset period
// and the flag that lets a service's own failure code count come from their
// settings; the delayed automatic start is an option of the start type. They
// are requested at installation; a service manager that does not keep one
// of them is named in the install's output and does not fail it. The
// actions' parser lives in common/service_recovery.h.
#pragma once
#include <cstdint>

#include "common/service_recovery.h"
#include "state/run.h"

namespace kv {

// Reported (ReportError, with the setting's text) before anything is created.
constexpr const char* kMsgInvalidRecovery = "Invalid service recovery actions: %s";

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
