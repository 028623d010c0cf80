// The launch sequence: the entry point's order of work for every kind of run
// (remover, service command, service mode, ordinary run) and the service
// switches.
#include "launcher/launch.h"

#include <cstdlib>
#include <cstring>

#include "app/instance.h"
#include "app/invoke.h"
#include "app/stop.h"
#include "archive/extract.h"
#include "directories/directories.h"
#include "jvm/class_data_sharing.h"
#include "jvm/options.h"
#include "jvm/startup.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "service/account.h"
#include "service/control.h"
#include "service/install.h"
#include "service/runtime.h"
#include "service/systemd.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

// The trace lines of the launch sequence.
uint64_t TracePhase(const char* phase, uint64_t since) {
    const uint64_t now = TraceClockMs();
    TraceLine("phase %s: %llu ms", phase, static_cast<unsigned long long>(now - since));
    return now;
}

void TraceSettingsSource() {
#ifdef _WIN32
    TraceLine("settings: the executable's string resources");
#else
    TraceLine("settings: the payload of the executable (or the built-in table when it has none)");
#endif
    const char* file = SettingText(kSettingsFile);
    if (!*file) return;
    const bool there = plat::FileAttributes(file) != plat::kInvalidAttributes;
    TraceLine("settings file %s: %s", file, there ? "read" : "not there");
    // A key the launcher does not read (misspelt, or another program's) is
    // named: it changes nothing.
    char keys[2048];
    if (!there || plat::ReadProfileString(SettingsFileSection(), nullptr, keys, sizeof keys, file) == 0) return;
    for (const char* k = keys; *k != '\0'; k += std::strlen(k) + 1)
        if (!IsSettingsFileKey(k)) TraceLine("settings file %s: [%s] %s: not a key the launcher reads; ignored", file,
                                             SettingsFileSection(), k);
}


// A switch matches only when it is configured: an empty setting never turns
// an empty argument into a service command.
bool IsSwitch(const char* argument, unsigned switchId) {
    const char* value = SettingText(switchId);
    return *value && std::strcmp(argument, value) == 0;
}

// With the service-arguments flag set, the arguments after a switch give the
// service name, description and start type (0: demand start).
void TakeServiceParameters(int argc, char** argv) {
    if (!SettingFlag(kServiceArguments)) return;
    if (argc > 2) ReplaceSettingText(kServiceName, argv[2]);
    if (argc > 3) ReplaceSettingText(kServiceDescription, argv[3]);
    if (argc > 4) SetSettingFlag(kManualStart, ParseNumber(argv[4]) == 0);
}

// On Linux the operator's switches have no service manager to speak to: they
// are answered with the platform's "not available" text instead of ending in
// silence (the install query fails without a message by design). False on
// Windows.
bool ServicesUnavailable() {
#ifdef _WIN32
    return false;
#else
    plat::SetLastError(plat::kErrorNotSupported);
    ReportLastError();
    return true;
#endif
}

struct VmRun {
    int argc;
    char** argv;
    int status;
};

// Starts the VM, runs main and waits for the application's threads; the
// remover follows once the VM has ended.
void RunVmAndApplication(void* context) {
    VmRun* run = static_cast<VmRun*>(context);
    const uint64_t phaseStart = TraceOn() ? TraceClockMs() : 0;
    const bool started = StartJvm();
    if (TraceOn()) TracePhase("runtime start", phaseStart);
    if (!started) {
        run->status = -1;
        return;
    }
    if (!InvokeApplication(run->argc, run->argv, false)) {
        ShowCollectedMessages();
        std::exit(MainFailureStatus(SettingNumber(kMainFailureStatus)));
    }
    ReleaseJvm();  // returns when the application's threads have ended
    FinishClassDataSharing();
    StartRemoverWhenAsked();
    run->status = 0;
}

}  // namespace

int MainFailureStatus(int configured) {
    // A failed main never reads as success: 0 keeps the shipped -1, and on
    // Linux, where the shell sees the low 8 bits, 256 and the like end with 1.
    if (configured == 0) return -1;
#ifndef _WIN32
    if ((configured & 0xFF) == 0) return 1;
#endif
    return configured;
}

bool HandleServiceSwitches(int argc, char** argv, int* status) {
    *status = 0;
    if (argc <= 1) return false;
    const char* first = argv[1];

    if (IsSwitch(first, kInstallSwitch)) {
        TakeServiceParameters(argc, argv);
        *status = kServiceCommandFailed;
#ifndef _WIN32
        // systemd's unit instead of the service control manager's entry.
        if (InstallSystemdUnit(SettingText(kServiceName)) != 0) return true;
        ReportInfo(SettingText(kMsgServiceInstalled), SettingText(kServiceName));
        *status = 0;
        return true;
#endif
        if (ServicesUnavailable()) return true;
        const char* name = SettingText(kServiceName);
        const int installed = QueryServiceInstalled(name);
        if (installed == 1) {
            ReportError(SettingText(kMsgServiceExists), name);
            return true;
        }
        if (installed != 0) return true;  // the state could not be determined
        char account[kAccountCapacity];
        if (InstallService(name, SettingText(kServiceDescription), account, sizeof account) != 0) return true;
        if (*account == '\0') {
            ReportInfo(SettingText(kMsgServiceInstalled), SettingText(kServiceName));
        } else {
            const char* texts[] = {SettingText(kServiceName), account};
            ReportInfoArgs(SettingText(kMsgServiceInstalledAs), texts, 2);
        }
        *status = 0;
        return true;
    }

    if (IsSwitch(first, kUninstallSwitch)) {
        if (SettingFlag(kServiceArguments) && argc > 2) ReplaceSettingText(kServiceName, argv[2]);
        *status = kServiceCommandFailed;
#ifndef _WIN32
        if (RemoveSystemdUnit(SettingText(kServiceName)) != 0) return true;
        ReportInfo(SettingText(kMsgServiceUninstalled), SettingText(kServiceName));
        *status = 0;
        return true;
#endif
        if (ServicesUnavailable()) return true;
        if (RemoveService(SettingText(kServiceName)) != 0) return true;
        ReportInfo(SettingText(kMsgServiceUninstalled), SettingText(kServiceName));
        *status = 0;
        return true;
    }

    // The operator's switches: each ends with its own status (see control.h).
    struct OperatorSwitch {
        unsigned id;
        int (*run)(const char* name);
        const char* systemctl;  // the systemctl verb that does it on Linux
    };
    constexpr OperatorSwitch kOperatorSwitches[] = {{kStartSwitch, StartInstalledService, "start"},
                                                    {kStopSwitch, StopInstalledService, "stop"},
                                                    {kRestartSwitch, RestartInstalledService, "restart"},
                                                    {kStatusSwitch, ShowServiceStatus, "status"}};
    for (const OperatorSwitch& op : kOperatorSwitches) {
        if (!IsSwitch(first, op.id)) continue;
        if (SettingFlag(kServiceArguments) && argc > 2) ReplaceSettingText(kServiceName, argv[2]);
        *status = kServiceCommandFailed;
        if (ServicesUnavailable()) {
#ifndef _WIN32
            const char* texts[] = {op.systemctl, SettingText(kServiceName)};
            ReportErrorArgs(kMsgUseSystemctl, texts, 2);
#endif
            return true;
        }
        *status = op.run(SettingText(kServiceName));
        return true;
    }

    if (IsSwitch(first, kServiceSwitch)) {
        TakeServiceParameters(argc, argv);
#ifdef _WIN32
        StartServiceDispatcher();
#else
        // Under systemd: the same run-time, speaking its notify protocol.
        *status = RunSystemdService();
#endif
        return true;
    }
    return false;
}

int LauncherMain(int argc, char** argv) {
    InitTrace();
    // 0. As the first process of a container, PID 1's duties stay in this
    // process and the run goes on in a child.
    switch (plat::TakeInitDuties()) {
    case plat::InitRole::NotInit:
        break;
    case plat::InitRole::Child:
        KV_TRACE("init: process 1 reaps and forwards the stop signals; the run is process %lu",
                 plat::CurrentProcessId());
        break;
    case plat::InitRole::Unavailable:
        KV_TRACE("init: no child for the run (error %u): process 1 runs it without reaping",
                 plat::LastError());
        break;
    }
    uint64_t phaseStart = TraceOn() ? TraceClockMs() : 0;
    // 1. The message the first steps report with.
    char* fileAccess = LoadSettingText(kMsgFileAccess);
    ReplaceSettingText(kMsgFileAccess, fileAccess);
    std::free(fileAccess);

    // 2. Remover mode: exactly the switch and a process id.
    if (argc == 3 && std::strcmp(argv[1], kRemoverSwitch) == 0) {
        RunRemover(static_cast<unsigned long>(ParseNumber(argv[2])));
        return 0;
    }

    // 3.-6. Directories, settings, the embedded archive.
    SetFirstArgument(argc > 1 ? argv[1] : nullptr);
    if (!SaveStartDirectory()) return -1;
    if (!EnterExecutableDirectory()) return -1;
    LoadSettings();
    if (TraceOn()) {
        TraceSettingsSource();
        phaseStart = TracePhase("settings", phaseStart);
    }
    // Maker mode: the switch and the process id of the run that recorded
    // (a service waits for its maker instead).
    if (argc == 3 && (std::strcmp(argv[1], kSharingMakerSwitch) == 0 ||
                      std::strcmp(argv[1], kSharingServiceMakerSwitch) == 0)) {
        RunSharingMaker(static_cast<unsigned long>(ParseNumber(argv[2])),
                        std::strcmp(argv[1], kSharingMakerSwitch) == 0);
        return 0;
    }
    ExtractArchive();
    if (TraceOn()) phaseStart = TracePhase("embedded archive", phaseStart);

    // 7. Service commands and the service-only rule.
    if (*SettingText(kServiceName)) {
        int status = 0;
        if (HandleServiceSwitches(argc, argv, &status)) return status;
        if (SettingFlag(kServiceOnly)) {
            ReportInfo(SettingText(kMsgServiceOnly));
            return 0;
        }
    }

    // 8. One instance per main class unless several are allowed; a later
    // start of a forwarding launcher hands its arguments to the running one.
    if (ClaimInstance(argc - 1, argv + 1) != InstanceStart::Run) return 0;

    // 9.-11. The VM and the application, on a thread of the stack size an
    // -Xss option asks for (the first thread's stack cannot be sized).
    VmRun run{argc - 1, argv + 1, 0};
    const std::size_t stack = JavaStackSize(SettingText(kJvmOptions));
    plat::Handle thread = stack != 0 ? plat::StartThread(RunVmAndApplication, &run, stack) : nullptr;
    if (thread) {
        plat::JoinThread(thread, plat::kInfinite);
        plat::CloseHandleOf(thread);
    } else {
        RunVmAndApplication(&run);
    }
    return run.status;
}

}  // namespace kv
