// `kelvora-pack deb`: a Debian package of a Linux launcher or an application
// image, built by dpkg-deb from a folder laid out beside the output.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <string>

#include "base/interrupt.h"
#include "base/output_plan.h"
#include "base/programs.h"
#include "command_line.h"
#include "commands.h"
#include "config_options.h"
#include "image/image_folder.h"
#include "inputs/config_file.h"
#include "installers/deb_package.h"
#include "installers/deb_tree.h"
#include "package_steps.h"
#include "package_training.h"
#include "supply_options.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kDebFooter =
    "Layout: the launcher (and --add files, or an image's folders) below the prefix, /opt/<name> unless --prefix\n"
    "is given; the link /usr/bin/<name> to the launcher; /usr/share/doc/<name>/copyright (--copyright, else a\n"
    "short one naming the maintainer) and its changelog. --desktop adds /usr/share/applications/<name>.desktop,\n"
    "--icon its square PNG icon in the hicolor theme.\n"
    "Control file: the package depends on default-jre-headless | java-runtime-headless; an image brings its\n"
    "runtime and depends instead on the Debian packages of the libraries its programs and libraries load\n"
    "(dpkg-shlibdeps, of dpkg-dev, finds them); then --depends (repeatable, or comma-separated). The\n"
    "architecture is the launcher's (amd64, i386, arm64). Names and versions follow Debian's rules: a name\n"
    "of lower-case letters, digits and +-. (two characters at least), a version [epoch:]upstream[-revision]\n"
    "starting with a digit.\n"
    "A launcher with a service name (build --service-name) ships /lib/systemd/system/<service>.service, the\n"
    "same unit as the launcher's install switch writes; the package enables it (as Debian's deb-systemd-helper\n"
    "does: on a first install, a reinstall and when a later version brings the service; one the administrator\n"
    "disabled stays so, also in a chroot), starts it where systemd runs, stops it when it is removed, and on\n"
    "purge removes the folders its unit made in /var/lib and /var/cache (never one that was there before).\n"
    "An image's runtime is packaged with its ELF programs and libraries stripped (strip --strip-unneeded; the\n"
    "image folder itself is left as it is); the launcher and every other file go in as they are.\n"
    "An image trained with a runtime before Java 25 is trained again at the prefix (a mount namespace of its own;\n"
    "another user needs user namespaces); where that cannot run, a warning says why and the archive is left out.\n"
    "SOURCE_DATE_EPOCH dates every file and the archive: the same input gives the same bytes.\n"
    "--config FILE: the same options in a TOML (*.toml) or INI file, keys named as the options.\n"
    "Exit status: 0 done, 1 a file could not be read or written, is no Linux launcher, or dpkg-deb, strip\n"
    "or dpkg-shlibdeps failed or is missing, 2 usage error or a value the package cannot carry, 128+N\n"
    "interrupted by signal N (nothing written).";

int WriteDeb(const DebOptions& o, const std::string& sbomPath) {
    long long epoch = 0;
    if (!PackageTime(&epoch)) return kStatusUsage;
    DebPlan plan;
    std::string error;
    int status = 0;
    if (!PlanDeb(o, epoch, &plan, &error, &status)) {
        PrintError(error);
        return status;
    }
    for (const std::string& note : plan.notes) PrintNote(note);
    const std::string dpkgDeb = FindProgram(o.dpkgDeb.empty() ? "dpkg-deb" : o.dpkgDeb);
    if (dpkgDeb.empty()) {
        PrintError(o.dpkgDeb.empty() ? "dpkg-deb not found on PATH: install the Debian package dpkg, or give --dpkg-deb PATH"
                                     : "--dpkg-deb " + o.dpkgDeb + ": not an executable program");
        return kStatusFailed;
    }

    // An image's runtime comes as jlink wrote it, with the symbol tables of
    // its programs and libraries: the package carries them stripped.
    std::string strip, shlibdeps;
    if (PlanStrips(plan)) {
        strip = FindProgram(o.strip.empty() ? "strip" : o.strip);
        if (strip.empty()) {
            PrintError(o.strip.empty() ? "strip not found on PATH, which strips the image's runtime in the package: "
                                         "install the Debian package binutils, or give --strip PATH"
                                       : "--strip " + o.strip + ": not an executable program");
            return kStatusFailed;
        }
        strip = fs::absolute(strip).string();
        // What the runtime's libraries load of the system: the package depends on it.
        shlibdeps = FindProgram(o.shlibdeps.empty() ? "dpkg-shlibdeps" : o.shlibdeps);
        if (shlibdeps.empty()) {
            PrintError(o.shlibdeps.empty() ? "dpkg-shlibdeps not found on PATH, which finds the packages the image's runtime "
                                             "needs: install the Debian package dpkg-dev, or give --dpkg-shlibdeps PATH"
                                           : "--dpkg-shlibdeps " + o.shlibdeps + ": not an executable program");
            return kStatusFailed;
        }
        shlibdeps = fs::absolute(shlibdeps).string();
    }

    CatchInterrupts();
    const fs::path output = fs::absolute(o.output);
    if (!MakeOutputFolders(output.string(), &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    const std::string dir = output.parent_path().string();
    const std::string stem = output.filename().string();
    PackageStaging staging;
    if (!staging.Create(dir, stem, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    const std::string root = staging.path() + "/root";
    const std::string temporary = staging.path() + "/package.deb";
    // A trained image's archive is made again at the installed path.
    const std::string launcherName = fs::path(plan.launcherPath).filename().string();
    const auto trainAgain = [&](std::string*) {
        TrainForPackage("deb", root + plan.prefix, launcherName, plan.prefix, epoch);
        return true;
    };
    if (::mkdir(root.c_str(), 0755) != 0 ||
        !WriteDebTree(plan, root, epoch, strip, shlibdeps, &error, o.ownRuntime ? trainAgain : std::function<bool(std::string*)>())) {
        PrintError(error.empty() ? "cannot create " + root + ": " + std::strerror(errno) : error);
        return kStatusFailed;
    }
    // The bill of materials of the tree as laid out (the runtime stripped,
    // the archive trained again), installed beside the launcher.
    Sbom sbom;
    sbom.subject = {"application", "artifact", "", plan.name, plan.version, "", plan.synopsis, "", "", {}};
    sbom.subject.purl = "pkg:deb/" + PurlEncoded(plan.name) + "@" + PurlEncoded(plan.version) + "?arch=" + plan.arch;
    if (!sbomPath.empty() && !AddSbomToTree(plan.files, plan.prefix, root, epoch, &sbom, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    if (const int stopped = StopWhenInterrupted("deb", ""); stopped >= 0) return stopped;
    std::string said;
    const int built = RunProgram({fs::absolute(dpkgDeb).string(), "-Zxz", "--build", "--root-owner-group", root, temporary},
                                 "/", &error, &said);
    if (const int stopped = StopWhenInterrupted("deb", temporary); stopped >= 0) return stopped;
    if (built != 0) {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        PrintError(built < 0 ? error : "dpkg-deb failed (exit status " + std::to_string(built) + "): " + said + "; nothing was written");
        return kStatusFailed;
    }
    ::chmod(temporary.c_str(), 0644);
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        PrintError("cannot write " + o.output + ": " + std::strerror(errno));
        return kStatusFailed;
    }
    if (!sbomPath.empty() && !WriteSbom(sbomPath, sbom, &error)) {
        PrintError("--sbom: " + error);
        return kStatusFailed;
    }
    std::printf("%s: wrote %s (%s %s %s, %zu file%s%s%s)\n", kToolName, o.output.c_str(), plan.name.c_str(),
                plan.version.c_str(), plan.arch.c_str(), plan.files.size(), plan.files.size() == 1 ? "" : "s",
                plan.serviceName.empty() ? "" : ", service ", plan.serviceName.c_str());
    return kStatusOk;
}

// An image folder: its launcher, and every other entry of it installed under
// its own name, before the --add files.
int TakeImage(const std::string& dir, DebOptions* o) {
    std::vector<std::string> adds;
    std::string error;
    if (!ImageAsInstalled(dir, &o->launcher, &adds, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    o->ownRuntime = true;
    o->runtimeFolder = kImageRuntime;
    KeepImageTime(dir);
    o->adds.insert(o->adds.begin(), adds.begin(), adds.end());
    return -1;
}

}  // namespace

int RunDeb(int argc, char** argv) {
    CLI::App app("Writes a Debian package (.deb) of a Linux launcher or an application image.", std::string(kToolName) + " deb");
    app.footer(kDebFooter);
    DebOptions o;
    std::string name, version, maintainer, section, description, prefix;
    app.add_option("--launcher", o.launcher, "FILE: a Linux launcher written by 'kelvora-pack build --target linux'")
        ->type_name("FILE");
    std::string image;
    app.add_option("--image", image, "DIR: an image written by 'kelvora-pack image --target linux', installed whole")
        ->type_name("DIR")
        ->excludes("--launcher");
    app.add_option("-o,--output", o.output, "the package to write (required)")->type_name("FILE.deb");
    app.add_option("--name", name, "the package's name, also /usr/bin/NAME (default: the launcher's file name)")
        ->type_name("NAME");
    app.add_option("--version", version, "[epoch:]upstream[-revision], as 1.2.3-1 (required)")->type_name("VERSION");
    app.add_option("--maintainer", maintainer, "\"Name <address>\": who answers for the package (required)")
        ->type_name("TEXT");
    app.add_option("--description", description, "one line (default: the launcher's service description, else one naming the package)")
        ->type_name("TEXT");
    app.add_option("--section", section, "the archive section (default: misc)")->type_name("SECTION");
    app.add_option("--depends", o.depends, "more packages it needs, as \"libfoo (>= 1.2) | libbar\" (repeatable)")
        ->type_name("RELATION");
    app.add_option("--prefix", prefix, "DIR: where the files go (default: /opt/NAME)")->type_name("DIR");
    app.add_option("--add", o.adds, "FILE|DIR[=DEST]: a file or folder to install below the prefix")
        ->type_name("FILE|DIR[=DEST]");
    app.add_flag("--desktop", o.desktop, "a desktop entry, so that desktops list the application");
    app.add_option("--icon", o.icon, "FILE.png: the desktop entry's icon, square")->type_name("FILE.png");
    app.add_option("--categories", o.categories, "the desktop entry's categories (default: Utility;)")->type_name("A;B;");
    app.add_option("--copyright", o.copyright, "FILE: installed as /usr/share/doc/NAME/copyright")->type_name("FILE");
    std::string config;
    app.add_option("--config", config, "FILE: read options from a TOML (*.toml) or INI file (keys are option names)")
        ->type_name("FILE");
    app.add_option("--dpkg-deb", o.dpkgDeb, "PATH: the dpkg-deb program (default: dpkg-deb from PATH)")->type_name("PATH");
    app.add_option("--dpkg-shlibdeps", o.shlibdeps,
                   "PATH: what finds the packages an image's runtime needs (default: dpkg-shlibdeps from PATH)")
        ->type_name("PATH");
    app.add_option("--strip", o.strip, "PATH: the strip program for an image's runtime (default: strip from PATH)")
        ->type_name("PATH");
    std::string sbom;
    AddSbomOption(app, &sbom);
    app.allow_extras();
    if (const int status = ParseCommand(app, argc, argv, "deb"); status >= 0) return status;
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
        PrintError(UnknownArgument(app, extras, "deb"));
        return kStatusUsage;
    }
    const std::map<std::string, ConfigValue> values = {{"launcher", ConfigValue::InputFile},
                                                       {"image", ConfigValue::InputFile},
                                                       {"icon", ConfigValue::InputFile},
                                                       {"copyright", ConfigValue::InputFile},
                                                       {"output", ConfigValue::OutputFile},
                                                       {"add", ConfigValue::EmbedFile},
                                                       {"desktop", ConfigValue::Flag},
                                                       {"sbom", ConfigValue::OutputFile}};
    if (const int status = ApplyConfigFile(app, config, values); status >= 0) return status;
    if (!image.empty()) {
        if (const int status = TakeImage(image, &o); status >= 0) return status;
    }
    if (app.count("--name")) o.name = name;
    if (app.count("--version")) o.version = version;
    if (app.count("--maintainer")) o.maintainer = maintainer;
    if (app.count("--section")) o.section = section;
    if (app.count("--description")) o.description = description;
    if (app.count("--prefix")) o.prefix = prefix;
    return WriteDeb(o, sbom);
}

}  // namespace kv::pack
