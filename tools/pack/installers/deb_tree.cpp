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
#include "linux_package.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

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
    if (!MakePackageParents(base, "debian/control", error) ||
        !WritePackageText(base + "/debian/control", "Source: " + plan.name + "\n\nPackage: " + plan.name + "\nArchitecture: any\n",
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

bool PlanStrips(const DebPlan& plan) { return AnyStrip(plan.files); }

bool WriteDebTree(const DebPlan& plan, const std::string& root, long long epoch, const std::string& strip,
                  const std::string& shlibdeps, std::string* error,
                  const std::function<bool(std::string* error)>& laidOut) {
    // dpkg-deb wants the control folder at 0755..0775, as the root.
    if (::chmod(root.c_str(), 0755) != 0) return Fail(error, "cannot set the mode of " + root + ": " + std::strerror(errno));
    if (!WritePackageFiles(plan.files, root, strip, error)) return false;
    if (laidOut && (!StampPackageTree(root, epoch, error) || !laidOut(error))) return false;
    DebPlan control = plan;
    if (!shlibdeps.empty()) {
        std::string found;
        if (!RuntimeDepends(plan, root, shlibdeps, &found, error)) return false;
        control.depends = MergeDepends(plan.depends, plan.launcherDepends, found);
    }
    if (!MakePackageParents(root, "DEBIAN/control", error) ||
        !WritePackageText(root + "/DEBIAN/control", DebControlText(control, InstalledSizeKiB(plan, root)), 0644, error))
        return false;
    for (const DebFile& f : plan.control)
        if (!WritePackageText(root + "/DEBIAN/" + f.dest, f.text, f.mode, error)) return false;
    const std::string link = "usr/bin/" + plan.name;
    if (!MakePackageParents(root, link, error)) return false;
    if (::symlink(plan.binLink.c_str(), (root + "/" + link).c_str()) != 0)
        return Fail(error, "cannot create the link " + root + "/" + link + ": " + std::strerror(errno));
    // Every time stamp the same.
    return StampPackageTree(root, epoch, error);
}

}  // namespace kv::pack
