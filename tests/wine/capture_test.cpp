// Output capture over a real Windows named pipe: the capture probe
// (tests/wine/app_probes) runs the launcher's capture code with a writer
// thread in the role of the Java side.
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

RunResult RunCapture(const std::vector<std::string>& args, Millis timeout = 60s) {
    return RunWine(ProbeExe("capture"), args, {.timeout = timeout});
}

TEST(CapturePipe, WholeLinesArriveAndAPartialLineIsDroppedWhenTheWriterCloses) {
    RunResult r = RunCapture({"lines"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"finish=1", "captured=first line\\r\\nsecond line\\r\\n"}));
    EXPECT_EQ(r.err, "") << "text was captured: the reader reports nothing";
}

TEST(CapturePipe, FinishEndsAReaderBlockedInItsReadOrWaitingForAWriter) {
    for (const char* mode : {"blocked", "unconnected"}) {
        SCOPED_TRACE(mode);
        RunResult r = RunCapture({mode});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"finish=1", "captured="}));
        // Nothing was captured: the reader says so as it ends.
        EXPECT_EQ(Lines(r.err).at(0), "Internal error RC0000050") << r;
    }
}

TEST(CapturePipe, FinishDeliversEverythingWrittenBeforeIt) {
    RunResult r = RunCapture({"drain"});
    ASSERT_EQ(r.status, 0) << r;
    std::string expected = "captured=";
    for (int i = 0; i < 40; ++i) expected += "line " + std::to_string(i) + std::string(i * 7, '.') + "\\r\\n";
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"finish=1", expected}));
    EXPECT_EQ(r.err, "");
}

// Finishing at random moments, with the reader blocked or in the middle of a
// stream: it always ends, delivers only whole lines in order, and nothing
// written before the finish is lost.
TEST(CapturePipe, FiveHundredFinishesAtRandomMomentsNeverHangOrLoseLines) {
    RunResult r = RunCapture({"stress", "500", "20240611"}, 300s);
    ASSERT_FALSE(r.timedOut) << r;
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(Lines(r.out).at(0), "rounds=500 bad=0") << r;
}

}  // namespace
}  // namespace kvtest
