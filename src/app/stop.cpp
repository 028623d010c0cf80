#include "app/stop.h"

#include <cstring>
#include <new>

#include "common/settings_table.h"
#include "jvm/runtime.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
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

// The standing stopper's state; the flags under VmLock.
struct StandingStopper {
    plat::Handle request = nullptr;  // a stop is handed over (or the VM is gone)
    plat::Handle done = nullptr;     // attached; later: the handed stop's work returned
    StopWork work = nullptr;
    bool waiting = false;  // attached and taking stops
    bool busy = false;     // a stop is handed over and not yet done
    bool gone = false;     // DestroyJavaVM has returned: no VM call any more
    bool exitOnly = false;
    bool result = false;
};
StandingStopper g_standing;

// Attached as a daemon, with the stopper thread's name; true when attached.
bool AttachStandingStopper(JNIEnv** env) {
    plat::LockGuard guard(VmLock());
    JavaVM* vm = __atomic_load_n(&g_jvm.vm, __ATOMIC_ACQUIRE);
    if (g_releasing || vm == nullptr) return false;
    JavaVMAttachArgs args;
    args.version = StopperAttachVersion();
    args.name = const_cast<char*>(kStopperThreadName);
    args.group = nullptr;
    void* attached = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(&attached, &args) != JNI_OK || attached == nullptr) return false;
    *env = static_cast<JNIEnv*>(attached);
    g_standing.waiting = true;
    return true;
}

void StandingStopperThread(void*) {
    JNIEnv* env = nullptr;
    const bool attached = AttachStandingStopper(&env);
    KV_TRACE("stop: standing stopper %s", attached ? "attached as a daemon" : "not attached");
    plat::SignalEvent(g_standing.done);
    if (!attached) return;
    for (;;) {
        plat::WaitEvent(g_standing.request, plat::kInfinite);
        bool exitOnly;
        {
            plat::LockGuard guard(VmLock());
            if (g_standing.gone) {
                // The VM that knew this thread has ended: it is neither
                // detached nor ended (the runtime's thread-exit work may lie
                // in a library unloaded by then), and waits here until the
                // process ends.
                if (g_standing.waiting) KV_TRACE("stop: the standing stopper stays idle, the VM has ended");
                g_standing.waiting = false;
                const bool handed = g_standing.busy;
                g_standing.busy = false;
                g_standing.result = false;
                if (handed) plat::SignalEvent(g_standing.done);
                continue;
            }
            if (!g_standing.busy) continue;
            exitOnly = g_standing.exitOnly;
        }
        const bool result = g_standing.work(env, exitOnly);
        KV_TRACE("stop: the standing stopper's %s returned %s", exitOnly ? "System.exit" : "stop",
                 result ? "true" : "false");
        {
            plat::LockGuard guard(VmLock());
            g_standing.busy = false;
            g_standing.result = result;
        }
        plat::SignalEvent(g_standing.done);
    }
}

}  // namespace

void StartStandingStopper(StopWork work) {
    if (g_standing.request == nullptr) g_standing.request = plat::CreateAutoResetEvent();
    if (g_standing.done == nullptr) g_standing.done = plat::CreateAutoResetEvent();
    if (g_standing.request == nullptr || g_standing.done == nullptr) return;
    g_standing.work = work;
    plat::Handle thread = plat::StartThread(StandingStopperThread, nullptr);
    if (thread == nullptr) {
        KV_TRACE("stop: no standing stopper, its thread did not start");
        return;
    }
    plat::CloseHandleOf(thread);
    plat::WaitEvent(g_standing.done, plat::kInfinite);
}

HandedStop HandStopToStopper(bool exitOnly) {
    {
        plat::LockGuard guard(VmLock());
        if (!g_standing.waiting || g_standing.busy || g_standing.gone) return HandedStop::NotTaken;
        g_standing.busy = true;
        g_standing.exitOnly = exitOnly;
    }
    KV_TRACE("stop: %s handed to the standing stopper", exitOnly ? "System.exit" : "the stop");
    plat::SignalEvent(g_standing.request);
    plat::WaitEvent(g_standing.done, plat::kInfinite);
    plat::LockGuard guard(VmLock());
    return g_standing.result ? HandedStop::Done : HandedStop::Failed;
}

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
    g_standing.gone = false;
    g_standing.waiting = false;
}

bool StopApplication() {
    JNIEnv* env = nullptr;
    if (AttachStopperThread(&env) != StopperAttach::Attached) return false;
    const bool stopped = CallSystemExit(env);
    DetachStopperThread();
    return stopped;
}

bool CallSystemExit(JNIEnv* env) {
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
            KV_TRACE("stop: System.exit(0)");
            env->functions->CallStaticVoidMethod(env, system, exitMethod, static_cast<jint>(0));
            if (CheckJavaException(env)) {
                ReportError(SettingText(kMsgInvokeMethod), "exit(int)");
            } else {
                stopped = true;
            }
        }
    }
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
    KV_TRACE("stop: DestroyJavaVM");
    vm->DestroyJavaVM();
    bool keepLibrary;
    {
        plat::LockGuard guard(VmLock());
        g_standing.gone = true;
        keepLibrary = g_standing.busy;
    }
    // An idle standing stopper leaves without a VM call; a busy one is held
    // in the VM's code, which stays mapped.
    plat::SignalEvent(g_standing.request);
    KV_TRACE("stop: DestroyJavaVM returned%s", keepLibrary ? ", a stop still inside the VM" : "");
    if (g_jvm.library != nullptr && !keepLibrary) plat::FreeLib(g_jvm.library);
    g_jvm.library = nullptr;
    g_jvm.env = nullptr;
    __atomic_store_n(&g_jvm.vm, static_cast<JavaVM*>(nullptr), __ATOMIC_RELEASE);
}

}  // namespace kv
