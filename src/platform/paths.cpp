// Path helpers shared by both sides of the seam.
#include <cstddef>

#include "platform/platform.h"

namespace plat {

bool CutToDirectory(char* path) {
    char* last = nullptr;
    for (char* p = path; *p; ++p)
        if (*p == kPathSeparator || *p == '/') last = p;
    if (!last) return false;
    const std::size_t keep = static_cast<std::size_t>(last - path);
    // "/x" keeps "/", "C:\x" keeps "C:\": a bare "C:" would name the drive's
    // current directory, not its root.
    if (keep == 0 || (keep == 2 && path[1] == ':'))
        last[1] = '\0';
    else
        *last = '\0';
    return true;
}

}  // namespace plat
