// Service names a systemd unit may carry.
#include "common/unit_names.h"

#include <cstddef>

namespace kv {
namespace {

constexpr std::size_t kMaxUnitName = 255 - 8;  // room for ".service"

bool NameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Debian's own: what a base system and its usual services keep in /var/lib,
// /var/cache and /run (a service of such a name would own that folder, and
// its package's purge would remove it), and the units systemd brings.
constexpr std::string_view kReserved[] = {
    // /var/lib and /var/cache
    "apt", "dpkg", "private", "misc", "ucf", "pam", "dbus", "polkit-1", "sudo", "logrotate", "dhcp", "man",
    "man-db", "debconf", "adduser", "ldconfig", "initramfs-tools", "os-prober", "python", "vim", "fontconfig",
    "dictionaries-common", "emacsen-common", "sgml-base", "xml-core", "aspell", "ispell", "shells.state",
    "update-rc.d", "alternatives", "usrmerge", "machines", "portables", "containers", "docker", "lxc", "libvirt",
    "PackageKit", "NetworkManager", "AccountsService", "colord", "udisks2", "upower", "bluetooth", "lightdm",
    "gdm3", "snapd", "flatpak", "swcatalog", "cloud", "nfs", "samba", "postfix", "exim4", "mysql", "postgresql",
    "nginx", "apache2", "redis", "chrony", "ntp", "ntpsec", "openssh", "ssh", "sshd", "cron", "rsyslog",
    "unattended-upgrades", "plymouth", "grub", "tpm", "ca-certificates", "pki", "texmf", "ghostscript",
    // /run
    "lock", "shm", "user", "log", "mount", "udev", "initramfs", "credentials", "sendsigs.omit.d", "tmpfiles.d",
    "utmp", "network", "netns", "motd.d", "console-setup", "resolvconf", "dhclient",
    // systemd's units and targets
    "default", "multi-user", "graphical", "basic", "sysinit", "rescue", "emergency", "shutdown", "reboot",
    "poweroff", "halt", "kexec", "final", "umount", "local-fs", "local-fs-pre", "remote-fs", "remote-fs-pre",
    "network-online", "network-pre", "nss-lookup", "nss-user-lookup", "time-sync", "time-set", "sockets",
    "timers", "paths", "slices", "swap", "getty", "getty-pre", "sound", "printer", "smartcard", "sleep",
    "suspend", "hibernate", "hybrid-sleep", "init", "system", "machine", "dbus-broker", "ctrl-alt-del",
    "exit", "cryptsetup", "veritysetup", "integritysetup", "first-boot-complete", "boot-complete",
    "kmod-static-nodes", "modprobe", "e2scrub_all", "e2scrub_reap", "fstrim", "apt-daily", "apt-daily-upgrade",
    "dpkg-db-backup", "console-getty", "container-getty", "serial-getty",
    "debug-shell", "quotaon", "rc-local", "procps", "networking", "ifup", "keyboard-setup",
};

}  // namespace

const std::string_view kUnitFolders[] = {
    "/etc/systemd/system.control", "/run/systemd/system.control", "/run/systemd/transient",
    "/run/systemd/generator.early", "/etc/systemd/system",        "/etc/systemd/system.attached",
    "/run/systemd/system",         "/run/systemd/system.attached", "/run/systemd/generator",
    "/usr/local/lib/systemd/system", "/lib/systemd/system",       "/usr/lib/systemd/system",
    "/run/systemd/generator.late",
};
const std::size_t kUnitFolderCount = sizeof kUnitFolders / sizeof kUnitFolders[0];

const std::string_view kUnitSuffixes[] = {".service", ".socket", ".target", ".timer",     ".path",  ".mount",
                                          ".automount", ".swap", ".slice",  ".scope", ".device"};
const std::size_t kUnitSuffixCount = sizeof kUnitSuffixes / sizeof kUnitSuffixes[0];

bool ReservedServiceName(std::string_view name) {
    if (name.substr(0, 7) == "systemd") return true;
    for (std::string_view reserved : kReserved)
        if (name == reserved) return true;
    return false;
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
        if (!NameCharacter(c)) {
            *why = "a unit name holds only letters, digits and \"-_.\"";
            return false;
        }
    }
    if (name.front() == '.' || name.front() == '-') {
        *why = "a unit name starts with a letter, a digit or '_'";
        return false;
    }
    if (ReservedServiceName(name)) {
        *why = "Debian uses \"" + std::string(name) + "\" for its own folders or units";
        return false;
    }
    return true;
}

}  // namespace kv
