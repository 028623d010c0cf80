// What the Linux packages (deb, rpm) share: the launcher they install read
// once with its machine, the prefix they install below, the names of
// installed files, the unit of a service launcher, and the tree a package
// program builds from (files at their installed paths, every time the same).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/systemd_unit.h"
#include "model/launcher_file.h"

namespace kv::pack {

// A file of a package: copied from `source`, or written from `text` when
// `source` is empty; `dest` is its path below the package's root, without a
// leading '/'.
struct PackageFile {
    std::string source;
    std::string text;
    std::string dest;
    unsigned mode = 0644;
    bool strip = false;  // an ELF file of an image's runtime: its copy is stripped of what running it does not need
};

// A setting of the launcher as stored, else its shipped value.
std::string LauncherSetting(const LauncherInfo& info, unsigned id);
// A setting holding a whole number; `fallback` when it holds none.
unsigned LauncherNumberSetting(const LauncherInfo& info, unsigned id, unsigned fallback);

// A text of one line: no control characters (tabs neither), valid for a
// package's field, a desktop entry or a message.
bool OneLine(std::string_view text);

// "Name <address>", one line: who answers for a package (`option` names it
// in the message).
bool CheckNameAndAddress(const std::string& text, const std::string& option, std::string* error);

// One name part of an installed path: not empty, not "." or "..", at most
// 255 bytes, no control characters.
bool CheckLinuxPartName(const std::string& part, const std::string& what, std::string* error);

// An absolute folder without "." or ".." parts, outside the folders the
// system owns as a whole; `out` is it without a trailing '/'.
bool CheckLinuxPrefix(const std::string& prefix, std::string* out, std::string* error);

// A file that starts as an ELF object does.
bool IsElfFile(const std::string& path);

// Creates the folders of `relative`'s parents below `root`, mode 0755.
bool MakePackageParents(const std::string& root, const std::string& relative, std::string* error);

// Writes `text` as the file `path` with `mode`.
bool WritePackageText(const std::string& path, const std::string& text, unsigned mode, std::string* error);

// Lays `files` out below `root`: each copied or written with its mode, then
// those marked for it stripped by the program `strip` ("--strip-unneeded")
// in one run. False with the reason.
bool WritePackageFiles(const std::vector<PackageFile>& files, const std::string& root, const std::string& strip,
                       std::string* error);

// Gives every entry below `root`, and `root` itself, the modification time
// `epoch` (links themselves, not their targets).
bool StampPackageTree(const std::string& root, long long epoch, std::string* error);

// A launcher file's stored settings as the unit reads them.
class StoredUnitSettings : public UnitSettings {
public:
    explicit StoredUnitSettings(const LauncherInfo& info) : info_(info) {}
    std::string Text(unsigned id) const override;
    bool Flag(unsigned id) const override;
    int Number(unsigned id) const override;

private:
    const LauncherInfo& info_;
};

// What the build machine has of a service name: a folder or file in
// /var/lib or /var/cache, or a unit of any kind in a unit folder (a system
// like it would have the same, and a purge must not remove them). A Kelvora
// unit of the name (an earlier package of this service installed here) and
// its folders do not count. False with the reason.
bool ServiceNameFree(const std::string& name, std::string* why);

// The unit a package installs for a service launcher (`shown` names it in
// messages): the name checked by systemd's rules and against the build
// machine, the facts read through MakeUnitFacts. False with the message.
bool PackageUnitFacts(const LauncherInfo& info, const std::string& shown, const std::string& serviceName,
                      const std::string& installedLauncher, UnitFacts* facts, std::string* error);

// Whether some file is to be stripped (and so the strip program is needed).
bool AnyStrip(const std::vector<PackageFile>& files);

}  // namespace kv::pack
