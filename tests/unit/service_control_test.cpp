// The operator's switches where no service manager is needed: the status
// switch's exit statuses, and when a wait for a state gives up.
#include <gtest/gtest.h>

#include "service/control.h"

namespace kv {
namespace {

TEST(ServiceControl, StatusWordsAndExitStatusesAScriptTests) {
    // The words are for people and the statuses for scripts. Starting, stopping and paused share
    // the pending status, so a script sees success only for a running service. Both 0 and 99 fall
    // back to the unknown word and the failure status.
    struct Case {
        uint32_t state;
        const char* word;
        int status;
    } cases[] = {
        {1, "stopped", kControlStopped}, {2, "starting", kControlPending}, {3, "stopping", kControlPending},
        {4, "running", kControlOk},      {7, "paused", kControlPending},   {0, "in an unknown state", kControlFailed},
        {99, "in an unknown state", kControlFailed},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(ServiceStateWord(c.state), c.word) << c.state;
        EXPECT_EQ(StatusExitCode(c.state), c.status) << c.state;
    }
}

TEST(ServiceControl, AWaitGivesUpWithoutProgressForLongerThanTheHintOrAfterTheLimit) {
    // Patience is counted from the last progress and ends when the time is reached: without a
    // hint, 10999 - 1000 = 9999 ms still waits, and 10000 gives up. A hint of 40000 replaces the
    // ten seconds. The overall limit is counted from the start and wins even if progress was made
    // a millisecond ago.
    struct Case {
        const char* what;
        uint64_t now, start, lastProgress;
        uint32_t hint;
        bool keep;
    } cases[] = {
        {"just started", 1000, 1000, 1000, 0, true},
        {"no hint: ten seconds of patience", 10999, 1000, 1000, 0, true},
        {"no hint, ten seconds without progress", 11000, 1000, 1000, 0, false},
        {"a longer hint is waited for", 30000, 0, 0, 40000, true},
        {"past the hint without progress", 40000, 0, 0, 40000, false},
        {"progress keeps the wait going", 100000, 0, 95000, 10000, true},
        {"but never past the overall limit", kMaxControlWaitMs, 0, kMaxControlWaitMs - 1, 60000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(KeepWaiting(c.now, c.start, c.lastProgress, c.hint), c.keep) << c.what;
}

}  // namespace
}  // namespace kv
