/*
 * Shows a folder read-only at a chosen absolute path, for the calling process and what it starts,
 * while the machine's own mounts stay as they are. The work is split in two: Prepare checks the
 * view, looks at the machine and writes down a list of steps, and Enter plays that list in order
 * inside new namespaces. Where the path is already a folder, the view is bound over it; otherwise
 * the steps build a pretend root in a scratch folder, and Enter moves into it.
 */
#include "path_view.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/text.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// The mount flags a remount of a bind must keep (a user namespace may not
// drop the ones its mounts came with).
unsigned long KeptMountFlags(const std::string& path) {
    struct statvfs st {};
    // On failure no flags are kept, and the remount asks for read-only alone.
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    unsigned long flags = 0;
    if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return flags;
}

// The kernel takes an id map in a single write, so a short write counts as a failure and is not
// continued.
bool WriteWhole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

bool CheckPathView(const PathView& view, std::string* error) {
    const std::string& p = view.path;
    if (p.empty() || p[0] != '/') {
        *error = "the path \"" + p + "\" a folder is shown at is not absolute";
        return false;
    }
    // Normalizing keeps a trailing slash, so "/opt/x/" would equal its normal form and needs a
    // test of its own.
    if (p == "/" || fs::path(p).lexically_normal().string() != p || p.back() == '/' ||
        p.find("//") != std::string::npos) {
        *error = "the path \"" + p + "\" a folder is shown at is not a plain path below / (no \".\", \"..\" or empty parts)";
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(view.folder, ec)) {
        *error = "the folder " + view.folder + " to show at " + p + " does not exist";
        return false;
    }
    // The deepest part of the path this machine has must be a folder.
    fs::path existing = p;
    while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) existing = existing.parent_path();
    // The loop also stops at a dangling link, as it looks at the link itself. This test follows
    // links: a dangling one is refused, one leading to a folder passes.
    if (!fs::is_directory(existing, ec)) {
        *error = "cannot show " + view.folder + " at " + p + ": " + existing.string() + " is no folder";
        return false;
    }
    return true;
}

PreparedView::~PreparedView() {
    // The steps fill the memory folder mounted over the scratch folder in Enter's namespace, so
    // the one on the machine stays empty and rmdir is enough.
    if (!scratch_.empty()) ::rmdir(scratch_.c_str());
}

bool PreparedView::Prepare(const PathView& view, std::string* error) {
    if (!CheckPathView(view, error)) return false;
    std::error_code ec;
    // Links along the path lead where the program would find it.
    const std::string target = fs::weakly_canonical(view.path, ec).string();
    if (ec || target.empty() || target == "/") {
        *error = "cannot show " + view.folder + " at " + view.path + ": its place cannot be resolved";
        return false;
    }
    const std::string folder = fs::absolute(view.folder).lexically_normal().string();
    shown_ = folder + " at " + view.path;
    ownUser_ = ::geteuid() != 0;
    if (ownUser_) {
        // Inside id, outside id and count: user 1000 gives "1000 1000 1". The ids are read now
        // because, after unshare, an unmapped process no longer sees its own.
        uidMap_ = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
        gidMap_ = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
    }
    steps_.clear();
    using Kind = Step::Kind;
    // A bind needs an existing folder to sit on. Making one at the target would change the
    // machine, so a missing target gets a root of its own.
    if (!fs::is_directory(target, ec)) {
        // A pretend root: at each level down to the path, the machine's
        // entries bound (folders with what is mounted below them) or linked
        // as they are, and the next part of the path a folder of its own.
        char pattern[] = "/tmp/kelvora-view-XXXXXX";
        if (!::mkdtemp(pattern)) {
            *error = "cannot show " + shown_ + ": no scratch folder in /tmp (" + std::strerror(errno) + ")";
            return false;
        }
        scratch_ = pattern;
        steps_.push_back({Kind::Memory, scratch_, "", 0});
        std::string host = "/", mirror = scratch_;
        bool onHost = true;
        // For /opt/x/y with only /opt present: the first round mirrors / without opt and makes
        // opt, the second mirrors what /opt holds and makes x, and the third makes y alone, since
        // /opt/x is not on the machine.
        for (const std::string& part : SplitAt(std::string_view(target).substr(1), '/')) {
            if (onHost) {
                std::vector<std::string> names;
                for (auto it = fs::directory_iterator(host, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                    names.push_back(it->path().filename().string());
                if (ec) {
                    *error = "cannot show " + shown_ + ": cannot read " + host + " (" + ec.message() + ")";
                    return false;
                }
                // Folders list their entries in no fixed order; sorting gives the same steps for
                // the same entries.
                std::sort(names.begin(), names.end());
                for (const std::string& name : names) {
                    // The next part gets its own folder step below; a second mkdir of that name
                    // would make Enter fail.
                    if (name == part) continue;
                    const std::string from = (host == "/" ? "" : host) + "/" + name, to = mirror + "/" + name;
                    const fs::file_status st = fs::symlink_status(from, ec);
                    if (fs::is_symlink(st)) {
                        // A bind would follow the link, so the link is made anew with the same
                        // text and resolves inside the pretend root.
                        steps_.push_back({Kind::Link, to, fs::read_symlink(from, ec).string(), 0});
                    } else if (fs::is_directory(st)) {
                        steps_.push_back({Kind::Folder, to, "", 0});
                        steps_.push_back({Kind::BindRecursive, to, from, 0});
                    } else if (fs::exists(st)) {
                        // Devices and sockets come here too: anything that is not a folder can be
                        // bound over an empty regular file.
                        steps_.push_back({Kind::File, to, "", 0});
                        steps_.push_back({Kind::BindRecursive, to, from, 0});
                    }
                }
                host = (host == "/" ? "" : host) + "/" + part;
                onHost = fs::is_directory(fs::symlink_status(host, ec));
            }
            mirror += "/" + part;
            steps_.push_back({Kind::Folder, mirror, "", 0});
        }
        // Not recursive, so mounts inside the folder are not shown: the read-only remount that
        // follows covers this one mount and would leave those writable.
        steps_.push_back({Kind::Bind, mirror, folder, 0});
        steps_.push_back({Kind::ReadOnly, mirror, "", KeptMountFlags(folder)});
    } else {
        steps_.push_back({Kind::Bind, target, folder, 0});
        steps_.push_back({Kind::ReadOnly, target, "", KeptMountFlags(folder)});
    }
    return true;
}

// Needs a Prepare that returned true. It changes the calling process itself, and a failure after
// unshare is not undone: the process stays in its new namespaces with the steps done so far.
bool PreparedView::Enter(char* reason, std::size_t capacity) const {
    auto fail = [&](const char* what, const char* path) {
        // Saved first, as snprintf may change errno.
        const int e = errno;
        std::snprintf(reason, capacity, "cannot show %s: %s%s%s (%s)", shown_.c_str(), what, path ? " " : "", path ? path : "",
                      std::strerror(e));
        return false;
    };
    // With both flags in one call the kernel makes the user namespace first, and it owns the new
    // mount namespace; that is what lets an ordinary user mount. A process with several threads is
    // refused a new user namespace.
    if (::unshare(CLONE_NEWNS | (ownUser_ ? CLONE_NEWUSER : 0)) != 0) {
        return fail(ownUser_ ? "this machine lets no user other than root have mounts of its own: no user namespace"
                             : "this machine lets no program have mounts of its own: no mount namespace",
                    nullptr);
    }
    if (ownUser_) {
        // The order matters: without privileges, gid_map can be written only after setgroups is
        // denied.
        if (!WriteWhole("/proc/self/setgroups", "deny") || !WriteWhole("/proc/self/uid_map", uidMap_) ||
            !WriteWhole("/proc/self/gid_map", gidMap_))
            return fail("the user namespace does not map the user's own ids", nullptr);
    }
    // Nothing mounted here reaches the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("cannot make the mounts private", nullptr);
    using Kind = Step::Kind;
    // Prepare lists each folder or file before what is mounted on it, and parents before children,
    // so the order must be kept.
    for (const Step& s : steps_) {
        const char* path = s.path.c_str();
        switch (s.kind) {
            case Kind::Memory:
                if (::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return fail("cannot mount a memory folder on", path);
                break;
            case Kind::Folder:
                if (::mkdir(path, 0755) != 0) return fail("cannot make the folder", path);
                break;
            case Kind::File: {
                const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) return fail("cannot make the file", path);
                ::close(fd);
                break;
            }
            case Kind::Link:
                if (::symlink(s.source.c_str(), path) != 0) return fail("cannot make the link", path);
                break;
            case Kind::Bind:
            case Kind::BindRecursive:
                if (::mount(s.source.c_str(), path, nullptr, MS_BIND | (s.kind == Kind::BindRecursive ? MS_REC : 0), nullptr) != 0)
                    return fail("cannot bind", s.source.c_str());
                break;
            case Kind::ReadOnly:
                // A first bind ignores the read-only flag, hence this second call. MS_BIND with
                // MS_REMOUNT limits the change to this mount and leaves the file system beneath
                // writable elsewhere.
                if (::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | s.flags, nullptr) != 0)
                    return fail("cannot make read-only", path);
                break;
        }
    }
    // An empty scratch_ means the target was there and the root stays. After chroot the working
    // directory still lies outside the new root until chdir moves it in.
    if (!scratch_.empty() && (::chroot(scratch_.c_str()) != 0 || ::chdir("/") != 0)) return fail("cannot enter the pretend root", nullptr);
    return true;
}

}  // namespace kv::pack
