// Path translation, the per-user runtime and cache directories and clock helpers.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix/posix_internal.h"

namespace plat::posix {

NativePath::NativePath(const char* path) {
    buf_[0] = '\0';
    if (path == nullptr) {
        SetErrnoError(EINVAL);
        return;
    }
    const std::size_t n = std::strlen(path);
    if (n >= sizeof buf_) {
        SetErrnoError(ENAMETOOLONG);
        return;
    }
    for (std::size_t i = 0; i <= n; ++i) buf_[i] = path[i] == '\\' ? '/' : path[i];
    ok_ = true;
}

namespace {

// A base for our directory that nobody else can write into: an absolute
// directory owned by us, not writable by group or others.
bool UsableRuntimeBase(const char* dir) {
    if (dir == nullptr || dir[0] != '/') return false;
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache), created private
// when it is missing. False when there is none that only we can write into.
bool UserCacheBase(char* out, std::size_t cap) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    int n;
    if (cache != nullptr && cache[0] == '/') {
        n = std::snprintf(out, cap, "%s", cache);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const struct passwd* entry = getpwuid(geteuid());
            home = entry != nullptr ? entry->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') return false;
        n = std::snprintf(out, cap, "%s%s.cache", home, home[std::strlen(home) - 1] == '/' ? "" : "/");
    }
    if (n < 0 || static_cast<std::size_t>(n) >= cap) return false;
    while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
    if (mkdir(out, 0700) != 0 && errno != EEXIST) return false;
    // Inside the user's own home a link is the user's choice.
    struct stat st;
    if (stat(out, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

namespace {

// "<base>/kelvora/", made private (mode 0700) when missing; an existing entry
// must be our own private directory, not a link to one.
uint32_t PrivateKelvoraDir(const char* base, char* buf, uint32_t cap) {
    char dir[PATH_MAX];
    const int n = std::snprintf(dir, sizeof dir, "%s%skelvora", base, base[std::strlen(base) - 1] == '/' ? "" : "/");
    if (n < 0 || static_cast<std::size_t>(n) + 1 >= sizeof dir) {
        SetErrnoError(ENAMETOOLONG);
        return 0;
    }

    if (mkdir(dir, 0700) == 0) {
        // Ours now; make the mode exact whatever the umask did to it.
        if (chmod(dir, 0700) != 0) {
            SetErrnoError(errno);
            return 0;
        }
    } else if (errno != EEXIST) {
        SetErrnoError(errno);
        return 0;
    }
    struct stat st;
    if (lstat(dir, &st) != 0) {
        SetErrnoError(errno);
        return 0;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
        SetLastError(kErrorAccessDenied);
        return 0;
    }

    if (buf == nullptr || static_cast<uint32_t>(n) + 2 > cap) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    std::memcpy(buf, dir, static_cast<std::size_t>(n));
    buf[n] = '/';
    buf[n + 1] = '\0';
    return static_cast<uint32_t>(n + 1);
}

}  // namespace

uint32_t UserRuntimeDir(char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    char base[PATH_MAX];
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A name in a shared folder such as /tmp could be taken first by another
    // user; the runtime and cache folders belong to this user alone.
    if (UsableRuntimeBase(runtime)) {
        std::snprintf(base, sizeof base, "%s", runtime);
    } else if (!UserCacheBase(base, sizeof base)) {
        SetLastError(kErrorAccessDenied);
        return 0;
    }
    return PrivateKelvoraDir(base, buf, cap);
}

uint32_t UserCacheDir(char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    char base[PATH_MAX];
    if (!UserCacheBase(base, sizeof base)) {
        SetLastError(kErrorAccessDenied);
        return 0;
    }
    return PrivateKelvoraDir(base, buf, cap);
}

uint64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int PollTimeout(uint32_t ms, uint64_t start) {
    if (ms == kInfinite) return -1;
    const uint64_t spent = MonotonicMs() - start;
    if (spent >= ms) return 0;
    const uint64_t left = ms - spent;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace plat::posix
