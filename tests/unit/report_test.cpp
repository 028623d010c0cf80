/*
 * Checks how message texts are expanded and which stream they end up on. The first tests call the
 * formatter directly with buffers of chosen capacity, while the tests on the ReportTest fixture
 * run a lambda with both standard streams captured and compare the output exactly. They share
 * process-wide state: the error switch, the service mode flag and the last system error. The
 * fixture puts the first two back after each test, and a test that needs a last error sets it
 * right before the report.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "report/report.h"
#include "state/run.h"

namespace kv {
namespace {

// Expands one argument into a buffer of the given capacity and returns the text up to its
// terminator. The buffer starts full of 0x7F, so a terminator found inside it was put there by the
// formatter.
std::string Format(const char* format, const char* arg, std::size_t cap = 256) {
    std::string buf(cap, '\x7f');
    const std::size_t n = FormatMessageText(buf.data(), cap, format, arg);
    // The returned count must be the length of what was stored, also after a cut: "abcdef" at
    // capacity 4 gives 3.
    EXPECT_EQ(n, std::char_traits<char>::length(buf.c_str())) << format;
    return std::string(buf.c_str());
}

TEST(FormatMessageText, ExpandsOnlyTheOneArgumentAndDoubledPercent) {
    struct Case {
        const char* format;
        const char* arg;
        const char* expected;
    } cases[] = {
        {"Unable to load JVM: %s", "C:\\jre\\jvm.dll", "Unable to load JVM: C:\\jre\\jvm.dll"},
        {"Error: %s", "100%s %d %%", "Error: 100%s %d %%"},  // the argument is never a format
        {"%s and %s", "x", "x and "},                       // a second %s gets nothing
        {"no argument: %s.", nullptr, "no argument: ."},
        {"50%% done", nullptr, "50% done"},
        {"%d %x %n %p", "a", "%d %x %n %p"},  // other conversions stay literal
        {"trailing %", "a", "trailing %"},
        {"", "a", ""},
        {"An instance of this program is already running.", nullptr,
         "An instance of this program is already running."},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.format, c.arg), c.expected) << c.format;
    // A null format is accepted and gives an empty text.
    EXPECT_EQ(Format(nullptr, "a"), "");
}

TEST(FormatMessageText, SeveralArgumentsEachToTheNextPlaceholder) {
    // The arguments are used strictly in order. A count of 2 hides the last two from the formatter
    // although the array holds them.
    const char* const args[] = {"21", "C:\\jdk\\jvm.dll", "64-bit", "32-bit"};
    struct Case {
        const char* format;
        std::size_t count;
        std::size_t cap;
        const char* expected;
    } cases[] = {
        {"Found Java %s at %s, but it is %s and this launcher is %s.", 4, 256,
         "Found Java 21 at C:\\jdk\\jvm.dll, but it is 64-bit and this launcher is 32-bit."},
        {"%s %s %s", 2, 256, "21 C:\\jdk\\jvm.dll "},  // beyond the arguments: nothing
        {"%s%% %s", 4, 256, "21% C:\\jdk\\jvm.dll"},
        {"no placeholder", 4, 256, "no placeholder"},
        {"%s|%s", 4, 6, "21|C:"},  // cut at the capacity, terminated
    };
    // The capacity includes the terminator: at 6, "%s|%s" yields the five characters "21|C:" and
    // the path is cut in its middle.
    for (const Case& c : cases) {
        std::string buf(c.cap, '\x7f');
        FormatMessageTextN(buf.data(), c.cap, c.format, args, c.count);
        EXPECT_EQ(std::string(buf.c_str()), c.expected) << c.format;
    }
}

TEST(ReportNotice, GoesToStandardErrorAsText) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A notice is plain text, not a format: the %s inside the path has to come out unchanged,
    // followed by one newline.
    ReportNotice("/opt/%s/jvm");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "/opt/%s/jvm\n");
}

TEST(FormatMessageText, CutsAtTheCapacity) {
    EXPECT_EQ(Format("abcdef", nullptr, 4), "abc");
    // The cut may fall inside the argument: two literal characters and two of the argument's four
    // fill the four usable places.
    EXPECT_EQ(Format("ab%s", "cdef", 5), "abcd");
    EXPECT_EQ(Format("%s!", "abcd", 5), "abcd");
    // Four percent signs stand for two, and capacity 2 has room for only one of them beside the
    // terminator.
    EXPECT_EQ(Format("%%%%", nullptr, 2), "%");
    EXPECT_EQ(Format("x", nullptr, 1), "");
    // With capacity 0 there is no room even for a terminator, so the byte must keep its value.
    char untouched = 'q';
    EXPECT_EQ(FormatMessageText(&untouched, 0, "abc", nullptr), 0u);
    EXPECT_EQ(untouched, 'q');
    const std::string longArg(10000, 'z');
    EXPECT_EQ(Format("%s", longArg.c_str(), 8192), longArg.substr(0, 8191));
}

class ReportTest : public ::testing::Test {
protected:
    // Both settings are global to the process. Left changed, they would silence or redirect the
    // reports of the tests that run next.
    void TearDown() override {
        SetErrorReportSwitch(true);
        g_serviceMode.store(false);
    }
    struct Output {
        std::string out, err;
    };
    // Runs f with both streams captured and returns what each received. Fetching a stream's text
    // also ends its capture, so both are fetched before returning.
    template <typename F>
    static Output Capture(F f) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        f();
        Output o;
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        return o;
    }
    // The system's own wording for an error code, used to build expected texts so that no wording
    // is fixed in the tests.
    static std::string SystemText(uint32_t code) {
        char buf[4000];
        // A result of 0 means no text, and the buffer is then made an empty string because it was
        // never initialised.
        if (plat::SystemErrorText(code, buf, sizeof buf) == 0) buf[0] = '\0';
        return buf;
    }
};

TEST_F(ReportTest, InfoGoesToStdoutAndErrorsToStderrOneLineEach) {
    Output o = Capture([] {
        ReportInfo("Service installed: %s", "Demo");
        ReportError("Error locating class: %s", "com/x/%sMain");
    });
    EXPECT_EQ(o.out, "Service installed: Demo\n");
    EXPECT_EQ(o.err, "Error locating class: com/x/%sMain\n");

    // The newline is added without looking at the text, so a message that already ends in one is
    // followed by an empty line.
    o = Capture([] { ReportInfo("ends in a newline\n"); });
    EXPECT_EQ(o.out, "ends in a newline\n\n");
}

TEST_F(ReportTest, SwitchOffSilencesErrorsButNotInfo) {
    SetErrorReportSwitch(false);
    EXPECT_FALSE(ErrorReportSwitch());
    Output o = Capture([] {
        ReportError("error");
        // A real error is pending here, so the silence that follows comes from the switch and not
        // from a lack of anything to report.
        plat::SetLastError(plat::kErrorFileNotFound);
        ReportLastError();
        ReportErrorWithReason("with reason %s", "x");
        ReportInfo("info");
    });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "info\n");
    SetErrorReportSwitch(true);
    o = Capture([] { ReportError("error"); });
    EXPECT_EQ(o.err, "error\n");
}

TEST_F(ReportTest, ErrorWithReasonHasMessageEmptyLineAndSystemText) {
    const std::string reason = SystemText(plat::kErrorFileNotFound);
    ASSERT_FALSE(reason.empty());
    Output o = Capture([] {
        // Set inside the lambda, after the capture has started, because calls made in between
        // could replace the last error.
        plat::SetLastError(plat::kErrorFileNotFound);
        ReportErrorWithReason("Error accessing file/directory: %s", "C:\\100%\\dir");
    });
    EXPECT_EQ(o.err, "Error accessing file/directory: C:\\100%\\dir\n\nReason: " + reason + "\n");
    EXPECT_EQ(o.out, "");

    o = Capture([] {
        plat::SetLastError(plat::kErrorFileNotFound);
        ReportLastError();
    });
    EXPECT_EQ(o.err, reason + "\n");
}

TEST_F(ReportTest, ErrorWithReasonCutsTheCallersTextAt4095) {
    const std::string reason = SystemText(plat::kErrorFileNotFound);
    // The limit applies to the caller's text alone: 4095 of the 6000 characters remain, and the
    // reason still follows complete.
    const std::string longArg(6000, 'p');
    Output o = Capture([&] {
        plat::SetLastError(plat::kErrorFileNotFound);
        ReportErrorWithReason("%s", longArg.c_str());
    });
    EXPECT_EQ(o.err, longArg.substr(0, 4095) + "\n\nReason: " + reason + "\n");
}

TEST_F(ReportTest, ServiceModeWithoutEventSourceWritesNowhere) {
    // In service mode the reports must not fall back to the console, even when there is no open
    // event source to take them.
    g_serviceMode.store(true);
    CloseEventSource();
    Output o = Capture([] {
        ReportInfo("info");
        ReportError("error");
        WriteEvent(MessageKind::Error, "direct");
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace kv
