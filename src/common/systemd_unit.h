// The systemd unit of a Linux launcher that has a service name: written by
// the launcher's install switch and by kelvora-pack's Debian package, so both
// install the same service. Both read the launcher's settings through
// MakeUnitFacts. No OS calls.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/service_recovery.h"
#include "common/unit_names.h"

namespace kv {

// What the unit is made of.
struct UnitFacts {
    std::string name;            // service-name: the unit is "<name>.service"
    std::string description;     // empty: the name
    std::string executable;      // absolute path of the installed launcher
    std::string serviceSwitch;   // the argument that starts the service mode
    std::string account;         // empty or a Windows account: a dynamic user; else User=
    std::string dependencies;    // ';'-separated service names
    RecoveryPlan recovery;       // the failure actions (the reset period is not used: see SystemdUnitText)
    unsigned stopTimeoutSeconds = 30;
    bool lowPorts = false;       // service-low-ports: CAP_NET_BIND_SERVICE kept
    std::vector<std::string> serviceArguments;  // words after the switch (each quoted on its own)
};

// A launcher's settings as the unit reads them: the launcher's own record,
// or the stored table of a launcher file read by the builder (through
// ParseFlag and ParseNumber).
class UnitSettings {
public:
    virtual ~UnitSettings() = default;
    virtual std::string Text(unsigned id) const = 0;
    virtual bool Flag(unsigned id) const = 0;
    virtual int Number(unsigned id) const = 0;
};

enum class UnitFactsError { None, NoServiceSwitch, BadRecovery };

// The one place the unit's facts come from: service-description,
// service-switch, service-account, service-dependencies, service-recovery
// (parsed by ParseRecoveryActions; service-recovery-reset below 0 refused
// with it), service-stop-timeout (1 to 86400), service-low-ports, and with
// service-arguments the name, description and start type (manual-start)
// after the switch. The name is checked by the caller (UnitNameAllowed).
// On an error `why` holds the value refused.
UnitFactsError MakeUnitFacts(const UnitSettings& settings, std::string_view name, std::string_view executable,
                             UnitFacts* facts, std::string* why);

// A plain Linux account name (a lower-case letter, then lower-case letters,
// digits, '_' and '-', at most 32 characters): the unit runs as that user
// (User=); any other service-account text gets a dynamic user.
bool LinuxAccount(std::string_view account);

// The start limit of a recovery list that ends with "none" (N restarts
// first, the first one after D seconds): systemd counts every start in its
// window, the administrator's too, so the burst lets N + 1 starts through
// and never fewer than five (four restarts in a row by hand), and the window
// is that many starts D + 10 seconds apart: a service that fails at once is
// stopped by it, one that fails later is restarted each time.
struct StartLimit {
    unsigned intervalSeconds = 0;
    unsigned burst = 0;
};
StartLimit StartLimitOf(const RecoveryPlan& plan);

// The first line of every unit this code writes: the builder knows by it a
// unit of an earlier package of the same service on the build machine.
constexpr std::string_view kUnitMark = "# The service of a Kelvora launcher.";

// The unit file's text (kUnitMark; Type=notify; the hardening and folders of a
// service; the restarts of the recovery plan). Every value stays on its
// line: control characters are escaped in ExecStart's words and become
// spaces in the description.
std::string SystemdUnitText(const UnitFacts& facts);

}  // namespace kv
