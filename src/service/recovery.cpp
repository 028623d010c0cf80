// Failure actions and the service's final status.
#include "service/recovery.h"

#include <cstdlib>
#include <cstring>

namespace kv {
namespace {

// The cap also keeps the milliseconds within 32 bits: 86400 * 1000 is 86400000.
constexpr uint32_t kMaxDelaySeconds = 86400;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// One action between begin and end, spaces around it ignored.
bool ParseAction(const char* begin, const char* end, FailureAction* action, uint32_t* delayMs) {
    while (begin < end && IsSpace(*begin)) ++begin;
    while (end > begin && IsSpace(end[-1])) --end;
    const std::size_t n = static_cast<std::size_t>(end - begin);
    // The text goes on past end, so the length is compared as well; a prefix match alone would
    // accept "nonesuch".
    if (n == 4 && std::strncmp(begin, "none", 4) == 0) {
        *action = FailureAction::None;
        *delayMs = 0;
        return true;
    }
    constexpr const char* kRestart = "restart:";
    constexpr std::size_t kRestartLength = 8;
    // At least one character must follow the colon, so a bare "restart:" is refused.
    if (n <= kRestartLength || std::strncmp(begin, kRestart, kRestartLength) != 0) return false;
    uint32_t seconds = 0;
    for (const char* p = begin + kRestartLength; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        seconds = seconds * 10 + static_cast<uint32_t>(*p - '0');
        // Tested after each digit, so seconds is at most 86400 before the next multiplication and
        // can't wrap, however many digits follow.
        if (seconds > kMaxDelaySeconds) return false;
    }
    *action = FailureAction::Restart;
    *delayMs = seconds * 1000;
    return true;
}

}  // namespace

// A refused text leaves the plan at its defaults, with resetSeconds back to 0. For example,
// "restart:60;;none" gives a count of 2 with delays of 60000 and 0 ms.
bool ParseRecoveryActions(const char* text, uint32_t resetSeconds, RecoveryPlan* plan) {
    *plan = RecoveryPlan{};
    plan->resetSeconds = resetSeconds;
    if (text == nullptr) return true;
    for (const char* p = text;;) {
        const char* end = std::strchr(p, ';');
        if (end == nullptr) end = p + std::strlen(p);
        const char* q = p;
        while (q < end && IsSpace(*q)) ++q;
        if (q < end) {
            // Tested only for an entry that isn't blank, and before the slot is indexed, so a
            // separator after the third action is still accepted.
            if (plan->count == kMaxFailureActions) {
                *plan = RecoveryPlan{};
                return false;
            }
            if (!ParseAction(q, end, &plan->actions[plan->count], &plan->delayMs[plan->count])) {
                *plan = RecoveryPlan{};
                return false;
            }
            ++plan->count;
        }
        if (*end == '\0') break;
        p = end + 1;
    }
    return true;
}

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
