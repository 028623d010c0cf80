// The files a package adds beside its launcher: `--add FILE|DIR[=DEST]`
// read into installed paths, folders walked in a fixed order, every name
// checked by the package's own rule, and two files that would collide found.
// The msi and deb packages differ only in the rules they pass.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace kv::pack {

// One name part of an installed path; false with a message starting with
// `what`.
using PartNameCheck = bool (*)(const std::string& part, const std::string& what, std::string* error);

struct AddedFileRules {
    PartNameCheck checkPart;
    const char* separators;   // what separates the parts of DEST
    const char* destRoot;     // what "." names, for messages: "the product's folder"
    std::size_t maxFiles;     // the most files a package holds; 0: no limit
    bool foldCase;            // destinations compared without regard to ASCII case
    const char* shownPrefix;  // put before a destination in messages ("/" for an absolute path)
};

// A file to install: read from `source`, installed as `dest` ('/' between
// parts); `mode` 0755 when anybody may run the source, else 0644.
struct AddedFile {
    std::string source;
    std::string dest;
    unsigned mode = 0644;
};

// The parts joined with '/'.
std::string JoinParts(const std::vector<std::string>& parts);

// A regular file (links to one are followed) that can be read now, and its
// mode as above. On failure `*unreadable` is set.
bool CheckReadableFile(const std::string& path, const std::string& what, unsigned* mode, std::string* error,
                       bool* unreadable);

// One --add argument: FILE or DIR, with =DEST when the whole argument names
// nothing that exists. A folder's files go below DEST (or its own name),
// sorted. `*unreadable` is set when the failure is a file or folder that
// could not be read (rather than a name the package cannot carry).
bool ParseAddArgument(const std::string& argument, const AddedFileRules& rules, std::vector<AddedFile>* files,
                      std::string* error, bool* unreadable);

// A destination and how a message names its file.
struct PlannedDestination {
    std::string dest;
    std::string shown;
};

// Two files with one destination, or a file where another needs a folder.
bool CheckDestinationsUnique(const std::vector<PlannedDestination>& files, const AddedFileRules& rules,
                             std::string* error);

}  // namespace kv::pack
