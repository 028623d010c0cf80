// `kelvora-pack msi`: a Windows Installer package of a configured launcher
// and the application's files, compiled from a generated WiX source by
// Debian's wixl.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::pack {

struct MsiOptions {
    std::string launcher;  // a configured Windows launcher
    std::string output;    // the .msi to write
    // FILE[=DEST] or DIR[=DEST]: DEST is the installed path below the
    // product's folder (a directory's contents go below it; "." is the
    // folder itself).
    std::vector<std::string> adds;
    // Taken from the launcher's version information unless given.
    std::optional<std::string> productName, manufacturer, version;
    std::optional<std::string> upgradeCode;
    bool service = false;       // install the launcher as its service
    bool startService = false;  // and start it at the end of the install
    bool noShortcut = false;
    bool desktopShortcut = false;  // a shortcut on the desktop as well
    // EXT[=DESCRIPTION]: the file types the launcher opens.
    std::vector<std::string> fileAssociations;
    // Installed for the current user alone, without elevation, below
    // %LOCALAPPDATA%\Programs; the registry entries go below HKCU.
    bool perUser = false;
    bool keepWxs = false;  // keep the WiX source beside the package
    bool force = false;    // replace a kept WiX source that was edited
    std::string wixl;      // the wixl program (default: from PATH)
};

// One file of the package: read from `source`, installed as `dest` ('/'
// between parts) below the product's folder.
struct MsiFile {
    std::string source;
    std::string dest;
};

// A file type the launcher opens: `extension` without its dot, in lower
// case; `progId` is the product name's letters and digits, a dot and the
// extension.
struct MsiAssociation {
    std::string extension, progId, description;
};

// The msiexec property that carries a named service account's password:
// `msiexec /i app.msi KV_SERVICE_PASSWORD=...`; never logged.
inline constexpr const char* kMsiPasswordProperty = "KV_SERVICE_PASSWORD";
// The password action's file name beside the stubs of a target.
inline constexpr const char* kMsiPasswordActionFile = "kelvora-msi-password.dll";

// Everything the WiX source is made from, checked.
struct MsiPlan {
    std::string arch;  // "x64" or "x86"
    std::string productName, manufacturer, version, upgradeCode;
    std::vector<MsiFile> files;  // the launcher first
    bool shortcut = true;
    bool desktopShortcut = false;
    bool perUser = false;
    std::vector<MsiAssociation> associations;
    // The service, when installed: its name and the launcher's switches with
    // their arguments.
    std::string serviceName, installCommand, uninstallCommand;
    bool startService = false;
    // A service of a named account: the variable the launcher reads its
    // password from (service-password-env), filled at installation from the
    // hidden property kMsiPasswordProperty by the custom action DLL
    // `passwordAction` (the stubs' kelvora-msi-password.dll, set by the
    // command). Empty for every other account.
    std::string passwordVariable, passwordAction;
    // What the user should know about the package (not errors).
    std::vector<std::string> notes;
};

// Reads the launcher and the files and checks everything the package needs;
// nothing is written. False with a message naming what is wrong, and the
// exit status for it in `status`: 1 a file could not be read or is no
// Windows launcher, 2 a value the package cannot carry.
bool PlanMsi(const MsiOptions& options, MsiPlan* plan, std::string* error, int* status = nullptr);

}  // namespace kv::pack
