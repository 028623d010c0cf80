// Private helpers of the Win32 side of the platform seam. Only the files in
// this directory include it (and through it <windows.h>).
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "common/unicode_text.h"
#include "platform/platform.h"

namespace plat::win32 {

// The seam's nullptr stands for "no handle"; Win32 uses INVALID_HANDLE_VALUE
// for some calls and NULL for others.
inline Handle FromFileHandle(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : static_cast<Handle>(h); }

// Bounded text assembly without printf: each step fails (and leaves the text
// terminated) when the result would not fit in cap bytes with its terminator.
struct TextOut {
    char* buf;
    uint32_t cap;
    uint32_t len = 0;
    bool ok = true;

    TextOut(char* b, uint32_t c) : buf(b), cap(c) {
        if (cap == 0) ok = false;
        else buf[0] = '\0';
    }
    TextOut& Add(const char* text) {
        if (!ok) return *this;
        std::size_t n = std::strlen(text);
        if (n >= cap - len) {
            ok = false;
            return *this;
        }
        std::memcpy(buf + len, text, n + 1);
        len += static_cast<uint32_t>(n);
        return *this;
    }
    TextOut& AddUnsigned(unsigned long value) {
        char digits[24];
        char* p = digits + sizeof digits;
        *--p = '\0';
        do {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return Add(p);
    }
};

// The account this process runs as (TokenUser), copied into buf; nullptr
// when it cannot be read.
PSID CurrentUserSidOrNull(unsigned char (&buf)[SECURITY_MAX_SID_SIZE]);

// The launcher's UTF-8 text as the UTF-16 text a wide call takes: a path of
// ordinary length lives on the stack, a longer text on the heap. A null text
// stays null. ok() is false (LastError ERROR_NOT_ENOUGH_MEMORY) only when
// the heap gave nothing; the call must then not be made.
class WideText {
public:
    explicit WideText(const char* utf8);
    // A secret's text (a password on its way to the service manager): its
    // units are overwritten when it goes.
    struct Secret {};
    WideText(const char* utf8, Secret);
    ~WideText();
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
    bool ok() const { return ok_; }
    const wchar_t* get() const { return text_; }
    wchar_t* mutableText() { return text_; }

private:
    wchar_t small_[MAX_PATH + 16];
    wchar_t* heap_ = nullptr;
    wchar_t* text_ = nullptr;
    std::size_t units_ = 0;
    bool ok_ = true;
    bool secret_ = false;
};

// A path at the wide file calls: its WideText, in the "\\?\" form when
// it is long enough for the plain form to be refused (MAX_PATH - 12 units
// and more, the limit of CreateDirectoryW; a relative path counts with the
// current directory in front of it): the path is made absolute and
// normal first (GetFullPathNameW; the prefixed form is taken literally), a
// "\\server\share" path becomes "\\?\UNC\server\share". So paths
// past MAX_PATH work without the system's long-path setting. A path that
// already has a "\\?\" or "\\.\" prefix stays as given.
class WidePath {
public:
    explicit WidePath(const char* utf8);
    explicit WidePath(const wchar_t* wide);
    ~WidePath();
    WidePath(const WidePath&) = delete;
    WidePath& operator=(const WidePath&) = delete;
    bool ok() const { return ok_; }
    const wchar_t* get() const { return long_ != nullptr ? long_ : plain_.get(); }

private:
    void Lengthen(const wchar_t* path);
    WideText plain_;
    wchar_t* long_ = nullptr;
    bool ok_ = true;
};

// The path without a "\\?\" prefix ("\\?\UNC\" gives "\\"): what a
// wide call answered for a WidePath, as the launcher writes paths. Returns
// text itself, or a pointer into it; the UNC case is rewritten in place.
wchar_t* WithoutLongPathPrefix(wchar_t* text);

// A wide result of `units` units (no terminator needed) written into buf as
// UTF-8 with its terminator. Answers the bytes written without the
// terminator; when it does not fit, the bytes needed with the terminator
// (as the ...A calls answer a small buffer) and buf holds "".
uint32_t Utf8Result(const wchar_t* text, std::size_t units, char* buf, uint32_t cap);

// A wide result written as UTF-8 when it fits whole: false (buf "") when
// it does not.
bool Utf8Into(const wchar_t* text, char* buf, uint32_t cap);

// A wide call that fills a buffer the way GetCurrentDirectoryW does (the
// units written, or the units needed with the terminator when the buffer is
// too small, 0 on failure), its result given as UTF-8 with Utf8Result's
// answer. A result longer than the stack buffer is asked for again on the
// heap. 0 on failure (LastError kept).
template <class Call>
uint32_t WideCallToUtf8(Call call, char* buf, uint32_t cap) {
    wchar_t small[MAX_PATH + 16];
    DWORD n = call(small, static_cast<DWORD>(sizeof small / sizeof small[0]));
    if (n == 0) {
        if (buf != nullptr && cap > 0) buf[0] = '\0';
        return 0;
    }
    if (n < sizeof small / sizeof small[0]) return Utf8Result(small, n, buf, cap);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD room = n + 1;
        auto* heap = static_cast<wchar_t*>(::HeapAlloc(::GetProcessHeap(), 0, room * sizeof(wchar_t)));
        if (heap == nullptr) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        n = call(heap, room);
        uint32_t result = 0;
        const bool done = n == 0 || n < room;
        if (n != 0 && n < room) result = Utf8Result(heap, n, buf, cap);
        ::HeapFree(::GetProcessHeap(), 0, heap);
        if (done) {
            if (n == 0 && buf != nullptr && cap > 0) buf[0] = '\0';
            return result;
        }
    }
    if (buf != nullptr && cap > 0) buf[0] = '\0';
    return 0;
}

// Security attributes for what the launcher creates for itself: a folder
// (full access for this account, SYSTEM and the Administrators, inherited by
// what is created inside) or a pipe (this account alone). Nothing is
// inherited from the parent. ok() is false (LastError set) when they cannot
// be built; the object must then not be created with weaker ones.
class OwnSecurity {
public:
    enum class Scope { Folder, Pipe };
    explicit OwnSecurity(Scope scope);
    ~OwnSecurity();
    OwnSecurity(const OwnSecurity&) = delete;
    OwnSecurity& operator=(const OwnSecurity&) = delete;
    bool ok() const { return descriptor_ != nullptr; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    void* descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace plat::win32
