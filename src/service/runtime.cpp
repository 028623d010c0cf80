// Service run-time.
//
// Threads: the main thread runs the dispatcher and, on it, the control
// handler; ServiceMain runs on a thread of the dispatcher, starts the worker
// (which runs the VM and the application) and waits on the stop event; each
// stop or shutdown control starts a stop thread and a time-out thread. The
// stop event is the one thing ServiceMain waits for: the worker signals it
// when the application has ended, the time-out thread after 30 seconds, and
// the VM's exit and abort hooks when the VM ends the process itself.
#include "service/runtime.h"

#include <cstdlib>
#include <new>

#include "app/invoke.h"
#include "app/stop.h"
#include "archive/extract.h"
#include "common/settings_table.h"
#include "jvm/class_data_sharing.h"
#include "jvm/options.h"
#include "jvm/startup.h"
#include "report/report.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kAcceptStopAndShutdown = 0x1 | 0x4;
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlShutdown = 5;

// The status record, its handle and the final-report flag, guarded by
// StatusLock(). The lock is built on first use and never destroyed.
plat::Lock& StatusLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}
plat::ServiceStatus g_status{kServiceWin32OwnProcess, 0, 0, 0, 0, 0, 0};
plat::Handle g_statusHandle = nullptr;
bool g_finalReported = false;

const char* ServiceName() { return SettingText(kServiceName); }

// Sends the record as it is now; the caller holds the lock.
void ReportStatusLocked() {
    if (!g_finalReported) plat::ReportServiceStatus(g_statusHandle, g_status);
}

// The final report: STOPPED, with the service-specific failure codes when
// the run did not succeed. Nothing is reported after it.
void ReportStoppedLocked(bool success) {
    g_status.currentState = kServiceStopped;
    if (!success) {
        g_status.win32ExitCode = plat::kErrorServiceSpecific;
        g_status.serviceSpecificExitCode = kServiceFailureSpecificCode;
    }
    g_status.waitHint = 0;
    ReportStatusLocked();
    g_finalReported = true;
}

// A stop that arrives before the worker has a VM is recorded here and carried
// out by the worker as soon as the VM is usable; main is then not called.
// Guarded by StatusLock().
bool g_creationOver = false;
bool g_stopRecorded = false;

// The stop itself: System.exit(0), or main called again with the stop
// arguments. True when the stop call was made.
bool CarryOutStop() {
    if (SettingFlag(kStopByExit)) {
        // On success the VM ends the process through its exit hook and this
        // call does not come back.
        return StopApplication();
    }
    ArgVector args = SplitArguments(SettingText(kServiceStopArgs));
    const bool stopped = InvokeApplication(args.count, args.items, true);
    FreeArguments(args);
    return stopped;
}

// Runs the recorded stop on a thread of its own (the worker is the VM's
// creating thread, a stop attaches as the stopper thread) and waits for it.
void RecordedStopThread(void* result) { *static_cast<bool*>(result) = CarryOutStop(); }

void ServiceWorkerThread(void*) {
    g_runSuccess.store(true);
    const bool started = StartJvm();
    g_runSuccess.store(started);
    bool stopFirst;
    {
        plat::LockGuard guard(StatusLock());
        g_creationOver = true;
        stopFirst = g_stopRecorded;
    }
    if (!started) {
        SignalStopEvent();
        return;
    }
    if (stopFirst) {
        bool stopped = false;
        plat::Handle stopper = plat::StartThread(RecordedStopThread, &stopped);
        if (stopper) {
            plat::JoinThread(stopper, plat::kInfinite);
            plat::CloseHandleOf(stopper);
        } else {
            ReportLastError();
        }
        g_runSuccess.store(stopped);
        ReleaseJvm();
        FinishClassDataSharing();
        StartRemoverWhenAsked();
        SignalStopEvent();
        return;
    }
    ArgVector args = SplitArguments(SettingText(kServiceStartArgs));
    const bool ran = InvokeApplication(args.count, args.items, false);
    g_runSuccess.store(ran);
    // The service status is left as it is: the manager sees the service end
    // unexpectedly.
    if (!ran) std::exit(-1);
    FreeArguments(args);
    ReleaseJvm();  // returns when the application's threads have ended
    FinishClassDataSharing();
    StartRemoverWhenAsked();
    SignalStopEvent();
}

void ServiceStopThread(void*) {
    {
        plat::LockGuard guard(StatusLock());
        // The VM is still being created: the worker carries the stop out.
        if (!g_creationOver) {
            g_stopRecorded = true;
            return;
        }
    }
    const bool stopped = CarryOutStop();
    // A stop that comes while the VM is being released found the application
    // already ended by itself: the run's own result stands.
    if (!stopped && VmReleaseStarted()) return;
    g_runSuccess.store(stopped);
}

void StopTimeoutThread(void*) {
    plat::SleepMs(kServiceStopTimeoutMs);
    ReportError(SettingText(kMsgServiceTimeout), ServiceName());
    SignalStopEvent();
}

// Starts a thread whose handle is not needed; false when it cannot start.
bool StartDetachedThread(void (*routine)(void*), std::size_t stackBytes = 0) {
    plat::Handle thread = plat::StartThread(routine, nullptr, stackBytes);
    // A stack size the system refuses leaves it to the VM to say so.
    if (!thread && stackBytes != 0) thread = plat::StartThread(routine, nullptr);
    if (!thread) return false;
    plat::CloseHandleOf(thread);
    return true;
}

}  // namespace

void StartServiceDispatcher() {
    g_serviceMode.store(true);
    if (!plat::RunServiceDispatcher(ServiceName(), ServiceMain)) {
        // Nothing to report to yet: there is no event source, so this is
        // dropped (and a run from a command prompt shows nothing).
        ReportErrorWithReason(kDispatcherFailure);
    }
}

void ServiceMain() {
    const char* name = ServiceName();
    plat::Handle source = plat::EventSourceOpen(name);
    if (!source) {
        // Without a source nothing can be said, but the service must still
        // end: a ServiceMain that returned without a status would leave the
        // service starting for ever and the dispatcher waiting with it.
        plat::Handle statusHandle = plat::RegisterServiceHandler(name, ServiceControlHandler);
        {
            plat::LockGuard guard(StatusLock());
            g_statusHandle = statusHandle;
            ReportStoppedLocked(false);
        }
        g_serviceFinished.store(true);
        return;
    }
    SetEventSource(source);

    plat::Handle statusHandle = plat::RegisterServiceHandler(name, ServiceControlHandler);
    if (!statusHandle) {
        // No status can ever be reported: say why and end.
        ReportLastError();
        CloseEventSource();
        g_serviceFinished.store(true);
        return;
    }
    {
        plat::LockGuard guard(StatusLock());
        g_statusHandle = statusHandle;
    }

    ReportInfo(SettingText(kMsgServiceStarted), name);
    {
        plat::LockGuard guard(StatusLock());
        g_status = plat::ServiceStatus{kServiceWin32OwnProcess, kServiceRunning, kAcceptStopAndShutdown, 0, 0, 0, 0};
        ReportStatusLocked();
    }

    plat::Handle stopEvent = plat::CreateAutoResetEvent();
    if (!stopEvent) {
        ReportErrorWithReason(kStopEventFailure);
    } else {
        SetStopEvent(stopEvent);
        if (!StartDetachedThread(ServiceWorkerThread, JavaStackSize(SettingText(kJvmOptions))))
            ReportErrorWithReason(kWorkerThreadFailure);
        else
            plat::WaitEvent(stopEvent, plat::kInfinite);
    }
    // Once taken, no signal reaches the event any more.
    plat::Handle taken = TakeStopEvent();
    if (taken) plat::CloseHandleOf(taken);

    const bool success = g_runSuccess.load();
    if (success)
        ReportInfo(SettingText(kMsgServiceStopped), name);
    else
        ReportError(SettingText(kMsgServiceFailed), name);
    {
        plat::LockGuard guard(StatusLock());
        ReportStoppedLocked(success);
    }
    CloseEventSource();
    g_serviceFinished.store(true);
}

void ServiceControlHandler(uint32_t control) {
    if (control != kControlStop && control != kControlShutdown) {
        plat::LockGuard guard(StatusLock());
        ReportStatusLocked();
        return;
    }
    {
        plat::LockGuard guard(StatusLock());
        // A service that has stopped has nothing left to stop.
        if (g_finalReported) return;
        g_status.currentState = kServiceStopPending;
        g_status.waitHint = kServiceStopWaitHintMs;
        ReportStatusLocked();
    }
    if (!StartDetachedThread(ServiceStopThread)) ReportLastError();
    if (!StartDetachedThread(StopTimeoutThread)) {
        ReportLastError();
        SignalStopEvent();
    }
}

plat::ServiceStatus CurrentServiceStatus() {
    plat::LockGuard guard(StatusLock());
    return g_status;
}

}  // namespace kv
