#pragma once

namespace kv {

// A failed Java start or run. In service mode with capture, the captured Java
// output becomes the details of one error event.
void ReportFailure(const char* format, const char* arg = nullptr);
void ReportWithDetails(const char* details, const char* message);

}  // namespace kv
