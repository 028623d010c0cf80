// The service's final status.
#include "service/recovery.h"

namespace kv {

// The order of the tests decides which code is given: an exit status of 3 together with mainFailed
// ends with 3, not 1.
ServiceEnd DecideServiceEnd(bool failureCodes, const RunOutcome& outcome, uint32_t launcherCode) {
    ServiceEnd end;
    if (!failureCodes) {
        end.failed = !outcome.runSuccess;
        end.specificCode = end.failed ? launcherCode : 0;
        return end;
    }
    // Comes before the failure tests, so a non-zero exit status during a requested stop is no
    // failure.
    if (outcome.stopRequested) return end;
    if (!outcome.vmStarted) {
        end.failed = true;
        end.specificCode = launcherCode;
    } else if (outcome.javaExitStatus != kNoJavaExitStatus && outcome.javaExitStatus != 0) {
        end.failed = true;
        end.exitStatusFailure = true;
        // A negative status keeps its bits: -1 becomes 4294967295.
        end.specificCode = static_cast<uint32_t>(outcome.javaExitStatus);
    } else if (outcome.mainFailed) {
        end.failed = true;
        end.specificCode = 1;  // what `java` ends with after an uncaught exception
    } else if (!outcome.runSuccess) {
        end.failed = true;
        end.specificCode = launcherCode;
    }
    return end;
}

}  // namespace kv
