// STUB
#include "jvm/locate.h"
namespace kv {
const LocateOps kPlatformLocateOps{};
void SetLocateOps(const LocateOps*) {}
bool LocateRuntime(char*, std::size_t) { return false; }
bool ProbeFile(const char*) { return false; }
const char* RecordedJavaHome() { return ""; }
void ResetRuntimeLocation() {}
}  // namespace kv
