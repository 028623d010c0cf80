#include "jvm/runtime.h"

namespace kv {

JvmRuntime g_jvm;

bool CheckJavaException(JNIEnv* env) {
    if (!env || !env->ExceptionCheck()) return false;
    env->ExceptionDescribe();  // the trace goes to the Java error stream
    env->ExceptionClear();
    return true;
}

}  // namespace kv
