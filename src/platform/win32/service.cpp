// The service control manager, the service dispatcher and the event log.
#include <atomic>

#include "platform/win32/win32_internal.h"

#include <winsvc.h>

namespace plat {

Handle ScmOpen(uint32_t access) { return ::OpenSCManagerA(nullptr, nullptr, access); }

Handle ScmOpenService(Handle scm, const char* name, uint32_t access) {
    if (!scm) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return ::OpenServiceA(static_cast<SC_HANDLE>(scm), name, access);
}

Handle ScmCreateService(Handle scm, const char* name, uint32_t type, uint32_t start, const char* commandLine,
                        const char* dependencies) {
    if (!scm) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return ::CreateServiceA(static_cast<SC_HANDLE>(scm), name, name, SERVICE_ALL_ACCESS, type, start,
                            SERVICE_ERROR_NORMAL, commandLine, nullptr, nullptr, dependencies, nullptr, nullptr);
}

bool ScmDeleteService(Handle service) {
    return service && ::DeleteService(static_cast<SC_HANDLE>(service)) != FALSE;
}

void ScmClose(Handle h) {
    if (h) ::CloseServiceHandle(static_cast<SC_HANDLE>(h));
}

// ---- Service dispatcher and control handler ----

namespace {
std::atomic<void (*)()> g_serviceMain{nullptr};
std::atomic<void (*)(uint32_t)> g_controlHandler{nullptr};

void WINAPI ServiceMainTrampoline(DWORD, LPSTR*) {
    void (*serviceMain)() = g_serviceMain.load();
    if (serviceMain) serviceMain();
}

void WINAPI ControlHandlerTrampoline(DWORD control) {
    void (*handler)(uint32_t) = g_controlHandler.load();
    if (handler) handler(control);
}
}  // namespace

bool RunServiceDispatcher(const char* name, void (*serviceMain)()) {
    g_serviceMain.store(serviceMain);
    // The table (and the caller's name in it) lives until the dispatcher
    // returns, which is after the service has stopped.
    SERVICE_TABLE_ENTRYA table[2];
    table[0].lpServiceName = const_cast<char*>(name);
    table[0].lpServiceProc = ServiceMainTrampoline;
    table[1].lpServiceName = nullptr;
    table[1].lpServiceProc = nullptr;
    return ::StartServiceCtrlDispatcherA(table) != FALSE;
}

Handle RegisterServiceHandler(const char* name, void (*handler)(uint32_t control)) {
    g_controlHandler.store(handler);
    SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerA(name, ControlHandlerTrampoline);
    return reinterpret_cast<Handle>(status);
}

void ReportServiceStatus(Handle statusHandle, const ServiceStatus& status) {
    if (!statusHandle) return;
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

Handle EventSourceOpen(const char* name) { return ::RegisterEventSourceA(nullptr, name); }

void EventSourceClose(Handle source) {
    if (source) ::DeregisterEventSource(static_cast<HANDLE>(source));
}

void EventLogWrite(Handle source, uint16_t type, uint32_t id, const char* text) {
    if (!source) return;
    const char* strings[1] = {text};
    ::ReportEventA(static_cast<HANDLE>(source), type, 0, id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace plat
