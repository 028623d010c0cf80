/*
 * Lays a planned Debian package out as a folder that dpkg-deb can pack. WriteDebTree writes or
 * copies the package's files, strips the marked copies and only then measures the tree for the
 * control file, so the size describes what is shipped. The maintainer scripts and the /usr/bin
 * link follow, and one pass over the finished tree sets the time stamps; a new entry belongs
 * before that pass. What a failed step leaves below the root is not removed here.
 */
#include "deb_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/bytes.h"
#include "base/programs.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Creates the folders of `relative`'s parents below `root`, mode 0755.
bool MakeParents(const std::string& root, const std::string& relative, std::string* error) {
    // Each slash ends one parent: "opt/acme/lib/a.so" makes opt, opt/acme and opt/acme/lib, and
    // the last part is left to the caller. A path without a slash makes nothing.
    std::string path = root;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        path = root + "/" + relative.substr(0, slash);
        // Files share parents, so a folder that exists is no error. The chmod after it runs in
        // both cases, because the umask can take bits from mkdir's mode.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return Fail(error, "cannot create " + path + ": " + std::strerror(errno));
        ::chmod(path.c_str(), 0755);
    }
    return true;
}

bool WriteText(const std::string& path, const std::string& text, unsigned mode, std::string* error) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // The flush brings buffered write errors to light while they can still be reported; a
        // stream that failed to open ends here too.
        if (!out.flush()) return Fail(error, "cannot write " + path);
    }
    // The umask decided the mode the stream created the file with, so the planned one is set once
    // the file is closed.
    if (::chmod(path.c_str(), mode) != 0) return Fail(error, "cannot set the mode of " + path + ": " + std::strerror(errno));
    return true;
}

bool CopyFile(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
        return Fail(error, "cannot copy " + from + " to " + to + ": " + ec.message());
    // copy_file carries the source's permissions over, and the package must not depend on them.
    if (::chmod(to.c_str(), mode) != 0) return Fail(error, "cannot set the mode of " + to + ": " + std::strerror(errno));
    return true;
}

// Strips the copies of the files marked for it, all in one run of `strip`,
// and gives them their modes again.
bool StripCopies(const DebPlan& plan, const std::string& root, const std::string& strip, std::string* error) {
    std::vector<std::string> argv = {strip, "--strip-unneeded"};
    for (const DebFile& f : plan.files)
        if (f.strip) argv.push_back(root + "/" + f.dest);
    // Only the program and its switch are in the list: no file is marked, so `strip` is not run
    // and need not exist.
    if (argv.size() == 2) return true;
    std::string said;
    const int status = RunProgram(argv, "/", error, &said);
    if (status != 0) {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        return status < 0 || Fail(error, "strip failed (exit status " + std::to_string(status) + ") on the runtime's "
                                         "programs and libraries: " + said + "; nothing was written");
    }
    for (const DebFile& f : plan.files) {
        const std::string path = root + "/" + f.dest;
        if (f.strip && ::chmod(path.c_str(), f.mode) != 0)
            return Fail(error, "cannot set the mode of " + path + ": " + std::strerror(errno));
    }
    return true;
}

}  // namespace

bool PlanStrips(const DebPlan& plan) {
    for (const DebFile& f : plan.files)
        if (f.strip) return true;
    return false;
}

bool WriteDebTree(const DebPlan& plan, const std::string& root, long long epoch, const std::string& strip,
                  std::string* error) {
    // dpkg-deb wants the control folder at 0755..0775, as the root.
    if (::chmod(root.c_str(), 0755) != 0) return Fail(error, "cannot set the mode of " + root + ": " + std::strerror(errno));
    for (const DebFile& f : plan.files) {
        if (!MakeParents(root, f.dest, error)) return false;
        const std::string to = root + "/" + f.dest;
        if (!(f.source.empty() ? WriteText(to, f.text, f.mode, error) : CopyFile(f.source, to, f.mode, error))) return false;
    }
    if (!StripCopies(plan, root, strip, error)) return false;
    if (!MakeParents(root, "DEBIAN/control", error) ||
        !WriteText(root + "/DEBIAN/control", DebControlText(plan, InstalledSizeKiB(plan, root)), 0644, error))
        return false;
    for (const DebFile& f : plan.control)
        if (!WriteText(root + "/DEBIAN/" + f.dest, f.text, f.mode, error)) return false;
    const std::string link = "usr/bin/" + plan.name;
    if (!MakeParents(root, link, error)) return false;
    if (::symlink(plan.binLink.c_str(), (root + "/" + link).c_str()) != 0)
        return Fail(error, "cannot create the link " + root + "/" + link + ": " + std::strerror(errno));

    // Every time stamp the same, folders last (writing into one changes it).
    const struct timespec times[2] = {{static_cast<time_t>(epoch), 0}, {static_cast<time_t>(epoch), 0}};
    std::error_code ec;
    std::vector<std::string> paths;
    // The walk does not follow links to folders, and an error ends the loop early, so `ec` is read
    // after it.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        paths.push_back(it->path().string());
    if (ec) return Fail(error, "cannot read " + root + ": " + ec.message());
    paths.push_back(root);
    // Without AT_SYMLINK_NOFOLLOW the call would go through the /usr/bin link to its target
    // instead of stamping the link itself.
    for (const std::string& p : paths)
        if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(error, "cannot set the time of " + p + ": " + std::strerror(errno));
    return true;
}

}  // namespace kv::pack
