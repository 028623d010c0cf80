// Service installation and removal.
//
// InstallService checks and assembles every text first (name, description,
// executable path, command line, key paths, dependency list), so a refused
// installation leaves nothing behind. Then it creates the service, the
// event-log source key with its two values and, when there is one, the
// description value. A failing step is reported with the system's text for
// the thread's last error; steps already done stay done.
#include "service/install.h"

#include <cstdlib>
#include <cstring>

#include "common/secret_text.h"
#include "common/settings_table.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "service/account.h"
#include "service/recovery.h"
#include "state/settings.h"

namespace kv {
namespace {

constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceInteractiveProcess = 0x100;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kTypesSupported = 7;  // error, warning and information events

// Appends texts to a fixed buffer; remembers when one did not fit.
class TextAppender {
public:
    TextAppender(char* out, std::size_t cap) : out_(out), cap_(cap) {
        if (cap_ > 0) out_[0] = '\0';
        fits_ = cap_ > 0;
    }
    void Append(const char* text) {
        if (!fits_) return;
        const std::size_t n = std::strlen(text);
        if (n > cap_ - 1 - length_) {
            fits_ = false;
            out_[0] = '\0';
            return;
        }
        std::memcpy(out_ + length_, text, n + 1);
        length_ += n;
    }
    bool fits() const { return fits_; }

private:
    char* out_;
    std::size_t cap_;
    std::size_t length_ = 0;
    bool fits_;
};

// Closes a service manager handle when it goes.
class ScmHandle {
public:
    explicit ScmHandle(plat::Handle h) : handle_(h) {}
    ~ScmHandle() { plat::ScmClose(handle_); }
    ScmHandle(const ScmHandle&) = delete;
    ScmHandle& operator=(const ScmHandle&) = delete;
    plat::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    plat::Handle handle_;
};

// Frees a malloc'd block when it goes.
struct FreeOnExit {
    char* block;
    ~FreeOnExit() { std::free(block); }
};

// One optional configuration's result: traced, and named in the notice when
// the manager did not keep it.
void NoteConfigResult(plat::ScmConfigResult result, const char* what, TextAppender* notKept, bool* any) {
    if (result == plat::ScmConfigResult::Failed)
        KV_TRACE("service %s: refused by the service manager (error %u)", what,
                 static_cast<unsigned>(plat::LastError()));
    else
        KV_TRACE("service %s: %s", what,
                 result == plat::ScmConfigResult::Kept ? "kept" : "not kept by the service manager");
    if (result == plat::ScmConfigResult::Kept) return;
    if (*any) notKept->Append(", ");
    notKept->Append(what);
    *any = true;
}

// The failure actions, their flag, the delayed start and the pre-shutdown
// time-out, each only when asked for. A manager that keeps none of them (Wine's, for one) still runs
// the service: the install goes on and says what was left out.
void RequestRecovery(plat::Handle service, const RecoveryPlan& plan, bool automaticStart) {
    char notKeptText[160];
    TextAppender notKept(notKeptText, sizeof notKeptText);
    bool any = false;
    if (plan.count > 0) {
        plat::ScmFailureActions actions{plan.resetSeconds, plan.count, {}, {}};
        for (uint32_t i = 0; i < plan.count; ++i) {
            actions.types[i] = static_cast<uint32_t>(plan.actions[i]);
            actions.delaysMs[i] = plan.delayMs[i];
            KV_TRACE("service failure action %u: %s after %u ms", static_cast<unsigned>(i + 1),
                     plan.actions[i] == FailureAction::Restart ? "restart" : "none",
                     static_cast<unsigned>(plan.delayMs[i]));
        }
        KV_TRACE("service failure count reset after %u s", static_cast<unsigned>(plan.resetSeconds));
        NoteConfigResult(plat::ScmSetFailureActions(service, actions), "failure actions", &notKept, &any);
    }
    if (SettingFlag(kServiceRecoveryOnExit))
        NoteConfigResult(plat::ScmSetFailureActionsFlag(service, true), "failure actions on a failure code",
                         &notKept, &any);
    if (SettingFlag(kServiceDelayedStart)) {
        if (automaticStart)
            NoteConfigResult(plat::ScmSetDelayedAutoStart(service, true), "delayed automatic start", &notKept,
                             &any);
        else
            KV_TRACE("service delayed automatic start: not asked for (demand start)");
    }
    const int preshutdownSeconds = SettingNumber(kServicePreshutdownTimeout);
    if (preshutdownSeconds > 0) {
        const uint32_t ms = static_cast<uint32_t>(preshutdownSeconds > 86400 ? 86400 : preshutdownSeconds) * 1000u;
        KV_TRACE("service pre-shutdown time-out: %u ms", static_cast<unsigned>(ms));
        NoteConfigResult(plat::ScmSetPreshutdownTimeout(service, ms), "pre-shutdown time-out", &notKept, &any);
    }
    if (!any) return;
    char notice[320];
    FormatMessageText(notice, sizeof notice, SettingText(kMsgServiceUnsupported), notKeptText);
    ReportNotice(notice);
}

}  // namespace

bool IsValidServiceName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    const std::size_t length = std::strlen(name);
    if (length > kMaxServiceNameLength) return false;
    return std::strpbrk(name, "/\\\"") == nullptr;
}

bool IsValidServiceDescription(const char* description) {
    return description == nullptr || std::strchr(description, '"') == nullptr;
}

bool FormatServiceCommandLine(char* out, std::size_t cap, const char* exePath, const char* serviceSwitch,
                              bool withServiceArguments, const char* name, const char* description,
                              bool manualStart) {
    TextAppender text(out, cap);
    text.Append("\"");
    text.Append(exePath);
    text.Append("\" ");
    text.Append(serviceSwitch);
    if (withServiceArguments) {
        text.Append(" \"");
        text.Append(name);
        text.Append("\" \"");
        text.Append(description ? description : "");
        text.Append("\" ");
        // The start number: 0 reads back as demand start, anything else as
        // automatic start.
        text.Append(manualStart ? "0" : "1");
    }
    return text.fits();
}

bool FormatKeyPath(char* out, std::size_t cap, const char* prefix, const char* name) {
    TextAppender text(out, cap);
    text.Append(prefix);
    text.Append(name);
    return text.fits();
}

bool BuildDependencyList(const char* text, char** list) {
    *list = nullptr;
    if (text == nullptr) return true;
    const std::size_t length = std::strlen(text);
    // Every entry keeps its length plus one terminator, and the list ends
    // with one more: never more than the text plus two.
    char* block = static_cast<char*>(std::malloc(length + 2));
    if (block == nullptr) return false;
    std::size_t used = 0;
    for (const char* p = text; *p;) {
        const char* end = std::strchr(p, ';');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        // An empty entry would end the list early and hide what follows it.
        if (n > 0) {
            std::memcpy(block + used, p, n);
            used += n;
            block[used++] = '\0';
        }
        if (!end) break;
        p = end + 1;
    }
    if (used == 0) {
        std::free(block);
        return true;
    }
    block[used] = '\0';
    *list = block;
    return true;
}

int QueryServiceInstalled(const char* name) {
    ScmHandle scm(plat::ScmOpen(plat::kScManagerCreateService));
    if (!scm) return -1;
    // No installed service can carry such a name; InstallService says why.
    if (!IsValidServiceName(name)) return 0;
    ScmHandle service(plat::ScmOpenService(scm.get(), name, plat::kServiceQueryConfig));
    if (service) return 1;
    return plat::LastError() == plat::kErrorServiceDoesNotExist ? 0 : -1;
}

int InstallService(const char* name, const char* description, char* accountOut, std::size_t accountCap) {
    if (accountOut != nullptr && accountCap > 0) accountOut[0] = '\0';
    if (description == nullptr) description = "";
    if (!IsValidServiceName(name)) {
        ReportError(kMsgInvalidServiceName, name ? name : "");
        return -1;
    }
    if (!IsValidServiceDescription(description)) {
        ReportError(kMsgInvalidServiceDescription, description);
        return -1;
    }

    char exePath[kExePathCapacity];
    const uint32_t exeLength = plat::GetExePath(exePath, sizeof exePath);
    // A path that filled the buffer was cut and names no real file.
    if (exeLength == 0 || exeLength >= sizeof exePath) {
        ReportErrorWithReason(SettingText(kMsgFileAccess), "CURRENT_EXE");
        return -1;
    }
    exePath[exeLength] = '\0';

    char commandLine[kExePathCapacity + 3 + kServiceTextCapacity];
    if (!FormatServiceCommandLine(commandLine, exeLength + 3 + kServiceTextCapacity, exePath, SettingText(kServiceSwitch),
                                  SettingFlag(kServiceArguments), name, description, SettingFlag(kManualStart))) {
        ReportError(kMsgServiceCommandTooLong, name);
        return -1;
    }
    char eventSourceKey[kServiceTextCapacity];
    char serviceKey[kServiceTextCapacity];
    if (!FormatKeyPath(eventSourceKey, sizeof eventSourceKey, kEventSourceKeyPrefix, name) ||
        !FormatKeyPath(serviceKey, sizeof serviceKey, kServiceKeyPrefix, name)) {
        ReportError(kMsgServiceKeyTooLong, name);
        return -1;
    }
    FreeOnExit dependencies{nullptr};
    if (!BuildDependencyList(SettingText(kServiceDependencies), &dependencies.block)) {
        ReportError(kMsgServiceOutOfMemory, "service dependencies");
        return -1;
    }
    char account[kAccountCapacity];
    switch (ResolveServiceAccount(SettingText(kServiceAccount), name, account, sizeof account)) {
    case AccountText::Ok: break;
    case AccountText::Invalid: ReportError(kMsgServiceAccountInvalid, SettingText(kServiceAccount)); return -1;
    case AccountText::TooLong: ReportError(kMsgServiceAccountTooLong, SettingText(kServiceAccount)); return -1;
    }
    RecoveryPlan recovery;
    const int resetSeconds = SettingNumber(kServiceRecoveryReset);
    if (resetSeconds < 0 ||
        !ParseRecoveryActions(SettingText(kServiceRecovery), static_cast<uint32_t>(resetSeconds), &recovery)) {
        ReportError(kMsgInvalidRecovery, SettingText(kServiceRecovery));
        return -1;
    }
    const AccountKind accountKind = ClassifyServiceAccount(account);
    // Wiped on every way out of this function.
    SecretBuffer<char, kPasswordCapacity> password;
    if (accountKind == AccountKind::Named && !ObtainServicePassword(account, password.text, sizeof password.text))
        return -1;
    KV_TRACE("service account: %s", accountKind == AccountKind::LocalSystem ? "LocalSystem" : account);

    {
        ScmHandle scm(plat::ScmOpen(plat::kScManagerCreateService));
        if (!scm) {
            ReportLastError();
            return -1;
        }
        const uint32_t type =
            kServiceWin32OwnProcess | (SettingFlag(kInteractiveService) ? kServiceInteractiveProcess : 0);
        const uint32_t start = SettingFlag(kManualStart) ? kServiceDemandStart : kServiceAutoStart;
        // LocalSystem is the manager's default: no account is passed, as
        // for every service installed before accounts could be chosen.
        const bool system = accountKind == AccountKind::LocalSystem;
        ScmHandle service(plat::ScmCreateService(scm.get(), name, type, start, commandLine, dependencies.block,
                                                 system ? nullptr : account,
                                                 accountKind == AccountKind::Named ? password.text : nullptr));
        if (!service) {
            // Reported before the handles are closed, which may change the
            // thread's last error.
            ReportLastError();
            return -1;
        }
        RequestRecovery(service.get(), recovery, !SettingFlag(kManualStart));
    }

    if (CreateRegistryKey(eventSourceKey) != 0 ||
        WriteRegistryString(eventSourceKey, "EventMessageFile", exePath) != 0 ||
        WriteRegistryDword(eventSourceKey, "TypesSupported", kTypesSupported) != 0) {
        ReportLastError();
        return -1;
    }
    if (*description != '\0' && WriteRegistryString(serviceKey, "Description", description) != 0) {
        ReportLastError();
        return -1;
    }
    if (accountOut != nullptr && accountKind != AccountKind::LocalSystem)
        TextAppender(accountOut, accountCap).Append(account);
    return 0;
}

int RemoveService(const char* name) {
    ScmHandle scm(plat::ScmOpen(plat::kScManagerAllAccess));
    if (!scm) {
        ReportLastError();
        return -1;
    }
    ScmHandle service(plat::ScmOpenService(scm.get(), name, plat::kDeleteAccess));
    if (!service || !plat::ScmDeleteService(service.get())) {
        ReportLastError();
        return -1;
    }
    return 0;
}

int CreateRegistryKey(const char* keyPath) { return plat::RegistryCreateKey(keyPath); }

int WriteRegistryString(const char* keyPath, const char* valueName, const char* text) {
    return plat::RegistryWriteString(keyPath, valueName, text);
}

int WriteRegistryDword(const char* keyPath, const char* valueName, unsigned long number) {
    return plat::RegistryWriteDword(keyPath, valueName, static_cast<uint32_t>(number));
}

}  // namespace kv
