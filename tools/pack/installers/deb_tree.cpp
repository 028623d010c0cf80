#include "deb_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/programs.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Creates the folders of `relative`'s parents below `root`, mode 0755.
bool MakeParents(const std::string& root, const std::string& relative, std::string* error) {
    std::string path = root;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        path = root + "/" + relative.substr(0, slash);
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
        if (!out.flush()) return Fail(error, "cannot write " + path);
    }
    if (::chmod(path.c_str(), mode) != 0) return Fail(error, "cannot set the mode of " + path + ": " + std::strerror(errno));
    return true;
}

bool CopyFile(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
        return Fail(error, "cannot copy " + from + " to " + to + ": " + ec.message());
    if (::chmod(to.c_str(), mode) != 0) return Fail(error, "cannot set the mode of " + to + ": " + std::strerror(errno));
    return true;
}

// Strips the copies of the files marked for it, all in one run of `strip`,
// and gives them their modes again.
bool StripCopies(const DebPlan& plan, const std::string& root, const std::string& strip, std::string* error) {
    std::vector<std::string> argv = {strip, "--strip-unneeded"};
    for (const DebFile& f : plan.files)
        if (f.strip) argv.push_back(root + "/" + f.dest);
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

// The package a relation names when it names one alone ("" for alternatives).
std::string SolePackage(const std::string& relation) {
    if (relation.find('|') != std::string::npos) return "";
    return relation.substr(0, relation.find_first_of(" (:"));
}

std::vector<std::string> Relations(const std::string& field) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < field.size()) {
        std::size_t comma = field.find(',', at);
        if (comma == std::string::npos) comma = field.size();
        std::string r = field.substr(at, comma - at);
        r.erase(0, std::min(r.size(), r.find_first_not_of(' ')));
        while (!r.empty() && r.back() == ' ') r.pop_back();
        if (!r.empty()) out.push_back(r);
        at = comma + 1;
    }
    return out;
}

// dpkg-shlibdeps over the runtime's ELF files and the launcher as laid out
// below `root`: the libraries they load that the runtime does not bring
// itself, as the Debian packages (and least versions) that hold them.
bool RuntimeDepends(const DebPlan& plan, const std::string& root, const std::string& shlibdeps, std::string* found,
                    std::string* error) {
    const std::string base = fs::path(root).parent_path().string();
    if (!MakeParents(base, "debian/control", error) ||
        !WriteText(base + "/debian/control", "Source: " + plan.name + "\n\nPackage: " + plan.name + "\nArchitecture: any\n",
                   0644, error))
        return false;
    const std::string substvars = base + "/debian/substvars";
    std::vector<std::string> argv = {shlibdeps, "-T" + substvars, "--ignore-missing-info"};
    std::vector<std::string> files;
    std::set<std::string> folders;
    for (const DebFile& f : plan.files) {
        if (!f.strip) continue;
        files.push_back(root + "/" + f.dest);
        folders.insert(fs::path(root + "/" + f.dest).parent_path().string());
    }
    // The runtime's own libraries are found where they lie (-l), not asked of dpkg.
    for (const std::string& folder : folders) argv.push_back("-l" + folder);
    argv.push_back("-e" + root + "/" + plan.files.front().dest);
    for (const std::string& f : files) argv.push_back("-e" + f);
    std::string said;
    const int status = RunProgram(argv, base.c_str(), error, &said);
    if (status != 0) {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        return status < 0 || Fail(error, "dpkg-shlibdeps failed (exit status " + std::to_string(status) + ") on the runtime's "
                                         "programs and libraries: " + said + "; nothing was written");
    }
    std::ifstream in(substvars);
    std::string line;
    found->clear();
    while (std::getline(in, line))
        if (line.rfind("shlibs:Depends=", 0) == 0) *found = line.substr(15);
    std::error_code ec;
    fs::remove_all(base + "/debian", ec);
    return true;
}

}  // namespace

std::string MergeDepends(const std::string& depends, const std::vector<std::string>& launcher, const std::string& found) {
    const std::vector<std::string> more = Relations(found);
    std::set<std::string> named;
    for (const std::string& r : more) named.insert(SolePackage(r));
    const std::set<std::string> own(launcher.begin(), launcher.end());
    std::string out;
    auto add = [&](const std::string& r) { out += (out.empty() ? "" : ", ") + r; };
    for (const std::string& r : Relations(depends))
        if (!own.count(r) || !named.count(SolePackage(r))) add(r);
    std::set<std::string> have;
    for (const std::string& r : Relations(out)) have.insert(r);
    for (const std::string& r : more)
        if (!have.count(r)) add(r);
    return out;
}

bool PlanStrips(const DebPlan& plan) {
    for (const DebFile& f : plan.files)
        if (f.strip) return true;
    return false;
}

bool WriteDebTree(const DebPlan& plan, const std::string& root, long long epoch, const std::string& strip,
                  const std::string& shlibdeps, std::string* error) {
    // dpkg-deb wants the control folder at 0755..0775, as the root.
    if (::chmod(root.c_str(), 0755) != 0) return Fail(error, "cannot set the mode of " + root + ": " + std::strerror(errno));
    for (const DebFile& f : plan.files) {
        if (!MakeParents(root, f.dest, error)) return false;
        const std::string to = root + "/" + f.dest;
        if (!(f.source.empty() ? WriteText(to, f.text, f.mode, error) : CopyFile(f.source, to, f.mode, error))) return false;
    }
    if (!StripCopies(plan, root, strip, error)) return false;
    DebPlan control = plan;
    if (!shlibdeps.empty()) {
        std::string found;
        if (!RuntimeDepends(plan, root, shlibdeps, &found, error)) return false;
        control.depends = MergeDepends(plan.depends, plan.launcherDepends, found);
    }
    if (!MakeParents(root, "DEBIAN/control", error) ||
        !WriteText(root + "/DEBIAN/control", DebControlText(control, InstalledSizeKiB(plan, root)), 0644, error))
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
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        paths.push_back(it->path().string());
    if (ec) return Fail(error, "cannot read " + root + ": " + ec.message());
    paths.push_back(root);
    for (const std::string& p : paths)
        if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(error, "cannot set the time of " + p + ": " + std::strerror(errno));
    return true;
}

}  // namespace kv::pack
