// An apt repository as `kelvora-pack apt-repo` keeps it: the pool of
// packages, one Packages index per component and architecture (plain, gzip
// and xz, each also under by-hash/SHA256/ so that a reader who fetched the
// previous Release still finds the indexes it names), and the Release that
// lists them, signed. This module holds the layout and the texts; nothing is
// read or written here.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::pack {

// The marker at the repository's root: a folder with it is one of ours.
constexpr const char* kAptRepoMarker = ".kelvora-apt-repo";
constexpr const char* kAptRepoMarkerText = "kelvora-pack apt-repo\n";

// A package of the pool: its control fields as dpkg-deb prints them (the
// text of the control file), and the facts of the file.
struct PoolPackage {
    std::string name, version, arch;
    std::string control;   // the control file's text, ending with a newline
    std::string filename;  // below the repository's root: pool/...
    unsigned long long size = 0;
    std::string sha256;
};

// A suite or component name: letters, digits and "-_.+", not starting with
// '.' or '-' (apt puts them into paths and URLs). `what` names the option.
bool AptNameAllowed(std::string_view name, const std::string& what, std::string* error);

// Where a package lies: pool/COMPONENT/P/NAME/NAME_VERSION_ARCH.deb, P the
// name's first letter ("libX" for lib… names), the version without its
// epoch.
std::string PoolPath(const std::string& component, const std::string& name, const std::string& version,
                     const std::string& arch);

// The component a pool path lies in; empty when it is no pool path of this
// layout.
std::string PoolComponent(const std::string& filename);

// The control fields "Package", "Version", "Architecture" of a control text;
// false when one is missing.
bool ReadControlFacts(const std::string& control, PoolPackage* package);

// The Packages index of the packages given (already those of one component
// and architecture), sorted by name, then version as `newer` orders them.
std::string PackagesIndex(std::vector<PoolPackage> packages,
                          const std::function<bool(const std::string&, const std::string&)>& newer);

// Which packages --keep N leaves: per component, name and architecture the N
// newest versions (0: all). The others are returned in `dropped`.
std::vector<PoolPackage> KeepNewest(const std::vector<PoolPackage>& packages, unsigned keep,
                                    const std::function<bool(const std::string&, const std::string&)>& newer,
                                    std::vector<PoolPackage>* dropped);

struct ReleaseFacts {
    std::string origin, label, suite, codename;
    long long epoch = 0;                 // its Date
    std::vector<std::string> components, architectures;
    // Every index below dists/SUITE/: its path there, size and SHA-256.
    struct Index {
        std::string path;
        unsigned long long size = 0;
        std::string sha256;
    };
    std::vector<Index> indexes;
};

// The Release file's text.
std::string ReleaseText(const ReleaseFacts& facts);

// The indexes a Release lists, as path -> (size, SHA-256); false when the
// text is no Release of this layout.
bool ReadReleaseIndexes(const std::string& release, std::map<std::string, std::pair<unsigned long long, std::string>>* out);

// The Filename fields of a Packages index, with their Size and SHA256.
std::map<std::string, std::pair<unsigned long long, std::string>> ReadPackagesFiles(const std::string& index);

}  // namespace kv::pack
