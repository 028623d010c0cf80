// `kelvora-pack rpm`: an rpm package of a Linux launcher or of an application
// image, the counterpart of the Debian package. This module checks the input
// and plans the package: its files, the recipe rpmbuild reads (header,
// scriptlets, file list). Nothing is written here.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux_package.h"

namespace kv::pack {

struct RpmOptions {
    std::string launcher;     // a Linux launcher written by 'kelvora-pack build'
    bool ownRuntime = false;  // an image: it brings its runtime, so no Java dependency
    std::string output;       // the .rpm to write
    std::vector<std::string> adds;  // FILE|DIR[=DEST] below the prefix
    std::optional<std::string> name, version, release, license, summary, description, packager, group, url, prefix;
    std::vector<std::string> dependencies;  // more dependencies, "name [op version]" or "(a or b)" each
    std::string copyright;              // a file installed as the package's license text
    std::string runtimeFolder;          // an image's runtime folder below the prefix
};

struct RpmPlan {
    std::string name, version, release, arch, license, summary, description, packager, group, url;
    std::string prefix;        // absolute, no trailing '/'
    std::string launcherPath;  // the installed launcher, absolute
    std::string serviceName;   // empty: no service
    std::string account;       // a named Linux account the service runs as, made at installation ("" for none)
    std::vector<std::string> dependencies;
    std::vector<PackageFile> files;  // the launcher first
    std::string binLink;             // /usr/bin/<name> leads here (relative)
    std::string licenseFile;         // the installed license text (a path of `files`), or ""
    // Shared libraries of the package itself (an image's runtime): their
    // names are left out of the dependencies rpm finds.
    std::vector<std::string> ownLibraries;
    std::vector<std::string> notes;
};

// rpm's rules: a name of letters, digits and "._+-" starting with a letter or
// digit; a version or release of letters, digits and "._+~^" starting with a
// letter or digit (no '-': it separates them).
bool RpmNameAllowed(std::string_view name, std::string* why);
bool RpmVersionAllowed(std::string_view version, std::string* why);

// Reads the launcher and the files, checks every value and plans the
// package. False with a message; `status` 1 for a file that could not be
// read or is no Linux launcher, 2 for a value the package cannot carry.
bool PlanRpm(const RpmOptions& options, RpmPlan* plan, std::string* error, int* status);

// The recipe rpmbuild reads: the header, the scriptlets of a service, the file
// list; `epoch` dates the changelog. Every '%' of a value is written as "%%".
std::string RpmSpecText(const RpmPlan& plan, long long epoch);

// The scriptlets of a service unit, as rpm runs them with $1 the number of
// instances left: enabled and started on the first install, restarted on an
// upgrade when enabled, stopped and disabled when erased; the data it kept
// stays.
std::string RpmPostScript(const std::string& unit);
std::string RpmPreunScript(const std::string& unit);
std::string RpmPostunScript(const std::string& unit);

}  // namespace kv::pack
