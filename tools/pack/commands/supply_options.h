// The signing and SBOM options the commands share, and the steps that
// apply them to what a command writes.
#pragma once
#include <string>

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

// The path of a temporary file beside `output`: ".NAME.PID.WHAT".
std::string TemporaryBeside(const std::string& output, const std::string& what);

}  // namespace kv::pack
