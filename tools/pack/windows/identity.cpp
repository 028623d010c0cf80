#include "identity.h"

#include <cstdlib>

#include "base/archive_writer.h"
#include "icon_file.h"
#include "manifest.h"
#include "base/text.h"
#include "version_info.h"

namespace kv::pack {

namespace {

// The version texts: option, string name.
struct TextOption {
    const char* option;
    const char* name;
    // A pointer to member, so that a loop over the table can reach the matching option of
    // whichever IdentityOptions it is given.
    std::optional<std::string> IdentityOptions::*field;
};

// BuildVersion, AnyVersion, Given and CheckIdentityTexts all loop over this table, so a row added
// here takes effect in all four. Its order is also the order in which Given lists the options.
const TextOption kTextOptions[] = {
    {"--company", "CompanyName", &IdentityOptions::company},
    {"--file-description", "FileDescription", &IdentityOptions::fileDescription},
    {"--internal-name", "InternalName", &IdentityOptions::internalName},
    {"--copyright", "LegalCopyright", &IdentityOptions::copyright},
    {"--original-filename", "OriginalFilename", &IdentityOptions::originalFilename},
    {"--product-name", "ProductName", &IdentityOptions::productName},
};

// The stub's version information, when it has some that reads.
bool StubVersion(const std::vector<Resource>& stubResources, VersionInfo* out) {
    for (const Resource& r : stubResources) {
        // A version resource that does not decode is passed over and its message dropped, so
        // damaged version data counts as having none instead of failing the build.
        if (!r.type.IsId(kRtVersion)) continue;
        std::string ignored;
        if (DecodeVersionInfo(r.data, out, &ignored)) return true;
    }
    return false;
}

// Starts from the stub's numbers and texts if it has any, lays the given options over them, fills
// in the missing defaults, and encodes the result. The order matters: defaults are set only for
// names that are still absent.
bool BuildVersion(const IdentityOptions& o, const std::vector<Resource>& stubResources, const std::string& outputFileName,
                  Bytes* out, std::string* error) {
    VersionInfo previous;
    const bool repacking = StubVersion(stubResources, &previous);
    VersionInfo info;
    if (repacking) {
        info.fileVersion = previous.fileVersion;
        info.productVersion = previous.productVersion;
        info.fileFlags = previous.fileFlags;
        info.fileType = previous.fileType;
    }
    // The texts, by name: the stub's, then those given.
    std::vector<std::pair<std::string, std::string>> texts;
    if (repacking) texts = previous.strings;
    // Replaces a text in place or appends it, so a given option overrides the stub's text without
    // adding a second string of that name.
    auto set = [&texts](const std::string& name, const std::string& value) {
        for (auto& [key, old] : texts) {
            if (key == name) {
                old = value;
                return;
            }
        }
        texts.emplace_back(name, value);
    };
    // Looks at the name alone, so a text that was set to empty still counts as present.
    auto has = [&texts](const std::string& name) {
        for (const auto& [key, value] : texts)
            if (key == name) return true;
        return false;
    };
    // The number is parsed into the numeric field, while the text is kept just as typed. Without
    // the option, the stub's text stays, and one is made from the number only if there is none.
    if (o.fileVersion) {
        if (!ParseVersionNumber(*o.fileVersion, &info.fileVersion, error)) return false;
        set("FileVersion", *o.fileVersion);
    } else if (!has("FileVersion")) {
        set("FileVersion", FormatVersionNumber(info.fileVersion));
    }
    // Without a stub version, the product version follows the file version, text included. With
    // one, the stub's product version stays even when --file-version changes the file version.
    if (o.productVersion) {
        if (!ParseVersionNumber(*o.productVersion, &info.productVersion, error)) return false;
        set("ProductVersion", *o.productVersion);
    } else if (!repacking) {
        info.productVersion = info.fileVersion;
        set("ProductVersion", o.fileVersion ? *o.fileVersion : FormatVersionNumber(info.fileVersion));
    }
    for (const TextOption& t : kTextOptions)
        if (const auto& value = o.*t.field) set(t.name, *value);
    // An original filename given as an empty text is present at this point, so the output's name
    // does not replace it, and the string is then left out below.
    if (!has("OriginalFilename") && !outputFileName.empty()) set("OriginalFilename", outputFileName);

    // The usual names in a fixed order, then any others the stub had; an
    // empty text removes its string.
    for (const char* name : kVersionStringNames)
        for (const auto& [key, value] : texts)
            if (key == name && !value.empty()) info.strings.emplace_back(key, value);
    // Second pass, for names outside the usual list: they keep the order they had in the stub.
    for (const auto& [key, value] : texts) {
        bool usual = false;
        for (const char* name : kVersionStringNames) usual = usual || key == name;
        if (!usual && !value.empty()) info.strings.emplace_back(key, value);
    }
    return EncodeVersionInfo(info, out, error);
}

}  // namespace

// Decides whether PrepareIdentity builds version information at all. An option given as an empty
// text counts, since it asks for a string to be removed.
bool IdentityOptions::AnyVersion() const {
    if (fileVersion || productVersion) return true;
    for (const TextOption& t : kTextOptions)
        if (this->*t.field) return true;
    return false;
}

// Joins the names with commas, as in "--icon, --manifest". The icon, manifest and execution level
// are plain strings, so for them empty means not given; the version options are optionals and
// count even when empty.
std::string IdentityOptions::Given() const {
    std::string list;
    auto add = [&list](const char* option) { list += (list.empty() ? "" : ", ") + std::string(option); };
    if (!icon.empty()) add("--icon");
    if (fileVersion) add("--file-version");
    if (productVersion) add("--product-version");
    for (const TextOption& t : kTextOptions)
        if (this->*t.field) add(t.option);
    if (!manifest.empty()) add("--manifest");
    if (!executionLevel.empty()) add("--execution-level");
    return list;
}

// The parsed numbers are thrown away; BuildVersion parses them again when it needs them. `error`
// must not be null, because the option's name is put in front of the message already in it.
bool CheckIdentityTexts(const IdentityOptions& o, std::string* error) {
    VersionNumber ignored;
    if (o.fileVersion && !ParseVersionNumber(*o.fileVersion, &ignored, error)) {
        *error = "--file-version: " + *error;
        return false;
    }
    if (o.productVersion && !ParseVersionNumber(*o.productVersion, &ignored, error)) {
        *error = "--product-version: " + *error;
        return false;
    }
    for (const TextOption& t : kTextOptions) {
        const auto& value = o.*t.field;
        if (!value) continue;
        std::u16string wide;
        if (!Utf8ToUtf16(*value, &wide)) return Fail(error, std::string(t.option) + ": the text is not valid UTF-8");
        // The length is counted in UTF-16 units, so a character outside the basic plane counts as
        // two.
        if (wide.size() > kMaxVersionText)
            return Fail(error, std::string(t.option) + ": the text is longer than " + std::to_string(kMaxVersionText) +
                                   " characters");
    }
    return true;
}

// Works on a local identity and hands it over at the end, so `out` is untouched on failure. Parts
// that no option asks for stay unset.
bool PrepareIdentity(const IdentityOptions& o, const std::vector<Resource>& stubResources, const std::string& outputFileName,
                     WindowsIdentity* out, std::string* error) {
    WindowsIdentity identity;
    if (!o.icon.empty()) {
        InputFile file;
        std::vector<IconImage> images;
        if (!ReadInputFile(o.icon, &file, error)) return false;
        if (!ParseIconFile(file.bytes(), &images, error)) return Fail(error, o.icon + ": " + *error);
        IconResources(images, 0, &identity.icon);  // copies the images: the file may go
    }
    if (o.AnyVersion()) {
        Bytes version;
        if (!BuildVersion(o, stubResources, outputFileName, &version, error)) return false;
        identity.version = std::move(version);
    }
    std::string manifest;
    bool haveManifest = false;
    if (!o.manifest.empty()) {
        Bytes data;
        if (!ReadWholeFile(o.manifest, &data, error)) return false;
        manifest.assign(data.begin(), data.end());
        if (!CheckManifest(manifest, error)) return Fail(error, o.manifest + ": " + *error);
        haveManifest = true;
    }
    // The level is an edit to a manifest, so one is needed: the file given with --manifest comes
    // first, then the stub's. The stub's manifest is looked up only here; without this option it
    // is not copied into the identity.
    if (!o.executionLevel.empty()) {
        if (!haveManifest) {
            for (const Resource& r : stubResources) {
                if (r.type.IsId(kRtManifest) && r.name.IsId(kManifestId)) {
                    manifest.assign(r.data.begin(), r.data.end());
                    haveManifest = true;
                    break;
                }
            }
            if (!haveManifest)
                return Fail(error, "--execution-level: the stub carries no manifest to set it in; give one with --manifest");
        }
        // The manifest is checked again after the edit, so a stub's manifest, which has not been
        // checked before, passes the same test as one from a file.
        if (!SetExecutionLevel(&manifest, o.executionLevel, error) || !CheckManifest(manifest, error))
            return Fail(error, "--execution-level: " + *error);
    }
    if (haveManifest) identity.manifest = std::move(manifest);
    // Runs whether or not an option was given, so a malformed variable fails the call even with no
    // identity options.
    if (!SourceDateEpoch(&identity.timeStamp, error)) return false;
    *out = std::move(identity);
    return true;
}

}  // namespace kv::pack
