#include "app/stop.h"

#include <cstring>
#include <new>

#include "common/settings_table.h"
#include "jvm/runtime.h"
#include "platform/platform.h"
#include "report/report.h"
#include "state/settings.h"

namespace kv {
namespace {

// Created on first use, never destroyed (a stopper may still run while the
// process exits).
plat::Lock& VmLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}

bool g_releasing = false;   // under VmLock
int g_activeStoppers = 0;   // under VmLock

int ActiveStoppers() {
    plat::LockGuard guard(VmLock());
    return g_activeStoppers;
}

bool Failed(JNIEnv* env, const void* result) {
    bool pending = CheckJavaException(env);
    return pending || result == nullptr;
}

// The version a stopper attaches with: the minimum Java version value when
// it is a JNI version and the loaded VM confirms that it supports it, else
// JNI_VERSION_1_2. HotSpot attaches with a version it does not know all the
// same but then ignores the thread's name: the shipped 0x00010003 is no JNI
// version, and HotSpot 17 knows none after JNI_VERSION_10.
jint StopperAttachVersion() {
    constexpr uint32_t kJniVersions[] = {0x00010002, 0x00010004, 0x00010006, 0x00010008, 0x00090000,
                                         0x000A0000, 0x00130000, 0x00140000, 0x00150000};
    const uint32_t wanted = MinJavaVersion();
    bool known = false;
    for (uint32_t version : kJniVersions) known = known || wanted == version;
    if (!known || g_jvm.getDefaultInitArgs == nullptr) return JNI_VERSION_1_2;
    // The invocation interface's own question "is this version supported";
    // it only reads the version (larger than any init args it could fill).
    union {
        JavaVMInitArgs args;
        unsigned char room[256];
    } query;
    std::memset(&query, 0, sizeof query);
    query.args.version = static_cast<jint>(wanted);
    return g_jvm.getDefaultInitArgs(&query) == JNI_OK ? static_cast<jint>(wanted) : JNI_VERSION_1_2;
}

}  // namespace

StopperAttach AttachStopperThread(JNIEnv** env, const char* name) {
    *env = nullptr;
    int result;
    {
        plat::LockGuard guard(VmLock());
        // StartJvm publishes the VM from another thread; read it once.
        JavaVM* vm = __atomic_load_n(&g_jvm.vm, __ATOMIC_ACQUIRE);
        if (g_releasing || vm == nullptr) return StopperAttach::NoVm;
        JavaVMAttachArgs args;
        args.version = StopperAttachVersion();
        args.name = const_cast<char*>(name ? name : kStopperThreadName);
        args.group = nullptr;
        void* attached = nullptr;
        result = vm->AttachCurrentThread(&attached, &args);
        if (result == JNI_OK && attached != nullptr) {
            ++g_activeStoppers;
            *env = static_cast<JNIEnv*>(attached);
            return StopperAttach::Attached;
        }
    }
    ReportError(SettingText(kMsgAttachThread));
    return StopperAttach::Refused;
}

void DetachStopperThread() {
    // The VM stays alive while we are counted: ReleaseJvm waits for us.
    __atomic_load_n(&g_jvm.vm, __ATOMIC_ACQUIRE)->DetachCurrentThread();
    plat::LockGuard guard(VmLock());
    --g_activeStoppers;
}

bool VmReleaseStarted() {
    plat::LockGuard guard(VmLock());
    return g_releasing;
}

void ResetVmRelease() {
    plat::LockGuard guard(VmLock());
    g_releasing = false;
}

bool StopApplication() {
    JNIEnv* env = nullptr;
    if (AttachStopperThread(&env) != StopperAttach::Attached) return false;

    bool stopped = false;
    jclass system = env->FindClass("java/lang/System");
    if (Failed(env, system)) {
        ReportError(SettingText(kMsgLocateClass), "java/lang/System");
    } else {
        jmethodID exitMethod = env->GetStaticMethodID(system, "exit", "(I)V");
        if (Failed(env, exitMethod)) {
            ReportError(SettingText(kMsgLocateMethod), "exit(int)");
        } else {
            // Normally this does not come back: the VM runs its shutdown work
            // and ends the process through the exit hook.
            env->functions->CallStaticVoidMethod(env, system, exitMethod, static_cast<jint>(0));
            if (CheckJavaException(env)) {
                ReportError(SettingText(kMsgInvokeMethod), "exit(int)");
            } else {
                stopped = true;
            }
        }
    }
    DetachStopperThread();
    return stopped;
}

void ReleaseJvm() {
    {
        plat::LockGuard guard(VmLock());
        g_releasing = true;
    }
    JavaVM* vm = g_jvm.vm;
    if (vm == nullptr) return;
    vm->DetachCurrentThread();
    while (ActiveStoppers() > 0) plat::SleepMs(10);
    vm->DestroyJavaVM();
    if (g_jvm.library != nullptr) plat::FreeLib(g_jvm.library);
    g_jvm.library = nullptr;
    g_jvm.env = nullptr;
    __atomic_store_n(&g_jvm.vm, static_cast<JavaVM*>(nullptr), __ATOMIC_RELEASE);
}

}  // namespace kv
