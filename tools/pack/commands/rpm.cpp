// `kelvora-pack rpm`: an rpm package of a Linux launcher or an application
// image, built by rpmbuild from a folder laid out beside the output.
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/interrupt.h"
#include "base/output_plan.h"
#include "base/programs.h"
#include "command_line.h"
#include "commands.h"
#include "config_options.h"
#include "image/image_folder.h"
#include "installers/rpm_package.h"
#include "package_steps.h"
#include "package_training.h"
#include "supply_options.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kRpmFooter =
    "Layout: the launcher (and --add files, or an image's folders) below the prefix, /opt/<name> unless --prefix\n"
    "is given; the link /usr/bin/<name> to it; --copyright as /usr/share/licenses/<name>/copyright.\n"
    "Dependencies: a launcher needs (java-headless or jre-headless), an image nothing (it brings its runtime);\n"
    "rpm adds the system libraries the programs of the package link with; --requires adds more (repeatable, or\n"
    "comma-separated: \"name\", \"name >= 1.2\", \"(a or b)\").\n"
    "A launcher with a service name ships /usr/lib/systemd/system/<service>.service, the same unit as the\n"
    "launcher's install switch writes: the first install enables it and starts it where systemd runs, an upgrade\n"
    "restarts it when it is enabled, an erase stops and disables it; what the service kept in /var/lib stays.\n"
    "--sign-key KEY signs the package with rpmsign and that GnuPG key (GNUPGHOME as set).\n"
    "An image trained with a runtime before Java 25 is trained again at the prefix (a mount namespace of its own;\n"
    "another user needs user namespaces); where that cannot run, a warning says why and the archive is left out.\n"
    "--sbom FILE writes a CycloneDX 1.6 bill of materials of the package there and installs it as\n"
    "<prefix>/sbom.cdx.json.\n"
    "SOURCE_DATE_EPOCH dates every file and the build: the same input gives the same bytes (unsigned).\n"
    "--config FILE: the same options in a TOML (*.toml) or INI file, keys named as the options.\n"
    "Exit status: 0 done, 1 a file could not be read or written, is no Linux launcher, or rpmbuild, rpmsign or\n"
    "strip failed or is missing, 2 usage error or a value the package cannot carry, 128+N interrupted by signal N\n"
    "(nothing written).";

// A value for rpm's --define: '%' doubled, so that no macro is expanded.
std::string MacroValue(const std::string& text) {
    // For example, /tmp/50%off becomes /tmp/50%%off, which rpm reads back as /tmp/50%off.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Trailing newlines are cut so that a program's output can stand in the middle of a message; line
// breaks inside it stay.
std::string Said(std::string said) {
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
}

// Checks values and looks up the tools first, then lays the package out in a staging folder, has
// rpmbuild and, with a key, rpmsign work there, and moves the finished file to the output by a
// rename. Returns before that rename leave no package at the output, and the staging folder goes
// with its object.
int WriteRpm(const RpmOptions& o, const std::string& rpmbuildGiven, const std::string& stripGiven,
             const std::string& signKey, const std::string& sbomPath) {
    long long epoch = 0;
    // For an image RunRpm has already put the image's own time into SOURCE_DATE_EPOCH, so that is
    // the time read here.
    if (!PackageTime(&epoch)) return kStatusUsage;
    RpmPlan plan;
    std::string error;
    int status = 0;
    if (!PlanRpm(o, &plan, &error, &status)) {
        PrintError(error);
        return status;
    }
    // The key goes into a --define as it is, without MacroValue, so a '%' would start a macro and
    // a line break could end the definition. A leading '-' could be taken for an option.
    if (!signKey.empty() && (signKey.find_first_of("%\n\r") != std::string::npos || signKey.front() == '-')) {
        PrintError("--sign-key \"" + signKey + "\": a GnuPG key id, fingerprint or user id");
        return kStatusUsage;
    }
    for (const std::string& note : plan.notes) PrintNote(note);
    // The tools are looked up before anything is created, so a missing one ends the command
    // without a trace on disk.
    const std::string rpmbuild = FindProgram(rpmbuildGiven.empty() ? "rpmbuild" : rpmbuildGiven);
    if (rpmbuild.empty()) {
        PrintError(rpmbuildGiven.empty() ? "rpmbuild not found on PATH: install the Debian package rpm, or give --rpmbuild PATH"
                                         : "--rpmbuild " + rpmbuildGiven + ": not an executable program");
        return kStatusFailed;
    }
    // `rpmsign` stays empty without a key; the signing step below tests just that.
    std::string rpmsign, gpg;
    if (!signKey.empty()) {
        rpmsign = FindProgram("rpmsign");
        gpg = FindProgram("gpg");
        if (rpmsign.empty() || gpg.empty()) {
            PrintError(std::string(rpmsign.empty() ? "rpmsign" : "gpg") + " not found on PATH, which --sign-key needs: "
                       "install the Debian packages rpm and gpg");
            return kStatusFailed;
        }
        // rpmsign gets this path as a macro value, and an absolute one holds from whatever folder
        // it is used.
        gpg = fs::absolute(gpg).string();
    }
    std::string strip;
    // Only an image's runtime is stripped, so a plain launcher package needs no strip program and
    // `strip` stays empty.
    if (AnyStrip(plan.files)) {
        strip = FindProgram(stripGiven.empty() ? "strip" : stripGiven);
        if (strip.empty()) {
            PrintError(stripGiven.empty() ? "strip not found on PATH, which strips the image's runtime in the package: "
                                            "install the Debian package binutils, or give --strip PATH"
                                          : "--strip " + stripGiven + ": not an executable program");
            return kStatusFailed;
        }
        strip = fs::absolute(strip).string();
    }

    CatchInterrupts();
    // An absolute path always has a parent folder, which the staging folder below needs: -o
    // shop.rpm has none by itself.
    const fs::path output = fs::absolute(o.output);
    if (!MakeOutputFolders(output.string(), &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    PackageStaging staging;
    // The folder is made beside the output so that the final rename stays on one file system,
    // where it is a single step and not a copy.
    if (!staging.Create(output.parent_path().string(), output.filename().string(), &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    // This folder stands for / on the target machine: a file installed as /opt/shop/shop lies at
    // `root` + "/opt/shop/shop".
    const std::string root = staging.path() + "/root";
    const std::string recipe = staging.path() + "/package.rpmspec";
    // The path has to agree with _rpmdir and _rpmfilename in the rpmbuild arguments below; a
    // change to one needs the other.
    const std::string built = staging.path() + "/out/package.rpm";
    const std::string link = root + "/usr/bin/" + plan.name;
    // The order counts: the root must exist before files go into it, and usr/bin before the link
    // is made there.
    if (::mkdir(root.c_str(), 0755) != 0 || !WritePackageFiles(plan.files, root, strip, &error) ||
        !MakePackageParents(root, "usr/bin/" + plan.name, &error)) {
        // The helpers fill `error` themselves. An empty one means that mkdir failed, and then
        // errno holds the reason.
        PrintError(error.empty() ? "cannot create " + root + ": " + std::strerror(errno) : error);
        return kStatusFailed;
    }
    // The link's text is the target as seen on the installed system, not in the staging folder, so
    // it may lead nowhere while the package is built.
    if (::symlink(plan.binLink.c_str(), link.c_str()) != 0) {
        PrintError("cannot create the link " + link + ": " + std::strerror(errno));
        return kStatusFailed;
    }
    // Stamped once all files and the link are there, since adding an entry changes its folder's
    // time. The steps that follow get `epoch` so that they can date what they add themselves.
    if (!StampPackageTree(root, epoch, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    // A trained image's archive is made again at the installed path.
    if (o.ownRuntime) TrainForPackage("rpm", root + plan.prefix, fs::path(plan.launcherPath).filename().string(), plan.prefix, epoch);
    // The bill of materials of the tree as it is packaged (the runtime
    // stripped, the archive trained again), installed beside the launcher
    // and listed with the package's files.
    Sbom sbom;
    // A copy, so that the bill of materials can join the files the spec lists while `plan.files`
    // stays as planned. The file count printed at the end is taken from `plan` and therefore
    // leaves it out.
    RpmPlan listed = plan;
    if (!sbomPath.empty()) {
        // The version as rpm writes it: 1.2.3 with release 1 gives 1.2.3-1.
        const std::string full = plan.version + "-" + plan.release;
        sbom.subject = {"application", "artifact", "", plan.name, full, "", plan.summary, "", "", {}};
        sbom.subject.purl = "pkg:rpm/" + PurlEncoded(plan.name) + "@" + PurlEncoded(full) + "?arch=" + plan.arch;
        // The tree is passed along with the file list because stripping and training have changed
        // content since the plan was made.
        if (!AddSbomToTree(plan.files, plan.prefix, root, epoch, &sbom, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
        // Source and text stay empty because the file already lies in the tree; the spec needs
        // only its destination and mode.
        listed.files.push_back({"", "", InstalledSbomDest(plan.prefix), 0644});
    }
    {
        // The block closes the file before rpmbuild reads it.
        std::ofstream out(recipe, std::ios::binary);
        out << RpmSpecText(listed, epoch);
        if (!out.flush()) {
            PrintError("cannot write " + recipe);
            return kStatusFailed;
        }
    }
    // So far everything lies in the staging folder, which its destructor removes, so there is no
    // separate file to name.
    if (const int stopped = StopWhenInterrupted("rpm", ""); stopped >= 0) return stopped;
    // rpmbuild dates the build and clamps file times by SOURCE_DATE_EPOCH.
    ::setenv("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str(), 1);
    // The staging path contains the output's name, which may hold a '%', so it is doubled before
    // it goes into the macros.
    const std::string top = MacroValue(staging.path());
    // -bb builds the binary package only. Each --define takes its macro's name and value as one
    // argument, with a space between. Paths go through MacroValue, but %{nil} and %{___build_pre}
    // must not, because rpmbuild is meant to expand them. The program's path is made absolute so
    // that it holds in any working folder.
    std::vector<std::string> argv = {fs::absolute(rpmbuild).string(), "-bb", "--quiet",
                                     "--buildroot", MacroValue(root),
                                     "--define", "_topdir " + top + "/top",
                                     "--define", "_rpmdir " + top + "/out",
                                     "--define", "_rpmfilename package.rpm",
                                     // The tree is laid out already: rpmbuild neither empties nor
                                     // changes it (no strip of the launcher, whose settings follow
                                     // its program; no debug package, no build-id links).
                                     "--define", "__spec_install_pre %{___build_pre}",
                                     "--define", "__os_install_post %{nil}",
                                     "--define", "debug_package %{nil}",
                                     "--define", "_build_id_links none",
                                     "--define", "use_source_date_epoch_as_buildtime 1",
                                     "--define", "clamp_mtime_to_source_date_epoch 1",
                                     "--define", "_buildhost kelvora-pack",
                                     recipe};
    std::string said;
    // A negative result means that the program could not be run, with the reason in `error`; a
    // positive one is its exit status, with its output in `said`.
    const int ran = RunProgram(argv, staging.path().c_str(), &error, &said);
    // Asked before the exit status: Ctrl-C usually reaches rpmbuild too and makes it fail, and the
    // user should then read of the interrupt and not of a failed build.
    if (const int stopped = StopWhenInterrupted("rpm", built); stopped >= 0) return stopped;
    if (ran != 0) {
        PrintError(ran < 0 ? error : "rpmbuild failed (exit status " + std::to_string(ran) + "): " + Said(said) + "; nothing was written");
        return kStatusFailed;
    }
    if (!rpmsign.empty()) {
        said.clear();
        // --addsign changes the package file itself. As it still lies in the staging folder, a
        // failed signature leaves no unsigned package at the output.
        const int signedStatus = RunProgram({rpmsign, "--addsign", "--define", "_gpg_name " + signKey,
                                             "--define", "__gpg " + MacroValue(gpg), built},
                                            staging.path().c_str(), &error, &said);
        // The same order as after rpmbuild: the interrupt goes before the failure it may have
        // caused.
        if (const int stopped = StopWhenInterrupted("rpm", built); stopped >= 0) return stopped;
        if (signedStatus != 0) {
            PrintError(signedStatus < 0 ? error : "rpmsign failed (exit status " + std::to_string(signedStatus) +
                                                      ") with the key \"" + signKey + "\": " + Said(said) + "; nothing was written");
            return kStatusFailed;
        }
    }
    ::chmod(built.c_str(), 0644);
    // An existing package of that name is replaced in one step, and only by a built and, if asked
    // for, signed one.
    if (std::rename(built.c_str(), output.c_str()) != 0) {
        PrintError("cannot write " + o.output + ": " + std::strerror(errno));
        return kStatusFailed;
    }
    // The separate copy is written after the package is in place, so a failed build leaves no bill
    // of materials behind.
    if (!sbomPath.empty() && !WriteSbom(sbomPath, sbom, &error)) {
        PrintError("--sbom: " + error);
        return kStatusFailed;
    }
    // Without a service both of the last strings are empty, so the text ends after the file count.
    std::printf("%s: wrote %s (%s %s-%s %s, %zu file%s%s%s)\n", kToolName, o.output.c_str(), plan.name.c_str(),
                plan.version.c_str(), plan.release.c_str(), plan.arch.c_str(), plan.files.size(),
                plan.files.size() == 1 ? "" : "s", plan.serviceName.empty() ? "" : ", service ", plan.serviceName.c_str());
    return kStatusOk;
}

}  // namespace

// Gathers the options from the command line and then the configuration file, turns an image into a
// launcher with added files, and hands the result to WriteRpm. Whatever a package of an image
// needs beyond that of a launcher is set up here.
int RunRpm(int argc, char** argv) {
    CLI::App app("Writes an rpm package of a Linux launcher or an application image.", std::string(kToolName) + " rpm");
    app.footer(kRpmFooter);
    RpmOptions o;
    // These values are held apart from `o` so that its defaults survive: they are copied below
    // only for options that were given.
    std::string image, name, version, release, license, summary, description, packager, group, url, prefix;
    std::string rpmbuild, strip, signKey, config;
    app.add_option("--launcher", o.launcher, "FILE: a Linux launcher written by 'kelvora-pack build --target linux'")
        ->type_name("FILE");
    // An image brings its own launcher and would overwrite the one given with --launcher, so the
    // two exclude each other.
    app.add_option("--image", image, "DIR: an image written by 'kelvora-pack image --target linux', installed whole")
        ->type_name("DIR")
        ->excludes("--launcher");
    app.add_option("-o,--output", o.output, "the package to write (required)")->type_name("FILE.rpm");
    app.add_option("--name", name, "the package's name, also /usr/bin/NAME (default: the launcher's file name)")->type_name("NAME");
    app.add_option("--version", version, "the version, as 1.2.3 (required)")->type_name("VERSION");
    app.add_option("--release", release, "the package's release (default: 1)")->type_name("RELEASE");
    app.add_option("--license", license, "the license, as an SPDX expression such as Apache-2.0 (required)")->type_name("TEXT");
    app.add_option("--summary", summary, "one line (default: the launcher's service description, else one naming the package)")
        ->type_name("TEXT");
    app.add_option("--description", description, "the longer description (default: the summary)")->type_name("TEXT");
    app.add_option("--packager", packager, "\"Name <address>\": who answers for the package (required)")->type_name("TEXT");
    app.add_option("--group", group, "the package group (default: Applications/System)")->type_name("GROUP");
    app.add_option("--url", url, "the application's web page")->type_name("URL");
    app.add_option("--requires", o.dependencies, "more packages it needs, as \"name >= 1.2\" (repeatable)")->type_name("DEPENDENCY");
    app.add_option("--prefix", prefix, "DIR: where the files go (default: /opt/NAME)")->type_name("DIR");
    app.add_option("--add", o.adds, "FILE|DIR[=DEST]: a file or folder to install below the prefix")->type_name("FILE|DIR[=DEST]");
    app.add_option("--copyright", o.copyright, "FILE: installed as /usr/share/licenses/NAME/copyright")->type_name("FILE");
    app.add_option("--sign-key", signKey, "KEY: sign the package with this GnuPG key (rpmsign)")->type_name("KEY");
    app.add_option("--config", config, "FILE: read options from a TOML (*.toml) or INI file (keys are option names)")
        ->type_name("FILE");
    app.add_option("--rpmbuild", rpmbuild, "PATH: the rpmbuild program (default: rpmbuild from PATH)")->type_name("PATH");
    app.add_option("--strip", strip, "PATH: the strip program for an image's runtime (default: strip from PATH)")
        ->type_name("PATH");
    std::string sbom;
    AddSbomOption(app, &sbom);
    // Lets unknown arguments through the parser, to be reported below with the command's own
    // message.
    app.allow_extras();
    if (const int status = ParseCommand(app, argc, argv, "rpm"); status >= 0) return status;
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
        PrintError(UnknownArgument(app, extras, "rpm"));
        return kStatusUsage;
    }
    // Tells the configuration reader which keys name files, and whether they are read or written;
    // the option itself holds just a string.
    const std::map<std::string, ConfigValue> values = {{"launcher", ConfigValue::InputFile},
                                                       {"image", ConfigValue::InputFile},
                                                       {"copyright", ConfigValue::InputFile},
                                                       {"output", ConfigValue::OutputFile},
                                                       {"add", ConfigValue::EmbedFile},
                                                       {"sbom", ConfigValue::OutputFile}};
    // Applied before the values are looked at, so that an image named in the file is seen by the
    // test below.
    if (const int status = ApplyConfigFile(app, config, values); status >= 0) return status;
    if (!image.empty()) {
        std::vector<std::string> adds;
        std::string error;
        // Fills in the launcher's path and the image's remaining content as additions, so from
        // here on an image takes the same way through the planning as a launcher with --add files.
        if (!ImageAsInstalled(image, &o.launcher, &adds, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
        // WriteRpm trains the archive again only with this set.
        o.ownRuntime = true;
        o.runtimeFolder = kImageRuntime;
        // Must happen before WriteRpm asks PackageTime for the time.
        KeepImageTime(image);
        // The image's own files come first and the user's --add files keep their order behind
        // them.
        o.adds.insert(o.adds.begin(), adds.begin(), adds.end());
    }
    // The test is whether the option was given, not whether it is empty. Without --release the
    // default in `o` stays, while an empty value given on purpose is passed on for the planning to
    // judge.
    if (app.count("--name")) o.name = name;
    if (app.count("--version")) o.version = version;
    if (app.count("--release")) o.release = release;
    if (app.count("--license")) o.license = license;
    if (app.count("--summary")) o.summary = summary;
    if (app.count("--description")) o.description = description;
    if (app.count("--packager")) o.packager = packager;
    if (app.count("--group")) o.group = group;
    if (app.count("--url")) o.url = url;
    if (app.count("--prefix")) o.prefix = prefix;
    return WriteRpm(o, rpmbuild, strip, signKey, sbom);
}

}  // namespace kv::pack
