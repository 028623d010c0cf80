/*
 * Turns the options for an MSI into an MsiPlan and refuses what Windows Installer or WiX could not
 * carry; the package itself is not written here. PlanMsi calls PlanMsiChecked and turns its result
 * and the shared flag g_readFailure into a status. PlanMsiChecked reads the launcher first,
 * because names, version and service settings come from it unless an option overrides them. The
 * product name must be settled before the upgrade code and the file associations, which are
 * derived from it. Texts pass CheckWixText, and those meant for formatted columns
 * CheckFormattedText as well, before the plan counts as good.
 */
#include "msi_package.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "added_files.h"
#include "plan_failure.h"
#include "base/archive_writer.h"
#include "base/digest.h"
#include "common/archive_format.h"
#include "common/service_account.h"
#include "common/settings_table.h"
#include "model/launcher_file.h"
#include "base/text.h"
#include "windows/version_info.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// ---- names ----

constexpr std::size_t kMaxMsiName = 255;
constexpr std::size_t kMaxMsiFiles = 32000;  // the File table's sequence is a 16-bit number

// A name Windows Installer can carry as one file or folder name: printable
// ASCII (the package is written in one code page), none of the characters
// Windows forbids, not "." or "..", no trailing dot or space, no device name.
bool CheckPartName(const std::string& part, const std::string& what, std::string* error) {
    // Has to come first: back() and front() further down need at least one character.
    if (part.empty()) return Fail(error, what + ": an empty name");
    if (part.size() > kMaxMsiName) return Fail(error, what + ": a name longer than 255 characters");
    for (char c : part) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F)
            return Fail(error, what + ": \"" + part + "\" holds a character other than printable ASCII, which the package cannot carry");
        // strchr would also match the terminating NUL, but `c` cannot be 0 here, as the range test
        // above has already refused control characters.
        if (std::strchr("\\/:*?\"<>|", c))
            return Fail(error, what + ": \"" + part + "\" holds '" + std::string(1, c) + "', which Windows forbids in a file name");
    }
    if (part == "." || part == "..") return Fail(error, what + ": \"" + part + "\" is not a name");
    if (part.back() == '.' || part.back() == ' ')
        return Fail(error, what + ": \"" + part + "\" ends in a dot or a space, which Windows drops");
    if (part.front() == ' ') return Fail(error, what + ": \"" + part + "\" starts with a space");
    if (IsDevicePart(part.data(), part.size())) return Fail(error, what + ": \"" + part + "\" is a Windows device name");
    return true;
}

// Text that goes into a formatted column (the service's name and the
// commands): brackets and braces would be read as properties there.
bool CheckFormattedText(const std::string& text, const std::string& what, std::string* error) {
    // An empty text passes. Where one is not allowed, as for the service name or a description
    // after '=', the caller tests for it beforehand.
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F)
            return Fail(error, what + ": \"" + text + "\" holds a character other than printable ASCII, which the package cannot carry");
        if (std::strchr("[]{}", c))
            return Fail(error, what + ": \"" + text + "\" holds '" + std::string(1, c) +
                                   "', which Windows Installer would read as a property reference");
    }
    return true;
}

// Where msi and deb differ in the files they add: Windows names, compared
// as Windows does.
const AddedFileRules kMsiNames = {CheckPartName, "/\\", "the product's folder", kMaxMsiFiles, true, ""};

// "1.2.3" (two or three numbers given; a fourth is allowed only as 0), at
// most 255.255.65535: the form Windows Installer compares.
bool ParseMsiVersion(const std::string& text, const std::string& what, std::string* out, std::string* error) {
    std::vector<unsigned long> parts;
    std::size_t i = 0;
    // The loop ends only by the break or a return. `i` may equal the size after a trailing dot:
    // "1.2." comes back with i = 4, finds no digit there and is refused, as is an empty text.
    while (i <= text.size()) {
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        // At most six digits a part, so strtoul cannot overflow and a number slightly too large
        // still gets the clearer range message below: "1.2.70000" is reported as beyond
        // 255.255.65535, not as malformed.
        if (j == i || j - i > 6) return Fail(error, what + ": \"" + text + "\" is not a version of the form major.minor.build");
        parts.push_back(std::strtoul(text.substr(i, j - i).c_str(), nullptr, 10));
        if (j == text.size()) break;
        if (text[j] != '.') return Fail(error, what + ": \"" + text + "\" is not a version of the form major.minor.build");
        i = j + 1;
    }
    if (parts.size() < 2 || parts.size() > 4)
        return Fail(error, what + ": \"" + text + "\" is not a version of the form major.minor.build");
    if (parts.size() == 4 && parts[3] != 0)
        return Fail(error, what + ": \"" + text + "\" has a fourth part, which Windows Installer ignores when it "
                                  "compares versions (an upgrade would not be seen); give --version major.minor.build");
    parts.resize(3, 0);
    if (parts[0] > 255 || parts[1] > 255 || parts[2] > 65535)
        return Fail(error, what + ": \"" + text + "\" is beyond 255.255.65535, the largest version Windows Installer knows");
    *out = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
    return true;
}

// Takes the GUID with or without braces (38 or 36 characters) and gives it back without them. The
// letters are raised to upper case, the form Windows Installer requires. `out` is left alone when
// the text is refused.
bool ParseGuid(const std::string& text, std::string* out, std::string* error) {
    std::string s = text;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    bool ok = s.size() == 36;
    for (std::size_t i = 0; ok && i < s.size(); ++i) {
        // The hyphens belong at 8, 13, 18 and 23, after groups of 8, 4, 4 and 4 digits; every
        // other place must hold a hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) ok = s[i] == '-';
        else ok = std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
    }
    if (!ok) return Fail(error, "--upgrade-code: \"" + text + "\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    *out = s;
    return true;
}

// WiX's preprocessor would replace "$(...)" and "!(...)" in any text.
bool CheckWixText(const std::string& text, const std::string& what, std::string* error) {
    // Only these two openings count; a lone '$' or '(' passes, so "Tools (beta)" is a fine name.
    if (text.find("$(") != std::string::npos || text.find("!(") != std::string::npos)
        return Fail(error, what + ": \"" + text + "\" holds \"$(\" or \"!(\", which WiX reads as a variable");
    return true;
}

// The launcher's command with its switch: the switch alone, or with the
// service's name, description and start type when the launcher takes them
// from its command line.
std::string ServiceCommand(const std::string& switchText, const std::map<unsigned, std::string>& settings) {
    auto get = [&](unsigned id) {
        const auto it = settings.find(id);
        return it == settings.end() ? std::string() : it->second;
    };
    const std::string arguments = get(kServiceArguments);
    // With arguments on, a switch "/install", the name "Acme", the description "Acme jobs" and
    // manual start "1" give: /install "Acme" "Acme jobs" 0. The last word is 1 when manual start
    // is unset or begins with '0'.
    if (arguments.empty() || arguments[0] == '0') return switchText;
    const std::string manual = get(kManualStart);
    return switchText + " \"" + get(kServiceName) + "\" \"" + get(kServiceDescription) + "\" " +
           (!manual.empty() && manual[0] != '0' ? "0" : "1");
}

// ---- file associations ----

constexpr std::size_t kMaxExtension = 32;
constexpr std::size_t kMaxProgId = 39;  // the longest ProgID COM takes

// Types Windows itself runs or resolves: taking one over would break every
// program or shortcut of that type on the machine.
constexpr const char* kSystemExtensions[] = {"exe", "com", "bat", "cmd", "lnk", "pif", "scr", "msi",
                                             "msp", "dll", "sys", "cpl", "url", "reg"};

// The product name's ASCII letters and digits ("App" before a leading digit
// or for a name without any), cut so that NAME.EXT fits a ProgID.
std::string ProgIdFor(const std::string& productName, const std::string& extension) {
    // "Acme Orders" with "acme" gives "AcmeOrders.acme"; "3D View" gives "App3DView.acme", since a
    // ProgID must not start with a digit.
    std::string name;
    for (char c : productName)
        if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) name.insert(0, "App");
    // The dot and the extension are taken off the 39 characters first: "acme" leaves 34 for the
    // name. The extension must already be within kMaxExtension, which leaves at least 6; one
    // longer than 38 would make the unsigned subtraction wrap.
    name.resize(std::min(name.size(), kMaxProgId - 1 - extension.size()));
    return name + "." + extension;
}

// EXT[=DESCRIPTION]: the extension with or without its leading dot (kept in
// lower case, as Windows compares them), letters, digits, '_' and '-' only;
// the description is shown by Explorer as the type's name.
bool ParseAssociation(const std::string& argument, const std::string& productName, MsiAssociation* out,
                      std::string* error) {
    const std::string what = "--file-association \"" + argument + "\"";
    const std::size_t eq = argument.find('=');
    // Without '=' `eq` is npos and the whole argument is the extension. Just one leading dot is
    // removed, so ".tar.gz" becomes "tar.gz" and is refused below with the advice to give "gz".
    std::string extension = argument.substr(0, eq);
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    if (extension.empty()) return Fail(error, what + ": no extension given (EXT[=DESCRIPTION], for example acme=\"Acme order\")");
    if (extension.find('.') != std::string::npos)
        return Fail(error, what + ": \"" + extension + "\" holds a dot; an extension is the part after the last dot, "
                                   "give that alone (" + extension.substr(extension.rfind('.') + 1) + ")");
    for (char c : extension) {
        const unsigned char u = static_cast<unsigned char>(c);
        // isalnum follows the locale and might accept a byte from 0x80 up; the second test refuses
        // those in any locale.
        if (!std::isalnum(u) || u >= 0x80) {
            if (c == '_' || c == '-') continue;
            const std::string shown = u < 0x20 || u >= 0x7F ? "a character other than printable ASCII"
                                                             : "'" + std::string(1, c) + "'";
            return Fail(error, what + ": the extension holds " + shown + "; it takes letters, digits, '_' and '-' only");
        }
    }
    if (extension.size() > kMaxExtension)
        return Fail(error, what + ": the extension is longer than " + std::to_string(kMaxExtension) + " characters");
    // Lowered before the comparison, so "EXE" is caught as well. The check for repeated extensions
    // in PlanMsiChecked relies on this form too.
    extension = Lower(extension);
    for (const char* system : kSystemExtensions)
        if (extension == system)
            return Fail(error, what + ": ." + extension + " files are run by Windows itself; a package must not take them over");
    out->extension = extension;
    out->progId = ProgIdFor(productName, extension);
    // "acme=Acme order" gives "Acme order"; plain "acme" for the product "Viewer" gives "Viewer
    // file". An '=' with nothing after it is refused rather than taken as the default.
    out->description = eq == std::string::npos ? productName + " file" : argument.substr(eq + 1);
    if (eq != std::string::npos && out->description.empty())
        return Fail(error, what + ": the description after '=' is empty (leave out '=' for \"" + productName + " file\")");
    if (out->description.size() > 255) return Fail(error, what + ": the description is longer than 255 characters");
    return CheckWixText(out->description, what, error) && CheckFormattedText(out->description, what, error);
}

bool PlanMsiChecked(const MsiOptions& o, MsiPlan* plan, std::string* error);

}  // namespace

// The status is 0 for a good plan, 1 when g_readFailure is set and 2 for any other refusal, such
// as options that contradict each other. `status` may be null. On failure the plan can be partly
// filled and must not be used.
bool PlanMsi(const MsiOptions& o, MsiPlan* plan, std::string* error, int* status) {
    bool ok = PlanMsiChecked(o, plan, error);
    if (status) *status = ok ? 0 : g_readFailure ? 1 : 2;
    return ok;
}

namespace {

bool PlanMsiChecked(const MsiOptions& o, MsiPlan* plan, std::string* error) {
    *plan = MsiPlan{};
    // The flag outlives a call, so it is cleared here; otherwise an earlier failure could turn a
    // later status 2 into 1.
    g_readFailure = false;
    // Missing and contradicting options are refused before any file is opened, so such a call gets
    // the same answer whether or not the launcher can be read.
    if (o.output.empty()) return Fail(error, "msi: --output is required");
    if (o.launcher.empty()) return Fail(error, "msi: --launcher is required (a launcher written by 'kelvora-pack build')");
    if (o.startService && !o.service) return Fail(error, "--start-service installs nothing to start without --service");
    if (o.perUser && o.service)
        return Fail(error, "--per-user cannot be used with --service: a service is installed for the whole machine, "
                           "which needs an administrator; install per machine (leave out --per-user)");

    InputFile file;
    LauncherInfo info;
    if (!ReadInputFile(o.launcher, &file, error)) return ReadFail(error, *error);
    if (!ReadLauncher(file.bytes(), &info, error, false)) return ReadFail(error, o.launcher + ": " + *error);
    if (info.kind != LauncherKind::WindowsPe) return ReadFail(error, o.launcher + ": a Linux launcher; an MSI installs a Windows one");
    if (info.machine == 0x8664) plan->arch = "x64";
    else if (info.machine == 0x14C) plan->arch = "x86";
    else return ReadFail(error, o.launcher + ": neither an x86-64 nor an i386 launcher");

    VersionInfo version;
    bool haveVersion = false;
    // Only the first version resource is looked at. If it cannot be decoded, the reason is dropped
    // and the launcher is treated as having no version information; the plan can still succeed
    // when the options give the name, manufacturer and version.
    for (const Resource& r : info.resources) {
        if (!r.type.IsId(kRtVersion)) continue;
        std::string ignored;
        haveVersion = DecodeVersionInfo(r.data.empty() ? r.source : ByteView(r.data), &version, &ignored);
        break;
    }
    // A value given here, else the launcher's own.
    auto take = [&](const std::optional<std::string>& given, const char* key, const char* buildOption,
                    const char* msiOption, std::string* out) -> bool {
        // A given option wins even when it is empty, while an empty value in the launcher counts
        // as missing. An empty product name given this way is then refused by CheckPartName.
        const std::string* v = haveVersion ? version.Find(key) : nullptr;
        if (given) *out = *given;
        else if (v && !v->empty()) *out = *v;
        else
            return Fail(error, o.launcher + ": the launcher's version information has no " + key + ": build it with --" +
                                   buildOption + ", or give --" + msiOption + " here");
        return true;
    };
    if (!take(o.productName, "ProductName", "product-name", "product-name", &plan->productName) ||
        !take(o.manufacturer, "CompanyName", "company", "manufacturer", &plan->manufacturer))
        return false;
    if (!CheckPartName(plan->productName, "the product name", error)) return false;
    // The manufacturer is not held to the rules of a file name, just to printable ASCII:
    // "Acme/West" passes here but would be refused as a product name.
    for (char c : plan->manufacturer) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F)
            return Fail(error, "the manufacturer: \"" + plan->manufacturer + "\" holds a character other than printable ASCII, which the package cannot carry");
    }
    // The option wins; otherwise the launcher's product version is used, unless it equals a
    // default VersionNumber, which counts as none. Both go through ParseMsiVersion, so a fourth
    // part other than 0 is refused from either source.
    if (o.version) {
        if (!ParseMsiVersion(*o.version, "--version", &plan->version, error)) return false;
    } else if (haveVersion && version.productVersion != VersionNumber{}) {
        if (!ParseMsiVersion(FormatVersionNumber(version.productVersion), o.launcher + ": the product version",
                             &plan->version, error))
            return false;
    } else {
        return Fail(error, o.launcher + ": the launcher has no product version: build it with --file-version or "
                                        "--product-version, or give --version here");
    }
    if (o.upgradeCode) {
        if (!ParseGuid(*o.upgradeCode, &plan->upgradeCode, error)) return false;
    } else {
        // Windows Installer finds earlier versions of a product by its upgrade code. Derived from
        // the product name alone, it stays the same from version to version; a renamed product
        // gets another code and needs --upgrade-code to replace the old one. Changing the text in
        // front of the name would cut every product off from its installed versions.
        plan->upgradeCode = NameBasedGuid("upgrade-code\n" + plan->productName);
    }

    const std::string launcherName = fs::path(o.launcher).filename().string();
    if (!CheckPartName(launcherName, "the launcher's file name", error)) return false;
    // The launcher goes in under its own file name, without any folder, ahead of the added files.
    std::vector<AddedFile> files = {{o.launcher, launcherName}};
    for (const std::string& add : o.adds)
        if (!ParseAddArgument(add, kMsiNames, &files, error, &g_readFailure)) return false;
    // The launcher counts as well, so 31999 added files can join it.
    if (files.size() > kMaxMsiFiles)
        return Fail(error, "more than " + std::to_string(kMaxMsiFiles) + " files, more than a package holds");
    // Built from the whole list, so an added file is compared with the launcher's name and not
    // just with the other added ones.
    std::vector<PlannedDestination> destinations;
    for (const AddedFile& f : files) {
        plan->files.push_back({f.source, f.dest});
        destinations.push_back({f.dest, f.source});
    }
    if (!CheckDestinationsUnique(destinations, kMsiNames, error)) return false;
    // Source paths are checked as well as installed ones: a build folder named "$(out)" is refused
    // although that name is never installed.
    for (const MsiFile& f : plan->files)
        if (!CheckWixText(f.source, "a file to install", error) || !CheckWixText(f.dest, f.source, error)) return false;
    if (!CheckWixText(plan->productName, "the product name", error) ||
        !CheckWixText(plan->manufacturer, "the manufacturer", error))
        return false;
    plan->shortcut = !o.noShortcut;
    plan->desktopShortcut = o.desktopShortcut;
    plan->perUser = o.perUser;
    for (const std::string& argument : o.fileAssociations) {
        MsiAssociation a;
        if (!ParseAssociation(argument, plan->productName, &a, error)) return false;
        // Extensions are already in lower case without their dot, so ".Acme" and "acme=Order"
        // count as the same one.
        for (const MsiAssociation& before : plan->associations)
            if (before.extension == a.extension)
                return Fail(error, "--file-association \"" + argument + "\": ." + a.extension + " is given twice");
        plan->associations.push_back(a);
    }
    // This adds a note and never refuses the plan. A location that is not stored counts as 2 and
    // raises none; a stored "1" is reported as a folder beside the launcher. Per-user packages are
    // left out, as the note is about Program Files.
    if (!o.perUser) {
        const auto it = info.settings.find(kExtractLocation);
        const long location = it == info.settings.end() ? 2 : std::strtol(it->second.c_str(), nullptr, 10);
        if (info.ArchiveBytes().size() > 1 && (location == 0 || location == 1))
            plan->notes.push_back(o.launcher + " extracts its embedded files " +
                                  (location == 0 ? "beside itself" : "into a folder beside itself") +
                                  " (--extract-location " + std::to_string(location) +
                                  "); below Program Files only administrators may write: build it with "
                                  "--extract-location 2 to extract into the user's temporary folder");
    }

    if (o.service) {
        // Reads stored settings alone: one that is missing comes back empty, with no shipped value
        // in its place, and the tests below then refuse an empty name or switch.
        const auto text = [&](unsigned id) {
            const auto it = info.settings.find(id);
            return it == info.settings.end() ? std::string() : it->second;
        };
        plan->serviceName = text(kServiceName);
        if (plan->serviceName.empty())
            return Fail(error, o.launcher + ": --service: the launcher has no service name; build it with --service-name");
        // Both switches are required, since the package has to remove the service as well as
        // install it.
        if (text(kInstallSwitch).empty() || text(kUninstallSwitch).empty())
            return Fail(error, o.launcher + ": --service: the launcher's install or uninstall switch is empty");
        // Both commands take their arguments by the same rule, so a launcher that reads the
        // service's name from its command line gets it when uninstalling too.
        plan->installCommand = ServiceCommand(text(kInstallSwitch), info.settings);
        plan->uninstallCommand = ServiceCommand(text(kUninstallSwitch), info.settings);
        // The name, and the description with it, reach the WiX source in the
        // ServiceControl row and the commands of the custom actions.
        if (!CheckWixText(plan->serviceName, "the service name", error) ||
            !CheckWixText(text(kServiceDescription), "the service description", error) ||
            !CheckWixText(plan->installCommand, "the service's install command", error) ||
            !CheckWixText(plan->uninstallCommand, "the service's uninstall command", error) ||
            !CheckFormattedText(plan->serviceName, "the service name", error) ||
            !CheckFormattedText(plan->installCommand, "the service's install command", error) ||
            !CheckFormattedText(plan->uninstallCommand, "the service's uninstall command", error))
            return false;
        // A named account's password is read at installation from the
        // variable the launcher names, else asked on the console; the
        // installer runs the install switch where nobody can answer, and
        // fills the variable from its property.
        const std::string account = text(kServiceAccount);
        // Refused while planning because the failure would otherwise show only on the user's
        // machine. Accounts of any other kind pass without a variable.
        if (ClassifyServiceAccount(account.c_str()) == AccountKind::Named && text(kServicePasswordEnv).empty())
            return Fail(error, o.launcher + ": --service: the service runs as " + account +
                                   ", an account with a password, which the launcher would ask for on the console "
                                   "while the package installs, where nobody can type it: build the launcher with "
                                   "--service-password-env VARIABLE (the package then takes the password as the msiexec "
                                   "property KV_SERVICE_PASSWORD), or give it an "
                                   "account without a password (NT SERVICE\\, NT AUTHORITY\\LocalService, "
                                   "NT AUTHORITY\\NetworkService, a managed service account DOMAIN\\name$)");
        // The installer hands the password to the install switch through
        // the variable (see wix_source): its name goes into the action's
        // data, '|'-separated.
        if (ClassifyServiceAccount(account.c_str()) == AccountKind::Named) {
            // Stays empty for accounts other than named ones. The name has to survive
            // '|'-separated data and formatted text, so separators, brackets, braces, spaces and
            // non-ASCII bytes are refused: "ACME_PW" passes, "ACME PW" does not.
            plan->passwordVariable = text(kServicePasswordEnv);
            for (char c : plan->passwordVariable)
                if (c == '|' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' ||
                    static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
                    return Fail(error, o.launcher + ": --service: the password variable " + plan->passwordVariable +
                                           " is not a name the installer can pass on (letters, digits, _ and the like)");
            // Checked only for a named account, because only then does the command share the
            // '|'-separated data with the variable's name; a '|' would shift the fields after it.
            if (plan->installCommand.find('|') != std::string::npos)
                return Fail(error, o.launcher + ": --service: the service's install command holds a '|'");
        }
        // Copied only here, inside the service branch; --start-service without --service was
        // refused at the start.
        plan->startService = o.startService;
    }
    return true;
}

}  // namespace

}  // namespace kv::pack
