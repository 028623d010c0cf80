// The per-user cache folder, file stamps and replacing renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix/posix_internal.h"

namespace plat {

namespace {

// Gives a cache its private per-user folder and the file operations it needs: stamps, sizes, free
// space, renames and deletion. PrivateCacheDir builds the folder from the outside in, and
// PrivateLevel checks each level before anything is made below it. Functions that take a whole
// path convert it with NativePath first, which records its own error. Times share one scale, 100
// ns units since 1601 from ToFileTime, so a file's stamp can be compared with CurrentFileTime.
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970

// The Unix epoch itself becomes 116444736000000000, and half a second more adds 5000000. Times
// before 1601 give 0, since a negative count would wrap to a huge value when cast.
uint64_t ToFileTime(const struct timespec& t) {
    const int64_t seconds = static_cast<int64_t>(t.tv_sec) + kEpochDifference;
    if (seconds < 0) return 0;
    return static_cast<uint64_t>(seconds) * kUnitsPerSecond + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// A folder only this user can write into: made private when missing; an
// existing one must be a real directory of ours without group or other write.
bool PrivateLevel(const char* dir, bool linkAllowed) {
    if (mkdir(dir, 0700) == 0) {
        // The umask can take bits away from mkdir's mode, so the mode is set again.
        if (chmod(dir, 0700) != 0) {
            posix::SetErrnoError(errno);
            return false;
        }
    } else if (errno != EEXIST) {
        posix::SetErrnoError(errno);
        return false;
    }
    struct stat st;
    // lstat describes a link itself, which then fails the directory test below; stat describes its
    // target.
    if ((linkAllowed ? stat(dir, &st) : lstat(dir, &st)) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    // Reading by others is accepted: 0755 passes and 0775 does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SetLastError(posix::kErrorAccessDenied);
        return false;
    }
    return true;
}

}  // namespace

// Returns the length with the final '/' but without the terminator. With HOME=/home/u and name "x"
// the result is "/home/u/.cache/kelvora/x/".
uint32_t PrivateCacheDir(const char* name, char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    // The name must be a single component, or the folder could land outside kelvora.
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        posix::SetErrnoError(EINVAL);
        return 0;
    }
    char base[PATH_MAX];
    int n;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        n = std::snprintf(base, sizeof base, "%s", cache);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            posix::SetErrnoError(ENOENT);
            return 0;
        }
        n = std::snprintf(base, sizeof base, "%s/.cache", home);
    }
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof base) {
        posix::SetErrnoError(ENAMETOOLONG);
        return 0;
    }
    while (n > 1 && base[n - 1] == '/') base[--n] = '\0';
    // The user's own cache folder may be a link of the user's choosing; the
    // levels below it are ours and never links.
    if (!PrivateLevel(base, true)) return 0;
    char dir[PATH_MAX];
    // mkdir makes one level at a time, so kelvora must exist before the named folder.
    n = std::snprintf(dir, sizeof dir, "%s/kelvora", base);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir || !PrivateLevel(dir, false)) return 0;
    n = std::snprintf(dir, sizeof dir, "%s/kelvora/%s", base, name);
    if (n < 0 || static_cast<std::size_t>(n) + 2 > sizeof dir || !PrivateLevel(dir, false)) return 0;
    // The folder already exists by now, so a retry with a larger buffer simply finds it.
    if (buf == nullptr || static_cast<uint32_t>(n) + 2 > cap) {
        SetLastError(posix::kErrorInsufficientBuffer);
        return 0;
    }
    std::memcpy(buf, dir, static_cast<std::size_t>(n));
    buf[n] = '/';
    buf[n + 1] = '\0';
    return static_cast<uint32_t>(n + 1);
}

bool PathStamp(const char* path, uint64_t* size, uint64_t* writeTime) {
    const posix::NativePath p(path);
    if (!p.ok()) return false;
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    *writeTime = ToFileTime(st.st_mtim);
    return true;
}

namespace {

// The size of a regular file (lstat: a link is refused) that `trusted`
// accepts by its facts.
bool CheckedFileSize(const char* path, uint64_t* size, bool (*trusted)(const struct stat&)) {
    const posix::NativePath p(path);
    if (!p.ok()) return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || !trusted(st)) {
        SetLastError(posix::kErrorAccessDenied);
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace

bool InstalledFileSize(const char* path, uint64_t* size) {
    return CheckedFileSize(path, size, [](const struct stat& st) {
        return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    });
}

bool OwnFileSize(const char* path, uint64_t* size) {
    return CheckedFileSize(path, size, [](const struct stat& st) { return st.st_uid == geteuid(); });
}

// An existing target is replaced in one step; rename fails across file systems.
bool RenameReplacing(const char* from, const char* to) {
    const posix::NativePath a(from);
    const posix::NativePath b(to);
    if (!a.ok() || !b.ok()) return false;
    if (std::rename(a.c_str(), b.c_str()) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    return true;
}

bool DeleteCacheFile(const char* path) { return DeletePath(path); }

uint64_t CurrentFileTime() {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return ToFileTime(now);
}

// f_bavail leaves out blocks reserved for root, and it counts in f_frsize units: 1000 blocks of
// 4096 bytes are 4096000.
bool FreeSpace(const char* dir, uint64_t* bytes) {
    const posix::NativePath p(dir);
    if (!p.ok()) return false;
    struct statvfs vfs;
    if (statvfs(p.c_str(), &vfs) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}

}  // namespace plat
