// Service run-time logic that can be exercised without a service manager:
// the stop event's signal and take, and the end of a service whose event
// source cannot be registered (this platform has none).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "service/runtime.h"
#include "state/run.h"

namespace kv {
namespace {

TEST(StopEvent, ASignalBeforeTheWaitIsKeptAndAClearedEventIgnoresSignals) {
    plat::Handle event = plat::CreateAutoResetEvent();
    ASSERT_NE(event, nullptr);
    SetStopEvent(event);
    SignalStopEvent();
    SignalStopEvent();  // auto-reset: one wait consumes both
    EXPECT_TRUE(plat::WaitEvent(event, 1000));
    EXPECT_FALSE(plat::WaitEvent(event, 0));
    EXPECT_EQ(TakeStopEvent(), event);
    SignalStopEvent();  // nothing set: nothing happens
    EXPECT_FALSE(plat::WaitEvent(event, 0));
    plat::CloseHandleOf(event);
}

// Without an event source nothing can be reported, but the service still
// ends: STOPPED with the failure codes, and the finished flag set for the
// VM's hooks. A later stop control reports nothing and starts nothing.
// (Run in a child process: the service state is once per process.)
TEST(ServiceMainDeathTest, WithoutAnEventSourceTheServiceStillStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_serviceFinished = false;
            ServiceMain();
            plat::ServiceStatus s = CurrentServiceStatus();
            std::fprintf(stderr, "state=%u win32=%u specific=%u hint=%u type=0x%x finished=%d\n", s.currentState,
                         s.win32ExitCode, s.serviceSpecificExitCode, s.waitHint, s.serviceType,
                         g_serviceFinished.load() ? 1 : 0);
            ServiceControlHandler(1);  // stop
            ServiceControlHandler(4);  // interrogate
            s = CurrentServiceStatus();
            std::fprintf(stderr, "after controls: state=%u hint=%u\n", s.currentState, s.waitHint);
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "state=1 win32=1066 specific=1013 hint=0 type=0x10 finished=1\nafter controls: state=1 hint=0\n");
}

}  // namespace
}  // namespace kv
