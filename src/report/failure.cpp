// STUB
#include "report/failure.h"
#include "report/report.h"
namespace kv {
void ReportFailure(const char* format, const char* arg) { ReportError(format, arg); }
void ReportWithDetails(const char*, const char*) {}
}  // namespace kv
