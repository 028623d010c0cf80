// The operator's switches. Each opens the manager and the service with only
// the rights it needs, asks, then polls the service's status until it
// reaches the state asked for, stops where it should not, or makes no
// progress for longer than its wait hint.
#include "service/control.h"

#include <chrono>
#include <cstdio>

#include "common/settings_table.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "common/service_states.h"
#include "state/settings.h"

namespace kv {
namespace {

// WaitFor sleeps this long between queries, so a state is noticed about 200 ms late at worst, and
// a wait that runs to the 300000 ms limit makes at most about 1500 queries.
constexpr uint32_t kPollMs = 200;

// Owns one handle, the manager's or a service's alike, and closes it on every way out. Copying is
// deleted because two owners would close the same handle twice.
class Scm {
public:
    explicit Scm(plat::Handle h) : handle_(h) {}
    ~Scm() { plat::ScmClose(handle_); }
    Scm(const Scm&) = delete;
    Scm& operator=(const Scm&) = delete;
    plat::Handle get() const { return handle_; }

private:
    plat::Handle handle_;
};

void SayState(const char* name, const char* word, bool asError) {
    const char* texts[] = {name, word};
    if (asError)
        ReportErrorArgs(SettingText(kMsgServiceState), texts, 2);
    else
        ReportInfoArgs(SettingText(kMsgServiceState), texts, 2);
}

// Opens the service with `access`: 0 and the handle, kControlNotInstalled
// after "not installed", kControlFailed after the system's text.
int OpenInstalled(const char* name, uint32_t access, bool notInstalledIsError, plat::Handle* service,
                  plat::Handle* scm) {
    *scm = plat::ScmOpen(plat::kScManagerConnect);
    // When this open fails, *service is never written, so callers set both handles to nullptr
    // before the call.
    if (*scm == nullptr) {
        ReportLastError();
        return kControlFailed;
    }
    *service = plat::ScmOpenService(*scm, name, access);
    if (*service != nullptr) return kControlOk;
    // The error is read before any report is made, since a later call may replace the thread's
    // last error. Only this one code becomes kControlNotInstalled; other failures, such as refused
    // access, fall through to the system's text.
    if (plat::LastError() == plat::kErrorServiceDoesNotExist) {
        SayState(name, "not installed", notInstalledIsError);
        return kControlNotInstalled;
    }
    ReportLastError();
    return kControlFailed;
}

// A steady clock, so changing the system time neither cuts a wait short nor prolongs it. Only
// differences between two readings mean something.
uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The largest 32-bit value has ten digits, so the callers' 16-byte buffers hold any code with its
// terminator.
void FormatNumber(char* out, std::size_t cap, uint32_t value) {
    std::snprintf(out, cap, "%lu", static_cast<unsigned long>(value));
}

// Polls until the service is `target`; a start also ends when the service
// stopped instead. True with the last status when the target was reached.
bool WaitFor(plat::Handle service, uint32_t target, plat::ServiceStatus* status) {
    const uint64_t start = NowMs();
    uint64_t lastProgress = start;
    uint32_t lastCheckPoint = 0;
    uint32_t lastState = 0;
    for (;;) {
        if (!plat::ScmQueryStatus(service, status)) return false;
        if (status->currentState == target) return true;
        // The target was tested first, so this ends only a start. Without it, a service that died
        // at once would be polled until its patience ran out, and its exit codes would be reported
        // late.
        if (target == kStateRunning && status->currentState == kStateStopped) return false;
        const uint64_t now = NowMs();
        // Any difference counts as progress, not just a higher check point, because the check
        // point may drop back to 0 when the state changes.
        if (status->checkPoint != lastCheckPoint || status->currentState != lastState) {
            lastCheckPoint = status->checkPoint;
            lastState = status->currentState;
            lastProgress = now;
        }
        // Asked after lastProgress is updated, so a change seen in this round renews the patience.
        // With a hint of 30000 and a change seen at 25000 ms, the wait may last until 55000 ms.
        if (!KeepWaiting(now, start, lastProgress, status->waitHint)) return false;
        plat::SleepMs(kPollMs);
    }
}

int ReportWaitFailure(const char* name, uint32_t target, const plat::ServiceStatus& status) {
    const char* wanted = ServiceStateWord(target);
    if (target == kStateRunning && status.currentState == kStateStopped) {
        char exitCode[16], specific[16];
        FormatNumber(exitCode, sizeof exitCode, status.win32ExitCode);
        FormatNumber(specific, sizeof specific, status.serviceSpecificExitCode);
        const char* texts[] = {name, exitCode, specific};
        ReportErrorArgs(kMsgServiceStoppedWhileStarting, texts, 3);
        // The status says which state the start ended in, as -status does.
        return kControlStopped;
    } else {
        const char* texts[] = {name, wanted, ServiceStateWord(status.currentState)};
        ReportErrorArgs(kMsgServiceWaitTimedOut, texts, 3);
    }
    return kControlFailed;
}

}  // namespace

const char* ServiceStateWord(uint32_t state) {
    switch (state) {
    case kStateStopped: return "stopped";
    case kStateStartPending: return "starting";
    case kStateStopPending: return "stopping";
    case kStateRunning: return "running";
    case 5: return "resuming";
    case 6: return "pausing";
    case 7: return "paused";
    default: return "in an unknown state";
    }
}

// Paused shares kControlPending with the states in transition, so a script reads 5 as neither
// running nor stopped.
int StatusExitCode(uint32_t state) {
    switch (state) {
    case kStateRunning: return kControlOk;
    case kStateStopped: return kControlStopped;
    case kStateStartPending:
    case kStateStopPending:
    case 5:
    case 6:
    case 7: return kControlPending;
    default: return kControlFailed;
    }
}

// Two limits apply: the total time, which progress can't extend, and the time since the last
// change. A hint of 0 gives a patience of 10000, so 9999 ms without a change goes on and 10000
// ends. The times are unsigned, so nowMs must not lie before the other two.
bool KeepWaiting(uint64_t nowMs, uint64_t startMs, uint64_t lastProgressMs, uint32_t waitHintMs) {
    if (nowMs - startMs >= kMaxControlWaitMs) return false;
    const uint64_t patience = waitHintMs > kMinPatienceMs ? waitHintMs : kMinPatienceMs;
    return nowMs - lastProgressMs < patience;
}

int StartInstalledService(const char* name) {
    plat::Handle scmHandle = nullptr, serviceHandle = nullptr;
    const int opened = OpenInstalled(name, plat::kServiceStart | plat::kServiceQueryStatus, true, &serviceHandle,
                                     &scmHandle);
    // Wrapped before the result is tested, so the manager's handle is closed even when opening the
    // service failed. The service's handle, declared last, is closed first.
    Scm scm(scmHandle), service(serviceHandle);
    if (opened != kControlOk) return opened;
    // A service that already runs is not a failure, but it still goes through WaitFor, which
    // confirms the state before success is reported.
    if (!plat::ScmStartService(service.get()) && plat::LastError() != plat::kErrorServiceAlreadyRunning) {
        ReportLastError();
        return kControlFailed;
    }
    KV_TRACE("service %s: start asked for", name);
    plat::ServiceStatus status{};
    if (!WaitFor(service.get(), kStateRunning, &status)) return ReportWaitFailure(name, kStateRunning, status);
    SayState(name, "running", false);
    return kControlOk;
}

int StopInstalledService(const char* name) {
    plat::Handle scmHandle = nullptr, serviceHandle = nullptr;
    const int opened =
        OpenInstalled(name, plat::kServiceStop | plat::kServiceQueryStatus, true, &serviceHandle, &scmHandle);
    Scm scm(scmHandle), service(serviceHandle);
    if (opened != kControlOk) return opened;
    // A service that is not active counts as stopped already; WaitFor then confirms it on its
    // first query.
    if (!plat::ScmControlService(service.get(), kControlStop) && plat::LastError() != plat::kErrorServiceNotActive) {
        ReportLastError();
        return kControlFailed;
    }
    KV_TRACE("service %s: stop asked for", name);
    plat::ServiceStatus status{};
    if (!WaitFor(service.get(), kStateStopped, &status)) return ReportWaitFailure(name, kStateStopped, status);
    SayState(name, "stopped", false);
    return kControlOk;
}

// The start is asked for only after the stop was seen to finish; otherwise the old instance could
// still count as running and pass for the new one. A service that was already stopped is simply
// started.
int RestartInstalledService(const char* name) {
    const int stopped = StopInstalledService(name);
    if (stopped != kControlOk) return stopped;
    return StartInstalledService(name);
}

int ShowServiceStatus(const char* name) {
    plat::Handle scmHandle = nullptr, serviceHandle = nullptr;
    // Here a missing service is an answer, so it is reported as information, though the exit
    // status is still kControlNotInstalled.
    const int opened = OpenInstalled(name, plat::kServiceQueryStatus, false, &serviceHandle, &scmHandle);
    Scm scm(scmHandle), service(serviceHandle);
    if (opened != kControlOk) return opened;
    plat::ServiceStatus status{};
    if (!plat::ScmQueryStatus(service.get(), &status)) {
        ReportLastError();
        return kControlFailed;
    }
    SayState(name, ServiceStateWord(status.currentState), false);
    return StatusExitCode(status.currentState);
}

}  // namespace kv
