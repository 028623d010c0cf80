/*
 * Checks what a Linux package is asked to install and lays out the folder tree a package program
 * builds from. Settings are read from a LauncherInfo through LauncherSetting; StoredUnitSettings
 * rests on it too, so PackageUnitFacts sees stored values first and shipped ones otherwise.
 * WritePackageFiles makes the parent folders, writes or copies each file, strips the marked ones
 * and sets their modes again. StampPackageTree has to come after the last change to the tree,
 * because a later write would give its entries new times.
 */
#include "linux_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "added_files.h"
#include "base/bytes.h"
#include "base/programs.h"
#include "base/text.h"
#include "common/settings_table.h"

namespace fs = std::filesystem;

namespace kv::pack {

// The inner block closes the stream before the mode is set. A file that cannot be opened and a
// full disk both leave the stream failed, so the one test after flush catches either. chmod then
// sets the mode whatever the umask made of the new file.
bool WritePackageText(const std::string& path, const std::string& text, unsigned mode, std::string* error) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return Fail(error, "cannot write " + path);
    }
    if (::chmod(path.c_str(), mode) != 0) return Fail(error, "cannot set the mode of " + path + ": " + std::strerror(errno));
    return true;
}

namespace {

bool CopyFile(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
        return Fail(error, "cannot copy " + from + " to " + to + ": " + ec.message());
    // copy_file brings the source's permissions along; the package's own mode has to replace them.
    if (::chmod(to.c_str(), mode) != 0) return Fail(error, "cannot set the mode of " + to + ": " + std::strerror(errno));
    return true;
}

}  // namespace

// Bytes from 0x80 up pass, so UTF-8 text is accepted. The cast matters: where char is signed, such
// a byte would be negative and fall below 0x20.
bool OneLine(std::string_view text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

bool CheckNameAndAddress(const std::string& text, const std::string& option, std::string* error) {
    const std::string what = option + " \"" + text + "\"";
    if (!OneLine(text)) return Fail(error, what + ": one line without control characters");
    const std::size_t open = text.rfind('<');
    const bool shaped = open != std::string::npos && open > 0 && text.back() == '>' &&
                        text.find('@', open) != std::string::npos && text.find('>') == text.size() - 1 &&
                        text.find_first_not_of(' ') < open && text.find(',') == std::string::npos;
    if (!shaped) return Fail(error, what + ": give a name and an e-mail address, as in \"Jane Doe <jane@example.org>\"");
    return true;
}

std::string LauncherSetting(const LauncherInfo& info, unsigned id) {
    // A setting stored empty is returned empty; the shipped value stands in only for an id that is
    // not stored.
    const auto it = info.settings.find(id);
    if (it != info.settings.end()) return it->second;
    const SettingDef* def = FindSetting(id);
    return def ? def->shipped : std::string();
}

unsigned LauncherNumberSetting(const LauncherInfo& info, unsigned id, unsigned fallback) {
    const std::string text = LauncherSetting(info, id);
    // Nine digits at most, so the largest value, 999999999, fits a 32-bit unsigned. "30" gives 30;
    // "-1" and "1234567890" give the fallback.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return fallback;
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

bool CheckLinuxPartName(const std::string& part, const std::string& what, std::string* error) {
    if (part.empty()) return Fail(error, what + ": an empty name");
    if (part == "." || part == "..") return Fail(error, what + ": \"" + part + "\" is not a name");
    if (part.size() > 255) return Fail(error, what + ": a name longer than 255 bytes");
    if (!OneLine(part)) return Fail(error, what + ": \"" + part + "\" holds a control character, which package file lists cannot carry");
    return true;
}

bool CheckLinuxPrefix(const std::string& prefix, std::string* out, std::string* error) {
    const std::string what = "--prefix " + prefix;
    if (prefix.empty() || prefix[0] != '/') return Fail(error, what + ": give an absolute folder such as /opt/acme");
    std::vector<std::string> parts;
    // Empty parts are dropped, so "/opt//acme/" ends up as "/opt/acme".
    for (const std::string& part : SplitAt(prefix.substr(1), '/')) {
        if (part.empty()) continue;
        if (part == "." || part == "..") return Fail(error, what + ": \"" + part + "\" parts are not taken");
        if (!CheckLinuxPartName(part, what, error)) return false;
        parts.push_back(part);
    }
    static const std::set<std::string> kWhole = {"", "bin", "boot", "dev", "etc", "home", "lib", "lib64", "opt", "proc",
                                                 "root", "run", "sbin", "srv", "sys", "tmp", "usr", "var", "usr/bin",
                                                 "usr/lib", "usr/lib64", "usr/share", "usr/local", "usr/sbin", "var/lib"};
    // Compared after joining, so extra slashes do not hide a system folder, and "/" is the empty
    // entry. Only the folders themselves are refused: "/usr/local" is, "/usr/local/acme" is not.
    if (kWhole.count(JoinParts(parts)))
        return Fail(error, what + ": a folder of the system itself; give the application's own folder below it, such as /opt/acme");
    *out = "/" + JoinParts(parts);
    return true;
}

// All three fall back to the shipped value when nothing is stored. The object keeps a reference to
// the LauncherInfo, which must outlive it.
std::string StoredUnitSettings::Text(unsigned id) const { return LauncherSetting(info_, id); }
bool StoredUnitSettings::Flag(unsigned id) const { return ParseFlag(LauncherSetting(info_, id).c_str()); }
int StoredUnitSettings::Number(unsigned id) const { return ParseNumber(LauncherSetting(info_, id).c_str()); }

bool ServiceNameFree(const std::string& name, std::string* why) {
    std::vector<std::string> units;
    for (std::size_t i = 0; i < kUnitFolderCount; ++i)
        for (std::size_t k = 0; k < kUnitSuffixCount; ++k)
            units.push_back(std::string(kUnitFolders[i]) + "/" + name + std::string(kUnitSuffixes[k]));
    // This search comes first because a unit starting with kUnitMark settles the whole question:
    // the name is free, and the folders in /var are not looked at. Without it a package could not
    // be built again on a machine that has it installed.
    for (const std::string& path : units) {
        std::ifstream in(path);
        std::string first;
        if (in && std::getline(in, first) && first == kUnitMark) return true;
    }
    std::vector<std::string> taken = {"/var/lib/" + name, "/var/cache/" + name};
    taken.insert(taken.end(), units.begin(), units.end());
    for (const std::string& path : taken) {
        std::error_code ec;
        // symlink_status looks at the entry itself, so a dangling link counts as taken. A path
        // that cannot be examined is not "not found" either, and the name is refused.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) continue;
        *why = "the build machine has " + path + "; Linux systems use the name";
        return false;
    }
    return true;
}

bool PackageUnitFacts(const LauncherInfo& info, const std::string& shown, const std::string& serviceName,
                      const std::string& installedLauncher, UnitFacts* facts, std::string* error) {
    std::string why;
    if (!UnitNameAllowed(serviceName, &why) || !ServiceNameFree(serviceName, &why))
        return Fail(error, shown + ": the service name \"" + serviceName + "\" cannot name a systemd unit: " + why);
    switch (MakeUnitFacts(StoredUnitSettings(info), serviceName, installedLauncher, facts, &why)) {
        case UnitFactsError::None: return true;
        case UnitFactsError::NoServiceSwitch:
            return Fail(error, shown + ": the launcher has a service name but no service switch; build it with --service-switch");
        case UnitFactsError::BadRecovery:
            return Fail(error, shown + ": the service recovery \"" + why + "\" is not " + kRecoveryRule);
    }
    return true;
}

bool IsElfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    // A file that cannot be opened or is shorter than four bytes gives false. The literal is split
    // because the hex escape would otherwise swallow the E.
    return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

bool MakePackageParents(const std::string& root, const std::string& relative, std::string* error) {
    std::string path = root;
    // For "opt/acme/app" this makes root/opt, then root/opt/acme; the last part is the file itself
    // and is not created. `root` must exist already.
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        path = root + "/" + relative.substr(0, slash);
        // EEXIST is expected, since files share folders. The chmod follows because the umask may
        // take bits from mkdir's mode.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return Fail(error, "cannot create " + path + ": " + std::strerror(errno));
        ::chmod(path.c_str(), 0755);
    }
    return true;
}

bool AnyStrip(const std::vector<PackageFile>& files) {
    for (const PackageFile& f : files)
        if (f.strip) return true;
    return false;
}

bool WritePackageFiles(const std::vector<PackageFile>& files, const std::string& root, const std::string& strip,
                       std::string* error) {
    for (const PackageFile& f : files) {
        if (!MakePackageParents(root, f.dest, error)) return false;
        const std::string to = root + "/" + f.dest;
        if (!(f.source.empty() ? WritePackageText(to, f.text, f.mode, error) : CopyFile(f.source, to, f.mode, error))) return false;
    }
    // With no file marked, argv keeps just these two entries and the program is never started, so
    // `strip` may be empty then.
    std::vector<std::string> argv = {strip, "--strip-unneeded"};
    for (const PackageFile& f : files)
        if (f.strip) argv.push_back(root + "/" + f.dest);
    if (argv.size() == 2) return true;
    std::string said;
    const int status = RunProgram(argv, "/", error, &said);
    if (status != 0) {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        return status < 0 || Fail(error, "strip failed (exit status " + std::to_string(status) + ") on the runtime's "
                                         "programs and libraries: " + said + "; nothing was written");
    }
    // strip rewrites the files, so the marked ones get their package mode once more.
    for (const PackageFile& f : files) {
        const std::string path = root + "/" + f.dest;
        if (f.strip && ::chmod(path.c_str(), f.mode) != 0)
            return Fail(error, "cannot set the mode of " + path + ": " + std::strerror(errno));
    }
    return true;
}

bool StampPackageTree(const std::string& root, long long epoch, std::string* error) {
    // Folders last: writing into one changes its time.
    const struct timespec times[2] = {{static_cast<time_t>(epoch), 0}, {static_cast<time_t>(epoch), 0}};
    // An error during the walk also ends the loop, so `ec` is tested after it; otherwise some
    // entries could keep their own times unnoticed.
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
