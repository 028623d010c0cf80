// `kelvora-pack oci`: an OCI image (an image layout in a tar) of a Linux
// application image, for podman, Docker and Kubernetes; no base image, no
// network.
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/interrupt.h"
#include "command_line.h"
#include "commands.h"
#include "config_options.h"
#include "base/programs.h"
#include "image/oci_image.h"
#include "installers/linux_package.h"
#include "package_steps.h"
#include "package_training.h"
#include "image/training.h"
#include "base/bytes.h"
#include "supply_options.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kOciFooter =
    "The image: layers for the system libraries the launcher and the runtime need (from this machine, or\n"
    "--sysroot DIR, each listed with its Debian package in /usr/share/doc/kelvora-image/libraries beside the\n"
    "packages' copyright files) with /etc/passwd, /etc/group, /tmp and the user's home; the runtime; the\n"
    "application; the launcher. A container has no display: the runtime's desktop libraries stay out, with\n"
    "the system libraries only they need (display libawt_xawt.so, libjawt.so, libsplashscreen.so; fonts\n"
    "libfontmanager.so; sound libjsound.so); --with-fonts keeps the font renderer and adds fontconfig and\n"
    "fonts, --with-display keeps them all.\n"
    "The image folder lies at /app; the entrypoint is its launcher, which runs as PID 1 (it forwards stop\n"
    "signals to the application and reaps orphaned processes); the user is --user (app) with --uid (65532),\n"
    "HOME its home, where the per-user sharing cache goes.\n"
    "Load it with 'podman load -i FILE' or 'docker load -i FILE'; 'skopeo copy oci-archive:FILE docker://...'\n"
    "pushes it to a registry.\n"
    "An image trained with a runtime before Java 25 is trained again at /app (a mount namespace of its own;\n"
    "another user needs user namespaces); where that cannot run, a warning says why and the archive is left out.\n"
    "SOURCE_DATE_EPOCH dates every file and the image: the same input gives the same digest.\n"
    "Exit status: 0 done, 1 a file could not be read or written, the image is no Linux image, its runtime is\n"
    "of another machine or a library is missing, 2 usage error or a value refused, 128+N interrupted (nothing\n"
    "written).";

// The image folder as the container holds it at /app (the runtime
// stripped, every entry with the image's time), laid out in `dir`: where a
// trained image is trained again.
bool LayOutApplication(const OciPlan& plan, const std::string& dir, long long epoch, std::string* error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The plan's order matters here: copying a file or making a link does not create the folder
    // around it, so a folder's entry has to come before the entries inside it.
    for (const OciLayer& layer : plan.layers)
        for (const TarEntry& e : layer.entries) {
            // Entry names carry no leading slash, and rfind with position 0 matches at the start
            // only. Entries of other folders, such as etc/passwd, are passed over.
            if (e.name.rfind("app/", 0) != 0) continue;
            // Dropping three characters removes "app" and keeps the slash: app/lib/x becomes `dir`
            // + "/lib/x".
            const std::string path = dir + e.name.substr(3);
            if (e.kind == TarEntry::Kind::Folder) {
                fs::create_directories(path, ec);
            } else if (e.kind == TarEntry::Kind::Link) {
                // The target is stored as text and not looked up, so a link may be made before the
                // file it points to.
                fs::create_symlink(e.linkTarget, path, ec);
            } else if (!e.source.empty()) {
                // An entry with a source takes its bytes from that file, one without from `data`.
                // RunOci has already pointed stripped files at their staged copies, so those are
                // what is copied. copy_file refuses an existing destination, so a file name that
                // occurs twice ends in an error.
                fs::copy_file(e.source, path, ec);
            } else if (!WritePackageText(path, e.data, e.mode, error)) {
                return false;
            }
            // fs::permissions follows links: on a link it would change the target's mode, or fail
            // while the target is not there yet.
            if (!ec && e.kind != TarEntry::Kind::Link) fs::permissions(path, static_cast<fs::perms>(e.mode), ec);
            if (ec) return Fail(error, "cannot lay out " + path + ": " + ec.message());
        }
    // The times are set last, because each file created in a folder changes that folder's own
    // time.
    return StampPackageTree(dir, epoch, error);
}

// A trained archive of the image made again at /app: the entries of the
// trained file and its key then read the new ones, or leave the image when
// it cannot be made.
void TrainAtApp(OciPlan* plan, const std::string& dir, long long epoch) {
    // Two spellings of one file are in use: the plan's entry names start with app/, while paths on
    // disk are `dir` plus the part after it.
    const std::string archive = std::string("app/") + kTrainedArchivePath, key = archive + ".key";
    // TrainForPackage changes only the tree in `dir`. The plan's entries still name the old
    // sources afterwards, so both results that touched the tree have to be carried over to the
    // plan.
    switch (TrainForPackage("oci", dir, plan->launcher, "/app", epoch)) {
        case PackageTraining::Retrained:
            // The entry keeps its name in the image and is read from `dir` when the archive is
            // written, so that folder must still exist then.
            SetSource(plan, archive, dir + "/" + kTrainedArchivePath);
            SetSource(plan, key, dir + "/" + kTrainedArchivePath + ".key");
            break;
        case PackageTraining::LeftOut:
            // The archive and its key go together, from whichever layer holds them, so that
            // neither is shipped without the other. The user has already had the warning from
            // TrainForPackage.
            for (OciLayer& layer : plan->layers)
                layer.entries.erase(std::remove_if(layer.entries.begin(), layer.entries.end(),
                                                   [&](const TarEntry& e) { return e.name == archive || e.name == key; }),
                                    layer.entries.end());
            break;
        // Untrained and AsItIs changed nothing in the tree, so the plan stands.
        default:
            break;
    }
}

}  // namespace

// Parses the options, has PlanOci list the layers, then redirects single entries of that plan to
// stripped or retrained copies before the whole archive is built in memory and moved into place.
// The order is fixed: training needs the stripped files, the bill of materials needs both, and the
// archive needs all three.
int RunOci(int argc, char** argv) {
    CLI::App app("Writes an OCI container image of a Linux application image.", std::string(kToolName) + " oci");
    app.footer(kOciFooter);
    OciOptions o;
    std::string output;
    app.add_option("--image", o.image, "DIR: an image written by 'kelvora-pack image --target linux' (required)")->type_name("DIR");
    app.add_option("-o,--output", output, "the image archive to write (required)")->type_name("FILE.tar");
    app.add_option("--sysroot", o.sysroot, "DIR: take the system libraries from this root instead of this machine")->type_name("DIR");
    app.add_flag("--with-fonts", o.withFonts,
                 "keep the runtime's font renderer and add fontconfig and the fonts of fonts-dejavu-core, to draw text");
    app.add_flag("--with-display", o.withDisplay,
                 "keep all the runtime's desktop libraries (display: X11 toolkit, AWT native interface, splash screen; "
                 "fonts, with --with-fonts' fonts; sound) and the system libraries they need");
    app.add_option("--user", o.user, "the account the application runs as (default: app)")->type_name("NAME");
    app.add_option("--uid", o.uid, "its user and group id (default: 65532)")->type_name("N");
    app.add_option("--env", o.env, "NAME=VALUE in the application's environment (repeatable)")->type_name("NAME=VALUE");
    app.add_option("--port", o.ports, "a port the application listens on: 8080, 8080/tcp, 53/udp (repeatable)")->type_name("PORT");
    app.add_option("--label", o.labels, "KEY=VALUE: a label of the image (repeatable)")->type_name("KEY=VALUE");
    app.add_option("--tag", o.tag, "NAME[:TAG] the image is loaded as (default: the launcher's name, latest)")->type_name("NAME:TAG");
    app.add_option("--image-version", o.version, "the org.opencontainers.image.version annotation")->type_name("VERSION");
    app.add_option("--source", o.source, "the org.opencontainers.image.source annotation (the source's address)")->type_name("URL");
    // Unknown arguments are collected instead of ending the parse, so that the check below can
    // word the message itself and return the usage status.
    app.allow_extras();
    std::string sbomPath;
    AddSbomOption(app, &sbomPath);
    // A negative status means that the command goes on; zero or more is the exit status to return,
    // so 0 also ends the command here.
    if (const int status = ParseCommand(app, argc, argv, "oci"); status >= 0) return status;
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
        PrintError(UnknownArgument(app, extras, "oci"));
        return kStatusUsage;
    }
    if (o.image.empty() || output.empty()) {
        PrintError("oci: give --image DIR (an image written by 'kelvora-pack image --target linux') and -o FILE.tar");
        return kStatusUsage;
    }
    // This has to come before PackageTime: it puts the image's time into SOURCE_DATE_EPOCH, which
    // PackageTime then reads. In the other order the files would get the caller's time or the
    // current one.
    KeepImageTime(o.image);
    if (!PackageTime(&o.epoch)) return kStatusUsage;
    OciPlan plan;
    std::string error, digest, archive;
    int status = 0;
    // PlanOci chooses the status along with the message, so a refused value and an unreadable file
    // can end with different exit codes.
    if (!PlanOci(o, &plan, &error, &status)) {
        PrintError(error);
        return status;
    }
    for (const std::string& note : plan.notes) PrintNote(note);
    // From here on a signal is looked for between steps by StopWhenInterrupted. The function then
    // returns normally, and the destructors of the staging folders remove what was laid out.
    CatchInterrupts();
    // A bare file name has no parent path. Made absolute, -o app.tar in /work becomes
    // /work/app.tar, and the staging folders and the temporary file can be placed in /work.
    const fs::path target = fs::absolute(output);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The runtime's ELF files go in stripped, as in a Debian package.
    PackageStaging staging;
    if (!plan.strips.empty()) {
        // The program is looked up only when the plan has files to strip, so an image without any
        // needs no binutils.
        const std::string strip = FindProgram("strip");
        if (strip.empty()) {
            PrintError("strip not found on PATH, which strips the image's runtime: install the Debian package binutils");
            return kStatusFailed;
        }
        std::vector<PackageFile> copies;
        // The source drops the first path part: app/lib/libx.so is read from `o.image` +
        // "/lib/libx.so". The copy keeps the full name, so it lands in the staging folder as
        // app/lib/libx.so, where SetSource finds it below.
        for (const std::string& name : plan.strips) copies.push_back({o.image + name.substr(name.find('/')), "", name, 0755, true});
        if (!staging.Create(target.parent_path().string(), target.filename().string(), &error) ||
            !WritePackageFiles(copies, staging.path(), fs::absolute(strip).string(), &error)) {
            PrintError(error);
            return kStatusFailed;
        }
        // The plan now refers to files in `staging`, which is why that object is declared outside
        // this block: it must live until WriteOciArchive has read them.
        for (const std::string& name : plan.strips) SetSource(&plan, name, staging.path() + "/" + name);
    }
    // A trained archive of a runtime before Java 25 serves only at the path
    // it was made at: trained again at /app.
    PackageStaging trainedView;
    // TrainedKind also returns an empty string for a missing or unreadable key. Such an image
    // enters this block too, and TrainForPackage then drops the archive with a warning.
    if (fs::exists(fs::path(o.image) / kTrainedArchivePath) && TrainedKind(o.image) != "trained cache") {
        // The view is laid out from the plan after stripping, so the training run sees the same
        // runtime files as the container will.
        if (!trainedView.Create(target.parent_path().string(), target.filename().string(), &error) ||
            !LayOutApplication(plan, trainedView.path() + "/app", o.epoch, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
        TrainAtApp(&plan, trainedView.path() + "/app", o.epoch);
    }
    // The bill of materials: the image's files as laid out (the runtime
    // stripped), its system libraries' Debian packages; in the image as
    // /app/sbom.cdx.json and written to --sbom FILE.
    if (!sbomPath.empty()) {
        Sbom sbom;
        // The tag is split at its last colon, since a registry's port has one too:
        // localhost:5000/shop:1.2 gives the name localhost:5000/shop and the version 1.2.
        sbom.subject = {"container", "image", "", plan.tag.substr(0, plan.tag.rfind(':')), plan.tag.substr(plan.tag.rfind(':') + 1),
                        "", "", "", "", {}};
        std::vector<InstalledFile> installed;
        // Only regular files below /app are listed; folders and links have no content of their own
        // to record. The last field marks the launcher.
        for (const OciLayer& layer : plan.layers)
            for (const TarEntry& e : layer.entries)
                if (e.kind == TarEntry::Kind::File && e.name.rfind("app/", 0) == 0)
                    installed.push_back({e.source, e.data, "/" + e.name, e.name == "app/" + plan.launcher});
        if (!AddInstalledFiles(installed, &sbom, &error)) {
            PrintError("--sbom: " + error);
            return kStatusFailed;
        }
        for (const auto& [package, version] : plan.packages) {
            SbomComponent c;
            c.type = "library";
            c.ref = "deb:" + package;
            // A package key may end in an architecture: libc6:amd64 gives the name libc6, while
            // `ref` keeps the full key so that two architectures of one package stay apart.
            // Without a colon the whole key is the name.
            c.name = package.substr(0, package.find(':'));
            c.version = version;
            c.purl = "pkg:deb/debian/" + PurlEncoded(c.name) + "@" + PurlEncoded(version) + "?arch=" + plan.arch;
            sbom.components.push_back(c);
        }
        const std::string json = SbomJson(sbom);
        // Added after the files were collected, so the bill of materials does not list itself.
        AddApplicationFile(&plan, kInstalledSbomName, json, o.epoch);
        if (!WriteSbom(sbomPath, sbom, &error)) {
            PrintError("--sbom: " + error);
            return kStatusFailed;
        }
    }
    // The staged copies are read here; both staging folders have to exist up to this point.
    if (!WriteOciArchive(o, plan, &archive, &digest, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    if (const int stopped = StopWhenInterrupted("oci", ""); stopped >= 0) return stopped;
    // The temporary file lies beside the target, so the rename stays within one file system. The
    // process id keeps two runs with the same output apart: app.tar in process 4711 gives
    // .app.tar.kvpart-4711.
    const std::string temporary = target.parent_path().string() + "/." + target.filename().string() + ".kvpart-" +
                                  std::to_string(::getpid());
    {
        // The enclosing block closes the stream before the mode is changed and the file renamed.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        // Buffered data may reach the disk only at the flush, so a full disk can show up here
        // rather than at the write. The partial file is then removed.
        if (!out.flush()) {
            ::unlink(temporary.c_str());
            PrintError("cannot write " + temporary);
            return kStatusFailed;
        }
    }
    ::chmod(temporary.c_str(), 0644);
    // The last point at which an interrupt counts: after the rename the output is in place.
    if (const int stopped = StopWhenInterrupted("oci", temporary); stopped >= 0) return stopped;
    // rename replaces an existing output in one step, so a reader finds either the old archive or
    // the complete new one.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        PrintError("cannot write " + output + ": " + std::strerror(errno));
        return kStatusFailed;
    }
    std::printf("%s: wrote %s (%s, %s, %zu layers, %s)\n", kToolName, output.c_str(), plan.tag.c_str(), plan.arch.c_str(),
                plan.layers.size(), digest.c_str());
    return kStatusOk;
}

}  // namespace kv::pack
