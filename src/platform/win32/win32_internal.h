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
