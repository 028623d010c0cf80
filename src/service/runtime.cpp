// Service run-time.
//
// Threads: the main thread runs the dispatcher and, on it, the control
// handler; ServiceMain runs on a thread of the dispatcher, starts the worker
// (which runs the VM and the application) and waits on the stop event,
// advancing the check point of a start or stop while it waits; each
// stop or shutdown control starts a stop thread and a time-out thread, which
// hand their work to the standing stopper (app/stop.h) that the worker starts
// once the VM is usable, so that a stop reaches the VM also while
// DestroyJavaVM waits for the application's threads. The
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
#include "report/trace.h"
#include "service/recovery.h"
#include "common/service_states.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kAcceptStopAndShutdown = 0x1 | 0x4;
constexpr uint32_t kAcceptPreshutdown = 0x100;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kControlPreshutdown = 0xF;

// The controls a running service takes: stop and shutdown, and pre-shutdown
// when the service was installed with its time-out.
uint32_t RunningControls() {
    return kAcceptStopAndShutdown | (SettingNumber(kServicePreshutdownTimeout) > 0 ? kAcceptPreshutdown : 0);
}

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

// A status as the application gave it: signed when it was System.exit's
// (a negative status reads as such), else unsigned.
void FormatUnsigned(char* out, std::size_t cap, uint32_t value, bool asSigned) {
    char digits[16];
    std::size_t n = 0;
    const bool negative = asSigned && static_cast<int32_t>(value) < 0;
    uint32_t rest = negative ? 0u - value : value;
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && n < sizeof digits);
    std::size_t at = 0;
    if (negative && at + 1 < cap) out[at++] = '-';
    while (n > 0 && at + 1 < cap) out[at++] = digits[--n];
    out[at] = '\0';
}

// Sends the record as it is now; the caller holds the lock.
void ReportStatusLocked() {
    if (!g_finalReported) plat::ReportServiceStatus(g_statusHandle, g_status);
}

// The final report: STOPPED, with the service-specific failure codes when
// the run failed. Nothing is reported after it.
void ReportStoppedLocked(const ServiceEnd& end) {
    g_status.currentState = kStateStopped;
    if (end.failed) {
        g_status.win32ExitCode = plat::kErrorServiceSpecific;
        g_status.serviceSpecificExitCode = end.specificCode;
    }
    g_status.waitHint = 0;
    ReportStatusLocked();
    g_finalReported = true;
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

// A stop that arrives before the worker has a VM is recorded here and carried
// out by the worker as soon as the VM is usable; main is then not called.
// Guarded by StatusLock().
bool g_creationOver = false;
bool g_stopRecorded = false;
// A stop or shutdown control arrived. Guarded by StatusLock().
bool g_stopRequested = false;

// What the worker saw of the run, for the final status.
std::atomic<bool> g_vmStarted{false};
std::atomic<bool> g_mainFailed{false};

// The standing stopper's work: the stop the settings choose, or System.exit
// after a stop's time-out.
bool StopOnStandingStopper(JNIEnv* env, bool exitOnly) {
    if (exitOnly || SettingFlag(kStopByExit)) return CallSystemExit(env);
    ArgVector args = SplitArguments(SettingText(kServiceStopArgs));
    const bool stopped = InvokeApplicationOn(env, args.count, args.items);
    FreeArguments(args);
    return stopped;
}

// The stop itself: System.exit(0), or main called again with the stop
// arguments, on the standing stopper when it takes it (it does also while
// DestroyJavaVM waits for the application's threads), else on this thread
// attached for it. True when the stop call was made.
bool CarryOutStop() {
    const HandedStop handed = HandStopToStopper(false);
    if (handed != HandedStop::NotTaken) return handed == HandedStop::Done;
    KV_TRACE("stop: no standing stopper takes it, attaching");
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

// With service-start-pending: the VM is usable and main comes next, so the
// service is running now (and says so). Nothing when it reported running
// from the start or has already ended.
void ReportRunningAfterStart() {
    bool now = false;
    {
        plat::LockGuard guard(StatusLock());
        if (!g_finalReported && g_status.currentState == kStateStartPending) {
            g_status.currentState = kStateRunning;
            g_status.controlsAccepted = RunningControls();
            g_status.checkPoint = 0;
            g_status.waitHint = 0;
            ReportStatusLocked();
            now = true;
        }
    }
    if (now) ReportInfo(SettingText(kMsgServiceStarted), ServiceName());
}

// While ServiceMain waits for the end: advances the check point of a start
// that reports START_PENDING (for at most kServiceStartProgressLimitMs) and,
// with service-stop-progress, of a stop. Done on the waiting thread itself,
// so that no thread comes and goes for it.
void AdvanceCheckPoint(uint32_t startWaitedMs) {
    plat::LockGuard guard(StatusLock());
    if (g_finalReported) return;
    const bool starting = g_status.currentState == kStateStartPending && startWaitedMs < kServiceStartProgressLimitMs;
    const bool stopping = g_status.currentState == kStateStopPending && SettingFlag(kServiceStopProgress);
    if (!starting && !stopping) return;
    ++g_status.checkPoint;
    ReportStatusLocked();
}

void ServiceWorkerThread(void*) {
    g_runSuccess.store(true);
    const bool started = StartJvm();
    g_runSuccess.store(started);
    g_vmStarted.store(started);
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
    StartStandingStopper(StopOnStandingStopper);
    ReportRunningAfterStart();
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
    if (!ran) {
        g_mainFailed.store(true);
        // The service status is left as it is: the manager sees the service
        // end unexpectedly.
        if (!SettingFlag(kServiceFailureCodes)) std::exit(-1);
        // Reported as the failure it is, so that recovery can follow; the
        // VM is not waited for.
        FreeArguments(args);
        SignalStopEvent();
        return;
    }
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
    KV_TRACE("stop: carried out%s", VmReleaseStarted() ? " while the VM is released" : "");
    const bool stopped = CarryOutStop();
    KV_TRACE("stop: the stop call %s", stopped ? "returned" : "was not made");
    // A stop that could not reach the VM while it was being released found
    // the application already ended by itself: the run's own result stands.
    if (!stopped && VmReleaseStarted()) return;
    g_runSuccess.store(stopped);
}

// After the time-out: System.exit, so that the application's shutdown hooks
// run on this path too (its exit hook then lets ServiceMain report STOPPED
// and ends the process). Nothing is waited for.
void ExitAfterTimeoutThread(void*) {
    if (HandStopToStopper(true) == HandedStop::NotTaken) StopApplication();
}

void StopTimeoutThread(void*) {
    plat::SleepMs(ServiceStopTimeoutMs());
    ReportError(SettingText(kMsgServiceTimeout), ServiceName());
    KV_TRACE("stop: timed out");
    // A stop that was System.exit already is still running the hooks: a
    // second exit would only wait behind it.
    if (!SettingFlag(kStopByExit) && StartDetachedThread(ExitAfterTimeoutThread)) plat::SleepMs(kServiceHookGraceMs);
    SignalStopEvent();
}



}  // namespace

uint32_t ServiceStopTimeoutMs() { return StopTimeoutSeconds(SettingNumber(kServiceStopTimeout)) * 1000u; }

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
            ReportStoppedLocked(ServiceEnd{true, kServiceFailureSpecificCode, false});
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

    const bool startPending = SettingFlag(kServiceStartPending);
    if (startPending) {
        // No control is taken until the VM is usable: running is reported then.
        plat::LockGuard guard(StatusLock());
        g_status = plat::ServiceStatus{kServiceWin32OwnProcess, kStateStartPending, 0, 0, 0, 1,
                                       kServiceStartWaitHintMs};
        ReportStatusLocked();
    } else {
        ReportInfo(SettingText(kMsgServiceStarted), name);
        plat::LockGuard guard(StatusLock());
        g_status = plat::ServiceStatus{kServiceWin32OwnProcess, kStateRunning, RunningControls(), 0, 0, 0, 0};
        ReportStatusLocked();
    }

    plat::Handle stopEvent = plat::CreateAutoResetEvent();
    if (!stopEvent) {
        ReportErrorWithReason(kStopEventFailure);
    } else {
        SetStopEvent(stopEvent);
        if (!StartDetachedThread(ServiceWorkerThread, JavaStackSize(SettingText(kJvmOptions)))) {
            ReportErrorWithReason(kWorkerThreadFailure);
        } else {
            uint32_t waited = 0;
            while (!plat::WaitEvent(stopEvent, kServiceCheckPointMs)) {
                waited = waited < kServiceStartProgressLimitMs ? waited + kServiceCheckPointMs : waited;
                AdvanceCheckPoint(waited);
            }
        }
    }
    // Once taken, no signal reaches the event any more.
    plat::Handle taken = TakeStopEvent();
    if (taken) plat::CloseHandleOf(taken);

    RunOutcome outcome;
    outcome.vmStarted = g_vmStarted.load();
    outcome.mainFailed = g_mainFailed.load();
    outcome.runSuccess = g_runSuccess.load();
    outcome.javaExitStatus = g_javaExitStatus.load();
    {
        plat::LockGuard guard(StatusLock());
        outcome.stopRequested = g_stopRequested;
    }
    const bool failureCodes = SettingFlag(kServiceFailureCodes);
    const ServiceEnd end = DecideServiceEnd(failureCodes, outcome, kServiceFailureSpecificCode);
    if (!end.failed) {
        ReportInfo(SettingText(kMsgServiceStopped), name);
    } else if (failureCodes && (end.exitStatusFailure || outcome.mainFailed)) {
        char status[16];
        FormatUnsigned(status, sizeof status, end.specificCode, end.exitStatusFailure);
        const char* texts[] = {name, status};
        ReportErrorArgs(SettingText(kMsgServiceExitStatus), texts, 2);
    } else {
        ReportError(SettingText(kMsgServiceFailed), name);
    }
    {
        plat::LockGuard guard(StatusLock());
        ReportStoppedLocked(end);
    }
    CloseEventSource();
    g_serviceFinished.store(true);
}

void ServiceControlHandler(uint32_t control) {
    if (control != kControlStop && control != kControlShutdown && control != kControlPreshutdown) {
        plat::LockGuard guard(StatusLock());
        ReportStatusLocked();
        return;
    }
    KV_TRACE("stop: control %u arrived", static_cast<unsigned>(control));
    {
        plat::LockGuard guard(StatusLock());
        // A service that has stopped has nothing left to stop.
        if (g_finalReported) return;
        g_stopRequested = true;
        g_status.currentState = kStateStopPending;
        g_status.waitHint = ServiceStopTimeoutMs() + kServiceStopHintMarginMs;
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
