// The systemd unit text and the facts it is made of.
#include "common/systemd_unit.h"

#include <algorithm>
#include <cstddef>

#include "common/service_states.h"
#include "common/settings_table.h"

namespace kv {
namespace {

// Starts the start limit lets through however short the list: a restart by
// hand after the package's own start, and three more.
constexpr unsigned kLeastBurst = 5;
// What a start and the failure that ends it may take, beside the delay.
constexpr unsigned kStartAllowanceSeconds = 10;

bool Control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A name another unit carries (a dependency): what systemd allows in a unit
// name, ':' included.
bool DependencyName(std::string_view name) {
    if (name.empty() || name.size() > 255 - 8) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A word of ExecStart in double quotes: systemd's specifiers (%) taken
// literally, backslash and quote escaped, control characters as C escapes
// (systemd reads them back), and in an argument variables ($) too (systemd
// expands them in the arguments only: in the program's path "$$" would stay
// two dollars).
std::string QuotedWord(std::string_view text, bool argument = true) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        if (c == '%') out += "%%";
        else if (c == '$' && argument) out += "$$";
        else if (c == '\\' || c == '"') { out += '\\'; out += c; }
        else if (c == '\n') out += "\\n";
        else if (Control(c)) {
            const unsigned char b = static_cast<unsigned char>(c);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else out += c;
    }
    return out + '"';
}

// A value on one line: specifiers escaped, control characters (line breaks
// among them) become spaces, and no backslash at the end, which would join
// the next line to it.
std::string LineValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else if (Control(c)) out += ' ';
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

// The restarts the plan starts with: systemd keeps one delay, the first.
unsigned LeadingRestarts(const RecoveryPlan& plan) {
    unsigned n = 0;
    while (n < plan.count && plan.actions[n] == FailureAction::Restart) ++n;
    return n;
}

}  // namespace

bool LinuxAccount(std::string_view account) {
    if (account.empty() || account.size() > 32) return false;
    if (account.front() < 'a' || account.front() > 'z') return false;
    for (char c : account) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

UnitFactsError MakeUnitFacts(const UnitSettings& s, std::string_view name, std::string_view executable,
                             UnitFacts* f, std::string* why) {
    *f = UnitFacts{};
    f->name = std::string(name);
    f->description = s.Text(kServiceDescription);
    f->executable = std::string(executable);
    f->serviceSwitch = s.Text(kServiceSwitch);
    if (f->serviceSwitch.empty()) return UnitFactsError::NoServiceSwitch;
    f->account = s.Text(kServiceAccount);
    f->dependencies = s.Text(kServiceDependencies);
    const std::string recovery = s.Text(kServiceRecovery);
    const int reset = s.Number(kServiceRecoveryReset);
    std::string_view bad;
    if (reset < 0 || !ParseRecoveryActions(recovery, static_cast<uint32_t>(reset), &f->recovery, &bad)) {
        *why = recovery;
        return UnitFactsError::BadRecovery;
    }
    f->stopTimeoutSeconds = StopTimeoutSeconds(s.Number(kServiceStopTimeout));
    f->lowPorts = s.Flag(kServiceLowPorts);
    // With service-arguments the service mode takes its name, description
    // and start type from the command line, as on Windows.
    if (s.Flag(kServiceArguments)) f->serviceArguments = {f->name, f->description, s.Flag(kManualStart) ? "0" : "1"};
    return UnitFactsError::None;
}

StartLimit StartLimitOf(const RecoveryPlan& plan) {
    const unsigned restarts = LeadingRestarts(plan);
    if (restarts == 0 || restarts == plan.count) return {};
    StartLimit limit;
    limit.burst = std::max(restarts + 1, kLeastBurst);
    limit.intervalSeconds = limit.burst * (plan.delayMs[0] / 1000 + kStartAllowanceSeconds);
    return limit;
}

std::string SystemdUnitText(const UnitFacts& f) {
    std::string u(kUnitMark);
    u += "\n[Unit]\n";
    u += "Description=" + LineValue(f.description.empty() ? f.name : f.description) + "\n";
    u += "After=network.target";
    std::string wants;
    std::string_view deps = f.dependencies;
    while (!deps.empty()) {
        const std::size_t end = deps.find(';');
        const std::string_view dep = Trimmed(deps.substr(0, end));
        deps = end == std::string_view::npos ? std::string_view{} : deps.substr(end + 1);
        if (!DependencyName(dep)) continue;
        const std::string unit = std::string(dep) + ".service";
        u += " " + unit;
        wants += wants.empty() ? unit : " " + unit;
    }
    u += "\n";
    // A dependency must run for this service to start, as on Windows.
    if (!wants.empty()) u += "Requires=" + wants + "\n";
    const unsigned restarts = LeadingRestarts(f.recovery);
    if (restarts > 0 && restarts == f.recovery.count) {
        // A list of restarts only repeats its last one: no limit.
        u += "StartLimitIntervalSec=0\n";
    } else if (restarts > 0) {
        const StartLimit limit = StartLimitOf(f.recovery);
        u += "StartLimitIntervalSec=" + std::to_string(limit.intervalSeconds) + "\n";
        u += "StartLimitBurst=" + std::to_string(limit.burst) + "\n";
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
    // What a Java service does not need. Not MemoryDenyWriteExecute: the
    // JIT writes the code it runs.
    u += "ProtectSystem=strict\n";
    u += "ProtectHome=yes\n";
    u += "PrivateTmp=yes\n";
    u += "PrivateDevices=yes\n";
    u += "NoNewPrivileges=yes\n";
    u += "ProtectKernelTunables=yes\n";
    u += "ProtectKernelModules=yes\n";
    u += "ProtectKernelLogs=yes\n";
    u += "ProtectControlGroups=yes\n";
    u += "ProtectClock=yes\n";
    u += "ProtectHostname=yes\n";
    u += "ProtectProc=invisible\n";
    u += "RestrictNamespaces=yes\n";
    u += "RestrictRealtime=yes\n";
    u += "RestrictSUIDSGID=yes\n";
    u += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
    u += "LockPersonality=yes\n";
    u += "SystemCallArchitectures=native\n";
    u += "SystemCallFilter=@system-service\n";
    u += "SystemCallErrorNumber=EPERM\n";
    if (f.lowPorts) {
        u += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
        u += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    } else {
        u += "CapabilityBoundingSet=\n";
    }
    if (restarts > 0) {
        u += "Restart=on-failure\n";
        u += "RestartSec=" + std::to_string(f.recovery.delayMs[0] / 1000) + "\n";
    } else {
        u += "Restart=no\n";
    }
    u += "TimeoutStopSec=" + std::to_string(f.stopTimeoutSeconds + 10) + "\n";
    u += "\n[Install]\n";
    u += "WantedBy=multi-user.target\n";
    return u;
}

}  // namespace kv
