// kelvora_probe_service: looks at services from the outside, and can act as
// a small service itself.
//
//   qc NAME            the service's configuration, one "key value" line each:
//                      type, start, error, binary, dependencies (the
//                      double-null list joined with ';'), account, display,
//                      description; "missing <error>" and status 1 when the
//                      service cannot be opened.
//   status NAME        state, exit (win32 exit code), specific, pid.
//   watch NAME MS      waits (up to MS) until the service has a process,
//                      prints "pid N", waits (up to MS) for that process to
//                      end and prints "exit N" (signed); "timeout" otherwise.
//   start-watch NAME MS  starts the service and polls QueryServiceStatusEx
//                      every 20 ms, printing "state S checkpoint C hint H"
//                      at each change, until RUNNING or STOPPED or MS pass
//                      ("timeout"); "start-error N" when the start is refused.
//   serve [wait]       the service body (use as the binary path with this
//                      switch): reports RUNNING, writes the fixed event-log
//                      texts below through ReportEventA, then stops at once,
//                      or with "wait" when the service manager asks it to.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct ScHandle {
    SC_HANDLE h = nullptr;
    explicit ScHandle(SC_HANDLE handle) : h(handle) {}
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
};

SC_HANDLE OpenNamed(const char* name, DWORD access, SC_HANDLE* manager) {
    *manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!*manager) return nullptr;
    return OpenServiceA(*manager, name, access);
}

int QueryConfig(const char* name) {
    SC_HANDLE managerHandle = nullptr;
    SC_HANDLE serviceHandle = OpenNamed(name, SERVICE_QUERY_CONFIG, &managerHandle);
    ScHandle manager(managerHandle), service(serviceHandle);
    if (!service.h) {
        std::printf("missing %lu\n", GetLastError());
        return 1;
    }
    DWORD needed = 0;
    QueryServiceConfigA(service.h, nullptr, 0, &needed);
    std::string buffer(needed + 16, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!QueryServiceConfigA(service.h, config, static_cast<DWORD>(buffer.size()), &needed)) {
        std::printf("error %lu\n", GetLastError());
        return 1;
    }
    std::string dependencies;
    for (const char* d = config->lpDependencies; d && *d; d += std::strlen(d) + 1) {
        if (!dependencies.empty()) dependencies += ';';
        dependencies += d;
    }
    std::printf("type 0x%lx\nstart %lu\nerror %lu\n", config->dwServiceType, config->dwStartType,
                config->dwErrorControl);
    std::printf("binary %s\ndependencies %s\naccount %s\ndisplay %s\n",
                config->lpBinaryPathName ? config->lpBinaryPathName : "", dependencies.c_str(),
                config->lpServiceStartName ? config->lpServiceStartName : "",
                config->lpDisplayName ? config->lpDisplayName : "");
    needed = 0;
    QueryServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::string descBuffer(needed + 16, '\0');
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONA*>(descBuffer.data());
    if (QueryServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION,
                             reinterpret_cast<BYTE*>(descBuffer.data()),
                             static_cast<DWORD>(descBuffer.size()), &needed))
        std::printf("description %s\n", desc->lpDescription ? desc->lpDescription : "");
    else
        std::printf("description \n");
    return 0;
}

bool StatusOf(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                sizeof *status, &needed) != FALSE;
}

int QueryStatus(const char* name) {
    SC_HANDLE managerHandle = nullptr;
    SC_HANDLE serviceHandle = OpenNamed(name, SERVICE_QUERY_STATUS, &managerHandle);
    ScHandle manager(managerHandle), service(serviceHandle);
    SERVICE_STATUS_PROCESS status{};
    if (!service.h || !StatusOf(service.h, &status)) {
        std::printf("missing %lu\n", GetLastError());
        return 1;
    }
    std::printf("state %lu\nexit %lu\nspecific %lu\npid %lu\n", status.dwCurrentState,
                status.dwWin32ExitCode, status.dwServiceSpecificExitCode, status.dwProcessId);
    return 0;
}

int Watch(const char* name, DWORD limitMs) {
    SC_HANDLE managerHandle = nullptr;
    SC_HANDLE serviceHandle = OpenNamed(name, SERVICE_QUERY_STATUS, &managerHandle);
    ScHandle manager(managerHandle), service(serviceHandle);
    if (!service.h) {
        std::printf("missing %lu\n", GetLastError());
        return 1;
    }
    HANDLE process = nullptr;
    DWORD start = GetTickCount();
    while (!process && GetTickCount() - start < limitMs) {
        SERVICE_STATUS_PROCESS status{};
        if (StatusOf(service.h, &status) && status.dwProcessId != 0) {
            process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, status.dwProcessId);
            if (process) std::printf("pid %lu\n", status.dwProcessId);
        }
        if (!process) Sleep(20);
    }
    if (!process) {
        std::printf("timeout\n");
        return 1;
    }
    if (WaitForSingleObject(process, limitMs) != WAIT_OBJECT_0) {
        std::printf("timeout\n");
        return 1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    std::printf("exit %ld\n", static_cast<long>(static_cast<LONG>(code)));
    CloseHandle(process);
    return 0;
}

int StartWatch(const char* name, DWORD limitMs) {
    SC_HANDLE managerHandle = nullptr;
    SC_HANDLE serviceHandle = OpenNamed(name, SERVICE_QUERY_STATUS | SERVICE_START, &managerHandle);
    ScHandle manager(managerHandle), service(serviceHandle);
    if (!service.h) {
        std::printf("missing %lu\n", GetLastError());
        return 1;
    }
    // StartServiceA may wait while the service starts: it runs on a thread of
    // its own, and the status is polled meanwhile.
    struct StartCall {
        SC_HANDLE service;
        DWORD error = 0;
    } call{service.h};
    HANDLE starter = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* c = static_cast<StartCall*>(p);
            if (!StartServiceA(c->service, 0, nullptr)) c->error = GetLastError();
            return 0;
        },
        &call, 0, nullptr);
    if (!starter) return 1;
    DWORD lastState = 0, lastCheckPoint = 0xFFFFFFFF;
    bool left = false;  // the service has left the STOPPED it was in before the start
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < limitMs) {
        SERVICE_STATUS_PROCESS status{};
        if (!StatusOf(service.h, &status)) break;
        if (!left && status.dwCurrentState == SERVICE_STOPPED) {
            // Not started yet, or started and stopped again before it was seen.
            if (WaitForSingleObject(starter, 0) != WAIT_OBJECT_0) {
                Sleep(20);
                continue;
            }
        }
        left = true;
        if (status.dwCurrentState != lastState || status.dwCheckPoint != lastCheckPoint) {
            lastState = status.dwCurrentState;
            lastCheckPoint = status.dwCheckPoint;
            std::printf("state %lu checkpoint %lu hint %lu\n", status.dwCurrentState, status.dwCheckPoint,
                        status.dwWaitHint);
            if (lastState == SERVICE_RUNNING || lastState == SERVICE_STOPPED) break;
        }
        Sleep(20);
    }
    WaitForSingleObject(starter, limitMs);
    CloseHandle(starter);
    if (call.error != 0) std::printf("start-error %lu\n", call.error);
    if (lastState != SERVICE_RUNNING && lastState != SERVICE_STOPPED) {
        std::printf("timeout\n");
        return 1;
    }
    return 0;
}

// ---- the service body ----
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;
bool g_waitForStop = false;

void Report(DWORD state, DWORD controls) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls;
    SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 0);
        SetEvent(g_stopEvent);
    }
    return NO_ERROR;
}

void LogEvent(HANDLE source, WORD type, const char* text) {
    const char* strings[1] = {text};
    ReportEventA(source, type, 0, 0x40000001, nullptr, 1, 0, strings, nullptr);
}

void WINAPI ServiceMain(DWORD, char** argv) {
    g_statusHandle = RegisterServiceCtrlHandlerExA(argv[0], Handler, nullptr);
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    HANDLE source = RegisterEventSourceA(nullptr, argv[0]);
    LogEvent(source, EVENTLOG_INFORMATION_TYPE, "probe started");
    LogEvent(source, EVENTLOG_ERROR_TYPE, "back\\slash \"quoted\"\ttab");
    LogEvent(source, EVENTLOG_WARNING_TYPE, "line one\nline two");
    LogEvent(source, EVENTLOG_INFORMATION_TYPE, "caf\xe9 cr\xe8me");
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "0123456789";
    LogEvent(source, EVENTLOG_ERROR_TYPE, longText.c_str());
    if (g_waitForStop) WaitForSingleObject(g_stopEvent, INFINITE);
    LogEvent(source, EVENTLOG_INFORMATION_TYPE, "probe stopping");
    DeregisterEventSource(source);
    Report(SERVICE_STOPPED, 0);
}

int Serve() {
    char name[] = "kelvora_probe";
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        std::printf("dispatcher %lu\n", GetLastError());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "qc" && argc == 3) return QueryConfig(argv[2]);
    if (command == "status" && argc == 3) return QueryStatus(argv[2]);
    if (command == "watch" && argc == 4)
        return Watch(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    if (command == "start-watch" && argc == 4)
        return StartWatch(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    if (command == "serve") {
        g_waitForStop = argc > 2 && std::strcmp(argv[2], "wait") == 0;
        return Serve();
    }
    std::fprintf(stderr, "usage: kelvora_probe_service qc|status NAME | watch NAME MS | serve [wait]\n");
    return 2;
}
