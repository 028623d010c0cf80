// The failure actions a service asks for, and the final status a run's end
// becomes (what the service manager's recovery acts on).
#include <gtest/gtest.h>

#include <string>

#include "service/recovery.h"
#include "service/runtime.h"

namespace kv {
namespace {

// Flattens a plan into one line, so a single comparison covers the reset time, the number of
// actions, their order and their delays. Entries at or past count are not read. A plan of 600
// seconds with one restart after 10 seconds gives "reset 600: restart 10000", since the delays are
// kept in milliseconds.
std::string Describe(const RecoveryPlan& plan) {
    std::string text = "reset " + std::to_string(plan.resetSeconds) + ":";
    for (uint32_t i = 0; i < plan.count; ++i)
        text += plan.actions[i] == FailureAction::Restart ? " restart " + std::to_string(plan.delayMs[i]) : " none";
    return text;
}

TEST(RecoveryActions, TheTextsTakenAndTheOnesRefused) {
    struct Case {
        const char* text;
        bool ok;
        std::string plan;
        const char* bad = "";  // the action refused
    } cases[] = {
        {"", true, "reset 600:"},
        {" ; ;", true, "reset 600:"},
        {"restart:10", true, "reset 600: restart 10000"},
        {"restart:10;restart:60;none", true, "reset 600: restart 10000 restart 60000 none"},
        {" restart:0 ; none ;", true, "reset 600: restart 0 none"},
        {"restart:86400", true, "reset 600: restart 86400000"},
        // A delay past a day, whose milliseconds would soon not fit.
        {"restart:86401", false, "reset 0:", "restart:86401"},
        {"restart:99999999999", false, "reset 0:", "restart:99999999999"},
        {"restart:1;restart:2;restart:3;restart:4", false, "reset 0:", "restart:4"},
        {"restart", false, "reset 0:", "restart"},
        {"restart:", false, "reset 0:", "restart:"},
        {"restart:-5", false, "reset 0:", "restart:-5"},
        {"restart:5s", false, "reset 0:", "restart:5s"},
        {"reboot:5", false, "reset 0:", "reboot:5"},
        {"Restart:5", false, "reset 0:", "Restart:5"},
        // A letter O for a zero, after a good action: the whole list is refused.
        {"restart:1O;restart:60", false, "reset 0:", "restart:1O"},
        {"restart:10; restart:6O ;none", false, "reset 0:", "restart:6O"},
        {"restart:10;none;nothing", false, "reset 0:", "nothing"},
    };
    for (const Case& c : cases) {
        RecoveryPlan plan;
        plan.count = 7;
        std::string_view bad;
        EXPECT_EQ(ParseRecoveryActions(c.text, 600, &plan, &bad), c.ok) << c.text;
        EXPECT_EQ(Describe(plan), c.plan) << c.text;
        EXPECT_EQ(bad, c.bad) << c.text;
    }
}

TEST(ServiceEnd, FailureCodesFollowTheApplicationUnlessTheManagerStoppedIt) {
    // The code handed in for failures that have no status of their own, such as a VM that did not
    // start. An exception in main gives 1 instead, and a non-zero System.exit status is passed on
    // as it is, with -1 becoming 0xFFFFFFFF in the unsigned field.
    const uint32_t own = kServiceFailureSpecificCode;
    struct Case {
        const char* what;
        bool failureCodes;
        RunOutcome outcome;
        bool failed;
        uint32_t code;
        bool exitStatus;
    } cases[] = {
        // As every service ran before the setting: the launcher's verdict only.
        {"off: System.exit(3) is a success", false, {.javaExitStatus = 3}, false, 0, false},
        {"off: a failed stop call", false, {.stopRequested = true, .runSuccess = false}, true, own, false},
        {"off: no VM", false, {.vmStarted = false, .runSuccess = false}, true, own, false},
        {"on: System.exit(3)", true, {.javaExitStatus = 3}, true, 3, true},
        {"on: System.exit(-1)", true, {.javaExitStatus = -1}, true, 0xFFFFFFFFu, true},
        {"on: System.exit(0)", true, {.javaExitStatus = 0}, false, 0, false},
        {"on: main returned", true, {}, false, 0, false},
        {"on: exception in main", true, {.mainFailed = true}, true, 1, false},
        {"on: no VM", true, {.vmStarted = false, .runSuccess = false}, true, own, false},
        {"on: the manager's stop, then System.exit(3)", true, {.stopRequested = true, .javaExitStatus = 3}, false, 0,
         false},
        {"on: the manager's stop whose call failed", true, {.stopRequested = true, .runSuccess = false}, false, 0,
         false},
        {"on: a failure report without a status", true, {.runSuccess = false}, true, own, false},
    };
    for (const Case& c : cases) {
        // exitStatusFailure separates the application's own exit status from other failures: among
        // the failing cases it is set for 3 and -1 alone. With the setting on, a stop by the
        // manager outranks the failure codes, so status 3 after such a stop ends as a success with
        // code 0.
        const ServiceEnd end = DecideServiceEnd(c.failureCodes, c.outcome, own);
        EXPECT_EQ(end.failed, c.failed) << c.what;
        EXPECT_EQ(end.specificCode, c.code) << c.what;
        EXPECT_EQ(end.exitStatusFailure, c.exitStatus) << c.what;
    }
}

}  // namespace
}  // namespace kv
