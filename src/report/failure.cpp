/*
 * Turns a failed start into one report. ReportFailure expands the message, then picks the route:
 * an ordinary error, or, in service mode with a stream mode set, an event carrying the captured
 * output. On that route the capture is finished before the buffer is emptied.
 */
#include "report/failure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/settings_table.h"
#include "report/capture_buffer.h"
#include "report/report.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {

namespace {
constexpr std::size_t kFailureMessageCapacity = 8192;
}

void ReportWithDetails(const char* details, const char* message) {
    if (!g_serviceMode.load()) return;
    if (message == nullptr) message = "";
    if (details == nullptr) details = "";
    // The label between the two texts takes 11 characters and the terminator one, so 256 spare
    // bytes mean snprintf never cuts.
    std::size_t size = std::strlen(message) + std::strlen(details) + 256;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) {
        WriteEvent(MessageKind::Error, message);
        return;
    }
    std::snprintf(text, size, "%s\n\nDetails:\n%s", message, details);
    WriteEvent(MessageKind::Error, text);
    std::free(text);
}

void ReportFailure(const char* format, const char* arg) {
    char message[kFailureMessageCapacity];
    FormatMessageText(message, sizeof message, format, arg);

    bool captureInUse = g_serviceMode.load() &&
                        (SettingNumber(kStdOutMode) != 0 || SettingNumber(kStdErrMode) != 0);
    if (!captureInUse) {
        // Passed as an argument, since a "%" in the expanded message would otherwise be expanded
        // again.
        ReportError("%s", message);
        return;
    }

    // Everything the Java side wrote into the pipe reaches the buffer first.
    FinishCapture();
    char details[kCaptureCapacity];
    if (TakeCapturedOutput(details, sizeof details) > 0) {
        ReportWithDetails(details, message);
    } else {
        ReportError("%s", message);
    }
}

}  // namespace kv
