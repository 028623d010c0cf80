// Directories, files and the environment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/secret_text.h"
#include "platform/posix/posix_internal.h"

namespace plat {

using posix::NativePath;
using posix::SetErrnoError;

// ---- Directories ----

namespace {
// A path the system gave, copied whole: one that does not fit is a failure,
// never a cut path.
uint32_t CopyPathOut(const char* path, char* buf, uint32_t cap) {
    const std::size_t n = std::strlen(path);
    // n leaves out the terminator, so a path of exactly cap bytes does not fit either.
    if (n >= cap) {
        SetLastError(posix::kErrorInsufficientBuffer);
        return 0;
    }
    std::memcpy(buf, path, n + 1);
    return static_cast<uint32_t>(n);
}
}  // namespace

// Works on the text alone, so the path need not exist. The buffer starts with the current
// directory, or empty for an absolute path, and each segment then brings its own leading '/'. In
// /home/u, "a//./b/" becomes "/home/u/a/b/". Returns the length without the terminator, or 0 with
// the buffer emptied.
uint32_t AbsolutePath(const char* path, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    buf[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        SetErrnoError(ENOENT);
        return 0;
    }
    const NativePath native(path);
    if (!native.ok()) return 0;
    path = native.c_str();
    std::size_t at = 0;
    if (path[0] != '/') {
        char current[PATH_MAX];
        if (getcwd(current, sizeof current) == nullptr) {
            SetErrnoError(errno);
            return 0;
        }
        at = std::strlen(current);
        if (at >= cap) {
            SetLastError(posix::kErrorInsufficientBuffer);
            return 0;
        }
        std::memcpy(buf, current, at);
        if (at == 1) at = 0;  // "/": its separator comes with the first segment
    }
    // Segments joined by one '/', "." segments and empty ones dropped (as
    // GetFullPathNameA does); ".." stays, links are not looked at; a final
    // '/' is kept.
    const char* p = path;
    // Set once a real segment has been added; it decides below whether the path's last character
    // matters.
    bool any = false;
    while (*p) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        const std::size_t n = static_cast<std::size_t>(end - p);
        if (n > 0 && !(n == 1 && p[0] == '.')) {
            // Counts the '/', the segment and the terminator: with at 5 and n 3, cap must be at
            // least 10.
            if (at + 1 + n >= cap) {
                buf[0] = '\0';
                SetLastError(posix::kErrorInsufficientBuffer);
                return 0;
            }
            buf[at++] = '/';
            std::memcpy(buf + at, p, n);
            at += n;
            any = true;
        }
        p = end;
    }
    // Nothing but "." segments names the directory itself; "/" is the root.
    const bool slash = any ? path[std::strlen(path) - 1] == '/' : at == 0;
    // In /home/u both "." and "./" give "/home/u", while "a/" keeps its '/'. For "/" nothing has
    // been written yet, so the root's '/' is added here.
    if (slash) {
        if (at + 1 >= cap) {
            buf[0] = '\0';
            SetLastError(posix::kErrorInsufficientBuffer);
            return 0;
        }
        buf[at++] = '/';
    }
    buf[at] = '\0';
    return static_cast<uint32_t>(at);
}

// Unlike AbsolutePath this asks the file system: links and ".." are resolved, and a path that does
// not exist fails.
uint32_t ResolvedDirectory(const char* path, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    buf[0] = '\0';
    const NativePath native(path);
    if (!native.ok()) return 0;
    char resolved[PATH_MAX];
    if (realpath(native.c_str(), resolved) == nullptr) {
        SetErrnoError(errno);
        return 0;
    }
    return CopyPathOut(resolved, buf, cap);
}

uint32_t GetCurrentDir(char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    buf[0] = '\0';
    // Read into a local buffer first, so that a short caller's buffer stays empty instead of
    // holding part of a path.
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr) {
        SetErrnoError(errno);
        return 0;
    }
    return CopyPathOut(path, buf, cap);
}

bool SetCurrentDir(const char* path) {
    const NativePath p(path);
    if (!p.ok()) return false;
    if (chdir(p.c_str()) != 0) {
        SetErrnoError(errno);
        return false;
    }
    return true;
}

// Temporary files go into the user's private cache folder, which is created when missing; the
// result ends in '/'.
uint32_t GetTempDir(char* buf, uint32_t cap) { return posix::UserCacheDir(buf, cap); }

bool MakeDirectory(const char* path) {
    const NativePath p(path);
    if (!p.ok()) return false;
    // The umask narrows 0777. Missing parents are not made, and an existing entry is a failure
    // with kErrorAlreadyExists.
    if (mkdir(p.c_str(), 0777) != 0) {
        SetErrnoError(errno);
        return false;
    }
    return true;
}

// Removes a link itself and not its target; directories need RemoveDirectoryPath.
bool DeletePath(const char* path) {
    const NativePath p(path);
    if (!p.ok()) return false;
    if (unlink(p.c_str()) != 0) {
        SetErrnoError(errno);
        return false;
    }
    return true;
}

bool RemoveDirectoryPath(const char* path) {
    const NativePath p(path);
    if (!p.ok()) return false;
    // rmdir takes only an empty directory; otherwise the call fails and nothing is removed.
    if (rmdir(p.c_str()) != 0) {
        SetErrnoError(errno);
        return false;
    }
    return true;
}

uint32_t FileAttributes(const char* path) {
    const NativePath p(path);
    if (!p.ok()) return kInvalidAttributes;
    struct stat st;
    // Links are followed, so a link to a directory counts as a directory and a dangling link as
    // not found.
    if (stat(p.c_str(), &st) != 0) {
        SetErrnoError(errno);
        return kInvalidAttributes;
    }
    constexpr uint32_t kAttributeNormal = 0x80;
    return S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeNormal;
}

bool IdentifyDirectory(const char* path, DirectoryId* id) {
    const NativePath p(path);
    if (!p.ok()) return false;
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return false;
    // An inode number is unique only within its file system, so both values are needed to tell
    // whether two paths name the same directory.
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->index = static_cast<uint64_t>(st.st_ino);
    return true;
}

// ---- Directory listing ----

namespace {

// A snapshot of one directory. The array comes from realloc and must go back through free, while
// the Listing itself is made with new; FreeListing handles both.
struct Listing {
    DirEntry* entries = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
};

// Compares bytes without regard to locale, so "Z" sorts before "a".
int CompareNames(const void* a, const void* b) {
    return std::strcmp(static_cast<const DirEntry*>(a)->name, static_cast<const DirEntry*>(b)->name);
}

// Reads the whole directory into a sorted array; errno set on failure.
bool ReadSorted(const char* dir, Listing* out) {
    DIR* d = opendir(dir);
    if (d == nullptr) return false;
    std::size_t capacity = 0;
    bool ok = true;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::strlen(e->d_name) >= sizeof(DirEntry::name)) continue;  // cannot be named here
        if (out->count == capacity) {
            // Room grows 32, 64, 128 and so on, which keeps the number of copies small for large
            // directories.
            const std::size_t grown = capacity == 0 ? 32 : capacity * 2;
            // A separate pointer, because a failed realloc leaves the old array alive; it stays in
            // out, where FreeListing finds it.
            void* more = std::realloc(out->entries, grown * sizeof(DirEntry));
            if (more == nullptr) {
                errno = ENOMEM;
                ok = false;
                break;
            }
            out->entries = static_cast<DirEntry*>(more);
            capacity = grown;
        }
        DirEntry& entry = out->entries[out->count++];
        std::strcpy(entry.name, e->d_name);
        bool isDir = e->d_type == DT_DIR;
        // Some file systems do not report a type, and a link's type says nothing about its target,
        // so these entries cost an extra fstatat. A dangling link ends up as not a directory.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            // Links count as what they point at.
            struct stat st;
            isDir = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        entry.isDirectory = isDir;
        // A failed fstatat above leaves errno set, which the test after the loop would take for a
        // readdir failure.
        errno = 0;
    }
    if (ok && errno != 0) ok = false;
    // closedir may change errno, and First still needs the value to choose its status.
    const int err = errno;
    closedir(d);
    errno = err;
    if (ok && out->count > 1) std::qsort(out->entries, out->count, sizeof(DirEntry), CompareNames);
    return ok;
}

}  // namespace

namespace {
void FreeListing(void* state) {
    Listing* l = static_cast<Listing*>(state);
    if (l != nullptr) {
        std::free(l->entries);
        delete l;
    }
}
}  // namespace

DirListing::~DirListing() { FreeListing(state_); }

// Starts over: any earlier listing is freed and the whole directory is read before the first entry
// is returned. Later changes in the directory therefore do not show up in Next. A missing
// directory reports NoMore and not Error.
ListStatus DirListing::First(const char* dir, DirEntry* entry) {
    FreeListing(state_);
    state_ = nullptr;
    handle_ = nullptr;
    const NativePath p(dir);
    if (!p.ok()) return ListStatus::Error;
    Listing* l = new (std::nothrow) Listing;
    if (l == nullptr) {
        SetErrnoError(ENOMEM);
        return ListStatus::Error;
    }
    // Owned by the object before reading starts, so a partly filled array is freed by the
    // destructor or the next First.
    state_ = l;
    if (!ReadSorted(p.c_str(), l)) {
        const int err = errno;
        SetErrnoError(err);
        return err == ENOENT ? ListStatus::NoMore : ListStatus::Error;
    }
    // Set only after a complete read; after a failed First, Next finds null here and reports
    // EBADF.
    handle_ = l;
    return Next(entry);
}

ListStatus DirListing::Next(DirEntry* entry) {
    Listing* l = static_cast<Listing*>(handle_);
    if (l == nullptr) {
        SetErrnoError(EBADF);
        return ListStatus::Error;
    }
    if (l->next >= l->count) {
        SetLastError(kErrorNoMoreFiles);
        return ListStatus::NoMore;
    }
    *entry = l->entries[l->next++];
    return ListStatus::Ok;
}

// ---- Files ----

namespace {

struct FileObject : posix::Object {
    explicit FileObject(int f) : Object(posix::Kind::File), fd(f) {}
    int fd;
};

// Gives -1 for an empty File or a handle of another kind, which the callers report as EBADF.
int FdOf(const File& f) {
    posix::Object* o = posix::AsObject(f.get());
    if (o == nullptr || o->kind != posix::Kind::File) return -1;
    return static_cast<FileObject*>(o)->fd;
}

// Takes over fd in every case: when no object can be allocated the descriptor is closed here, so
// callers must not close it again.
File Wrap(int fd) {
    FileObject* o = new (std::nothrow) FileObject(fd);
    if (o == nullptr) {
        close(fd);
        SetErrnoError(ENOMEM);
        return File();
    }
    return File(o);
}

// FILETIME counts 100 ns units from 1601-01-01; Unix time seconds from 1970.
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970

}  // namespace

// The cast does not check the kind, so the caller must already know that this is a FileObject.
void posix::CloseFileObject(Object* o) {
    FileObject* f = static_cast<FileObject*>(o);
    close(f->fd);
    delete f;
}

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the very handle it is meant to keep.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

// Clearing the handle makes a second close, or the destructor after a close, do nothing.
void File::close() {
    if (handle_ != nullptr) CloseHandleOf(handle_);
    handle_ = nullptr;
}

File OpenForRead(const char* path) {
    const NativePath p(path);
    if (!p.ok()) return File();
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetErrnoError(errno);
        return File();
    }
    // A directory is not a file to read (as on Windows).
    struct stat st;
    // Opening a directory read-only succeeds on Linux, so the type must be checked afterwards.
    // fstat looks at the opened file itself, whatever the path names by then.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(posix::kErrorAccessDenied);
        return File();
    }
    return Wrap(fd);
}

File CreateForWrite(const char* path) {
    const NativePath p(path);
    if (!p.ok()) return File();
    // Existing content is lost as soon as this succeeds. The mode applies only to a new file and
    // is narrowed by the umask.
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetErrnoError(errno);
        return File();
    }
    return Wrap(fd);
}

bool GetSize(const File& f, uint32_t* size) {
    struct stat st;
    const int fd = FdOf(f);
    if (fd < 0 || fstat(fd, &st) != 0) {
        // With a bad handle fstat was never called and errno means nothing, so EBADF is given
        // instead.
        SetErrnoError(fd < 0 ? EBADF : errno);
        return false;
    }
    // Sizes beyond 32 bits cannot be told; never cut them.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFu) {
        SetErrnoError(EFBIG);
        return false;
    }
    *size = static_cast<uint32_t>(st.st_size);
    return true;
}

bool GetWriteTime(const File& f, uint64_t* filetime) {
    struct stat st;
    const int fd = FdOf(f);
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetErrnoError(fd < 0 ? EBADF : errno);
        return false;
    }
    const int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec) + kEpochDifference;
    // The upper bound keeps the product and the fraction within 64 bits: 1844674407369 seconds is
    // the last value accepted. A time before 1601 is an error here, whereas ToFileTime in the
    // cache code returns 0.
    if (seconds < 0 || seconds > static_cast<int64_t>(UINT64_MAX / kUnitsPerSecond) - 1) {
        SetErrnoError(EOVERFLOW);
        return false;
    }
    *filetime = static_cast<uint64_t>(seconds) * kUnitsPerSecond + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    return true;
}

bool SetWriteTime(const File& f, uint64_t filetime) {
    const int fd = FdOf(f);
    if (fd < 0) {
        SetErrnoError(EBADF);
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // access time unchanged
    // The reverse of GetWriteTime: 116444736005000000 gives 0 seconds, and its remainder of
    // 5000000 units gives 500000000 ns. The subtraction is signed so that times before 1970 come
    // out negative.
    times[1].tv_sec = static_cast<time_t>(static_cast<int64_t>(filetime / kUnitsPerSecond) - kEpochDifference);
    times[1].tv_nsec = static_cast<long>(filetime % kUnitsPerSecond) * 100;
    if (futimens(fd, times) != 0) {
        SetErrnoError(errno);
        return false;
    }
    return true;
}

// May write fewer bytes than asked and still return true; the caller must look at written and send
// the rest.
bool WriteOnce(const File& f, const void* data, uint32_t size, uint32_t* written) {
    *written = 0;
    const int fd = FdOf(f);
    if (fd < 0) {
        SetErrnoError(EBADF);
        return false;
    }
    ssize_t n;
    do n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetErrnoError(errno);
        return false;
    }
    *written = static_cast<uint32_t>(n);
    return true;
}

// True with got 0 means the end of the file when size is not 0. A short read is no error.
bool ReadOnce(const File& f, void* data, uint32_t size, uint32_t* got) {
    *got = 0;
    const int fd = FdOf(f);
    if (fd < 0) {
        SetErrnoError(EBADF);
        return false;
    }
    ssize_t n;
    do n = read(fd, data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetErrnoError(errno);
        return false;
    }
    *got = static_cast<uint32_t>(n);
    return true;
}

namespace {

// Writes all of data through write(2).
bool WriteAll(int fd, const unsigned char* data, uint64_t size) {
    while (size > 0) {
        // A single call asks for at most 1 GiB, and a short write just moves data forward for the
        // next round.
        const ssize_t n = write(fd, data, size > (uint64_t{1} << 30) ? (std::size_t{1} << 30) : size);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure, because repeating it could loop forever.
        if (n <= 0) {
            SetErrnoError(n < 0 ? errno : EIO);
            return false;
        }
        data += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

// Writes bytes that normally lie in the running executable's own mapping. OwnFileOffset turns the
// address into a descriptor and an offset, so the data can be copied from file to file. Whatever
// the kernel copy leaves over goes through a buffer.
bool WriteArchiveBytes(const File& f, const unsigned char* data, uint32_t size) {
    const int out = FdOf(f);
    if (out < 0) {
        SetErrnoError(EBADF);
        return false;
    }
    int in = -1;
    uint64_t at = 0;
    // Bytes outside the executable's mapping (none today): written from memory.
    if (!posix::OwnFileOffset(data, size, &in, &at)) return WriteAll(out, data, size);
    // Reading the mapping would fault every page of the archive into this
    // process first; the kernel copies between the files without that.
    uint64_t left = size;
    off_t from = static_cast<off_t>(at);
    while (left > 0) {
        // The kernel advances from itself. The null output offset makes it use and move out's own
        // position, so the fallback's writes continue exactly where this stopped.
        const ssize_t n = copy_file_range(in, &from, out, nullptr, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not supported here (another file system, an old kernel): the fallback goes on
        left -= static_cast<uint64_t>(n);
    }
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    unsigned char* buffer = nullptr;
    while (left > 0) {
        // Allocated on first need, so a copy the kernel finishes alone takes no memory.
        if (buffer == nullptr && (buffer = static_cast<unsigned char*>(std::malloc(kChunk))) == nullptr) {
            SetErrnoError(ENOMEM);
            return false;
        }
        // pread leaves the position of in untouched, so from has to be moved by hand below.
        const ssize_t n = pread(in, buffer, left < kChunk ? left : kChunk, from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !WriteAll(out, buffer, static_cast<uint64_t>(n))) {
            // WriteAll has already recorded its own error, so only a failed read is reported here.
            // A read of 0 means the file ended before all bytes were copied, and becomes EIO.
            if (n <= 0) SetErrnoError(n < 0 ? errno : EIO);
            std::free(buffer);
            return false;
        }
        from += n;
        left -= static_cast<uint64_t>(n);
    }
    std::free(buffer);
    return true;
}

int CompareFileTimes(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---- Environment ----

uint32_t GetEnv(const char* name, char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        SetLastError(posix::kErrorEnvVarNotFound);
        return 0;
    }
    const std::size_t n = std::strlen(value);
    // Too little room returns the size needed with the terminator, success the length without it:
    // "abc" gives 4 with cap 3, and 3 with cap 4. A result of cap or more therefore means that
    // nothing was copied.
    if (buf == nullptr || n >= cap) return static_cast<uint32_t>(n + 1);
    std::memcpy(buf, value, n + 1);
    return static_cast<uint32_t>(n);
}

uint32_t TakeSecretEnv(const char* name, char* buf, uint32_t cap) {
    const uint32_t n = GetEnv(name, buf, cap);
    char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value != nullptr) {
        // The environment's own string: overwritten before it is let go,
        // as unsetenv neither wipes nor frees it.
        kv::WipeBytes(value, std::strlen(value));
        unsetenv(name);
    }
    if (n >= cap && buf != nullptr) kv::WipeBytes(buf, cap);
    return n;
}

// The caller owns the copy and releases it with free. Null means that the variable is not set or
// that memory ran out.
char* GetEnvCopy(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return nullptr;
    const std::size_t n = std::strlen(value);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, value, n + 1);
    return copy;
}

void PrintText(std::FILE* stream, const char* text) {
    if (stream != nullptr && text != nullptr) std::fputs(text, stream);
}

std::FILE* OpenStdioFile(const char* path, const char* mode) { return std::fopen(path, mode); }

bool WriteNewPublicFile(const char* path, const void* data, std::size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetErrnoError(errno);
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0;
    const char* p = static_cast<const char*>(data);
    for (std::size_t left = size; ok && left > 0;) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    const int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
    }
    if (ok) return true;
    const int code = error != 0 ? error : errno;
    unlink(path);
    SetErrnoError(code);
    return false;
}

bool SetEnv(const char* name, const char* value) {
    if (name == nullptr) {
        SetErrnoError(EINVAL);
        return false;
    }
    // A null value removes the variable, while an empty string keeps it set but empty. The 1 makes
    // setenv replace an existing value.
    const int r = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    if (r != 0) {
        SetErrnoError(errno);
        return false;
    }
    return true;
}

}  // namespace plat
