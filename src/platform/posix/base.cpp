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
// when it is missing. False when there is none that only we can write into
// (*tried then names it, when it is known).
bool UserCacheBase(char* out, std::size_t cap, char* tried = nullptr, std::size_t triedCap = 0) {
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
    if (tried != nullptr && triedCap != 0) std::snprintf(tried, triedCap, "%s", out);
    if (mkdir(out, 0700) != 0 && errno != EEXIST) {
        SetErrnoError(errno);
        return false;
    }
    // Inside the user's own home a link is the user's choice.
    struct stat st;
    if (stat(out, &st) != 0) {
        SetErrnoError(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetErrnoError(ENOTDIR);
        return false;
    }
    if (st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    SetLastError(kErrorAccessDenied);
    return false;
}

}  // namespace

namespace {

// "<base>/<name>/", made private (mode 0700) when missing; an existing entry
// must be our own private directory, not a link to one. On failure *tried
// holds "<base>/<name>", and *refused (when given) tells an existing entry
// that is not ours from a folder that could not be made.
uint32_t PrivateDir(const char* base, const char* name, char* buf, uint32_t cap, char* tried, std::size_t triedCap,
                    bool* refused = nullptr) {
    if (refused != nullptr) *refused = false;
    char dir[PATH_MAX];
    const int n = std::snprintf(dir, sizeof dir, "%s%s%s", base, base[std::strlen(base) - 1] == '/' ? "" : "/", name);
    if (n < 0 || static_cast<std::size_t>(n) + 1 >= sizeof dir) {
        SetErrnoError(ENAMETOOLONG);
        return 0;
    }
    std::snprintf(tried, triedCap, "%s", dir);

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
        if (refused != nullptr) *refused = true;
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
    tried[0] = '\0';
    return static_cast<uint32_t>(n + 1);
}

// The shared temporary folder ($TMPDIR when it is absolute, else /tmp), for
// a user whose home cannot hold a cache (nobody, a cron job, HOME unset or
// not writable). Only a folder root or we own, in which nobody else can
// rename or remove what we make (not writable by others, or sticky as /tmp
// is), holds our private folder.
bool SharedTempBase(char* out, std::size_t cap) {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/') tmp = "/tmp";
    const int n = std::snprintf(out, cap, "%s", tmp);
    if (n < 0 || static_cast<std::size_t>(n) >= cap) return false;
    struct stat st;
    if (stat(out, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// "kelvora-<uid>" in the shared temporary folder: the last place tried.
uint32_t FallbackDir(char* buf, uint32_t cap, char* tried, std::size_t triedCap) {
    char base[PATH_MAX];
    if (!SharedTempBase(base, sizeof base)) {
        SetLastError(kErrorAccessDenied);
        return 0;
    }
    char name[32];
    std::snprintf(name, sizeof name, "kelvora-%lu", static_cast<unsigned long>(geteuid()));
    return PrivateDir(base, name, buf, cap, tried, triedCap);
}

// Writes the folder that could not be used into buf (when it fits), keeps
// the reason, and answers 0.
uint32_t Unusable(const char* tried, char* buf, uint32_t cap) {
    const uint32_t reason = LastError();
    if (buf != nullptr && cap != 0) {
        const int n = std::snprintf(buf, cap, "%s", tried);
        if (n < 0 || static_cast<uint32_t>(n) >= cap) buf[0] = '\0';
    }
    SetLastError(reason);
    return 0;
}

}  // namespace

uint32_t UserRuntimeDir(char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    char base[PATH_MAX];
    char tried[PATH_MAX] = "";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A name in a shared folder such as /tmp could be taken first by another
    // user; the runtime and cache folders belong to this user alone, and the
    // fallback in the temporary folder is judged as strictly.
    if (UsableRuntimeBase(runtime)) {
        std::snprintf(base, sizeof base, "%s", runtime);
    } else if (!UserCacheBase(base, sizeof base)) {
        const uint32_t n = FallbackDir(buf, cap, tried, sizeof tried);
        if (buf != nullptr && cap != 0 && n == 0) buf[0] = '\0';
        return n;
    }
    const uint32_t n = PrivateDir(base, "kelvora", buf, cap, tried, sizeof tried);
    if (buf != nullptr && cap != 0 && n == 0) buf[0] = '\0';
    return n;
}

uint32_t UserCacheDir(char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    char base[PATH_MAX];
    char tried[PATH_MAX] = "";
    char first[PATH_MAX] = "";
    if (UserCacheBase(base, sizeof base, first, sizeof first)) {
        bool refused = false;
        const uint32_t n = PrivateDir(base, "kelvora", buf, cap, tried, sizeof tried, &refused);
        if (n != 0) return n;
        // A folder of that name in the user's own cache that is not privately
        // the user's is refused, as everywhere, and not passed over.
        if (refused) return Unusable(tried, buf, cap);
        std::snprintf(first, sizeof first, "%s", tried);
    }
    const uint32_t firstReason = LastError();
    // The user's cache folder cannot be made (no home, a home the user may
    // not write to): a private folder of this user in the shared temporary
    // folder instead.
    tried[0] = '\0';
    const uint32_t n = FallbackDir(buf, cap, tried, sizeof tried);
    if (n != 0) return n;
    // The folder named is the last one tried, with its reason; without a
    // usable temporary folder that is the user's cache folder.
    if (tried[0] != '\0') return Unusable(tried, buf, cap);
    SetLastError(firstReason);
    return Unusable(first, buf, cap);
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
