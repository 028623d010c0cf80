// The builder's Windows identity options (icon, version information,
// manifest, time stamp) turned into the resources a launcher carries.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "resources.h"

namespace kv::pack {

// What a Windows program shows of itself, written into the launcher when
// set (PE only).
struct WindowsIdentity {
    // RT_ICON and RT_GROUP_ICON resources; when not empty they replace every
    // icon the stub carries, so that theirs is the first group.
    std::vector<Resource> icon;
    // RT_VERSION 1; replaces every version resource of the stub.
    std::optional<Bytes> version;
    // RT_MANIFEST 1, in the language of the stub's (US English when it has
    // none).
    std::optional<std::string> manifest;
    // The COFF header's TimeDateStamp; the stub's is kept otherwise.
    std::optional<uint32_t> timeStamp;
    // The bill of materials (RCDATA "KELVORA-SBOM", which the launcher never
    // reads). A stub's is dropped in any case: it described other contents.
    std::optional<std::string> sbom;
};

struct IdentityOptions {
    std::string icon;            // an .ico file
    std::string manifest;        // a manifest file
    std::string executionLevel;  // asInvoker, highestAvailable, requireAdministrator
    std::optional<std::string> fileVersion, productVersion, company, productName, fileDescription, copyright,
        originalFilename, internalName;

    bool AnyVersion() const;
    // The options given, as "--icon, --company", or "" when none is.
    std::string Given() const;
};

// Checks what needs no file: the version numbers and texts. The message
// names the option.
bool CheckIdentityTexts(const IdentityOptions& o, std::string* error);

// Reads the icon and manifest files and lays out the resources. Version
// fields not given keep the stub's (a launcher packed before); a fresh
// version takes the output's file name as its original file name and the
// file version as the product version. The execution level is set in the
// given manifest, else in the stub's.
bool PrepareIdentity(const IdentityOptions& o, const std::vector<Resource>& stubResources, const std::string& outputFileName,
                     WindowsIdentity* out, std::string* error);

}  // namespace kv::pack
