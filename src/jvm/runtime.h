// The JNI boundary: entry point types, the VM and the start-up thread's env.
#pragma once
#include <jni.h>

#include "platform/platform.h"

namespace kv {

using CreateJavaVMFn = jint(JNICALL*)(JavaVM**, void**, void*);
using GetDefaultJavaVMInitArgsFn = jint(JNICALL*)(void*);

constexpr const char* kStopperThreadName = "Kelvora stopper thread";

struct JvmRuntime {
    plat::Handle library = nullptr;
    CreateJavaVMFn createJavaVM = nullptr;
    GetDefaultJavaVMInitArgsFn getDefaultInitArgs = nullptr;
    JavaVM* vm = nullptr;   // null until created, and again once released
    JNIEnv* env = nullptr;  // the creating thread's
};
extern JvmRuntime g_jvm;

// ExceptionCheck; when pending: ExceptionDescribe, ExceptionClear, true.
bool CheckJavaException(JNIEnv* env);

}  // namespace kv
