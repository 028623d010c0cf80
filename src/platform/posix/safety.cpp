// What others could have placed in the launcher's way: folders that must be
// private to this user, and the search for libraries loaded by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/posix_internal.h"

namespace plat {

HeldFolder::~HeldFolder() { Release(); }

// The descriptor itself is the handle (plus one, so that 0 is never
// nullptr): a folder kept until the process ends costs no allocation.
void HeldFolder::Release() {
    if (handle_) ::close(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1));
    handle_ = nullptr;
}

bool HeldFolder::Open(const char* path, FolderFacts* facts) {
    Release();
    *facts = FolderFacts{};
    posix::NativePath native(path);
    if (!native.ok()) return false;
    struct stat st;
    if (lstat(native.c_str(), &st) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    facts->isLink = S_ISLNK(st.st_mode);
    facts->isDirectory = S_ISDIR(st.st_mode);
    facts->ownerTrusted = st.st_uid == geteuid() || st.st_uid == 0;
    facts->othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!facts->isDirectory) return true;
    const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held;
    if (fd < 0 || fstat(fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
        // Replaced between the two looks: judged as a link would be.
        if (fd >= 0) ::close(fd);
        facts->isLink = true;
        return true;
    }
    handle_ = reinterpret_cast<Handle>(static_cast<intptr_t>(fd) + 1);
    return true;
}

bool MakePrivateDirectory(const char* path) {
    posix::NativePath native(path);
    if (!native.ok()) return false;
    if (mkdir(native.c_str(), 0700) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    // Exactly 0700 whatever the umask did to it.
    if (chmod(native.c_str(), 0700) != 0) {
        posix::SetErrnoError(errno);
        return false;
    }
    return true;
}

bool SetLibraryDirectory(const char*) { return true; }

}  // namespace plat
