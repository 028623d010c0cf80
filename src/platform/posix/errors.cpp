// Error codes: a per-thread last error holding Win32 values where the logic
// tests them, and texts for them.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/posix_internal.h"

namespace plat {
namespace {

// Keeps one last error per thread and turns codes into text. SetErrnoError maps the errno values
// in the table to Win32 codes and packs the others with kErrnoBase, so that no errno is lost.
// SystemErrorText goes the other way: it tries the stored loader text, then the fixed texts, then
// the table, then a packed errno.
thread_local uint32_t t_lastError = 0;
thread_local char t_loaderText[512] = "";

struct ErrnoCode {
    int err;
    uint32_t code;
};
// Both directions: errno to code for SetErrnoError, code to errno for the text.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, kErrorFileNotFound},  {ENOTDIR, 3},      {EACCES, posix::kErrorAccessDenied},
    {EPERM, posix::kErrorAccessDenied}, {EBADF, 6},   {ENOMEM, 8},
    {EINVAL, posix::kErrorInvalidParameter}, {ENOSPC, 112}, {ENOTEMPTY, 145},
    {EEXIST, kErrorAlreadyExists}, {ENAMETOOLONG, 206},
};

struct FixedText {
    uint32_t code;
    const char* text;
};
// Codes that no errno stands behind.
constexpr FixedText kFixedTexts[] = {
    {0, "The operation completed successfully.\n"},
    {kErrorNoMoreFiles, "There are no more files.\n"},
    // What the registry, the service manager and the event log answer here.
    {kErrorNotSupported,
     "The request is not available on this platform: Windows services, the registry and the event log exist "
     "only on Windows.\n"},
    {posix::kErrorInsufficientBuffer, "The data area passed to a system call is too small.\n"},
    {posix::kErrorModNotFound, "The specified module could not be found.\n"},
    {posix::kErrorProcNotFound, "The specified procedure could not be found.\n"},
    {posix::kErrorEnvVarNotFound, "The system could not find the environment option that was entered.\n"},
};

// Cuts the text to cap - 1 bytes and returns the length written. "abcdef" with cap 4 gives "abc",
// and the line end is left out when it has no room.
uint32_t CopyText(const char* text, bool addLineEnd, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    std::size_t n = std::strlen(text);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(buf, text, n);
    if (addLineEnd && n < cap - 1) buf[n++] = '\n';
    buf[n] = '\0';
    return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t LastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t SystemErrorText(uint32_t code, char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    // The loader text stays until the next SetLoaderError, so it is used only for the two codes
    // that concern modules.
    if ((code == posix::kErrorModNotFound || code == posix::kErrorProcNotFound) && t_loaderText[0] != '\0')
        return CopyText(t_loaderText, true, buf, cap);
    for (const FixedText& f : kFixedTexts)
        if (f.code == code) return CopyText(f.text, false, buf, cap);
    int err = 0;
    // The first match wins: EACCES and EPERM share a code, so both read as EACCES.
    for (const ErrnoCode& e : kErrnoCodes)
        if (e.code == code) {
            err = e.err;
            break;
        }
    if (err == 0 && (code & posix::kErrnoBase) != 0 && (code & ~posix::kErrnoBase) < 4096)
        err = static_cast<int>(code & ~posix::kErrnoBase);
    // An unknown code gives 0 and leaves the buffer empty.
    if (err == 0) return 0;
    char text[256];
    return CopyText(strerror_r(err, text, sizeof text), true, buf, cap);
}

namespace posix {

void SetErrnoError(int err) {
    if (err == EWOULDBLOCK) err = EAGAIN;
    for (const ErrnoCode& e : kErrnoCodes)
        if (e.err == err) {
            t_lastError = e.code;
            return;
        }
    // Zero or a negative err is no real errno and is stored as EIO.
    t_lastError = kErrnoBase | static_cast<uint32_t>(err > 0 ? err : EIO);
}

// The text is copied, cut to the buffer if needed, so the caller's string need not outlive the
// call.
void SetLoaderError(uint32_t code, const char* text) {
    std::snprintf(t_loaderText, sizeof t_loaderText, "%s", text != nullptr ? text : "");
    t_lastError = code;
}

}  // namespace posix
}  // namespace plat
