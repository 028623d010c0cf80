// A tar archive written the same way every time: POSIX ustar headers, a PAX
// header for a name or link target that does not fit, the entries in the
// order given, owners and times as each entry says. Layers of container
// images and other reproducible archives.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kv::pack {

struct TarEntry {
    enum class Kind { File, Folder, Link };
    Kind kind = Kind::File;
    std::string name;    // relative, '/'-separated, no trailing '/'
    unsigned mode = 0644;
    unsigned uid = 0, gid = 0;
    std::string uname = "root", gname = "root";
    long long mtime = 0;
    std::string linkTarget;  // Link
    std::string source;      // File: read from this path, unless `data` is used
    std::string data;        // File: these bytes when `source` is empty
};

// The archive of `entries`; false with the reason (a source that cannot be
// read, a size that changed while read).
bool WriteTar(const std::vector<TarEntry>& entries, std::string* archive, std::string* error);

}  // namespace kv::pack
