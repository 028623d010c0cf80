#include "wix_source.h"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "base/digest.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// wixl reads a Source relative to its working directory (it refuses absolute
// ones): it runs in "/", and sources are named from there.
std::string SourceFromRoot(const std::string& path) {
    std::string p = fs::absolute(path).lexically_normal().string();
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    return p;
}

std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string GenerateWxs(const MsiPlan& plan) {
    const bool x64 = plan.arch == "x64";
    const std::string win64 = x64 ? " Win64=\"yes\"" : "";
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<!-- Written by kelvora-pack msi. -->\n"
                    "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n";
    x += "  <Product Id=\"*\" Name=\"" + XmlEscaped(plan.productName) + "\" Language=\"1033\" Version=\"" + plan.version +
         "\" Manufacturer=\"" + XmlEscaped(plan.manufacturer) + "\" UpgradeCode=\"" + plan.upgradeCode + "\">\n";
    // Per user: no ALLUSERS property, and the summary marks the package as
    // needing no elevation.
    x += std::string("    <Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"") +
         (plan.perUser ? "perUser" : "perMachine") + "\" />\n";
    // Every older version (and a rebuild of this one) is removed before this
    // one is installed; a newer one stops the install.
    x += "    <Upgrade Id=\"" + plan.upgradeCode + "\">\n";
    x += "      <UpgradeVersion Minimum=\"0.0.0\" IncludeMinimum=\"yes\" Maximum=\"" + plan.version +
         "\" IncludeMaximum=\"yes\" Property=\"KV_OLDER_FOUND\" />\n";
    x += "      <UpgradeVersion Minimum=\"" + plan.version +
         "\" IncludeMinimum=\"no\" OnlyDetect=\"yes\" Property=\"KV_NEWER_FOUND\" />\n";
    x += "    </Upgrade>\n";
    x += "    <Condition Message=\"A newer version of [ProductName] is already installed.\">NOT KV_NEWER_FOUND</Condition>\n";
    x += "    <Media Id=\"1\" Cabinet=\"product.cab\" EmbedCab=\"yes\" />\n";
    x += "    <Icon Id=\"launcher.exe\" SourceFile=\"" + XmlEscaped(SourceFromRoot(plan.files.front().source)) + "\" />\n";
    x += "    <Property Id=\"ARPPRODUCTICON\" Value=\"launcher.exe\" />\n";

    // The folder tree, from the files' destinations.
    struct Folder {
        std::string id;
        std::map<std::string, Folder> children;  // by lower-case name
        std::string name;
        std::vector<std::size_t> files;
    };
    Folder root;
    root.id = "INSTALLDIR";
    root.name = plan.productName;
    int folders = 0;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        Folder* f = &root;
        const std::string& dest = plan.files[i].dest;
        std::size_t start = 0;
        for (std::size_t slash = dest.find('/'); slash != std::string::npos; slash = dest.find('/', start)) {
            const std::string part = dest.substr(start, slash - start);
            Folder& child = f->children[Lower(part)];
            if (child.id.empty()) {
                child.id = "d" + std::to_string(++folders);
                child.name = part;
            }
            f = &child;
            start = slash + 1;
        }
        f->files.push_back(i);
    }
    std::vector<std::string> components;
    std::function<void(const Folder&, int)> emit = [&](const Folder& f, int depth) {
        const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
        x += pad + "<Directory Id=\"" + f.id + "\" Name=\"" + XmlEscaped(f.name) + "\">\n";
        for (std::size_t i : f.files) {
            const MsiFile& file = plan.files[i];
            // The launcher's id is "launcher": the commands written for it
            // read "[#launcher]".
            const std::string n = std::to_string(i);
            const std::string fileId = i == 0 ? "launcher" : "f" + n;
            const std::string name = file.dest.substr(file.dest.rfind('/') + 1);
            components.push_back("c" + n);
            x += pad + "  <Component Id=\"c" + n + "\" Guid=\"" +
                 NameBasedGuid("component\n" + plan.upgradeCode + "\n" + Lower(file.dest)) + "\"" + win64 + ">\n";
            x += pad + "    <File Id=\"" + fileId + "\" Name=\"" + XmlEscaped(name) + "\" Source=\"" +
                 XmlEscaped(SourceFromRoot(file.source)) + "\" KeyPath=\"yes\" />\n";
            if (i == 0 && plan.shortcut)
                x += pad + "    <Shortcut Id=\"StartMenuShortcut\" Target=\"[#launcher]\" Directory=\"ProgramMenuFolder\" Name=\"" +
                     XmlEscaped(plan.productName) + "\" WorkingDirectory=\"INSTALLDIR\" Icon=\"launcher.exe\" />\n";
            if (i == 0 && plan.desktopShortcut)
                x += pad + "    <Shortcut Id=\"DesktopShortcut\" Target=\"[#launcher]\" Directory=\"DesktopFolder\" Name=\"" +
                     XmlEscaped(plan.productName) + "\" WorkingDirectory=\"INSTALLDIR\" Icon=\"launcher.exe\" />\n";
            if (i == 0) {
                // Each file type: the extension names the ProgID, which
                // carries the type's name, the launcher's icon and the open
                // command with the launcher's path and the file's quoted.
                // The root is written out: wixl stores HKMU as an invalid root.
                const std::string root = plan.perUser ? "HKCU" : "HKLM";
                auto value = [&](const std::string& key, const std::string& text) {
                    x += pad + "    <RegistryValue Root=\"" + root + "\" Key=\"Software\\Classes\\" + XmlEscaped(key) +
                         "\" Type=\"string\" Value=\"" + XmlEscaped(text) + "\" />\n";
                };
                for (const MsiAssociation& a : plan.associations) {
                    value("." + a.extension, a.progId);
                    value(a.progId, a.description);
                    value(a.progId + "\\DefaultIcon", "[#launcher],0");
                    value(a.progId + "\\shell\\open\\command", "\"[#launcher]\" \"%1\"");
                }
            }
            if (i == 0 && !plan.serviceName.empty())
                x += pad + "    <ServiceControl Id=\"ServiceControl\" Name=\"" + XmlEscaped(plan.serviceName) + "\"" +
                     (plan.startService ? " Start=\"install\"" : "") + " Stop=\"both\" Wait=\"yes\" />\n";
            x += pad + "  </Component>\n";
        }
        for (const auto& [key, child] : f.children) emit(child, depth + 1);
        x += pad + "</Directory>\n";
    };
    x += "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n";
    if (plan.perUser) {
        // Where per-user programs go: %LOCALAPPDATA%\Programs\<name>.
        x += "      <Directory Id=\"LocalAppDataFolder\">\n";
        x += "        <Directory Id=\"UserPrograms\" Name=\"Programs\">\n";
        emit(root, 5);
        x += "        </Directory>\n";
    } else {
        x += std::string("      <Directory Id=\"") + (x64 ? "ProgramFiles64Folder" : "ProgramFilesFolder") + "\">\n";
        emit(root, 4);
    }
    x += "      </Directory>\n";
    if (plan.shortcut) x += "      <Directory Id=\"ProgramMenuFolder\" />\n";
    if (plan.desktopShortcut) x += "      <Directory Id=\"DesktopFolder\" />\n";
    x += "    </Directory>\n";
    if (!plan.serviceName.empty()) {
        // The launcher registers and removes its service itself, with its
        // path quoted: an installer engine's own service table is not relied
        // on for that (some write the path unquoted).
        if (plan.passwordVariable.empty()) {
            x += "    <CustomAction Id=\"KvInstallService\" FileKey=\"launcher\" ExeCommand=\"" +
                 XmlEscaped(plan.installCommand) + "\" Execute=\"deferred\" Impersonate=\"no\" Return=\"check\" />\n";
        } else {
            // A named account's password: an msiexec property, kept out of
            // the log (MsiHiddenProperties: the property and the action's
            // data, which Windows Installer would log otherwise; wixl takes
            // neither Property/@Hidden nor CustomAction/@HideTarget). A
            // deferred action sees only its CustomActionData, and an EXE
            // action not even that: the DLL action reads the data and runs
            // the install switch with the password in the variable the
            // launcher reads, in the new process's environment alone.
            const std::string property = kMsiPasswordProperty;
            x += "    <Property Id=\"MsiHiddenProperties\" Value=\"" + property + ";KvInstallService\" />\n";
            x += "    <Binary Id=\"KvPasswordAction\" SourceFile=\"" + XmlEscaped(SourceFromRoot(plan.passwordAction)) +
                 "\" />\n";
            x += "    <CustomAction Id=\"KvInstallServiceData\" Property=\"KvInstallService\" Value=\"[#launcher]|" +
                 XmlEscaped(plan.passwordVariable) + "|" + XmlEscaped(plan.installCommand) + "|[" + property + "]\" />\n";
            x += "    <CustomAction Id=\"KvInstallService\" BinaryKey=\"KvPasswordAction\" "
                 "DllEntry=\"KvInstallServiceWithPassword\" Execute=\"deferred\" Impersonate=\"no\" Return=\"check\" />\n";
        }
        x += "    <CustomAction Id=\"KvUninstallService\" FileKey=\"launcher\" ExeCommand=\"" + XmlEscaped(plan.uninstallCommand) +
             "\" Execute=\"deferred\" Impersonate=\"no\" Return=\"ignore\" />\n";
    }
    x += "    <InstallExecuteSequence>\n";
    x += "      <RemoveExistingProducts Sequence=\"1401\" />\n";
    if (!plan.serviceName.empty()) {
        // Removal: after the service was stopped (1900), before the files go
        // (3500). Installation: once files and shortcut are in place, just
        // before the services are started (5900), so that as little as
        // possible can fail after it (wixl writes no rollback actions).
        x += "      <Custom Action=\"KvUninstallService\" Sequence=\"1950\">REMOVE=\"ALL\"</Custom>\n";
        if (!plan.passwordVariable.empty())
            x += "      <Custom Action=\"KvInstallServiceData\" Sequence=\"5849\">NOT Installed</Custom>\n";
        x += "      <Custom Action=\"KvInstallService\" Sequence=\"5850\">NOT Installed</Custom>\n";
    }
    x += "    </InstallExecuteSequence>\n";
    x += "    <Feature Id=\"Complete\" Level=\"1\">\n";
    for (const std::string& c : components) x += "      <ComponentRef Id=\"" + c + "\" />\n";
    x += "    </Feature>\n";
    x += "  </Product>\n</Wix>\n";
    return x;
}

}  // namespace kv::pack
