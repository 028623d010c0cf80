// The per-user cache folder, file stamps and replacing renames.
#include "platform/win32/win32_internal.h"

namespace plat {

namespace {

// A level of the cache folder, judged as an extraction folder in the
// temporary directory is: the VM maps the sharing archives kept there and
// the job file there names the library the maker loads, so a level made by
// another account, or one others may write into, would let them choose
// what runs. A missing level is made private; an existing one must be a
// directory, no reparse point, of a trusted owner, that nobody else may
// write into. It is judged through the handle that then holds it until the
// process ends, so it cannot be renamed away and replaced after the
// judgement.
bool CacheLevel(const char* dir) {
    if (!MakePrivateDirectory(dir) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    HeldFolder held;
    FolderFacts facts;
    if (!held.Open(dir, &facts)) return false;
    if (facts.isLink || !facts.isDirectory || !facts.ownerTrusted || facts.othersMayWrite) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    held.KeepUntilExit();
    return true;
}

// *len leaves out the terminator, which is copied along with the text. When the text does not fit,
// buf and *len stay as they were.
bool Append(char* buf, uint32_t cap, uint32_t* len, const char* text) {
    const std::size_t n = std::strlen(text);
    if (*len + n + 1 > cap) return false;
    std::memcpy(buf + *len, text, n + 1);
    *len += static_cast<uint32_t>(n);
    return true;
}

}  // namespace

// Returns the length of the folder's path, ending in a backslash, or 0 with buf empty.
uint32_t PrivateCacheDir(const char* name, char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    // The name must be a single path component: a separator, a colon or a dot name would lead out
    // of the folder it is appended to.
    if (buf == nullptr || name == nullptr || name[0] == '\0' || std::strpbrk(name, "\\/:") != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char dir[kLongPathCapacity];
    const uint32_t base = GetEnv("LOCALAPPDATA", dir, sizeof dir);
    if (base == 0 || base >= sizeof dir) return 0;
    uint32_t len = base;
    while (len > 3 && (dir[len - 1] == '\\' || dir[len - 1] == '/')) dir[--len] = '\0';
    // CreateDirectoryW makes only the last component, so each level is made and checked before the
    // next is appended.
    if (!Append(dir, sizeof dir, &len, "\\Kelvora") || !CacheLevel(dir)) return 0;
    if (!Append(dir, sizeof dir, &len, "\\") || !Append(dir, sizeof dir, &len, name) || !CacheLevel(dir)) return 0;
    if (!Append(dir, sizeof dir, &len, "\\") || len + 1 > cap) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The caller's buffer gets the path only after both levels have passed their checks.
    std::memcpy(buf, dir, len + 1);
    return len;
}

// The time is in FILETIME units, 100 ns steps since 1601 in UTC. Neither output is written on
// failure.
bool PathStamp(const char* path, uint64_t* size, uint64_t* writeTime) {
    win32::WidePath w(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!w.ok() || !::GetFileAttributesExW(w.get(), GetFileExInfoStandard, &data)) return false;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    *writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                 data.ftLastWriteTime.dwLowDateTime;
    return true;
}

bool OwnFileSize(const char* path, uint64_t* size) {
    win32::WidePath w(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!w.ok() || !::GetFileAttributesExW(w.get(), GetFileExInfoStandard, &data)) return false;
    // The attributes describe a link itself, not its target, so a link is refused here instead of
    // being measured.
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// Installed files lie in folders only administrators may change: the same
// facts as a file of the cache.
bool InstalledFileSize(const char* path, uint64_t* size) { return OwnFileSize(path, size); }

bool RenameReplacing(const char* from, const char* to) {
    win32::WidePath wideFrom(from), wideTo(to);
    return wideFrom.ok() && wideTo.ok() && ::MoveFileExW(wideFrom.get(), wideTo.get(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// DeleteFileW refuses a read-only file, so the attributes are reset first. Whether that worked is
// not checked: the deletion's own result is the answer.
bool DeleteCacheFile(const char* path) {
    win32::WidePath w(path);
    if (!w.ok()) return false;
    ::SetFileAttributesW(w.get(), FILE_ATTRIBUTE_NORMAL);
    return ::DeleteFileW(w.get()) != FALSE;
}

// Same units and epoch as the writeTime of PathStamp, so the two can be compared directly.
uint64_t CurrentFileTime() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// This is the space available to the calling user, which a disk quota can make smaller than the
// volume's free space.
bool FreeSpace(const char* dir, uint64_t* bytes) {
    win32::WideText w(dir);
    ULARGE_INTEGER available;
    if (!w.ok() || !::GetDiskFreeSpaceExW(w.get(), &available, nullptr, nullptr)) return false;
    *bytes = available.QuadPart;
    return true;
}

}  // namespace plat
