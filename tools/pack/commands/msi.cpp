/*
 * Builds a Windows Installer package from a launcher and further files. RunMsi collects the
 * options from the command line, the config file and an image folder, then hands them to WriteMsi.
 * That signs a copy of the launcher if asked, plans the package, plans it again when a bill of
 * materials has to go in, and runs wixl on a generated source. The package is compiled under a
 * temporary name and takes its final name only afterwards, so an earlier failure leaves an
 * existing package as it was. SignLauncher and TakeImage return -1 to go on and a status of 0 or
 * more to stop.
 */
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/output_plan.h"
#include "base/programs.h"
#include "command_line.h"
#include "config_options.h"
#include "inputs/config_file.h"
#include "commands.h"
#include "installers/msi_package.h"
#include "installers/wix_source.h"
#include "image/image_folder.h"
#include "model/launcher_file.h"
#include "supply_options.h"
#include "base/archive_writer.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kMsiFooter =
    "The package installs per machine (unless --per-user) into Program Files\\<product name> (the 64-bit folder for an x86-64\n"
    "launcher), with a Start Menu shortcut carrying the launcher's icon. Product name, manufacturer and version\n"
    "come from the launcher's version information (build --product-name, --company, --product-version) unless\n"
    "given here. The upgrade code is derived from the product name unless given: a package of a newer (or the\n"
    "same) version replaces the installed one; a newer installed version stops the install.\n"
    "--add FILE|DIR[=DEST]: DEST is the path below the product's folder; a folder's files go below DEST ('.'\n"
    "is the product's folder itself); without DEST a file or folder keeps its name.\n"
    "--per-user: installs for the current user alone into %LOCALAPPDATA%\\Programs\\<product name>, without\n"
    "elevation; the Start Menu and desktop shortcuts and the file types are the user's own (registry below HKCU).\n"
    "A service needs a per-machine install.\n"
    "--file-association EXT[=DESCRIPTION]: .EXT files open with the launcher, the file's path its argument\n"
    "(\"[#launcher]\" \"%1\"); the ProgID is the product name's letters and digits, a dot and the extension in\n"
    "lower case; DESCRIPTION (default \"<product name> file\") is the type's name in Explorer.\n"
    "--config FILE: the same options in a TOML (*.toml) or INI file, keys named as the options.\n"
    "--service: the launcher's install switch registers the service (its path quoted) once the files are in\n"
    "place; removing the package stops the service and runs the uninstall switch.\n"
    "wixl (Debian package wixl) compiles the generated WiX source; --keep-wxs keeps it (NAME.wxs beside the\n"
    "package) for extending it by hand; a kept source that differs from the one this run writes (edited by\n"
    "hand) is not replaced unless --force is given (exit status 2).\n"
    "Exit status: 0 done, 1 a file could not be read or written, is no Windows launcher, or wixl failed,\n"
    "2 usage error or a value the package cannot carry.";

// A folder beside the package for what the package is made of and the
// builder writes itself (the signed launcher, the SBOM); removed at the end.
// Its name is the same in every run, so that a kept WiX source stays the same.
struct WorkFolder {
    // Empty means that no folder is owned and the destructor has nothing to remove. A copy of this
    // struct would remove the folder at its own end, so it is passed on by pointer.
    std::string path;
    ~WorkFolder() {
        if (!path.empty()) {
            // The overload with an error code is used because an exception must not leave a
            // destructor.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
    bool Make(const std::string& output, std::string* error) {
        const fs::path out = fs::absolute(output);
        // For the output out/app.msi this is the hidden folder .app.msi.parts within out.
        path = (out.parent_path() / ("." + out.filename().string() + ".parts")).string();
        std::error_code ignored;
        // Clears what an interrupted run left behind, because mkdir fails when the folder exists.
        // Whatever lies under that name is lost.
        fs::remove_all(path, ignored);
        // Only the owner may enter the folder.
        if (::mkdir(path.c_str(), 0700) != 0) {
            *error = "cannot make " + path + ": " + std::strerror(errno);
            // With the path cleared, the destructor does not touch a folder this object did not
            // make.
            path.clear();
            return false;
        }
        return true;
    }
};

// The launcher signed before it is packed, unless it is signed already.
int SignLauncher(MsiOptions* o, const Signer& signer, WorkFolder* work) {
    InputFile file;
    LauncherInfo info;
    std::string error;
    if (!ReadInputFile(o->launcher, &file, &error) || !ReadLauncher(file.bytes(), &info, &error, false)) {
        PrintError(o->launcher + ": " + error);
        return kStatusFailed;
    }
    // Anything but a Windows launcher passes unsigned, and one that has a signature keeps it; in
    // both cases o->launcher still names the original.
    if (info.kind != LauncherKind::WindowsPe || info.signatureSize != 0) return -1;
    // The copy keeps the launcher's file name, so signing does not change the name the planning
    // sees.
    const std::string signedCopy = work->path + "/" + fs::path(o->launcher).filename().string();
    if (!SignFile(signer, o->launcher, signedCopy, &error)) {
        PrintError(o->launcher + ": " + error + "; nothing was written");
        return kStatusFailed;
    }
    // From here on the planning works with the signed copy. The user's own file is not written to.
    o->launcher = signedCopy;
    return -1;
}

// Plans, writes the WiX source and runs wixl; the package appears under
// `o.output` only when wixl (and signing) succeeded.
int WriteMsi(MsiOptions o, const SigningOptions& signing, const std::string& sbomPath) {
    MsiPlan plan;
    std::string error;
    int status = 0;
    Signer signer;
    // Declared at function level so that each return removes the folder, and not before wixl has
    // read the files in it.
    WorkFolder work;
    if (signing.Given()) {
        // A failure counts as a usage error unless PrepareSigner sets another status.
        status = kStatusUsage;
        if (!PrepareSigner(signing, &signer, &error, &status)) {
            PrintError(error);
            return status;
        }
    }
    if ((signing.Given() || !sbomPath.empty()) && !work.Make(o.output, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    if (signing.Given()) {
        // Signing comes before the planning, so that the plan and the bill of materials refer to
        // the launcher as it is installed, signature included.
        if (const int s = SignLauncher(&o, signer, &work); s >= 0) return s;
    }
    if (!PlanMsi(o, &plan, &error, &status)) {
        PrintError(error);
        return status;
    }
    // The bill of materials lists what the package installs, and is
    // installed beside the launcher itself.
    Sbom sbom;
    if (!sbomPath.empty()) {
        sbom.subject = {"application", "artifact", "", plan.productName, plan.version, "", "", plan.manufacturer, "", {}};
        std::vector<InstalledFile> installed;
        // Only the first planned file gets true in its last field, so this relies on the order of
        // plan.files.
        for (std::size_t i = 0; i < plan.files.size(); ++i)
            installed.push_back({plan.files[i].source, "", plan.files[i].dest, i == 0});
        const std::string copy = work.path + "/" + kInstalledSbomName;
        if (!AddInstalledFiles(installed, &sbom, &error) || !WriteSbom(copy, sbom, &error)) {
            PrintError("--sbom: " + error);
            return kStatusFailed;
        }
        // Added as if by --add, in the form SOURCE=DEST. The bill of materials was written from
        // the first plan and therefore does not list itself.
        o.adds.push_back(copy + "=" + kInstalledSbomName);
        // The second planning fills the same plan, now with the bill of materials among its files;
        // everything below uses this one.
        if (!PlanMsi(o, &plan, &error, &status)) {
            PrintError(error);
            return status;
        }
    }
    if (!plan.passwordVariable.empty()) {
        // The custom action's file is looked up beside the stub of the package's architecture:
        // win64 for x64, win32 for anything else.
        plan.passwordAction =
            (StubForTarget(plan.arch == "x64" ? "win64" : "win32", nullptr, false).parent_path() / kMsiPasswordActionFile)
                .string();
        // Checked before wixl is started, so that the message can name the file and its purpose.
        if (!fs::is_regular_file(plan.passwordAction)) {
            PrintError(plan.passwordAction + ": not found (the custom action of a service with a named account)");
            return 1;
        }
    }
    // Printed after the last planning, so a run that plans twice does not print its notes twice.
    for (const std::string& note : plan.notes) PrintError("note: " + note);
    const std::string wixl = FindProgram(o.wixl.empty() ? "wixl" : o.wixl);
    if (wixl.empty()) {
        PrintError(o.wixl.empty() ? "wixl not found on PATH: install the Debian package wixl (from msitools), or give --wixl PATH"
                                  : "--wixl " + o.wixl + ": not an executable program");
        return 1;
    }
    const fs::path output = fs::absolute(o.output);
    if (!MakeOutputFolders(output.string(), &error)) {
        PrintError(error);
        return 1;
    }
    const std::string dir = output.has_parent_path() ? output.parent_path().string() : ".";
    const std::string stem = output.filename().string();
    // For app.msi a kept source is app.wxs, while a passing one is hidden and carries the process
    // id, such as .app.msi.4711.wxs, which keeps parallel runs apart.
    const std::string wxsPath = o.keepWxs ? (output.parent_path() / output.stem()).string() + ".wxs"
                                          : dir + "/." + stem + "." + std::to_string(::getpid()) + ".wxs";
    // Lies in the same folder as the package, so the rename at the end stays within one file
    // system and replaces an old package in one step.
    const std::string temporary = dir + "/." + stem + "." + std::to_string(::getpid()) + ".tmp";
    const std::string source = GenerateWxs(plan);
    if (o.keepWxs && !o.force) {
        // A kept source may have been edited by hand since: it is replaced
        // only when it is what this run writes anyway, or with --force.
        std::ifstream existing(wxsPath, std::ios::binary);
        // A file that cannot be opened, usually because there is none yet, skips the comparison
        // and is written below.
        if (existing) {
            // The extra parentheses around the first argument keep this from being read as a
            // function declaration.
            const std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
            // Compared byte for byte, hence the binary mode. A difference ends the run before wixl
            // is started, so no package is written either.
            if (old != source) {
                PrintError("--keep-wxs: " + wxsPath + " differs from the WiX source of this package (edited by hand?); "
                           "compile it with wixl, move it away, or give --force to replace it");
                return kStatusUsage;
            }
        }
    }
    {
        // The surrounding block closes the file before wixl reads it.
        std::ofstream wxs(wxsPath, std::ios::binary | std::ios::trunc);
        wxs << source;
        // Writes are buffered, so a full disk may only show at the flush.
        if (!wxs.flush()) {
            PrintError("cannot write " + wxsPath);
            return 1;
        }
    }
    // The paths of wixl, the source and the temporary package are absolute, so they hold whatever
    // folder the program runs in.
    const int wixlStatus = RunProgram({fs::absolute(wixl).string(), "-a", plan.arch, "-o", temporary, wxsPath}, "/", &error);
    // A passing source goes whether or not wixl succeeded; a kept one stays even after a failure,
    // where it can help to find the cause.
    if (!o.keepWxs) ::unlink(wxsPath.c_str());
    if (wixlStatus != 0) {
        ::unlink(temporary.c_str());
        // A negative status means the program could not be run and error says why; a positive one
        // is wixl's own exit status.
        PrintError(wixlStatus < 0 ? error : "wixl failed (exit status " + std::to_string(wixlStatus) + "); nothing was written");
        return 1;
    }
    if (signing.Given()) {
        if (!SignIntoPlace(signer, temporary, o.output, false, &error)) {
            PrintError(o.output + ": " + error + "; nothing was written");
            return 1;
        }
    } else if (std::rename(temporary.c_str(), o.output.c_str()) != 0) {
        // Saved first, because the unlink below may overwrite errno.
        const int e = errno;
        ::unlink(temporary.c_str());
        PrintError("cannot write " + o.output + ": " + std::strerror(e));
        return 1;
    }
    // Written from the same data as the installed copy, and only once the package is in place. A
    // failure here returns 1 although the package exists.
    if (!sbomPath.empty() && !WriteSbom(sbomPath, sbom, &error)) {
        PrintError("--sbom: " + error);
        return 1;
    }
    // Without a service both the label and the name are empty, so that part of the line vanishes.
    std::printf("%s: wrote %s (%s %s, %zu file%s%s%s)\n", kToolName, o.output.c_str(), plan.productName.c_str(),
                plan.version.c_str(), plan.files.size(), plan.files.size() == 1 ? "" : "s",
                plan.serviceName.empty() ? "" : ", service ", plan.serviceName.c_str());
    if (o.keepWxs) std::printf("%s: kept the WiX source %s\n", kToolName, wxsPath.c_str());
    return 0;
}

// An image folder: its launcher, and every other entry of it installed under
// its own name, before the --add files.
int TakeImage(const std::string& dir, MsiOptions* o) {
    std::vector<std::string> adds;
    std::string error;
    if (!ImageAsInstalled(dir, &o->launcher, &adds, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    // Put in front, so that the image's entries keep their place before those of --add, whatever
    // order the options were given in.
    o->adds.insert(o->adds.begin(), adds.begin(), adds.end());
    return -1;
}

}  // namespace

int RunMsi(int argc, char** argv) {
    CLI::App app("Writes a Windows Installer package (.msi) of a configured launcher and the application's files.",
                 std::string(kToolName) + " msi");
    app.footer(kMsiFooter);
    // CLI11 keeps references to the variables bound below, so they must live until the parsing and
    // the config file are done.
    MsiOptions o;
    std::string productName, manufacturer, version, upgradeCode;
    // Marked as required in the help text only: the launcher may also come from --image or from
    // the config file, which is read after the command line is parsed.
    app.add_option("--launcher", o.launcher, "EXE: a Windows launcher written by 'kelvora-pack build' (required)")
        ->type_name("EXE");
    std::string image;
    app.add_option("--image", image, "DIR: an image written by 'kelvora-pack image', installed whole (instead of --launcher)")
        ->type_name("DIR")
        ->excludes("--launcher");
    app.add_option("-o,--output", o.output, "the package to write (required)")->type_name("FILE.msi");
    app.add_option("--add", o.adds, "FILE|DIR[=DEST]: a file or folder to install beside the launcher")
        ->type_name("FILE|DIR[=DEST]");
    app.add_option("--product-name", productName, "the product's name (default: the launcher's)")->type_name("TEXT");
    app.add_option("--manufacturer", manufacturer, "the manufacturer (default: the launcher's company name)")
        ->type_name("TEXT");
    app.add_option("--version", version, "major.minor.build, at most 255.255.65535 (default: the launcher's product version)")
        ->type_name("N.N.N");
    app.add_option("--upgrade-code", upgradeCode, "the GUID all versions of the product share (default: derived from the product name)")
        ->type_name("GUID");
    app.add_flag("--service", o.service, "install the launcher as its Windows service");
    app.add_flag("--start-service", o.startService, "start the service when the install ends");
    app.add_flag("--no-shortcut", o.noShortcut, "no Start Menu shortcut");
    app.add_flag("--desktop-shortcut", o.desktopShortcut, "a shortcut on the desktop as well");
    app.add_option("--file-association", o.fileAssociations,
                   "EXT[=DESCRIPTION]: files ending in .EXT open with the launcher (repeatable)")
        ->type_name("EXT[=DESCRIPTION]");
    app.add_flag("--per-user", o.perUser,
                 "install for the current user alone, without elevation, below %LOCALAPPDATA%\\Programs");
    std::string config;
    app.add_option("--config", config, "FILE: read options from a TOML (*.toml) or INI file (keys are option names)")
        ->type_name("FILE");
    app.add_flag("--keep-wxs", o.keepWxs, "keep the generated WiX source beside the package");
    app.add_flag("--force", o.force, "with --keep-wxs: replace a kept WiX source that was edited since");
    app.add_option("--wixl", o.wixl, "PATH: the wixl program (default: wixl from PATH)")->type_name("PATH");
    SigningOptions signing;
    std::string sbom;
    AddSigningOptions(app, &signing);
    AddSbomOption(app, &sbom);
    // Lets unknown arguments through the parser, so that the check after it can report them with
    // the tool's own message.
    app.allow_extras();
    if (const int status = ParseCommand(app, argc, argv, "msi"); status >= 0) return status;
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
        PrintError(UnknownArgument(app, extras, "msi"));
        return kStatusUsage;
    }
    // Tells ApplyConfigFile which keys name files and in what role. Options that take plain text,
    // such as product-name, are not in this list.
    const std::map<std::string, ConfigValue> values = {{"launcher", ConfigValue::InputFile},
                                                       {"image", ConfigValue::InputFile},
                                                       {"output", ConfigValue::OutputFile},
                                                       {"add", ConfigValue::EmbedFile},
                                                       {"sign-pkcs12", ConfigValue::InputFile},
                                                       {"sign-cert", ConfigValue::InputFile},
                                                       {"sbom", ConfigValue::OutputFile}};
    // Has to run before the image is looked at, because the config file may be what names it.
    if (const int status = ApplyConfigFile(app, config, values); status >= 0) return status;
    if (!image.empty()) {
        if (const int status = TakeImage(image, &o); status >= 0) return status;
    }
    // These four are copied only when given; otherwise the field keeps its initial value and the
    // default described in the help applies.
    if (app.count("--product-name")) o.productName = productName;
    if (app.count("--manufacturer")) o.manufacturer = manufacturer;
    if (app.count("--version")) o.version = version;
    if (app.count("--upgrade-code")) o.upgradeCode = upgradeCode;
    return WriteMsi(o, signing, sbom);
}

}  // namespace kv::pack
