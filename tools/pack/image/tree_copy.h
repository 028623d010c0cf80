// Copies a runtime folder into an image: every link is resolved (the copy
// holds files and folders only, so it can be installed anywhere, an MSI
// package included). A link that leaves the source is not followed, unless
// it leads into one of the runtime's configuration folders (Debian's JDK
// links its conf/ and lib/ files to /etc/java-N-openjdk, its trust store to
// /etc/ssl/certs/java): an image holds no other file of the machine it was
// made on. A link that leads back into a folder being copied is a loop and
// refused.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

struct TreeCopyResult {
    // Links left out, as "path -> target (why)": dangling ones, and those
    // leading outside the source and its configuration folders (each named).
    std::vector<std::string> skipped;
    // Links into a configuration folder (to a file or a folder), copied as
    // what they lead to, as "path -> resolved target".
    std::vector<std::string> configLinks;
};

// The configuration folders of the runtimes on this machine that a runtime
// folder's links may lead into: each /etc/java-* folder and
// /etc/ssl/certs/java, where they exist.
std::vector<std::string> RuntimeConfigFolders();

// Copies the contents of `source` into the folder `target` (which must not
// exist yet); links leaving `source` are followed only into `configFolders`.
// False with a message naming the entry; what was copied so far stays for
// the caller to remove.
bool CopyTreeResolvingLinks(const std::string& source, const std::string& target,
                            const std::vector<std::string>& configFolders, TreeCopyResult* result, std::string* error);

}  // namespace kv::pack
