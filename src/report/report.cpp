// STUB: replaced by the reporting owner.
#include "report/report.h"
#include <cstdio>
namespace kv {
std::size_t FormatMessageText(char* out, std::size_t cap, const char* format, const char* arg) {
    if (cap) out[0] = 0;
    return 0;
}
void ReportInfo(const char* format, const char* arg) { std::printf("%s\n", format); }
void ReportError(const char* format, const char* arg) { std::fprintf(stderr, "%s\n", format); }
void ReportLastError() {}
void ReportErrorWithReason(const char* format, const char* arg) { std::fprintf(stderr, "%s\n", format); }
void EmitMessage(MessageKind, const char*) {}
void SetErrorReportSwitch(bool) {}
bool ErrorReportSwitch() { return true; }
void SetEventSource(plat::Handle) {}
void CloseEventSource() {}
void WriteEvent(MessageKind, const char*) {}
}  // namespace kv
