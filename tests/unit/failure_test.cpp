// The failure report: on the console an ordinary error line; in service mode
// it finishes the capture and takes the captured text with it.
#include <gtest/gtest.h>

#include <string>

#include "app/capture.h"
#include "common/settings_table.h"
#include "report/failure.h"
#include "report/report.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

struct Output {
    std::string out;
    std::string err;
};

template <typename F>
Output Capture(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

class FailureReport : public ::testing::Test {
protected:
    void SetUp() override {
        ReplaceSettingText(kMsgLocateClass, "Error locating class: %s");
        SetSettingNumber(kStdOutMode, 1);
        SetSettingNumber(kStdErrMode, 1);
        ClearCapturedOutput();
    }
    void TearDown() override {
        g_serviceMode = false;
        SetErrorReportSwitch(true);
        ClearCapturedOutput();
    }
};

TEST_F(FailureReport, OnTheConsoleItIsOneErrorLineFormattedOnce) {
    struct Case {
        const char* format;
        const char* arg;
        const char* line;
    };
    const Case cases[] = {
        {"Error locating class: %s", "com/example/Main", "Error locating class: com/example/Main\n"},
        // The argument is text, never a format: its percent signs stay.
        {"Error locating class: %s", "a%sb%d/100%", "Error locating class: a%sb%d/100%\n"},
        {"Unable to create JVM instance using %s", "C:\\j%n\\jvm.dll",
         "Unable to create JVM instance using C:\\j%n\\jvm.dll\n"},
        {"JVM has aborted due to an internal error.", nullptr, "JVM has aborted due to an internal error.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Output o = Capture([&] { ReportFailure(c.format, c.arg); });
        EXPECT_EQ(o.err, c.line);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(FailureReport, OnTheConsoleItHonoursTheErrorReportSwitchAndLeavesCaptureAlone) {
    AppendCapturedOutput("vm said\n", 8);
    SetErrorReportSwitch(false);
    Output off = Capture([] { ReportFailure("Error locating class: %s", "X"); });
    EXPECT_EQ(off.err, "");
    SetErrorReportSwitch(true);
    Output on = Capture([] { ReportFailure("Error locating class: %s", "X"); });
    EXPECT_EQ(on.err, "Error locating class: X\n");
    char text[64];
    EXPECT_EQ(ReadCapturedOutput(text, sizeof text), 8u);  // not a service run: untouched
}

TEST_F(FailureReport, InServiceModeNothingReachesTheConsole) {
    g_serviceMode = true;
    for (int modes : {0, 1}) {
        SCOPED_TRACE(modes);
        SetSettingNumber(kStdOutMode, modes);
        SetSettingNumber(kStdErrMode, modes);
        AppendCapturedOutput("java output\n", 12);
        Output o = Capture([] { ReportFailure("Error locating class: %s", "X"); });
        EXPECT_EQ(o.out, "");
        // Only the capture's own echo of nothing: the report is an event.
        EXPECT_EQ(o.err, "");
        ClearCapturedOutput();
    }
}

TEST_F(FailureReport, InServiceModeWithCaptureTheCapturedTextIsTakenOnce) {
    g_serviceMode = true;
    SetSettingNumber(kStdOutMode, 2);
    SetSettingNumber(kStdErrMode, 0);
    Capture([] { AppendCapturedOutput("Exception in thread main\n", 25); });
    Capture([] { ReportFailure("Error invoking method: %s", "main(java/lang/String[])"); });
    EXPECT_TRUE(CapturedOutputEmpty());  // shown as details, then emptied

    // Both modes 0: a plain report; the buffer (hook output) is left as it is.
    SetSettingNumber(kStdOutMode, 0);
    Capture([] { AppendCapturedOutput("later\n", 6); });
    Capture([] { ReportFailure("Error invoking method: %s", "main(java/lang/String[])"); });
    EXPECT_FALSE(CapturedOutputEmpty());
}

TEST_F(FailureReport, DetailsAreWrittenOnlyInServiceMode) {
    // Outside service mode the details report writes nowhere, whatever the
    // texts hold (no console fallback, no formatting of the texts).
    Output o = Capture([] { ReportWithDetails("%s%s%n details", "message %s"); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace kv
