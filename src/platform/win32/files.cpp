// Directories, files and directory listings.
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "platform/win32/win32_internal.h"

namespace plat {

namespace {
HANDLE Raw(const File& f) { return static_cast<HANDLE>(f.get()); }

// The halves are joined by shifts: high 1 and low 2 give 0x100000002. ToFileTime is the exact
// inverse.
uint64_t FromFileTime(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME ToFileTime(uint64_t v) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return t;
}

}  // namespace

// GetCurrentDirectoryW and GetTempPathW answer the size they need when the
// buffer is too small; the callers see a size of at least cap (and so know
// the path did not fit) and an empty text, never garbage.
uint32_t GetCurrentDir(char* buf, uint32_t cap) {
    return win32::WideCallToUtf8([](wchar_t* w, DWORD room) { return ::GetCurrentDirectoryW(room, w); }, buf, cap);
}

bool SetCurrentDir(const char* path) {
    win32::WideText w(path);
    return w.ok() && ::SetCurrentDirectoryW(w.get()) != FALSE;
}

uint32_t AbsolutePath(const char* path, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    buf[0] = '\0';
    win32::WideText w(path);
    if (!w.ok()) return 0;
    const uint32_t n = win32::WideCallToUtf8(
        [&](wchar_t* out, DWORD room) { return ::GetFullPathNameW(w.get(), room, out, nullptr); },
        buf, cap);
    // A size that did not fit becomes 0 here, unlike in GetCurrentDir, so callers need to test for
    // 0 only.
    if (n == 0 || n >= cap) {
        buf[0] = '\0';
        return 0;
    }
    return n;
}

// GetFullPathNameW works on the text of the path alone: links are not followed, and the directory
// need not exist.
uint32_t ResolvedDirectory(const char* path, char* buf, uint32_t cap) { return AbsolutePath(path, buf, cap); }

uint32_t GetTempDir(char* buf, uint32_t cap) {
    return win32::WideCallToUtf8([](wchar_t* w, DWORD room) { return ::GetTempPathW(room, w); }, buf, cap);
}

bool MakeDirectory(const char* path) {
    win32::WidePath w(path);
    return w.ok() && ::CreateDirectoryW(w.get(), nullptr) != FALSE;
}

bool DeletePath(const char* path) {
    win32::WidePath w(path);
    return w.ok() && ::DeleteFileW(w.get()) != FALSE;
}

bool RemoveDirectoryPath(const char* path) {
    win32::WidePath w(path);
    return w.ok() && ::RemoveDirectoryW(w.get()) != FALSE;
}

// The failure value has every bit set, so compare with INVALID_FILE_ATTRIBUTES before testing a
// single bit such as the directory one.
uint32_t FileAttributes(const char* path) {
    win32::WidePath w(path);
    return w.ok() ? ::GetFileAttributesW(w.get()) : INVALID_FILE_ATTRIBUTES;
}

bool IdentifyDirectory(const char* path, DirectoryId* id) {
    win32::WidePath w(path);
    if (!w.ok()) return false;
    // Access 0 is enough to ask for the identity, and sharing everything keeps out of the way of
    // other users of the folder. Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened
    // at all. Links are followed, so a junction and its target give the same identity.
    HANDLE h = ::CreateFileW(w.get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(h, &info) != FALSE;
    ::CloseHandle(h);
    if (!ok) return false;
    // The index is unique only within its volume, so both fields must be compared.
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// ---- Directory listing ----

namespace {
// A name that does not fit the entry as UTF-8 is listed as empty, which no
// caller takes for a real name.
void FillEntry(const WIN32_FIND_DATAW& data, DirEntry* entry) {
    if (!win32::Utf8Into(data.cFileName, entry->name, sizeof entry->name)) entry->name[0] = '\0';
    entry->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

DirListing::~DirListing() {
    if (handle_) ::FindClose(static_cast<HANDLE>(handle_));
}

// Starts over on each call, ending a search still open. Nothing is filtered: "." and ".." come
// back as entries where the file system lists them, and callers must expect them.
ListStatus DirListing::First(const char* dir, DirEntry* entry) {
    if (handle_) {
        ::FindClose(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    // The 4 extra characters are the "\*.*" put after the directory.
    char pattern[kLongPathCapacity + 4];
    win32::TextOut out(pattern, sizeof pattern);
    if (std::strcmp(dir, ".") == 0) out.Add("*.*");
    else out.Add(dir).Add("\\*.*");
    if (!out.ok) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return ListStatus::Error;
    }
    win32::WidePath wide(pattern);
    if (!wide.ok()) return ListStatus::Error;
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW(wide.get(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        // An empty drive root has not even a "." entry and answers ERROR_FILE_NOT_FOUND, which is
        // an empty listing. A missing directory answers ERROR_PATH_NOT_FOUND and stays an error.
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
    WIN32_FIND_DATAW data;
    if (!::FindNextFileW(static_cast<HANDLE>(handle_), &data)) {
        // The search handle stays open after the last entry; the destructor or another First
        // closes it.
        return ::GetLastError() == ERROR_NO_MORE_FILES ? ListStatus::NoMore : ListStatus::Error;
    }
    FillEntry(data, entry);
    return ListStatus::Ok;
}

// ---- Files ----

File::~File() { close(); }

// Ownership moves: the old handle is closed, and the source is emptied so that its destructor does
// not close the new one. Without the self test, assigning a file to itself would close it.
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

// A console gets UTF-16 directly, whatever its code page; GetConsoleMode succeeds for consoles
// only, so files and pipes take the byte path at the end.
void PrintText(std::FILE* stream, const char* text) {
    if (stream == nullptr || text == nullptr || text[0] == '\0') return;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode)) {
        win32::WideText wide(text);
        if (wide.ok()) {
            // WriteConsoleW goes past the stream's buffer, so text printed earlier must leave it
            // first to keep the order.
            std::fflush(stream);
            const wchar_t* p = wide.get();
            DWORD left = static_cast<DWORD>(std::wcslen(p));
            while (left > 0) {
                DWORD written = 0;
                // A call may take only part of the text. One that takes nothing ends the loop,
                // which would otherwise never finish.
                if (!::WriteConsoleW(h, p, left, &written, nullptr) || written == 0) break;
                p += written;
                left -= written;
            }
            if (left == 0) return;
        }
    }
    char* ansi = ToPlatformEncoding(text);
    std::fputs(ansi ? ansi : text, stream);
    std::free(ansi);
}

std::FILE* OpenStdioFile(const char* path, const char* mode) {
    win32::WidePath widePath(path);
    win32::WideText wideMode(mode);
    if (!widePath.ok() || !wideMode.ok()) return nullptr;
    return ::_wfopen(widePath.get(), wideMode.get());
}

bool WriteNewPublicFile(const char* path, const void* data, std::size_t size) {
    // The x makes the open fail when the file exists, and that returns before DeletePath: only a
    // file made here is ever removed.
    std::FILE* file = OpenStdioFile(path, "wbx");
    if (!file) return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    // Buffered bytes may reach the disk only at the close, so its result counts too. The close
    // also runs after a short write, since the open file could not be deleted.
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return true;
    DeletePath(path);
    return false;
}

// Share mode 0: the open fails while somebody else has the file open, and nobody else can open it
// until this File is closed.
File OpenForRead(const char* path) {
    win32::WidePath w(path);
    if (!w.ok()) return File();
    return File(win32::FromFileHandle(
        ::CreateFileW(w.get(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

// An existing file is emptied by the open itself, so its old content is gone even if no write
// follows.
File CreateForWrite(const char* path) {
    win32::WidePath w(path);
    if (!w.ok()) return File();
    return File(win32::FromFileHandle(
        ::CreateFileW(w.get(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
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
    // A 5 GB file has high 1 and low 0x40000000, which alone would pass for 1 GB.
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
    // The two null arguments below leave the creation and last access times as they are.
    FILETIME t = ToFileTime(filetime);
    return f.valid() && ::SetFileTime(Raw(f), nullptr, nullptr, &t) != FALSE;
}

// The count is stored on failure too, as 0 for an invalid file. A short write can still return
// true, so callers compare the count, as WriteArchiveBytes does.
bool WriteOnce(const File& f, const void* data, uint32_t size, uint32_t* written) {
    DWORD n = 0;
    BOOL ok = f.valid() && ::WriteFile(Raw(f), data, size, &n, nullptr);
    *written = n;
    return ok != FALSE;
}

// At the end of a file this returns true with a count of 0; false is kept for real failures.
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
    // Gives -1, 0 or 1, so 5 against 7 is -1. Subtracting the unsigned values would wrap round
    // instead.
    return static_cast<int>(::CompareFileTime(&ta, &tb));
}

}  // namespace plat
