// Copies a runtime folder into an image: every link is resolved (the copy
// holds files and folders only, so it can be installed anywhere, an MSI
// package included); a link to a folder outside the source is not followed,
// a link that leads back into a folder being copied is a loop and refused.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

struct TreeCopyResult {
    // Links left out (dangling, or a folder outside the source), as
    // "path -> target", and links to files outside the source that were
    // copied as those files (Debian's JDK keeps its configuration in /etc).
    std::vector<std::string> skipped;
    std::vector<std::string> outsideFiles;
};

// Copies the contents of `source` into the folder `target` (which must not
// exist yet). False with a message naming the entry; what was copied so far
// stays for the caller to remove.
bool CopyTreeResolvingLinks(const std::string& source, const std::string& target, TreeCopyResult* result,
                            std::string* error);

}  // namespace kv::pack
