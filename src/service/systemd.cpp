// The launcher as a systemd service (see systemd.h).
#include "service/systemd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/settings_table.h"
#include "common/systemd_unit.h"
#include "report/report.h"
#include "service/recovery.h"
#include "service/runtime.h"
#include "common/service_states.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

constexpr int kCommandFailed = 1;
constexpr uint32_t kEnvironmentTextCapacity = 4096;

// The variable counts only when its value is non-empty and fits the buffer; otherwise the system
// folder is used, so a path cut short never names the target.
std::string UnitFolder() {
    char folder[kEnvironmentTextCapacity];
    const uint32_t n = plat::GetEnv(kSystemdUnitDirVariable, folder, sizeof folder);
    if (n > 0 && n < sizeof folder) return folder;
    return "/etc/systemd/system";
}

// The name goes into the path as it is, so callers pass MayAdminister first: "demo" gives
// /etc/systemd/system/demo.service unless the variable moves the folder.
std::string UnitPath(const char* name) { return UnitFolder() + "/" + name + ".service"; }

// The name check and the root check every switch starts with.
bool MayAdminister(const char* name) {
    std::string why;
    if (!UnitNameAllowed(name, &why)) {
        const char* texts[] = {name, why.c_str()};
        ReportErrorArgs(kMsgUnitName, texts, 2);
        return false;
    }
    if (!plat::RunningAsRoot()) {
        ReportError(kMsgNotRoot, name);
        return false;
    }
    return true;
}

// systemctl with up to three words, when systemd runs here; a failure is
// reported and counts as such.
bool Systemctl(const char* a, const char* b = nullptr, const char* c = nullptr) {
    // Without a running systemd there is nothing to tell, and that counts as success: installing
    // and removing then come down to the unit file alone.
    if (!plat::SystemdRunning()) return true;
    const char* argv[] = {"systemctl", a, b, c, nullptr};
    const int status = plat::RunProgram(argv);
    if (status == 0) return true;
    std::string words = a;
    if (b) words += std::string(" ") + b;
    if (c) words += std::string(" ") + c;
    // A negative status is no exit status to print, so this report carries a reason in place of
    // the number.
    if (status < 0) {
        ReportErrorWithReason(kMsgSystemctl, words.c_str());
        return false;
    }
    const std::string number = std::to_string(status);
    const char* texts[] = {words.c_str(), number.c_str()};
    ReportErrorArgs(kMsgSystemctl, texts, 2);
    return false;
}

// The launcher's own settings, as the unit reads them.
class RecordSettings : public UnitSettings {
public:
    std::string Text(unsigned id) const override { return SettingText(id); }
    bool Flag(unsigned id) const override { return SettingFlag(id); }
    int Number(unsigned id) const override { return SettingNumber(id); }
};

// A unit of this name, of any kind, in any unit folder or in the folder
// written to: its path, or empty.
std::string UnitTaking(const char* name) {
    const std::string own = UnitFolder();
    for (std::size_t i = 0; i <= kUnitFolderCount; ++i) {
        const std::string folder = i == kUnitFolderCount ? own : std::string(kUnitFolders[i]);
        for (std::size_t k = 0; k < kUnitSuffixCount; ++k) {
            const std::string path = folder + "/" + name + std::string(kUnitSuffixes[k]);
            if (plat::FileAttributes(path.c_str()) != plat::kInvalidAttributes) return path;
        }
    }
    return {};
}

// The folder of those the unit hides from its service (ProtectHome=,
// PrivateTmp=) that the launcher lies in, or nullptr.
const char* HiddenFolderOf(const char* executable) {
    static const char* const kHidden[] = {"/tmp", "/var/tmp", "/home", "/root"};
    for (const char* folder : kHidden) {
        const std::size_t n = std::strlen(folder);
        if (std::strncmp(executable, folder, n) == 0 && executable[n] == '/') return folder;
    }
    return nullptr;
}

}  // namespace

int ServiceExitStatus(const plat::ServiceStatus& final) {
    if (final.currentState != kStateStopped) return kServiceLauncherFailureStatus;
    if (final.win32ExitCode == 0) return 0;
    if (final.win32ExitCode != plat::kErrorServiceSpecific) return kServiceLauncherFailureStatus;
    // Checked before the low byte is taken: 1013 & 0xFF is 245, which would pass for an
    // application's status.
    if (final.serviceSpecificExitCode == kServiceFailureSpecificCode) return kServiceLauncherFailureStatus;
    const int low = static_cast<int>(final.serviceSpecificExitCode & 0xFFu);
    // A failure must not end as 0: status 256 has low byte 0 and becomes 1, while 3 stays 3 and -1
    // becomes 255.
    return low == 0 ? 1 : low;
}

int RunSystemdService() {
    if (plat::OpenServiceNotifier() == plat::ServiceNotifierResult::Unusable) {
        char where[kEnvironmentTextCapacity] = {};
        // The error code is saved and put back because reading the environment may change it, and
        // the report below needs the notifier's own reason.
        const uint32_t code = plat::LastError();
        if (plat::GetEnv("NOTIFY_SOCKET", where, sizeof where) >= sizeof where) where[0] = '\0';
        plat::SetLastError(code);
        ReportErrorWithReason(kMsgNotifySocket, where);
    }
    StartServiceDispatcher();
    // System.exit's exit hook is ending the process with the application's
    // status: returning now would race it with a second exit.
    if (g_javaExitStatus.load() != kNoJavaExitStatus)
        for (;;) plat::SleepMs(60000);
    return ServiceExitStatus(CurrentServiceStatus());
}

int InstallSystemdUnit(const char* name) {
    if (!MayAdminister(name)) return kCommandFailed;
    const std::string path = UnitPath(name);
    if (plat::FileAttributes(path.c_str()) != plat::kInvalidAttributes) {
        ReportError(SettingText(kMsgServiceExists), name);
        return kCommandFailed;
    }
    const std::string taken = UnitTaking(name);
    if (!taken.empty()) {
        const char* texts[] = {name, taken.c_str()};
        ReportErrorArgs(kMsgUnitTaken, texts, 2);
        return kCommandFailed;
    }
    char exe[kEnvironmentTextCapacity];
    const uint32_t n = plat::GetExePath(exe, sizeof exe);
    if (n == 0 || n >= sizeof exe) {
        ReportLastError();
        return kCommandFailed;
    }
    UnitFacts facts;
    std::string why;
    switch (MakeUnitFacts(RecordSettings(), name, exe, &facts, &why)) {
    case UnitFactsError::None: break;
    case UnitFactsError::NoServiceSwitch: ReportError(kMsgNoServiceSwitch, name); return kCommandFailed;
    case UnitFactsError::BadRecovery: ReportError(kMsgInvalidRecovery, why.c_str()); return kCommandFailed;
    }
    const std::string text = SystemdUnitText(facts);
    if (!plat::WriteNewPublicFile(path.c_str(), text.data(), text.size())) {
        ReportErrorWithReason(kMsgUnitWrite, path.c_str());
        return kCommandFailed;
    }
    if (const char* hidden = HiddenFolderOf(exe)) {
        const char* texts[] = {exe, hidden};
        char notice[kEnvironmentTextCapacity + 256];
        FormatMessageTextN(notice, sizeof notice, kMsgHiddenLauncher, texts, 2);
        ReportNotice(notice);
    }
    const std::string unit = std::string(name) + ".service";
    if (!Systemctl("daemon-reload")) return kCommandFailed;
    if (!SettingFlag(kManualStart) && !Systemctl("enable", unit.c_str())) return kCommandFailed;
    return 0;
}

int RemoveSystemdUnit(const char* name) {
    if (!MayAdminister(name)) return kCommandFailed;
    const std::string path = UnitPath(name);
    if (plat::FileAttributes(path.c_str()) == plat::kInvalidAttributes) {
        ReportError(kMsgUnitMissing, name);
        return kCommandFailed;
    }
    const std::string unit = std::string(name) + ".service";
    // A unit that will not stop is still removed: what is left is for the
    // administrator, as the message says.
    const bool stopped = Systemctl("disable", "--now", unit.c_str());
    // Deleted only after the disable above, because systemctl reads the unit file to learn which
    // links to remove.
    if (!plat::DeletePath(path.c_str())) {
        ReportErrorWithReason(kMsgUnitRemove, path.c_str());
        return kCommandFailed;
    }
    const bool reloaded = Systemctl("daemon-reload");
    return stopped && reloaded ? 0 : kCommandFailed;
}

}  // namespace kv
