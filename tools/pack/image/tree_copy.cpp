/*
 * Copies a folder tree depth first, replacing each followed link by a copy of what it leads to.
 * The source and the configuration folders are first made canonical, so that a link's resolved
 * target can be compared with them part by part. Each entry is then copied as a file, descended
 * into as a folder, noted as skipped, or ends the whole copy with a message. The stack of folders
 * being copied is what reveals a link leading back into itself.
 */
#include "image/tree_copy.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Compares whole path parts, not characters: /opt/jdk-21 is not within /opt/jdk-2, though the text
// begins alike. A path is within itself. Both must be canonical, since a ".." part or an
// unresolved link would make the answer meaningless.
bool Within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// State of one copy. In the methods, from is where an entry is read, to is where it is written,
// and shown is its path as seen from the source the caller named, used in messages and results
// even below a followed link.
struct Copier {
    fs::path root;  // canonical source
    std::vector<fs::path> config;  // canonical configuration folders
    std::vector<fs::path> chain;  // canonical folders being copied, outermost first
    TreeCopyResult* result;
    std::string* error;

    bool Fail(const std::string& text) {
        *error = text;
        return false;
    }

    bool CopyFolder(const fs::path& from, const fs::path& to, const fs::path& shown) {
        std::error_code ec;
        // Makes one level only, so the parent must exist already; the recursion creates each
        // folder before its entries.
        fs::create_directory(to, ec);
        if (ec) return Fail(to.string() + ": cannot create the folder: " + ec.message());
        // The listing is complete before anything is copied, and sorted because a directory
        // iterator promises no order. Skipped links, and the entry that a failure names, thus come
        // in a stable order.
        std::vector<fs::directory_entry> entries;
        for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            entries.push_back(*it);
        if (ec) return Fail(shown.string() + ": cannot read the folder: " + ec.message());
        std::sort(entries.begin(), entries.end());
        for (const fs::directory_entry& e : entries) {
            if (!CopyEntry(e.path(), to / e.path().filename(), shown / e.path().filename())) return false;
        }
        return true;
    }

    bool CopyFile(const fs::path& from, const fs::path& to, const fs::path& shown) {
        std::error_code ec;
        // With no copy option set, a file already at the destination is an error and is not
        // overwritten.
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (ec) return Fail(shown.string() + ": cannot copy: " + ec.message());
        return true;
    }

    bool Allowed(const fs::path& real) const {
        if (Within(real, root)) return true;
        for (const fs::path& c : config)
            if (Within(real, c)) return true;
        return false;
    }

    // Every folder is entered through here, so the chain holds exactly the folders open at this
    // moment. Popping it afterwards lets two links beside each other lead to the same folder,
    // which is then copied twice.
    bool Descend(const fs::path& real, const fs::path& to, const fs::path& shown) {
        chain.push_back(real);
        const bool ok = CopyFolder(real, to, shown);
        chain.pop_back();
        return ok;
    }

    bool CopyEntry(const fs::path& from, const fs::path& to, const fs::path& shown) {
        std::error_code ec;
        // Looks at the entry itself without following it. A plain status call would report a link
        // as its target, and the checks on where links lead would be passed over.
        const fs::file_status own = fs::symlink_status(from, ec);
        if (ec) return Fail(shown.string() + ": " + ec.message());
        if (fs::is_symlink(own)) {
            const std::string link = fs::read_symlink(from, ec).string();
            const fs::path real = fs::canonical(from, ec);
            // Links that only lead to one another, such as a to b and b to a, have no target to
            // resolve. They end the copy, while a dangling link is noted and left out.
            if (ec == std::errc::too_many_symbolic_link_levels)
                return Fail(shown.string() + " -> " + link + ": a link loop; the runtime cannot be copied");
            if (ec) {
                result->skipped.push_back(shown.string() + " -> " + link + " (leads nowhere)");
                return true;
            }
            if (!Allowed(real)) {
                result->skipped.push_back(shown.string() + " -> " + link + " (" +
                                          (fs::is_directory(real, ec) ? "a folder" : "a file") + " outside the runtime)");
                return true;
            }
            if (fs::is_directory(real, ec)) {
                // Only links leaving the source are recorded; one leading elsewhere inside it is
                // copied without a note.
                if (!Within(real, root)) result->configLinks.push_back(shown.string() + " -> " + real.string());
                // In a tree with lib/x/up leading to lib, the chain is root, lib, lib/x when up is
                // met. The target lib is in it, and following the link would never end.
                for (const fs::path& open : chain) {
                    if (open == real)
                        return Fail(shown.string() + " -> " + link +
                                    ": a link loop (it leads back into a folder it lies in); the runtime cannot be copied");
                }
                return Descend(real, to, shown);
            }
            if (!fs::is_regular_file(real, ec)) return Fail(shown.string() + " -> " + link + ": not a file or folder");
            if (!Within(real, root)) result->configLinks.push_back(shown.string() + " -> " + real.string());
            return CopyFile(real, to, shown);
        }
        if (fs::is_directory(own)) return Descend(fs::canonical(from, ec), to, shown);
        if (fs::is_regular_file(own)) return CopyFile(from, to, shown);
        return Fail(shown.string() + ": not a file or folder");
    }
};

}  // namespace

// Sorted, as the order of /etc is not fixed. A missing /etc or certificate folder is no error; it
// just adds nothing.
std::vector<std::string> RuntimeConfigFolders() {
    std::vector<std::string> folders;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/etc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("java-", 0) == 0 && it->is_directory(ec)) folders.push_back(it->path().string());
    }
    if (fs::is_directory("/etc/ssl/certs/java", ec)) folders.push_back("/etc/ssl/certs/java");
    std::sort(folders.begin(), folders.end());
    return folders;
}

bool CopyTreeResolvingLinks(const std::string& source, const std::string& target,
                            const std::vector<std::string>& configFolders, TreeCopyResult* result, std::string* error) {
    std::error_code ec;
    const fs::path root = fs::canonical(source, ec);
    if (ec) return (*error = source + ": " + ec.message(), false);
    std::vector<fs::path> config;
    for (const std::string& c : configFolders) {
        const fs::path real = fs::canonical(c, ec);
        // A configuration folder that does not resolve is dropped, so links into it count as
        // leading outside.
        if (!ec) config.push_back(real);
    }
    Copier copier{root, config, {}, result, error};
    // Starting with Descend puts the source itself on the chain, so a link back to the top is
    // caught as well.
    return copier.Descend(root, target, fs::path(source));
}

}  // namespace kv::pack
