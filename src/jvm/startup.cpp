// STUB
#include "jvm/startup.h"
namespace kv {
bool StartJvm() { return false; }
jint JNICALL JvmOutputHook(FILE*, const char*, va_list) { return 0; }
void JNICALL JvmAbortHook() {}
void JNICALL JvmExitHook(jint) {}
void ExtendPath(const char*) {}
}  // namespace kv
