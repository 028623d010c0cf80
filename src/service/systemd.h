// The launcher as a systemd service on Linux: the service mode's start and
// the process's exit status, and the unit file that the install and
// uninstall switches write and remove.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace kv {

// The process's exit status when no System.exit ended the service (which
// ends the process with its own status): 0 for a service that ended well,
// else its failure code as a status below 256 — an exception in main 1, a
// System.exit status its low byte (1 when that is 0), the launcher's own
// failure (no runtime, no VM, a service that never stopped properly)
// kServiceLauncherFailureStatus, as a launcher outside service mode.
constexpr int kServiceLauncherFailureStatus = 255;
int ServiceExitStatus(const plat::ServiceStatus& final);

// Service mode: the notification socket (a bad one is reported once and the
// service runs without it), the dispatcher, the exit status. When
// System.exit ends the run, this does not return: the VM's exit hook ends
// the process with the application's status.
int RunSystemdService();

// The unit folder: /etc/systemd/system, or KELVORA_SYSTEMD_UNIT_DIR when set
// (a test aid: a unit written elsewhere is not seen by systemd).
constexpr const char* kSystemdUnitDirVariable = "KELVORA_SYSTEMD_UNIT_DIR";

// The install and uninstall switches: 0, or 1 after a message.
int InstallSystemdUnit(const char* name);
int RemoveSystemdUnit(const char* name);

constexpr const char* kMsgNotifySocket =
    "The service manager's notification socket %s cannot be used; the service runs without notifications.";
constexpr const char* kMsgUnitName = "The service name \"%s\" cannot name a systemd unit: %s.";
constexpr const char* kMsgNotRoot = "Only root can install or remove the %s service.";
constexpr const char* kMsgUnitWrite = "The unit file %s could not be written.";
constexpr const char* kMsgUnitRemove = "The unit file %s could not be removed.";
constexpr const char* kMsgUnitMissing = "The %s service is not installed.";
constexpr const char* kMsgUnitTaken = "The service name %s is taken by the unit %s.";
constexpr const char* kMsgNoServiceSwitch =
    "The %s service cannot be installed: the launcher has no service switch (build it with --service-switch).";
constexpr const char* kMsgHiddenLauncher =
    "Warning: the launcher %s lies under %s, which the service's unit hides from it (ProtectHome=, "
    "PrivateTmp=): the service will not start. Install the launcher elsewhere, such as below /opt.";
constexpr const char* kMsgSystemctl = "systemctl %s failed (status %s).";
// After "not available" for -start, -stop, -restart and -status on Linux.
constexpr const char* kMsgUseSystemctl = "On Linux systemd runs the service: systemctl %s %s.service";

}  // namespace kv
