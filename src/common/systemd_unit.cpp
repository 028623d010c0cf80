// The systemd unit text.
#include "common/systemd_unit.h"

#include <cstddef>

namespace kv {
namespace {

constexpr std::size_t kMaxUnitName = 255 - 8;  // room for ".service"

bool UnitNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
           c == '_' || c == '.';
}

// A word of ExecStart in double quotes: systemd's specifiers (%) taken
// literally, backslash, quote and line break escaped, and in an argument
// variables ($) too (systemd expands them in the arguments only: in the
// program's path "$$" would stay two dollars).
std::string QuotedWord(std::string_view text, bool argument = true) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '%') out += "%%";
        else if (c == '$' && argument) out += "$$";
        else if (c == '\\' || c == '"') { out += '\\'; out += c; }
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + '"';
}

// A value on one line: specifiers escaped, line breaks become spaces, and
// no backslash at the end, which would join the next line to it.
std::string LineValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The restarts of the recovery setting: how many come first (it stops at the
// first action that is not restart:SECONDS), the delay of the first, and
// whether they are the whole list, so that the last one repeats for every
// later failure as the Windows service manager's last action does.
std::string RestartDelays(std::string_view recovery, unsigned* count, bool* repeats) {
    *count = 0;
    *repeats = false;
    std::string first;
    while (!Trimmed(recovery).empty()) {
        const std::size_t end = recovery.find(';');
        const std::string_view action = Trimmed(recovery.substr(0, end));
        recovery = end == std::string_view::npos ? std::string_view{} : recovery.substr(end + 1);
        constexpr std::string_view kRestart = "restart:";
        if (action.substr(0, kRestart.size()) != kRestart || action.size() == kRestart.size()) return first;
        const std::string_view seconds = action.substr(kRestart.size());
        if (seconds.find_first_not_of("0123456789") != std::string_view::npos) return first;
        if (*count == 0) first = std::string(seconds);
        ++*count;
    }
    *repeats = *count > 0;
    return first;
}

}  // namespace

bool LinuxAccount(std::string_view account) {
    if (account.empty() || account.size() > 32) return false;
    for (char c : account) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return account.front() != '-';
}

bool UnitNameAllowed(std::string_view name, std::string* why) {
    if (name.empty()) {
        *why = "a service name is needed";
        return false;
    }
    if (name.size() > kMaxUnitName) {
        *why = "a unit name has at most " + std::to_string(kMaxUnitName) + " characters before \".service\"";
        return false;
    }
    for (char c : name) {
        if (!UnitNameCharacter(c)) {
            *why = "a unit name holds only letters, digits and \":-_.\"";
            return false;
        }
    }
    return true;
}

std::string SystemdUnitText(const UnitFacts& f) {
    std::string u;
    u += "[Unit]\n";
    u += "Description=" + LineValue(f.description.empty() ? f.name : f.description) + "\n";
    u += "After=network.target";
    std::string wants;
    std::string_view deps = f.dependencies;
    while (!deps.empty()) {
        const std::size_t end = deps.find(';');
        const std::string_view dep = Trimmed(deps.substr(0, end));
        deps = end == std::string_view::npos ? std::string_view{} : deps.substr(end + 1);
        std::string why;
        if (!UnitNameAllowed(dep, &why)) continue;
        const std::string unit = std::string(dep) + ".service";
        u += " " + unit;
        wants += wants.empty() ? unit : " " + unit;
    }
    u += "\n";
    // A dependency must run for this service to start, as on Windows.
    if (!wants.empty()) u += "Requires=" + wants + "\n";
    unsigned restarts = 0;
    bool repeats = false;
    const std::string firstDelay = RestartDelays(f.recovery, &restarts, &repeats);
    if (restarts > 0 && repeats) {
        u += "StartLimitIntervalSec=0\n";
    } else if (restarts > 0) {
        // The first start and one per restart within the reset period.
        u += "StartLimitIntervalSec=" + std::to_string(f.recoveryResetSeconds) + "\n";
        u += "StartLimitBurst=" + std::to_string(restarts + 1) + "\n";
    }
    u += "\n[Service]\n";
    u += "Type=notify\n";
    u += "NotifyAccess=main\n";
    u += "ExecStart=" + QuotedWord(f.executable, false) + " " + QuotedWord(f.serviceSwitch);
    for (const std::string& word : f.serviceArguments) u += " " + QuotedWord(word);
    u += "\n";
    if (LinuxAccount(f.account)) u += "User=" + f.account + "\n";
    else u += "DynamicUser=yes\n";
    u += "StateDirectory=" + f.name + "\n";
    u += "CacheDirectory=" + f.name + "\n";
    u += "RuntimeDirectory=" + f.name + "\n";
    u += "Environment=XDG_CACHE_HOME=%C/" + f.name + " XDG_RUNTIME_DIR=%t/" + f.name + "\n";
    u += "ProtectSystem=strict\n";
    u += "ProtectHome=yes\n";
    u += "PrivateTmp=yes\n";
    u += "NoNewPrivileges=yes\n";
    if (restarts > 0) {
        u += "Restart=on-failure\n";
        u += "RestartSec=" + firstDelay + "\n";
    } else {
        u += "Restart=no\n";
    }
    u += "TimeoutStopSec=" + std::to_string(f.stopTimeoutSeconds + 10) + "\n";
    u += "\n[Install]\n";
    u += "WantedBy=multi-user.target\n";
    return u;
}

}  // namespace kv
