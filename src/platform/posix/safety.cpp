// What others could have placed in the launcher's way: folders that must be
// private to this user, and the search for libraries loaded by name.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace plat {

bool ExamineFolder(const char* path, FolderFacts* facts) {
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
