// The systemd unit of a Linux launcher that has a service name: written by
// the launcher's install switch and by kelvora-pack's Debian package, so both
// install the same service. No OS calls.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// What the unit is made of: the settings of the launcher as stored
// (service-name, service-description, service-switch, service-account,
// service-dependencies, service-recovery, service-recovery-reset,
// service-stop-timeout) and where the launcher lies once installed.
struct UnitFacts {
    std::string name;            // service-name: the unit is "<name>.service"
    std::string description;     // empty: the name
    std::string executable;      // absolute path of the installed launcher
    std::string serviceSwitch;   // the argument that starts the service mode
    std::string account;         // empty or a Windows account: a dynamic user; else User=
    std::string dependencies;    // ';'-separated service names
    std::string recovery;        // restart:SECONDS;...;none
    unsigned recoveryResetSeconds = 86400;
    unsigned stopTimeoutSeconds = 30;
    std::vector<std::string> serviceArguments;  // words after the switch (each quoted on its own)
};

// A plain Linux account name (lower-case letters, digits, '_' and '-', not
// starting with '-', at most 32 characters): the unit runs as that user
// (User=); any other service-account text gets a dynamic user.
bool LinuxAccount(std::string_view account);

// Whether `name` can name a unit ("<name>.service"): letters, digits and
// ":-_." only, not empty, not too long. `why` says what is wrong.
bool UnitNameAllowed(std::string_view name, std::string* why);

// The unit file's text (Type=notify; the hardening and folders of a
// service; the restarts of the recovery setting).
std::string SystemdUnitText(const UnitFacts& facts);

}  // namespace kv
