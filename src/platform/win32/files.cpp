// Directories, files and directory listings.
#include "platform/win32/win32_internal.h"

namespace plat {

namespace {
HANDLE Raw(const File& f) { return static_cast<HANDLE>(f.get()); }

uint64_t FromFileTime(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME ToFileTime(uint64_t v) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return t;
}

// GetCurrentDirectoryA and GetTempPathA answer the size they need when the
// buffer is too small and leave the buffer unfilled; the callers see that
// size (and so know the path did not fit) and an empty text, never garbage.
uint32_t PathResult(DWORD n, char* buf, uint32_t cap) {
    if ((n == 0 || n >= cap) && cap > 0) buf[0] = '\0';
    return n;
}
}  // namespace

uint32_t GetCurrentDir(char* buf, uint32_t cap) {
    return PathResult(::GetCurrentDirectoryA(cap, buf), buf, cap);
}

bool SetCurrentDir(const char* path) { return ::SetCurrentDirectoryA(path) != FALSE; }

uint32_t AbsolutePath(const char* path, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    const DWORD n = ::GetFullPathNameA(path, cap, buf, nullptr);
    if (n == 0 || n >= cap) {
        buf[0] = '\0';
        return 0;
    }
    return n;
}

uint32_t ResolvedDirectory(const char* path, char* buf, uint32_t cap) { return AbsolutePath(path, buf, cap); }

uint32_t GetTempDir(char* buf, uint32_t cap) { return PathResult(::GetTempPathA(cap, buf), buf, cap); }

bool MakeDirectory(const char* path) { return ::CreateDirectoryA(path, nullptr) != FALSE; }

bool DeletePath(const char* path) { return ::DeleteFileA(path) != FALSE; }

bool RemoveDirectoryPath(const char* path) { return ::RemoveDirectoryA(path) != FALSE; }

uint32_t FileAttributes(const char* path) { return ::GetFileAttributesA(path); }

bool IdentifyDirectory(const char* path, DirectoryId* id) {
    HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(h, &info) != FALSE;
    ::CloseHandle(h);
    if (!ok) return false;
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// ---- Directory listing ----

namespace {
void FillEntry(const WIN32_FIND_DATAA& data, DirEntry* entry) {
    static_assert(sizeof(entry->name) == sizeof(data.cFileName), "entry names hold a whole Win32 name");
    std::memcpy(entry->name, data.cFileName, sizeof entry->name);
    entry->name[sizeof entry->name - 1] = '\0';
    entry->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

DirListing::~DirListing() {
    if (handle_) ::FindClose(static_cast<HANDLE>(handle_));
}

ListStatus DirListing::First(const char* dir, DirEntry* entry) {
    if (handle_) {
        ::FindClose(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    char pattern[MAX_PATH];
    win32::TextOut out(pattern, sizeof pattern);
    if (std::strcmp(dir, ".") == 0) out.Add("*.*");
    else out.Add(dir).Add("\\*.*");
    if (!out.ok) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return ListStatus::Error;
    }
    WIN32_FIND_DATAA data;
    HANDLE h = ::FindFirstFileA(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        if (err == ERROR_NO_MORE_FILES || err == ERROR_FILE_NOT_FOUND) return ListStatus::NoMore;
        ::SetLastError(err);
        return ListStatus::Error;
    }
    handle_ = h;
    FillEntry(data, entry);
    return ListStatus::Ok;
}

ListStatus DirListing::Next(DirEntry* entry) {
    if (!handle_) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return ListStatus::Error;
    }
    WIN32_FIND_DATAA data;
    if (!::FindNextFileA(static_cast<HANDLE>(handle_), &data)) {
        return ::GetLastError() == ERROR_NO_MORE_FILES ? ListStatus::NoMore : ListStatus::Error;
    }
    FillEntry(data, entry);
    return ListStatus::Ok;
}

// ---- Files ----

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void File::close() {
    if (handle_) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

File OpenForRead(const char* path) {
    return File(win32::FromFileHandle(
        ::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

File CreateForWrite(const char* path) {
    return File(win32::FromFileHandle(
        ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

bool GetSize(const File& f, uint32_t* size) {
    if (!f.valid()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // With the high half asked for, a file of exactly 0xFFFFFFFF bytes is not
    // mistaken for a failure, and a file of 4 GB or more is not reported by
    // its low 32 bits.
    DWORD high = 0;
    DWORD low = ::GetFileSize(Raw(f), &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return false;
    if (high != 0) {
        ::SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    *size = low;
    return true;
}

bool GetWriteTime(const File& f, uint64_t* filetime) {
    FILETIME t;
    if (!f.valid() || !::GetFileTime(Raw(f), nullptr, nullptr, &t)) return false;
    *filetime = FromFileTime(t);
    return true;
}

bool SetWriteTime(const File& f, uint64_t filetime) {
    FILETIME t = ToFileTime(filetime);
    return f.valid() && ::SetFileTime(Raw(f), nullptr, nullptr, &t) != FALSE;
}

bool WriteOnce(const File& f, const void* data, uint32_t size, uint32_t* written) {
    DWORD n = 0;
    BOOL ok = f.valid() && ::WriteFile(Raw(f), data, size, &n, nullptr);
    *written = n;
    return ok != FALSE;
}

bool ReadOnce(const File& f, void* data, uint32_t size, uint32_t* got) {
    DWORD n = 0;
    BOOL ok = f.valid() && ::ReadFile(Raw(f), data, size, &n, nullptr);
    *got = n;
    return ok != FALSE;
}

bool WriteArchiveBytes(const File& f, const unsigned char* data, uint32_t size) {
    uint32_t written = 0;
    return WriteOnce(f, data, size, &written) && written == size;
}

int CompareFileTimes(uint64_t a, uint64_t b) {
    FILETIME ta = ToFileTime(a), tb = ToFileTime(b);
    return static_cast<int>(::CompareFileTime(&ta, &tb));
}

}  // namespace plat
