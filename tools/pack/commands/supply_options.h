// The signing and SBOM options the commands share, and the steps that
// apply them to what a command writes.
#pragma once
#include <string>
#include <vector>

#include "installers/linux_package.h"
#include "supply/sbom.h"
#include "supply/signing.h"

namespace CLI {
class App;
}

namespace kv::pack {

// --sign-pkcs12, --sign-password-env, --sign-pkcs11-module, --sign-key,
// --sign-pin-env, --sign-cert, --timestamp, --sign-description, --sign-url,
// --osslsigncode.
void AddSigningOptions(CLI::App& app, SigningOptions* o);

// --sbom FILE.
void AddSbomOption(CLI::App& app, std::string* sbom);

// The installed name of a package's SBOM, beside the application.
constexpr const char* kInstalledSbomName = "sbom.cdx.json";

// Where a Linux package installs its SBOM: PREFIX/sbom.cdx.json below the
// package's root (no leading '/').
std::string InstalledSbomDest(const std::string& prefix);

// The bill of materials of what a Linux package (deb, rpm) installs, its
// subject set by the caller: `files` (the launcher first) read from the tree
// `root` as it is finally packaged (a runtime stripped, an archive trained
// again), written into the tree at InstalledSbomDest(prefix) with mode 0644
// and the time `epoch`. False with the message, also when the package
// installs a file of its own there.
bool AddSbomToTree(const std::vector<PackageFile>& files, const std::string& prefix, const std::string& root,
                   long long epoch, Sbom* sbom, std::string* error);

// The path of a temporary file beside `output`: ".NAME.PID.WHAT".
std::string TemporaryBeside(const std::string& output, const std::string& what);

}  // namespace kv::pack
