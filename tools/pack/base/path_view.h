// A folder shown read-only at another absolute path to one program, the
// rest of the machine as it is: how an image is trained at the place a
// package or a container puts it without anything installed there. The
// program gets mounts of its own (a private mount namespace; for a user
// other than root inside a user namespace that maps the user's own ids to
// themselves, so files keep the owners they have). Where the path exists,
// the folder is bound over it there; where it does not, the program runs
// in a pretend root: a memory folder whose entries are bound to (or link
// as) the machine's, with the folders that lead to the path made in it.
// Nothing is made or changed on the machine itself but a scratch folder in
// /tmp while the program runs.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

struct PathView {
    std::string folder;  // an existing folder
    std::string path;    // absolute: where the program sees it
};

// The path normalised (no "." or ".." parts, no trailing '/'), not "/",
// and the folder an existing folder; what the path's existing part leads
// to on this machine must be a folder. False with the reason.
bool CheckPathView(const PathView& view, std::string* error);

// The steps that make a view, found before the program starts: the child
// that runs the program takes them with system calls only.
class PreparedView {
public:
    PreparedView() = default;
    PreparedView(const PreparedView&) = delete;
    PreparedView& operator=(const PreparedView&) = delete;
    ~PreparedView();  // removes the scratch folder

    // Reads what the view needs of the machine (the folders along the path)
    // and makes the scratch folder when the path does not exist. False
    // with the reason.
    bool Prepare(const PathView& view, std::string* error);
    // In the new child, before it runs the program: its own mounts, the view
    // made, and its root changed for a pretend root. False with the reason
    // in `reason` (a message, cut to `capacity`).
    bool Enter(char* reason, std::size_t capacity) const;

    struct Step {
        enum class Kind { Folder, File, Link, Bind, BindRecursive, ReadOnly, Memory } kind;
        std::string path;    // the made folder, file, link or mount point
        std::string source;  // what is bound there, or the link's target
        unsigned long flags = 0;  // ReadOnly: the mount flags its source has, which a remount keeps
    };

private:
    std::string shown_;      // "FOLDER at PATH", for the reasons
    std::string scratch_;    // the pretend root's place; empty when the path exists
    std::string uidMap_, gidMap_;
    bool ownUser_ = false;   // a user namespace too (not root)
    std::vector<Step> steps_;
};

}  // namespace kv::pack
