// STUB
#include "jvm/runtime.h"
namespace kv {
JvmRuntime g_jvm;
bool CheckJavaException(JNIEnv*) { return false; }
}  // namespace kv
