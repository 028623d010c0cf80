/*
 * Writes and reads back the texts of an apt repository and works out where its packages lie, from
 * strings and structs alone. PoolPath and PoolComponent share one layout: the first builds a path,
 * the second takes the component out of it again, and KeepNewest groups packages by that
 * component. The writers sort what they list, packages by name and version, indexes by path,
 * rather than keep the caller's order. The readers go line by line and return maps from a path to
 * its size and SHA-256. No state is kept between calls.
 */
#include "apt_repository.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

#include "base/bytes.h"
#include "base/text.h"

namespace kv::pack {

namespace {

bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '+';
}

// The value of a field of a control text ("" when it is not there).
std::string Field(const std::string& control, const std::string& name) {
    // The name must start the line and be followed directly by ':', so "Package" does not match
    // "Package-Type: deb". The match is case-sensitive, the first one wins, and folded
    // continuation lines are not part of the value.
    std::istringstream in(control);
    for (std::string line; std::getline(in, line);)
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            // For a value that is empty or all spaces the search gives npos; the minimum turns
            // that into the value's length, so the result is empty.
            value.erase(0, std::min(value.size(), value.find_first_not_of(' ')));
            return value;
        }
    return {};
}

std::string RfcDate(long long epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    // Broken down in UTC, which the literal "UTC" in the format relies on.
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S UTC", &tm);
    return buffer;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

bool AptNameAllowed(std::string_view name, const std::string& what, std::string* error) {
    // The emptiness test comes first because name[0] is read after it.
    bool ok = !name.empty() && name.size() <= 64 && name[0] != '.' && name[0] != '-';
    for (char c : name) ok = ok && NameChar(c);
    if (!ok)
        return Fail(error, what + " \"" + std::string(name) + "\": letters, digits and \"-_.+\", not starting with '.' or '-', "
                                  "as stable or main");
    return true;
}

std::string PoolPath(const std::string& component, const std::string& name, const std::string& version,
                     const std::string& arch) {
    // With component main, libfoo 2:1.0-1 for amd64 gives
    // pool/main/libf/libfoo/libfoo_1.0-1_amd64.deb; a package named just "lib" goes under "l".
    const std::string letter = name.rfind("lib", 0) == 0 && name.size() > 3 ? name.substr(0, 4) : name.substr(0, 1);
    const std::size_t colon = version.find(':');
    const std::string upstream = colon == std::string::npos ? version : version.substr(colon + 1);
    return "pool/" + component + "/" + letter + "/" + name + "/" + name + "_" + upstream + "_" + arch + ".deb";
}

std::string PoolComponent(const std::string& filename) {
    const std::vector<std::string> parts = SplitAt(filename, '/');
    // Five parts are pool, component, letter, name and file. The length test asks for at least one
    // character before ".deb" and keeps the subtraction after it from wrapping.
    if (parts.size() != 5 || parts[0] != "pool" || parts[4].size() < 5 ||
        parts[4].compare(parts[4].size() - 4, 4, ".deb") != 0)
        return {};
    return parts[1];
}

bool ReadControlFacts(const std::string& control, PoolPackage* package) {
    package->name = Field(control, "Package");
    package->version = Field(control, "Version");
    package->arch = Field(control, "Architecture");
    return !package->name.empty() && !package->version.empty() && !package->arch.empty();
}

std::string PackagesIndex(std::vector<PoolPackage> packages,
                          const std::function<bool(const std::string&, const std::string&)>& newer) {
    std::sort(packages.begin(), packages.end(), [&](const PoolPackage& a, const PoolPackage& b) {
        if (a.name != b.name) return a.name < b.name;
        // The arguments are swapped so that, within a name, older versions come before newer ones.
        if (a.version != b.version) return newer(b.version, a.version);
        return a.arch < b.arch;
    });
    std::string out;
    for (const PoolPackage& p : packages) {
        // An empty line parts the stanzas. Control text without a final newline gets one below,
        // else Filename would run into its last field.
        if (!out.empty()) out += "\n";
        out += p.control;
        if (!p.control.empty() && p.control.back() != '\n') out += "\n";
        out += "Filename: " + p.filename + "\n";
        out += "Size: " + std::to_string(p.size) + "\n";
        out += "SHA256: " + p.sha256 + "\n";
    }
    return out;
}

std::vector<PoolPackage> KeepNewest(const std::vector<PoolPackage>& packages, unsigned keep,
                                    const std::function<bool(const std::string&, const std::string&)>& newer,
                                    std::vector<PoolPackage>* dropped) {
    // With 0 nothing is grouped and `dropped` is not touched; otherwise it must point to a vector,
    // which is appended to and not cleared.
    if (keep == 0) return packages;
    std::map<std::string, std::vector<PoolPackage>> groups;
    for (const PoolPackage& p : packages) groups[PoolComponent(p.filename) + "/" + p.name + "/" + p.arch].push_back(p);
    std::vector<PoolPackage> kept;
    for (auto& [key, group] : groups) {
        // Newest first, so the index decides: with keep 2, versions 1.0, 1.2 and 1.1 leave 1.2 and
        // 1.1 and drop 1.0.
        std::sort(group.begin(), group.end(), [&](const PoolPackage& a, const PoolPackage& b) { return newer(a.version, b.version); });
        for (std::size_t i = 0; i < group.size(); ++i) (i < keep ? kept : *dropped).push_back(group[i]);
    }
    return kept;
}

std::string ReleaseText(const ReleaseFacts& f) {
    std::string out;
    if (!f.origin.empty()) out += "Origin: " + f.origin + "\n";
    if (!f.label.empty()) out += "Label: " + f.label + "\n";
    out += "Suite: " + f.suite + "\n";
    out += "Codename: " + f.codename + "\n";
    out += "Date: " + RfcDate(f.epoch) + "\n";
    out += "Architectures: " + Joined(f.architectures) + "\n";
    out += "Components: " + Joined(f.components) + "\n";
    out += "Acquire-By-Hash: yes\n";
    out += "SHA256:\n";
    std::vector<ReleaseFacts::Index> indexes = f.indexes;
    std::sort(indexes.begin(), indexes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const ReleaseFacts::Index& i : indexes) {
        std::string size = std::to_string(i.size);
        // Sizes are right-aligned to 16 columns: 1234 gets 12 spaces before it, a longer number
        // stands as it is.
        if (size.size() < 16) size.insert(0, 16 - size.size(), ' ');
        out += " " + i.sha256 + " " + size + " " + i.path + "\n";
    }
    return out;
}

bool ReadReleaseIndexes(const std::string& release, std::map<std::string, std::pair<unsigned long long, std::string>>* out) {
    std::istringstream in(release);
    bool inSha = false, seen = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // An unindented line is a field and decides whether the indented lines after it are read;
        // those of another field, such as MD5Sum, are skipped.
        if (line[0] != ' ') {
            inSha = line == "SHA256:";
            seen = seen || inSha;
            continue;
        }
        if (!inSha) continue;
        std::istringstream words(line);
        std::string hash, path;
        unsigned long long size = 0;
        // One malformed entry fails the whole read, though entries before it are already in `out`.
        if (!(words >> hash >> size >> path) || hash.size() != 64) return false;
        (*out)[path] = {size, hash};
    }
    return seen;
}

std::map<std::string, std::pair<unsigned long long, std::string>> ReadPackagesFiles(const std::string& index) {
    std::map<std::string, std::pair<unsigned long long, std::string>> files;
    std::istringstream in(index);
    std::string stanza, line;
    auto take = [&] {
        // A stanza without a Filename adds nothing, which also covers the empty stanzas that
        // repeated blank lines make. A missing Size reads as 0.
        const std::string filename = Field(stanza, "Filename");
        if (!filename.empty())
            files[filename] = {std::strtoull(Field(stanza, "Size").c_str(), nullptr, 10), Field(stanza, "SHA256")};
        stanza.clear();
    };
    while (std::getline(in, line)) {
        if (line.empty()) take();
        else stanza += line + "\n";
    }
    // The last stanza may end with the text instead of an empty line.
    take();
    return files;
}

}  // namespace kv::pack
