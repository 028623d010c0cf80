#pragma once

namespace kv {

// A failed Java start or run. On the console (and in service mode without
// capture) it is an ordinary error report. In service mode with capture, the
// Java output captured before the failure becomes the details of one error
// event, and the capture buffer is emptied.
void ReportFailure(const char* format, const char* arg = nullptr);
// "<message>\n\nDetails:\n<details>" as one error event; the message alone
// when the combined text cannot be allocated. Writes nothing outside service
// mode and ignores the error-report switch.
void ReportWithDetails(const char* details, const char* message);

}  // namespace kv
