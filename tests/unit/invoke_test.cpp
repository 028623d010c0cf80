// Application run on the host: the console control handler's answers, and the
// stop operations against a scripted VM. A scripted VM is used because the
// race between a stop and the VM's release cannot be produced on demand with
// a real one; the invocation itself is exercised under Wine against the test
// runtime and on Linux against the real OpenJDK.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/invoke.h"
#include "app/stop.h"
#include "common/settings_table.h"
#include "jvm/runtime.h"
#include "report/report.h"
#include "state/settings.h"

namespace kv {
namespace {

TEST(ConsoleControl, OnlyTheLogOffEventIsSwallowed) {
    // The return value tells Windows whether the event was dealt with. False passes it on to the
    // next handler, so only event 5 stops here.
    struct Case {
        unsigned long event;
        bool handled;
    };
    // Ctrl+C, Ctrl+Break, close, log-off, shut-down, and an unknown one.
    const Case cases[] = {{0, false}, {1, false}, {2, false}, {5, true}, {6, false}, {7, false}};
    for (const Case& c : cases) EXPECT_EQ(ConsoleControlHandler(c.event), c.handled) << c.event;
}

// ---- A scripted VM: strict (any call outside the script aborts) ----

struct ScriptedVm {
    // Guards events and holdExit, which several threads use at once. The other script fields are
    // set while no stop is running.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // in call order
    bool pending = false;             // the pending exception (one thread at a time here)

    // Script.
    jint attachResult = JNI_OK;
    bool findClassFails = false;
    bool getMethodFails = false;
    bool exitThrows = false;
    bool holdExit = false;  // CallStaticVoidMethod waits until released
    bool exitHeld = false;

    std::string attachedName;
    jint attachedVersion = 0;

    // Notifies on every event, so a thread blocked in WaitFor looks through the list again.
    void Record(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        changed.notify_all();
    }
    // Compares whole strings, so an event recorded with its thread's name must be asked for with
    // that name.
    bool Saw(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& x : events)
            if (x == e) return true;
        return false;
    }
    // Returns at once if the event is already in the list, so it does not matter whether the
    // waiter or the recording thread comes first. There is no timeout: an event that never comes
    // hangs the test.
    void WaitFor(const std::string& e) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            for (const std::string& x : events)
                if (x == e) return true;
            return false;
        });
    }
};

// JNI functions are plain C functions with no room for a test context, so they find the script
// through this pointer. It is valid only between SetUp and TearDown.
ScriptedVm* g_vm = nullptr;
JNINativeInterface_ g_envTable;
JNIInvokeInterface_ g_vmTable;
// Both environments share one function table. Only their addresses differ, and Who uses that to
// tell which thread's environment a call came through.
JNIEnv_ g_mainEnv{&g_envTable};
JNIEnv_ g_stopperEnv{&g_envTable};
JavaVM_ g_javaVm{&g_vmTable};

[[noreturn]] void Unexpected() {
    std::fprintf(stderr, "scripted VM: a JNI function outside the script was called\n");
    std::abort();
}

// Treats the table as an array of pointers and points every slot at Unexpected. It has to run
// before the scripted functions are installed, or it would overwrite them.
template <typename Table>
void FillWithTraps(Table* table) {
    void** slots = reinterpret_cast<void**>(table);
    for (std::size_t i = 0; i < sizeof(Table) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&Unexpected);
}

std::string Who(JNIEnv* env) { return env == &g_stopperEnv ? "stopper" : env == &g_mainEnv ? "main" : "?"; }

jint JNICALL Attach(JavaVM*, void** penv, void* args) {
    const JavaVMAttachArgs* a = static_cast<const JavaVMAttachArgs*>(args);
    // The name and version are kept, and the event recorded, before the result is decided, so a
    // refused attach can be checked too.
    g_vm->attachedName = a->name ? a->name : "";
    g_vm->attachedVersion = a->version;
    g_vm->Record("attach");
    // On refusal *penv is left alone, so the caller gets no environment to use.
    if (g_vm->attachResult != JNI_OK) return g_vm->attachResult;
    *penv = &g_stopperEnv;
    return JNI_OK;
}
jint JNICALL Detach(JavaVM*) {
    g_vm->Record("detach");
    return JNI_OK;
}
jint JNICALL Destroy(JavaVM*) {
    g_vm->Record("destroy");
    return JNI_OK;
}
jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    g_vm->Record(Who(env) + " FindClass " + name);
    if (g_vm->findClassFails) {
        // As JNI does, a failed lookup returns null and leaves an exception pending, which the
        // code under test has to clear.
        g_vm->pending = true;
        return nullptr;
    }
    // Any non-null value will do, because the scripted functions never look behind the handle.
    return reinterpret_cast<jclass>(0x1000);
}
jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass, const char* name, const char* sig) {
    g_vm->Record(Who(env) + " GetStaticMethodID " + name + " " + sig);
    if (g_vm->getMethodFails) {
        g_vm->pending = true;
        return nullptr;
    }
    return reinterpret_cast<jmethodID>(0x2000);
}
// Only the variadic slot is scripted. The V and A variants stay traps, so a call made through them
// aborts the test.
void JNICALL CallStaticVoidMethod(JNIEnv* env, jclass, jmethodID, ...) {
    g_vm->Record(Who(env) + " CallStaticVoidMethod");
    {
        // Record has already released the mutex, which is not recursive, so it can be taken again
        // here. The event is recorded before the wait, which lets WaitFor know that the call has
        // begun while holdExit still keeps it from returning.
        std::unique_lock<std::mutex> lock(g_vm->mutex);
        g_vm->changed.wait(lock, [] { return !g_vm->holdExit; });
    }
    if (g_vm->exitThrows) g_vm->pending = true;
}
// Checking and clearing are not recorded, so they do not show up in the exact event lists the
// tests compare.
jboolean JNICALL ExceptionCheck(JNIEnv*) { return g_vm->pending ? JNI_TRUE : JNI_FALSE; }
void JNICALL ExceptionDescribe(JNIEnv* env) { g_vm->Record(Who(env) + " ExceptionDescribe"); }
void JNICALL ExceptionClear(JNIEnv*) { g_vm->pending = false; }

class StopOperations : public ::testing::Test {
protected:
    void SetUp() override {
        // Traps first, then the few functions a stop may use. Any other JNI call ends in
        // Unexpected.
        FillWithTraps(&g_envTable);
        FillWithTraps(&g_vmTable);
        g_vmTable.AttachCurrentThread = Attach;
        g_vmTable.DetachCurrentThread = Detach;
        g_vmTable.DestroyJavaVM = Destroy;
        g_envTable.FindClass = FindClass;
        g_envTable.GetStaticMethodID = GetStaticMethodID;
        g_envTable.CallStaticVoidMethod = CallStaticVoidMethod;
        g_envTable.ExceptionCheck = ExceptionCheck;
        g_envTable.ExceptionDescribe = ExceptionDescribe;
        g_envTable.ExceptionClear = ExceptionClear;
        g_vm = &vm;
        // The stop operations take the VM from the global g_jvm, so pointing it at the scripted
        // one is all the wiring they need.
        g_jvm.vm = &g_javaVm;
        g_jvm.env = &g_mainEnv;
        g_jvm.library = nullptr;
        ReplaceSettingText(kMinJavaVersion, "0x00010003");
        ReplaceSettingText(kMsgAttachThread, "Unable to attach thread to the JVM.");
        ReplaceSettingText(kMsgLocateClass, "Error locating class: %s");
        ReplaceSettingText(kMsgLocateMethod, "Error locating method: %s");
        ReplaceSettingText(kMsgInvokeMethod, "Error invoking method: %s");
    }
    void TearDown() override {
        g_jvm.vm = nullptr;
        g_jvm.env = nullptr;
        g_vm = nullptr;
        // Once the VM has been released, stops are turned away even if g_jvm.vm is set again. That
        // state outlives a test, so it is reset for the next one.
        ResetVmRelease();
    }
    ScriptedVm vm;
};

TEST_F(StopOperations, StopCallsSystemExitOnItsOwnAttachedThreadAndReportsEachFailure) {
    // Each row lets one step fail. Detaching is expected in every row except the refused attach,
    // where the thread never joined the VM.
    struct Case {
        const char* name;
        jint attachResult;
        bool findClassFails, getMethodFails, exitThrows;
        bool result;
        const char* message;  // on stderr
        bool detached;
    };
    const Case cases[] = {
        {"exit returned", JNI_OK, false, false, false, true, "", true},
        {"attach refused", JNI_ERR, false, false, false, false, "Unable to attach thread to the JVM.\n", false},
        {"no System class", JNI_OK, true, false, false, false, "Error locating class: java/lang/System\n", true},
        {"no exit method", JNI_OK, false, true, false, false, "Error locating method: exit(int)\n", true},
        {"exit threw", JNI_OK, false, false, true, false, "Error invoking method: exit(int)\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm.events.clear();
        vm.attachResult = c.attachResult;
        vm.findClassFails = c.findClassFails;
        vm.getMethodFails = c.getMethodFails;
        vm.exitThrows = c.exitThrows;
        // Starts as true, so a failing row passes only if StopApplication really returned false.
        bool result = true;
        ::testing::internal::CaptureStderr();
        std::thread stopThread([&] { result = StopApplication(); });
        // The join makes result and the script's fields readable here without a lock.
        stopThread.join();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(vm.attachedName, "Kelvora stopper thread");
        // 0x00010003 is no JNI version: the stopper attaches with JNI_VERSION_1_2.
        EXPECT_EQ(vm.attachedVersion, JNI_VERSION_1_2);
        EXPECT_EQ(vm.Saw("detach"), c.detached);
        EXPECT_FALSE(vm.pending);  // every exception was cleared
        // An event starting with "main " would mean the stop had used the environment of the main
        // thread, which is not valid on another thread.
        for (const std::string& e : vm.events) EXPECT_EQ(e.find("main "), std::string::npos) << e;
    }
    // The successful path, call by call.
    vm.events.clear();
    vm.attachResult = JNI_OK;
    // The last row left exitThrows set, so the script is put back before the successful run.
    vm.findClassFails = vm.getMethodFails = vm.exitThrows = false;
    std::thread([] { StopApplication(); }).join();
    EXPECT_EQ(vm.events, (std::vector<std::string>{"attach", "stopper FindClass java/lang/System",
                                                   "stopper GetStaticMethodID exit (I)V",
                                                   "stopper CallStaticVoidMethod", "detach"}));
}

TEST_F(StopOperations, WithoutAVmAStopDoesNothingAndSaysNothing) {
    // The function tables are still in place, but with no VM in g_jvm nothing may reach them: no
    // event and no message.
    g_jvm.vm = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(StopApplication());
    EXPECT_FALSE(InvokeApplication(0, nullptr, true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(vm.events.empty());
}

TEST_F(StopOperations, ReleaseWaitsForARunningStopAndLaterStopsNeverTouchTheVm) {
    // Set before the thread starts, so no lock is needed here. Clearing it further down does need
    // one.
    vm.holdExit = true;
    bool stopResult = false;
    std::thread stopThread([&] { stopResult = StopApplication(); });
    vm.WaitFor("stopper CallStaticVoidMethod");  // the stop is inside Java

    std::atomic<bool> released{false};
    std::thread releaseThread([&] {
        ReleaseJvm();
        released = true;
    });
    // The stop is still held inside CallStaticVoidMethod and cannot have detached yet, so this
    // detach can only come from the release.
    vm.WaitFor("detach");  // the releasing thread's own detach
    // That something does not happen cannot be waited for. The pause gives a release that fails to
    // wait enough time to record its destroy and be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(vm.Saw("destroy")) << "the VM was destroyed under a running stop";
    EXPECT_FALSE(released);

    // A stop arriving now, while the release waits, is turned away.
    ::testing::internal::CaptureStderr();
    bool lateResult = true;
    // Joined at once: a late stop has to return while the first is still held. If it waited for
    // the release or for the other stop, the test would hang here.
    std::thread([&] { lateResult = StopApplication(); }).join();
    EXPECT_FALSE(lateResult);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    {
        // The held call tests holdExit under this mutex. Changing it without the lock could fall
        // between that test and the wait, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(vm.mutex);
        vm.holdExit = false;
        vm.changed.notify_all();
    }
    stopThread.join();
    releaseThread.join();
    EXPECT_TRUE(stopResult);
    // The first detach is the releasing thread's and the second the stopper's. Destroy comes last,
    // after the stop has left the VM. The late stop added nothing, not even an attach.
    EXPECT_EQ(vm.events, (std::vector<std::string>{"attach", "stopper FindClass java/lang/System",
                                                   "stopper GetStaticMethodID exit (I)V",
                                                   "stopper CallStaticVoidMethod", "detach", "detach",
                                                   "destroy"}));
    EXPECT_EQ(g_jvm.vm, nullptr);

    // After the release, neither stop form reaches the VM.
    vm.events.clear();
    g_jvm.vm = &g_javaVm;  // even with a stale handle left behind
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(StopApplication());
    EXPECT_FALSE(InvokeApplication(0, nullptr, true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(vm.events.empty());
}

}  // namespace
}  // namespace kv
