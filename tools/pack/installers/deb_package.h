// `kelvora-pack deb`: a Debian package of a Linux launcher or of an
// application image. This module checks the input and plans the package:
// which files go where, with which modes, and the texts the package carries
// (control file, maintainer scripts, systemd unit, desktop entry). Nothing is
// written here; deb_tree lays the plan out for dpkg-deb.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux_package.h"

namespace kv::pack {

struct DebOptions {
    std::string launcher;     // a Linux launcher written by 'kelvora-pack build'
    bool ownRuntime = false;  // it comes with its runtime (an image): no Java dependency
    std::string output;    // the .deb to write
    // FILE|DIR[=DEST]: DEST is the installed path below the prefix.
    std::vector<std::string> adds;
    std::optional<std::string> name;         // default: the launcher's file name
    std::optional<std::string> version;      // required: a Linux launcher has no version information
    std::optional<std::string> maintainer;   // required: "Name <address>"
    std::optional<std::string> section;      // default: misc
    std::optional<std::string> description;  // default: the service description, else one made of the name
    std::optional<std::string> prefix;       // default: /opt/<name>
    std::vector<std::string> depends;        // more relations, "pkg (>= 1.0) | other" each
    bool desktop = false;                    // a desktop entry in /usr/share/applications
    std::string icon;                        // a square PNG shown by the desktop entry
    std::string categories;                  // the desktop entry's Categories (default: Utility;)
    std::string copyright;                   // a file installed as /usr/share/doc/<name>/copyright
    std::string dpkgDeb;                     // the dpkg-deb program (default: from PATH)
    // An image's runtime folder, as installed below the prefix: its ELF
    // programs and libraries are stripped in the package (the folder itself
    // is left as it is).
    std::string runtimeFolder;
    std::string strip;                       // the strip program (default: from PATH)
    std::string shlibdeps;                   // the dpkg-shlibdeps program (default: from PATH)
};

// A file of the package (the Linux packages' one kind of file).
using DebFile = PackageFile;

struct DebPlan {
    std::string name, version, arch, maintainer, section, synopsis, depends;
    // The relations of `depends` read from the launcher program itself.
    std::vector<std::string> launcherDepends;
    std::string prefix;         // absolute, no trailing '/'
    std::string launcherPath;   // the installed launcher, absolute
    std::string serviceName;    // empty: no service
    bool desktop = false;
    std::vector<DebFile> files;  // the launcher first
    // The control area: control, then the maintainer scripts when there is a
    // service (postinst, prerm, postrm).
    std::vector<DebFile> control;
    // /usr/bin/<name> leads here.
    std::string binLink;
    std::vector<std::string> notes;
};

// Debian's rules for a package name: lower-case letters, digits and "+-.",
// at least two characters, starting with a letter or digit.
bool DebNameAllowed(std::string_view name, std::string* why);
// [epoch:]upstream[-revision]: the epoch digits, the upstream version starting
// with a digit and holding letters, digits and ".+~" (and '-' only when a
// revision follows), the revision letters, digits and ".+~".
bool DebVersionAllowed(std::string_view version, std::string* why);

// Reads the launcher (or image) and the files, checks every value the
// package carries and plans it; nothing is written. False with a message and
// the exit status in `status`: 1 a file could not be read or is not a Linux
// launcher, 2 a value the package cannot carry. `epoch` dates the changelog.
bool PlanDeb(const DebOptions& options, long long epoch, DebPlan* plan, std::string* error, int* status = nullptr);

// The Installed-Size field: KiB, each file rounded up, each folder one; the
// files' sizes as they are laid out below `root`.
unsigned long long InstalledSizeKiB(const DebPlan& plan, const std::string& root);

// The control file's text, with the installed size.
std::string DebControlText(const DebPlan& plan, unsigned long long installedKiB);

}  // namespace kv::pack
