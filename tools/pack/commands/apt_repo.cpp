// `kelvora-pack apt-repo`: creates or updates a signed apt repository in a
// folder. Everything new is made and signed before the first file changes;
// then the pool, the indexes (by hash first) and the signed Release go into
// place by renames, so that a reader sees either the old or the new
// repository, each whole.
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "base/bytes.h"
#include "base/compress.h"
#include "base/digest.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "base/programs.h"
#include "command_line.h"
#include "commands.h"
#include "config_options.h"
#include "installers/apt_repository.h"
#include "installers/deb_package.h"
#include "package_steps.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// The --help footer. It promises the layout that ReadExisting enforces and the exit statuses that
// Run returns, so a change to either belongs here too.
constexpr const char* kAptFooter =
    "Layout: pool/COMPONENT/P/NAME/NAME_VERSION_ARCH.deb; dists/SUITE/COMPONENT/binary-ARCH/Packages (also .gz,\n"
    ".xz, and each under by-hash/SHA256/); dists/SUITE/Release with their sizes and SHA-256 digests, signed as\n"
    "InRelease and Release.gpg with --sign-key (a GnuPG key of GNUPGHOME). The folder is marked .kelvora-apt-repo;\n"
    "a folder that is neither empty nor marked, a file in it this layout does not have, or one that no longer\n"
    "matches what the Release says, is refused and left as it is.\n"
    "Adding a package keeps the versions already there (--keep N: the N newest of each package); a version that\n"
    "is there already is taken again only with the same bytes. --export-key FILE writes the public key (.asc:\n"
    "armored) for machines to trust, and the line of sources.list that uses it is printed.\n"
    "SOURCE_DATE_EPOCH dates the Release.\n"
    "Exit status: 0 done, 1 a file could not be read or written, a package or the repository is damaged or\n"
    "foreign, or gpg, dpkg-deb or xz failed, 2 usage error, 128+N interrupted by signal N (nothing changed).";

// RunAptRepo fills these from the command line and makes dir, adds and exportKey absolute; Run
// then replaces the three program names with absolute paths. Only gpg has an option of its own,
// the other two come from PATH.
struct Options {
    std::string dir, signKey, suite = "stable", codename, component = "main", origin, label, exportKey, url;
    std::vector<std::string> adds;
    unsigned keep = 0;
    std::string gpg = "gpg", dpkgDeb = "dpkg-deb", xz = "xz";
};

// ReadExisting fills only the message, so its refusals end with kStatusFailed.
struct Failure {
    int status = kStatusFailed;
    std::string message;
};

// An empty file is a success with empty text, so a caller that needs contents tests for that
// itself, as the key export does.
bool ReadAll(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// A file written beside its final name and renamed into place.
bool WriteReplacing(const std::string& path, const std::string& text, std::string* error) {
    // In the same folder as the target, so that the rename stays within one file system and
    // replaces the old file in one step; the process id keeps two runs from sharing a name.
    const std::string temporary = path + ".kvpart-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushed and tested before the rename, so that a full disk leaves the old file in place;
        // the block's end closes the stream before the mode is set.
        if (!out.flush()) {
            ::unlink(temporary.c_str());
            return Fail(error, "cannot write " + temporary);
        }
    }
    ::chmod(temporary.c_str(), 0644);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return Fail(error, "cannot write " + path + ": " + std::strerror(errno));
    }
    return true;
}

bool MakeFolders(const std::string& path, std::string* error) {
    std::error_code ec;
    // The return value is false also when the folder already exists, so only the error code tells
    // a failure.
    fs::create_directories(path, ec);
    if (ec) return Fail(error, "cannot create " + path + ": " + ec.message());
    return true;
}

// The control text of a .deb, by dpkg-deb.
bool ReadDebControl(const Options& o, const std::string& path, std::string* control, std::string* error) {
    std::string said;
    const int status = RunProgram({o.dpkgDeb, "--field", path}, "/", error, &said);
    // A negative status means RunProgram has already filled in the reason; a positive one is
    // dpkg-deb's own refusal and needs a message here.
    if (status != 0) return status < 0 ? false : Fail(error, path + ": not a Debian package dpkg-deb can read");
    *control = said;
    return true;
}

// Reads the file at `path` but records `filename`, its place relative to the repository, which is
// how the indexes and the maps here name it.
bool ReadPoolPackage(const Options& o, const std::string& path, const std::string& filename, PoolPackage* p,
                     std::string* error) {
    if (!ReadDebControl(o, path, &p->control, error)) return false;
    if (!ReadControlFacts(p->control, p)) return Fail(error, path + ": its control file lacks Package, Version or Architecture");
    p->filename = filename;
    std::error_code ec;
    p->size = fs::file_size(path, ec);
    if (ec) return Fail(error, "cannot read " + path + ": " + ec.message());
    return Sha256OfFile(path, &p->sha256, error);
}

// 64 because SHA-256 has 32 bytes of two hex digits each; upper-case digits are refused.
bool IsHex64(const std::string& s) { return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// What the folder holds of a repository: every pool package, and per suite
// the Release text and its indexes' texts. Refused when anything is not of
// this layout, or does not match what the Release says.
struct Existing {
    // A pool file is held here once however many suites list it; `members` refers to it by the
    // same key.
    std::map<std::string, PoolPackage> pool;  // by filename
    std::map<std::string, std::string> releases;  // suite -> Release text
    // suite -> the pool files its Packages indexes list
    std::map<std::string, std::set<std::string>> members;
};

// Works in two passes. The walk over the folder sorts each file by its place and reads the pool;
// after it, each Release is compared with its indexes and these with the pool, which must be
// complete by then. It changes nothing, so any refusal leaves the folder as it was.
bool ReadExisting(const Options& o, Existing* e, Failure* failure) {
    const std::string& dir = o.dir;
    std::error_code ec;
    // A folder that is absent or empty is a new repository: true, with `e` left empty.
    if (!fs::exists(dir, ec)) return true;
    if (!fs::is_directory(dir, ec)) return Fail(&failure->message, o.dir + ": not a folder");
    if (fs::is_empty(dir, ec)) return true;
    std::string marker;
    // The marker's text must match whole, not only its name, before anything else in the folder is
    // looked at.
    if (!ReadAll(dir + "/" + kAptRepoMarker, &marker) || marker != kAptRepoMarkerText)
        return Fail(&failure->message, o.dir + ": not an apt repository written by kelvora-pack (no " + std::string(kAptRepoMarker) +
                                           "); give an empty or new folder");
    std::vector<std::string> indexes;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        const std::vector<std::string> parts = SplitAt(rel, '/');
        // The link test comes first because is_directory and is_regular_file follow links: a link
        // to a folder would otherwise pass as a folder.
        if (it->is_symlink() || (!it->is_directory() && !it->is_regular_file()))
            return Fail(&failure->message, it->path().string() + ": a link or special file, which this repository does not have; "
                                                                 "nothing was changed");
        // Folders are not judged themselves, only the files in them, so empty ones are accepted.
        if (it->is_directory()) continue;
        const std::string path = it->path().string();
        const std::string name = parts.back();
        bool known = rel == kAptRepoMarker;
        if (!known && parts[0] == "pool") {
            PoolPackage p;
            std::string error;
            if (PoolComponent(rel).empty())
                return Fail(&failure->message, path + ": a file this repository's pool does not have; nothing was changed");
            if (!ReadPoolPackage(o, path, rel, &p, &error)) return Fail(&failure->message, error + "; nothing was changed");
            // The place is worked out again from the control file and must equal the real one, so
            // a package that was renamed or moved to another folder is refused.
            if (PoolPath(PoolComponent(rel), p.name, p.version, p.arch) != rel)
                return Fail(&failure->message, path + ": holds " + p.name + " " + p.version + " " + p.arch +
                                                   ", which does not belong there; nothing was changed");
            e->pool[rel] = p;
            known = true;
        } else if (!known && parts[0] == "dists" && parts.size() == 3 &&
                   (name == "Release" || name == "InRelease" || name == "Release.gpg")) {
            // Only the Release text is kept, for the comparison below; the two signature files are
            // recognised by name and made anew for the suite that is written.
            if (name == "Release" && !ReadAll(path, &e->releases[parts[1]]))
                return Fail(&failure->message, "cannot read " + path);
            // The parts are counted with "dists" and the file name:
            // dists/stable/main/binary-amd64/Packages.gz has 5, and by-hash/SHA256/HASH in the
            // same folder makes 7.
            known = true;
        } else if (!known && parts[0] == "dists" && parts.size() == 5 && parts[3].rfind("binary-", 0) == 0 &&
                   (name == "Packages" || name == "Packages.gz" || name == "Packages.xz")) {
            indexes.push_back(rel);
            known = true;
        } else if (!known && parts[0] == "dists" && parts.size() == 7 && parts[3].rfind("binary-", 0) == 0 &&
                   parts[4] == "by-hash" && parts[5] == "SHA256" && IsHex64(name)) {
            known = true;
        }
        if (!known) return Fail(&failure->message, path + ": a file this repository does not have; nothing was changed");
    }
    // An error in the walk also ends the loop, so it must be told apart from a finished one before
    // the maps are relied on.
    if (ec) return Fail(&failure->message, "cannot read " + o.dir + ": " + ec.message());
    // Each Release's indexes are as it says, and each index lists pool files
    // as they are.
    for (const auto& [suite, release] : e->releases) {
        std::map<std::string, std::pair<unsigned long long, std::string>> listed;
        const std::string base = dir + "/dists/" + suite + "/";
        if (!ReadReleaseIndexes(release, &listed))
            return Fail(&failure->message, base + "Release: not a Release of this repository; nothing was changed");
        for (const auto& [path, facts] : listed) {
            std::string hash, error;
            std::error_code sizeError;
            const unsigned long long size = fs::file_size(base + path, sizeError);
            // The cheap tests come first: a missing file or another size is refused without
            // reading the file for its digest.
            if (sizeError || size != facts.first || !Sha256OfFile(base + path, &hash, &error) || hash != facts.second)
                return Fail(&failure->message, base + path + ": does not match its Release (changed or missing); nothing was changed");
            // The .gz and .xz forms are checked by size and digest only; the package list is read
            // from the plain form.
            if (fs::path(path).filename() != "Packages") continue;
            std::string text;
            ReadAll(base + path, &text);
            for (const auto& [filename, fileFacts] : ReadPackagesFiles(text)) {
                const auto it = e->pool.find(filename);
                // Size and digest must both agree with what was measured in the pool, so a pool
                // file replaced by another build of the same version is noticed.
                if (it == e->pool.end() || it->second.size != fileFacts.first || it->second.sha256 != fileFacts.second)
                    return Fail(&failure->message, base + path + ": lists " + filename +
                                                       ", which the pool does not hold as listed; nothing was changed");
                // A package for all architectures stands in several indexes of a suite; the set
                // holds it once.
                e->members[suite].insert(filename);
            }
        }
    }
    return true;
}

// a newer than b, as dpkg orders versions.
bool Newer(const Options& o, const std::string& a, const std::string& b) {
    std::string error;
    // Exit status 0 is the only yes, so equal versions are not newer than each other. dpkg's order
    // is not that of text: 1.10 is newer than 1.9.
    return RunProgram({FindProgram("dpkg"), "--compare-versions", a, "gt", b}, "/", &error) == 0;
}

// An index held in memory until all are made and signed for; the same bytes are written twice,
// under the digest and under the plain name.
struct IndexFile {
    std::string path;  // below dists/SUITE/
    std::string bytes;
};

// Goes through fixed stages: find the programs, read and check what exists, work out the new
// package set, make and sign the indexes in a staging folder, put them in place, then remove what
// is no longer needed. Up to the interrupt check after the signing, no published file is touched.
int Run(Options& o) {
    Failure failure;
    std::string error;
    // Replaced in place by absolute paths, since the programs are started in "/" and a relative
    // one would be looked up from there.
    for (std::string* program : {&o.gpg, &o.dpkgDeb, &o.xz}) {
        const std::string found = FindProgram(*program);
        if (found.empty()) {
            PrintError(*program + " not found on PATH: install the Debian package " +
                       (program == &o.gpg ? "gpg" : program == &o.xz ? "xz-utils" : "dpkg"));
            return kStatusFailed;
        }
        *program = fs::absolute(found).string();
    }
    // Looked for now, because Newer gives only yes or no and could not report a missing dpkg
    // later.
    if (FindProgram("dpkg").empty()) {
        PrintError("dpkg not found on PATH: it orders the versions");
        return kStatusFailed;
    }
    Existing existing;
    if (!ReadExisting(o, &existing, &failure)) {
        PrintError(failure.message);
        return failure.status;
    }
    const auto newer = [&](const std::string& a, const std::string& b) { return Newer(o, a, b); };

    // The suite's packages: those it listed, and those added.
    std::map<std::string, PoolPackage> members;  // by filename
    // Only this suite's packages are taken; other suites share the pool but keep their own lists.
    // ReadExisting made sure that each listed name is in the pool, so the lookup finds an entry.
    for (const std::string& filename : existing.members[o.suite]) members[filename] = existing.pool[filename];
    std::vector<std::pair<std::string, std::string>> copies;  // source, filename
    unsigned added = 0;
    for (const std::string& source : o.adds) {
        PoolPackage p;
        if (!ReadDebControl(o, source, &p.control, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
        if (!ReadControlFacts(p.control, &p)) {
            PrintError(source + ": its control file lacks Package, Version or Architecture");
            return kStatusFailed;
        }
        std::string why;
        // These values become parts of the pool path, so they are checked before PoolPath uses
        // them; the architecture may hold only lower-case letters, digits and '-', so no '/'.
        if (!DebNameAllowed(p.name, &why) || !DebVersionAllowed(p.version, &why) ||
            p.arch.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
            PrintError(source + ": its name, version or architecture is not as Debian writes them: " + why);
            return kStatusFailed;
        }
        // The name comes from the control file and the component, whatever the source file is
        // called.
        p.filename = PoolPath(o.component, p.name, p.version, p.arch);
        std::error_code ec;
        p.size = fs::file_size(source, ec);
        if (ec || !Sha256OfFile(source, &p.sha256, &error)) {
            PrintError(ec ? "cannot read " + source + ": " + ec.message() : error);
            return kStatusFailed;
        }
        // Looked up in the whole pool and not only in this suite: a version published in another
        // suite lies at the same path and must have the same bytes.
        const auto there = existing.pool.find(p.filename);
        if (there != existing.pool.end() && there->second.sha256 != p.sha256) {
            PrintError(source + ": " + p.name + " " + p.version + " " + p.arch + " is published in " + o.dir +
                       " with other contents; a published version does not change: give the package a new version");
            return kStatusFailed;
        }
        if (there == existing.pool.end() && members.count(p.filename) == 0) copies.push_back({source, p.filename});
        if (!members.count(p.filename)) ++added;
        members[p.filename] = p;
    }
    std::vector<PoolPackage> all;
    for (const auto& [filename, p] : members) all.push_back(p);
    std::vector<PoolPackage> dropped;
    // What falls out goes to `dropped`, whose files are removed only at the end, after the new
    // Release is in place.
    const std::vector<PoolPackage> kept = KeepNewest(all, o.keep, newer, &dropped);

    // The indexes, per component and architecture.
    std::map<std::string, std::map<std::string, std::vector<PoolPackage>>> lists;
    std::set<std::string> architectures;
    for (const PoolPackage& p : kept)
        if (p.arch != "all") architectures.insert(p.arch);
    // Packages for "all" go into the index of each real architecture: with amd64, arm64 and one
    // "all" package there are two indexes, both listing it. "all" gets an index of its own only
    // when no other architecture is there.
    if (architectures.empty()) architectures.insert("all");
    // The chosen component is there even without a package, so the suite always has at least one
    // index.
    std::set<std::string> components = {o.component};
    for (const PoolPackage& p : kept) components.insert(PoolComponent(p.filename));
    // Makes each pair of component and architecture, so that one without packages still gets an
    // empty index and the Release's lists hold for every combination.
    for (const std::string& component : components)
        for (const std::string& arch : architectures) lists[component][arch];
    for (const PoolPackage& p : kept)
        for (const std::string& arch : architectures)
            if (p.arch == arch || p.arch == "all") lists[PoolComponent(p.filename)][arch].push_back(p);

    // Set before the first folder is made, so that from here on an interrupt is noticed at the
    // check below instead of ending the run halfway through.
    CatchInterrupts();
    PackageStaging work;
    if (!MakeFolders(o.dir, &error) || !work.Create(o.dir, "kelvora-apt-repo", &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    std::vector<IndexFile> files;
    ReleaseFacts release;
    release.origin = o.origin;
    release.label = o.label;
    release.suite = o.suite;
    release.codename = o.codename.empty() ? o.suite : o.codename;
    if (!PackageTime(&release.epoch)) return kStatusUsage;
    release.components.assign(components.begin(), components.end());
    release.architectures.assign(architectures.begin(), architectures.end());
    for (const auto& [component, byArch] : lists)
        for (const auto& [arch, packages] : byArch) {
            const std::string folder = component + "/binary-" + arch + "/";
            const std::string plain = PackagesIndex(packages, newer);
            // The text is put in a file because xz works on one; it writes its result beside it as
            // NAME.xz, which is read back. Component and architecture in the name keep the staged
            // indexes apart.
            const std::string staged = work.path() + "/Packages-" + component + "-" + arch;
            std::string xz;
            if (!WriteReplacing(staged, plain, &error) ||
                RunProgram({o.xz, "-9", "--keep", "--force", staged}, "/", &error) != 0 || !ReadAll(staged + ".xz", &xz)) {
                // RunProgram fills `error` only when xz could not run or was killed; an ordinary
                // failing exit leaves it empty, hence the message made here.
                PrintError(error.empty() ? "xz failed on the index " + folder + "Packages" : error);
                return kStatusFailed;
            }
            // Size and digest are taken from the very bytes kept for writing, so the Release
            // cannot differ from the files put in place.
            for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
                     {"Packages", plain}, {"Packages.gz", Gzip(plain)}, {"Packages.xz", xz}}) {
                files.push_back({folder + name, bytes});
                release.indexes.push_back({folder + name, bytes.size(),
                                           Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
            }
        }
    // Must follow the loop above: the text lists every index with its digest, and the signatures
    // cover this text.
    const std::string releaseText = ReleaseText(release);
    const std::string staged = work.path() + "/Release";
    if (!WriteReplacing(staged, releaseText, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    // Signed before anything changes: a key that does not sign leaves the
    // repository as it was.
    for (const auto& [out, how] : std::vector<std::pair<std::string, std::string>>{{"InRelease", "--clearsign"},
                                                                                  {"Release.gpg", "--detach-sign"}}) {
        // gpg's output is collected, not shown, so that it can stand in the one error message
        // after its closing newlines are removed.
        std::string said;
        const int status = RunProgram({o.gpg, "--batch", "--yes", "--armor", "--local-user", o.signKey, "--digest-algo", "SHA512",
                                       "--output", work.path() + "/" + out, how, staged},
                                      "/", &error, &said);
        if (status != 0) {
            while (!said.empty() && said.back() == '\n') said.pop_back();
            PrintError("gpg could not sign with the key \"" + o.signKey + "\" (" +
                       (status < 0 ? error : "exit status " + std::to_string(status)) + "): " + said + "; nothing was changed");
            return kStatusFailed;
        }
    }
    std::string exported;
    if (!o.exportKey.empty()) {
        const bool armored = o.exportKey.size() > 4 && o.exportKey.compare(o.exportKey.size() - 4, 4, ".asc") == 0;
        std::vector<std::string> argv = {o.gpg, "--batch", "--yes", "--output", work.path() + "/key", "--export"};
        // Position 3 is just before "--output"; one further on would part that option from its
        // file name.
        if (armored) argv.insert(argv.begin() + 3, "--armor");
        argv.push_back(o.signKey);
        // An export without any bytes counts as a failure too, so no empty key file is handed out.
        if (RunProgram(argv, "/", &error) != 0 || !ReadAll(work.path() + "/key", &exported) || exported.empty()) {
            PrintError("gpg could not export the key \"" + o.signKey + "\"; nothing was changed");
            return kStatusFailed;
        }
    }
    // The last point where an interrupt stops the run: Run does not ask again after this, so that
    // the steps below are not left half done.
    if (const int stopped = StopWhenInterrupted("apt-repo", ""); stopped >= 0) return stopped;

    // Into place: the pool, the indexes by hash, the indexes, the Release.
    const std::string dists = o.dir + "/dists/" + o.suite + "/";
    // The marker goes first: without it, a folder left with only some of the files would be
    // refused by the next run as foreign. From here `ok` carries the first failure along, and the
    // steps after it are skipped.
    bool ok = WriteReplacing(o.dir + "/" + kAptRepoMarker, kAptRepoMarkerText, &error);
    for (const auto& [source, filename] : copies) {
        const std::string to = o.dir + "/" + filename;
        // Copied under a temporary name and renamed, so that a reader never meets a half-copied
        // package at its final path.
        const std::string temporary = to + ".kvpart-" + std::to_string(::getpid());
        std::error_code ec;
        ok = ok && MakeFolders(fs::path(to).parent_path().string(), &error);
        if (ok && !fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec)) ok = Fail(&error, "cannot copy " + source + ": " + ec.message());
        if (ok && std::rename(temporary.c_str(), to.c_str()) != 0) ok = Fail(&error, "cannot write " + to + ": " + std::strerror(errno));
        if (ok) ::chmod(to.c_str(), 0644);
    }
    // All by-hash files are there before any plain index is replaced, so a client that fetches by
    // digest finds the files of the new Release as soon as it sees one.
    for (const IndexFile& f : files) {
        const std::string folder = dists + fs::path(f.path).parent_path().string();
        const std::string hash = Sha256Hex(reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size());
        ok = ok && MakeFolders(folder + "/by-hash/SHA256", &error) && WriteReplacing(folder + "/by-hash/SHA256/" + hash, f.bytes, &error);
    }
    // The plain names can hold only one version, so these files are replaced late, just before the
    // Release that describes them.
    for (const IndexFile& f : files) ok = ok && WriteReplacing(dists + f.path, f.bytes, &error);
    // Last of all, since these files name everything written above: a new Release must not point
    // to something that is not there yet.
    for (const char* name : {"Release", "Release.gpg", "InRelease"}) {
        std::string text;
        ok = ok && ReadAll(work.path() + "/" + name, &text) && WriteReplacing(dists + name, text, &error);
    }
    if (!ok) {
        PrintError(error);
        return kStatusFailed;
    }

    // What no Release names any more: pool files of no suite, indexes of
    // this suite neither the new nor the previous Release lists.
    std::set<std::string> referenced;
    // A dropped file is deleted only when nothing needs it: this suite's kept packages and each
    // other suite's list count, so a version that "testing" still lists outlives its drop from
    // "stable".
    for (const PoolPackage& p : kept) referenced.insert(p.filename);
    for (const auto& [suite, filenames] : existing.members)
        if (suite != o.suite) referenced.insert(filenames.begin(), filenames.end());
    for (const PoolPackage& p : dropped)
        if (!referenced.count(p.filename)) ::unlink((o.dir + "/" + p.filename).c_str());
    std::set<std::string> hashes;
    for (const ReleaseFacts::Index& i : release.indexes) hashes.insert(i.sha256);
    std::map<std::string, std::pair<unsigned long long, std::string>> previous;
    // The previous Release's digests are kept for one more round, so a client that read it just
    // before the change can still fetch its indexes by hash. What only older Releases named goes.
    if (existing.releases.count(o.suite)) ReadReleaseIndexes(existing.releases[o.suite], &previous);
    for (const auto& [path, facts] : previous) hashes.insert(facts.second);
    std::error_code ec;
    // Only files directly in a folder named SHA256 are candidates, and only below this suite; the
    // plain indexes and other suites are not touched.
    for (auto it = fs::recursive_directory_iterator(dists, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().parent_path().filename() == "SHA256" && !hashes.count(it->path().filename().string()))
            fs::remove(it->path(), ec);

    // Written once the repository is in place, from the bytes exported before anything changed, so
    // a key that cannot be exported has already stopped the run.
    if (!o.exportKey.empty() && !WriteReplacing(o.exportKey, exported, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    // The text about dropped packages is a temporary string; it lives until the printf call has
    // ended, so its c_str() is valid there.
    std::printf("%s: wrote %s (suite %s: %zu package%s, %u added%s)\n", kToolName, o.dir.c_str(), o.suite.c_str(),
                kept.size(), kept.size() == 1 ? "" : "s", added,
                dropped.empty() ? "" : (", " + std::to_string(dropped.size()) + " dropped by --keep").c_str());
    // Without --export-key or --url the printed line holds upper-case placeholders for the user to
    // fill in.
    const std::string keyName = o.exportKey.empty() ? "REPOSITORY-KEY.gpg" : fs::path(o.exportKey).filename().string();
    std::string comps;
    for (const std::string& c : components) comps += " " + c;
    std::printf("sources.list line (the key in /etc/apt/keyrings/%s):\n  deb [signed-by=/etc/apt/keyrings/%s] %s %s%s\n",
                keyName.c_str(), keyName.c_str(), o.url.empty() ? "https://YOUR-HOST/PATH" : o.url.c_str(),
                o.suite.c_str(), comps.c_str());
    return kStatusOk;
}

}  // namespace

// Reads the options, refuses values that could not stand in paths, Release fields or program
// arguments, and makes the paths absolute before Run. Nothing is read from or written to the
// repository before these checks pass.
int RunAptRepo(int argc, char** argv) {
    CLI::App app("Creates or updates a signed apt repository of Debian packages.", std::string(kToolName) + " apt-repo");
    app.footer(kAptFooter);
    Options o;
    app.add_option("dir", o.dir, "the repository's folder (made when it does not exist)")->required()->type_name("DIR");
    app.add_option("--add", o.adds, "FILE.deb: a package to publish (repeatable)")->type_name("FILE.deb");
    app.add_option("--sign-key", o.signKey, "KEY: the GnuPG key that signs the Release (required)")->type_name("KEY");
    app.add_option("--suite", o.suite, "the suite (default: stable)")->type_name("NAME");
    app.add_option("--codename", o.codename, "the codename (default: the suite)")->type_name("NAME");
    app.add_option("--component", o.component, "the component the added packages go to (default: main)")->type_name("NAME");
    app.add_option("--origin", o.origin, "the Release's Origin")->type_name("TEXT");
    app.add_option("--label", o.label, "the Release's Label")->type_name("TEXT");
    app.add_option("--keep", o.keep, "N: keep the N newest versions of each package (default: all)")->type_name("N");
    app.add_option("--export-key", o.exportKey, "FILE: write the public key there (.asc: armored)")->type_name("FILE");
    app.add_option("--url", o.url, "where machines reach the repository, for the sources.list line printed")->type_name("URL");
    app.add_option("--gpg", o.gpg, "PATH: the gpg program (default: gpg from PATH)")->type_name("PATH");
    // Unknown arguments are let through the parser so that the check below can report them with
    // the command's own message.
    app.allow_extras();
    if (const int status = ParseCommand(app, argc, argv, "apt-repo"); status >= 0) return status;
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
        PrintError(UnknownArgument(app, extras, "apt-repo"));
        return kStatusUsage;
    }
    std::string error;
    if (o.signKey.empty()) {
        PrintError("apt-repo: --sign-key is required: apt refuses a repository whose Release is not signed");
        return kStatusUsage;
    }
    // The key is the last argument of the export command, where gpg would take a leading '-' for
    // an option.
    if (o.signKey.front() == '-' || o.signKey.find_first_of("\n\r") != std::string::npos) {
        PrintError("--sign-key \"" + o.signKey + "\": a GnuPG key id, fingerprint or user id");
        return kStatusUsage;
    }
    // Suite and component become folder names below dists and pool, and all three names stand in
    // the Release. An empty codename is allowed, since Run then uses the suite.
    if (!AptNameAllowed(o.suite, "--suite", &error) || !AptNameAllowed(o.component, "--component", &error) ||
        (!o.codename.empty() && !AptNameAllowed(o.codename, "--codename", &error))) {
        PrintError(error);
        return kStatusUsage;
    }
    // A line break in one of them would begin a new field in the Release or a new line in the
    // printed sources.list text.
    for (const std::string* text : {&o.origin, &o.label, &o.url})
        if (text->find_first_of("\n\r") != std::string::npos) {
            PrintError("--origin, --label and --url are one line each");
            return kStatusUsage;
        }
    // Normalising "/srv/apt/" keeps its last '/', which the loop below takes off, because the
    // paths are built by adding "/" themselves; a lone "/" stays.
    o.dir = fs::absolute(o.dir).lexically_normal().string();
    // dpkg-deb and gpg run in "/": every file by its absolute path.
    for (std::string& add : o.adds) add = fs::absolute(add).string();
    if (!o.exportKey.empty()) o.exportKey = fs::absolute(o.exportKey).string();
    while (o.dir.size() > 1 && o.dir.back() == '/') o.dir.pop_back();
    return Run(o);
}

}  // namespace kv::pack
