// The service control manager, the service dispatcher and the event log.
#include <atomic>
#include <cstdlib>

#include "platform/win32/win32_internal.h"

#include <winsvc.h>

#include <string>

#include "platform/win32/service_request.h"

namespace plat {

// Wraps the Windows service API and event log behind plain handles and records. A caller opens the
// manager, opens or creates a service through it, and passes that handle on to the configure,
// start, control and query calls; ScmClose gives both kinds of handle back. Each optional setting
// is written and then read back, so that the caller learns whether the manager kept it. On the
// service's own side, RunServiceDispatcher and RegisterServiceHandler store a callback in a
// process-wide atomic, and fixed trampolines called by the system pass control to it.
Handle ScmOpen(uint32_t access) { return ::OpenSCManagerW(nullptr, nullptr, access); }

Handle ScmOpenService(Handle scm, const char* name, uint32_t access) {
    if (!scm) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    win32::WideText wide(name);
    return wide.ok() ? ::OpenServiceW(static_cast<SC_HANDLE>(scm), wide.get(), access) : nullptr;
}

// The handle returned carries SERVICE_ALL_ACCESS, so the caller can go straight on to the optional
// settings, and has to give it back with ScmClose. The name serves as the display name too.
Handle ScmCreateService(Handle scm, const char* name, uint32_t type, uint32_t start, const char* commandLine,
                        const char* dependencies, const char* account, const char* password) {
    if (!scm) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    win32::WideText wideName(name), wideLine(commandLine), wideAccount(account);
    win32::WideText widePassword(password, win32::WideText::Secret{});
    if (!wideName.ok() || !wideLine.ok() || !wideAccount.ok() || !widePassword.ok()) return nullptr;
    // The dependencies are a list of texts ended by an empty one: converted
    // whole, with their terminators.
    wchar_t* wideDependencies = nullptr;
    if (dependencies != nullptr) {
        // Stops at the first two nulls in a row. For "a\0b\0\0" the loop ends at 3, and adding 2
        // gives 5 bytes, both closing nulls included. An empty list must still hold two nulls,
        // because the byte after the first is read.
        std::size_t length = 0;
        while (dependencies[length] != '\0' || dependencies[length + 1] != '\0') ++length;
        length += 2;
        // Called without a buffer, the conversion only counts units. The length is explicit, so
        // the nulls between the names are converted like other characters.
        const std::size_t units = kv::Utf8ToUtf16(dependencies, length, nullptr, 0);
        wideDependencies = static_cast<wchar_t*>(std::malloc(units * sizeof(wchar_t)));
        if (wideDependencies == nullptr) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        kv::Utf8ToUtf16(dependencies, length, reinterpret_cast<char16_t*>(wideDependencies), units);
    }
    SC_HANDLE service = ::CreateServiceW(static_cast<SC_HANDLE>(scm), wideName.get(), wideName.get(),
                                         SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, wideLine.get(), nullptr,
                                         nullptr, wideDependencies, wideAccount.get(), widePassword.get());
    // Kept across the free, which may change the last error the caller is going to read.
    const DWORD err = ::GetLastError();
    std::free(wideDependencies);
    ::SetLastError(err);
    return service;
}

// The manager only marks the service for deletion: it goes once it has stopped and its open
// handles are closed, so this handle still has to be closed.
bool ScmDeleteService(Handle service) {
    return service && ::DeleteService(static_cast<SC_HANDLE>(service)) != FALSE;
}

namespace win32 {
// After this, info.lpsaActions points into the same object. A copy of the request would still
// point at the original's actions, so fill it where it will be used.
void FillFailureActionsRequest(const ScmFailureActions& plan, FailureActionsRequest* out) {
    std::memset(out, 0, sizeof *out);
    // Entries past the third are dropped: a plan of 5 becomes 3, and cActions says 3 as well.
    const uint32_t count = plan.count > 3 ? 3 : plan.count;
    for (uint32_t i = 0; i < count; ++i) {
        // Type 1 means restart; any other number becomes no action.
        out->actions[i].Type = plan.types[i] == 1 ? SC_ACTION_RESTART : SC_ACTION_NONE;
        out->actions[i].Delay = plan.delaysMs[i];
    }
    out->info.dwResetPeriod = plan.resetSeconds;
    // Null leaves the reboot message and the command the service already has unchanged.
    out->info.lpRebootMsg = nullptr;
    out->info.lpCommand = nullptr;
    out->info.cActions = count;
    out->info.lpsaActions = count ? out->actions : nullptr;
}
}  // namespace win32

namespace {
// The configuration at `level` read back into `buffer`; false with the last
// error set when it cannot be read.
bool QueryConfig2(Handle service, DWORD level, std::string* buffer) {
    // The first call is meant to fail for lack of room and to tell the size. If it fails for
    // another reason, needed stays 0 and there is nothing to read.
    DWORD needed = 0;
    ::QueryServiceConfig2A(static_cast<SC_HANDLE>(service), level, nullptr, 0, &needed);
    if (needed == 0) return false;
    buffer->assign(needed + 16, '\0');
    return ::QueryServiceConfig2A(static_cast<SC_HANDLE>(service), level, reinterpret_cast<BYTE*>(buffer->data()),
                                  static_cast<DWORD>(buffer->size()), &needed) != FALSE;
}

// The levels whose structures hold no text go through the wide calls (the
// structures are the same for both).
bool QueryConfig2Wide(Handle service, DWORD level, std::string* buffer) {
    // The same two steps as in QueryConfig2: ask for the size, then read.
    DWORD needed = 0;
    ::QueryServiceConfig2W(static_cast<SC_HANDLE>(service), level, nullptr, 0, &needed);
    if (needed == 0) return false;
    buffer->assign(needed + 16, '\0');
    return ::QueryServiceConfig2W(static_cast<SC_HANDLE>(service), level, reinterpret_cast<BYTE*>(buffer->data()),
                                  static_cast<DWORD>(buffer->size()), &needed) != FALSE;
}

// Read back and the same: kept. Wine's manager, for one, takes these levels
// and then answers ERROR_INVALID_LEVEL when asked for them.
ScmConfigResult ReadBackResult(bool read, bool same) {
    // A failed read counts as NotKept, not Failed, because the change itself was accepted before
    // the read.
    return read && same ? ScmConfigResult::Kept : ScmConfigResult::NotKept;
}
}  // namespace

// Failed means that the change was refused or the handle was null; NotKept means that it was
// accepted but did not read back the same. The handle needs the right to query the configuration
// as well as to change it, and the right to start the service if an action is a restart.
ScmConfigResult ScmSetFailureActions(Handle service, const ScmFailureActions& actions) {
    if (!service) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return ScmConfigResult::Failed;
    }
    win32::FailureActionsRequest request;
    win32::FillFailureActionsRequest(actions, &request);
    if (!::ChangeServiceConfig2A(static_cast<SC_HANDLE>(service), SERVICE_CONFIG_FAILURE_ACTIONS, &request.info))
        return ScmConfigResult::Failed;
    std::string buffer;
    const bool read = QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &buffer);
    bool same = false;
    if (read) {
        // The record's lpsaActions points into buffer, so buffer must stay alive and unchanged
        // while kept is used.
        const auto* kept = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
        same = kept->dwResetPeriod == request.info.dwResetPeriod && kept->cActions == request.info.cActions;
        // Testing same first keeps the loop from running when the counts differ, so
        // request.actions is never indexed past its three entries. It also stops at the first
        // difference.
        for (DWORD i = 0; same && i < kept->cActions; ++i)
            same = kept->lpsaActions[i].Type == request.actions[i].Type &&
                   kept->lpsaActions[i].Delay == request.actions[i].Delay;
    }
    return ReadBackResult(read, same);
}

ScmConfigResult ScmSetFailureActionsFlag(Handle service, bool nonCrashFailures) {
    if (!service) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return ScmConfigResult::Failed;
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = nonCrashFailures ? TRUE : FALSE;
    if (!::ChangeServiceConfig2W(static_cast<SC_HANDLE>(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
        return ScmConfigResult::Failed;
    std::string buffer;
    const bool read = QueryConfig2Wide(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &buffer);
    // The buffer is looked at only when the read succeeded. The BOOL is compared with FALSE first,
    // since any nonzero value means true.
    return ReadBackResult(read, read && (reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
                                             ->fFailureActionsOnNonCrashFailures != FALSE) == nonCrashFailures);
}

ScmConfigResult ScmSetDelayedAutoStart(Handle service, bool delayed) {
    if (!service) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return ScmConfigResult::Failed;
    }
    SERVICE_DELAYED_AUTO_START_INFO info{};
    info.fDelayedAutostart = delayed ? TRUE : FALSE;
    if (!::ChangeServiceConfig2W(static_cast<SC_HANDLE>(service), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info))
        return ScmConfigResult::Failed;
    std::string buffer;
    const bool read = QueryConfig2Wide(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &buffer);
    return ReadBackResult(read, read && (reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())
                                             ->fDelayedAutostart != FALSE) == delayed);
}

ScmConfigResult ScmSetPreshutdownTimeout(Handle service, uint32_t timeoutMs) {
    if (!service) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return ScmConfigResult::Failed;
    }
    SERVICE_PRESHUTDOWN_INFO info{};
    info.dwPreshutdownTimeout = timeoutMs;
    if (!::ChangeServiceConfig2W(static_cast<SC_HANDLE>(service), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
        return ScmConfigResult::Failed;
    std::string buffer;
    const bool read = QueryConfig2Wide(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &buffer);
    // The timeout has to read back as exactly the same number of milliseconds.
    return ReadBackResult(
        read, read && reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(buffer.data())->dwPreshutdownTimeout == timeoutMs);
}

// Success means that the start was accepted, not that the service is running; ScmQueryStatus shows
// how far it has come.
bool ScmStartService(Handle service) {
    if (!service) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return ::StartServiceW(static_cast<SC_HANDLE>(service), 0, nullptr) != FALSE;
}

bool ScmControlService(Handle service, uint32_t control) {
    if (!service) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // ControlService requires a place for the status, which is dropped here. A service may still
    // be stopping when this returns.
    SERVICE_STATUS status{};
    return ::ControlService(static_cast<SC_HANDLE>(service), control, &status) != FALSE;
}

// On failure *status is left as it was. The values are handed over by position, so their order has
// to follow the fields of ServiceStatus.
bool ScmQueryStatus(Handle service, ServiceStatus* status) {
    if (!service) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(static_cast<SC_HANDLE>(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                                sizeof s, &needed))
        return false;
    *status = ServiceStatus{s.dwServiceType,     s.dwCurrentState,           s.dwControlsAccepted, s.dwWin32ExitCode,
                            s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
    return true;
}

// For manager and service handles only; the status handle from RegisterServiceHandler is not
// closed.
void ScmClose(Handle h) {
    if (h) ::CloseServiceHandle(static_cast<SC_HANDLE>(h));
}

// ---- Service dispatcher and control handler ----

namespace {
// The system's callback signatures leave these pointers no other way in, so a process has one of
// each. They are atomic because the system calls the trampolines on threads other than the one
// that may have stored them.
std::atomic<void (*)()> g_serviceMain{nullptr};
std::atomic<void (*)(uint32_t)> g_controlHandler{nullptr};

void WINAPI ServiceMainTrampoline(DWORD, LPWSTR*) {
    void (*serviceMain)() = g_serviceMain.load();
    if (serviceMain) serviceMain();
}

// The extended form, so that the pre-shutdown control is delivered too.
DWORD WINAPI ControlHandlerTrampoline(DWORD control, DWORD, void*, void*) {
    // Runs on the dispatcher's thread, so a slow handler holds up the controls that follow.
    void (*handler)(uint32_t) = g_controlHandler.load();
    if (handler) handler(control);
    return NO_ERROR;
}
}  // namespace

// Blocks the calling thread until the service has stopped. It fails when the process was not
// started by the service control manager.
bool RunServiceDispatcher(const char* name, void (*serviceMain)()) {
    // Stored before the dispatcher starts, because the trampoline may run at once and does nothing
    // if it finds null.
    g_serviceMain.store(serviceMain);
    // The table (and the caller's name in it) lives until the dispatcher
    // returns, which is after the service has stopped.
    win32::WideText wideName(name);
    if (!wideName.ok()) return false;
    SERVICE_TABLE_ENTRYW table[2];
    table[0].lpServiceName = wideName.mutableText();
    table[0].lpServiceProc = ServiceMainTrampoline;
    // The null entry ends the table.
    table[1].lpServiceName = nullptr;
    table[1].lpServiceProc = nullptr;
    return ::StartServiceCtrlDispatcherW(table) != FALSE;
}

Handle RegisterServiceHandler(const char* name, void (*handler)(uint32_t control)) {
    // Stored before registering: a control can arrive as soon as the trampoline is known, and
    // would be answered NO_ERROR without reaching the handler.
    g_controlHandler.store(handler);
    win32::WideText wideName(name);
    if (!wideName.ok()) return nullptr;
    SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerExW(wideName.get(), ControlHandlerTrampoline, nullptr);
    return reinterpret_cast<Handle>(status);
}

void ReportServiceStatus(Handle statusHandle, const ServiceStatus& status) {
    if (!statusHandle) return;
    // Not initialised, so every field has to be assigned below before the system reads it.
    SERVICE_STATUS s;
    s.dwServiceType = status.serviceType;
    s.dwCurrentState = status.currentState;
    s.dwControlsAccepted = status.controlsAccepted;
    s.dwWin32ExitCode = status.win32ExitCode;
    s.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    s.dwCheckPoint = status.checkPoint;
    s.dwWaitHint = status.waitHint;
    ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(statusHandle), &s);
}

// ---- Event log ----

// The service control manager needs no channel of its own and no word when
// main is called: running is the status report.
ServiceNotifierResult OpenServiceNotifier() { return ServiceNotifierResult::None; }
void ServiceMainCalled() {}

bool SystemdRunning() { return false; }
// A fixed answer: it says nothing about whether the process is elevated.
bool RunningAsRoot() { return false; }
int RunProgram(const char* const*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

Handle EventSourceOpen(const char* name) {
    win32::WideText wide(name);
    return wide.ok() ? ::RegisterEventSourceW(nullptr, wide.get()) : nullptr;
}

void EventSourceClose(Handle source) {
    if (source) ::DeregisterEventSource(static_cast<HANDLE>(source));
}

// Gives no sign of failure: without a source, or with text that cannot be converted, nothing is
// written.
void EventLogWrite(Handle source, uint16_t type, uint32_t id, const char* text) {
    if (!source) return;
    win32::WideText wide(text);
    if (!wide.ok()) return;
    // The text is the single insertion string, which takes the place of %1 in the message that id
    // names.
    const wchar_t* strings[1] = {wide.get()};
    ::ReportEventW(static_cast<HANDLE>(source), type, 0, id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace plat
