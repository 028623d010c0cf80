// The name of a Linux launcher's service: what a systemd unit, and the
// folders systemd makes after it (/var/lib/NAME, /var/cache/NAME, /run/NAME),
// may be called. The install switch and kelvora-pack deb check every name
// here; each adds what its machine has (the install switch: the units of
// every unit folder; the builder: also the build machine's /var/lib and
// /var/cache). No OS calls.
#pragma once
#include <string>
#include <string_view>

namespace kv {

// Letters, digits and "-_." only (':' would read as a link in
// StateDirectory=), not starting with '.' or '-', at most 247 characters
// (room for ".service"), and no name a Debian system uses for its own
// folders and units (ReservedServiceName). `why` says what is wrong.
bool UnitNameAllowed(std::string_view name, std::string* why);

// The fixed list: names of folders a Debian system keeps in /var/lib,
// /var/cache and /run ("dpkg", "apt", "private", "lock", ...), systemd's own
// units and targets, and every name starting with "systemd".
bool ReservedServiceName(std::string_view name);

// The folders systemd reads units from, in its order (an administrator's
// first). A unit of the service's name in any of them takes the name.
extern const std::string_view kUnitFolders[];
extern const std::size_t kUnitFolderCount;

// The kinds of unit a name could be taken by (NAME.socket starts
// NAME.service, NAME.target and NAME.service are one name to an
// administrator).
extern const std::string_view kUnitSuffixes[];
extern const std::size_t kUnitSuffixCount;

}  // namespace kv
