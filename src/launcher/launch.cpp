// The launch sequence: the entry point's order of work for every kind of run
// (remover, service command, service mode, ordinary run), the start and
// executable directories, the service switches and the working-directory
// step.
#include "launcher/launch.h"

#include <cstdlib>
#include <cstring>

#include "app/invoke.h"
#include "app/stop.h"
#include "jvm/startup.h"
#include "launcher/archive.h"
#include "launcher/settings.h"
#include "platform/platform.h"
#include "report/report.h"
#include "service/install.h"
#include "service/runtime.h"

namespace kv {
namespace {

constexpr const char* kRemoverSwitch = "-kvremovetemporaryjarfiles";
// ERROR_FILENAME_EXCED_RANGE: the reason given for a start directory that
// did not fit its buffer.
constexpr uint32_t kErrorNameTooLong = 206;

const char* g_firstArgument = nullptr;
char g_startDirectory[261] = "";
// False when the start directory did not fit its buffer; the late
// working-directory step then has nowhere to return to.
bool g_startDirectoryKnown = false;

bool IsSeparator(char c) { return c == plat::kPathSeparator || c == '/'; }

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

// Linux has no service manager: there a service switch is answered with the
// platform's "not available" text instead of ending in silence (the install
// query and the dispatcher fail without a message by design). False on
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

}  // namespace

bool CutToDirectory(char* path) {
    char* last = nullptr;
    for (char* p = path; *p; ++p)
        if (IsSeparator(*p)) last = p;
    if (!last) return false;
    const std::size_t keep = static_cast<std::size_t>(last - path);
    // "/x" keeps "/", "C:\x" keeps "C:\": a bare "C:" would name the drive's
    // current directory, not its root.
    if (keep == 0 || (keep == 2 && path[1] == ':'))
        last[1] = '\0';
    else
        *last = '\0';
    return true;
}

const char* FirstArgument() { return g_firstArgument; }

const char* StartDirectory() { return g_startDirectory; }

bool SaveStartDirectory() {
    const uint32_t length = plat::GetCurrentDir(g_startDirectory, sizeof g_startDirectory);
    if (length == 0) {
        g_startDirectory[0] = '\0';
        ReportErrorWithReason(SettingText(kMsgFileAccess), "CURRENT_DIR");
        return false;
    }
    g_startDirectoryKnown = length < sizeof g_startDirectory;
    if (!g_startDirectoryKnown) g_startDirectory[0] = '\0';
    return true;
}

bool EnterExecutableDirectory() {
    char directory[260];
    const uint32_t length = plat::GetExePath(directory, sizeof directory);
    // A path that filled the buffer was cut and names no real file.
    if (length == 0 || length >= sizeof directory) {
        ReportErrorWithReason(SettingText(kMsgFileAccess), "CURRENT_EXE");
        return false;
    }
    directory[length] = '\0';
    CutToDirectory(directory);
    if (!plat::SetCurrentDir(directory)) {
        ReportErrorWithReason(SettingText(kMsgFileAccess), directory);
        return false;
    }
    return true;
}

bool HandleServiceSwitches(int argc, char** argv) {
    if (argc <= 1) return false;
    const char* first = argv[1];

    if (IsSwitch(first, kInstallSwitch)) {
        TakeServiceParameters(argc, argv);
        if (ServicesUnavailable()) return true;
        const char* name = SettingText(kServiceName);
        const int installed = QueryServiceInstalled(name);
        if (installed == 1) {
            ReportError(SettingText(kMsgServiceExists), name);
            return true;
        }
        if (installed != 0) return true;  // the state could not be determined
        if (InstallService(name, SettingText(kServiceDescription)) == 0)
            ReportInfo(SettingText(kMsgServiceInstalled), SettingText(kServiceName));
        return true;
    }

    if (IsSwitch(first, kUninstallSwitch)) {
        if (SettingFlag(kServiceArguments) && argc > 2) ReplaceSettingText(kServiceName, argv[2]);
        if (ServicesUnavailable()) return true;
        if (RemoveService(SettingText(kServiceName)) == 0)
            ReportInfo(SettingText(kMsgServiceUninstalled), SettingText(kServiceName));
        return true;
    }

    if (IsSwitch(first, kServiceSwitch)) {
        TakeServiceParameters(argc, argv);
        if (ServicesUnavailable()) return true;
        StartServiceDispatcher();
        return true;
    }
    return false;
}

bool ChangeToWorkingDirectory(bool early) {
    const char* directory;
    if (early || !SettingFlag(kReturnToStartDir)) {
        directory = SettingText(kWorkingDirectory);
        if (!*directory) return true;
    } else {
        if (!g_startDirectoryKnown) {
            plat::SetLastError(kErrorNameTooLong);
            ReportErrorWithReason(SettingText(kMsgFileAccess), "CURRENT_DIR");
            return false;
        }
        directory = g_startDirectory;
    }
    if (plat::SetCurrentDir(directory)) return true;
    ReportErrorWithReason(SettingText(kMsgFileAccess), directory);
    return false;
}

int LauncherMain(int argc, char** argv) {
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
    g_firstArgument = argc > 1 ? argv[1] : nullptr;
    if (!SaveStartDirectory()) return 0;
    if (!EnterExecutableDirectory()) return 0;
    LoadSettings();
    ExtractArchive();

    // 7. Service commands and the service-only rule.
    if (*SettingText(kServiceName)) {
        if (HandleServiceSwitches(argc, argv)) return 0;
        if (SettingFlag(kServiceOnly)) {
            ReportInfo(SettingText(kMsgServiceOnly));
            return 0;
        }
    }

    // 8. One instance per main class unless several are allowed.
    if (!SettingFlag(kMultipleInstances) &&
        plat::AcquireInstanceMutex(MainClassSlash()) == plat::InstanceResult::AlreadyRunning) {
        ReportError(SettingText(kMsgAlreadyRunning));
        return 0;
    }

    // 9.-11. The VM and the application.
    if (!StartJvm()) return -1;
    if (!InvokeApplication(argc - 1, argv + 1, false)) std::exit(-1);
    ReleaseJvm();
    return 0;
}

}  // namespace kv
