// The user's standard folders.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_internal.h"

namespace plat {

// Returns a malloc copy that the caller releases with free. Null input gives an empty string, not
// null, so a null result means only that memory ran out.
char* ToPlatformEncoding(const char* utf8) {
    const char* text = utf8 ? utf8 : "";
    const std::size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    // The extra byte is the terminating zero, which strlen leaves out.
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

// Linux hands the VM the file names' bytes as they are.
bool FitsPlatformEncoding(const char*) { return true; }

// As paths need no conversion of their own here, this follows the same rules: a fresh heap copy,
// to be freed by the caller.
char* PathForPlatformEncoding(const char* utf8) { return ToPlatformEncoding(utf8); }

// An absolute path in the environment variable wins; otherwise the fallback is appended to HOME.
// On false the reason is in the last error, except for a null or zero-sized buffer, which sets
// none.
bool ShellFolderPath(int csidl, char* buf, uint32_t cap) {
    constexpr int kAppData = 26, kLocalAppData = 28, kPersonal = 5;
    const char* env;
    const char* fallback;
    switch (csidl) {
        case kAppData: env = "XDG_CONFIG_HOME"; fallback = ".config"; break;
        case kLocalAppData: env = "XDG_DATA_HOME"; fallback = ".local/share"; break;
        case kPersonal: env = "XDG_DOCUMENTS_DIR"; fallback = "Documents"; break;
        default: SetLastError(kErrorNotSupported); return false;
    }
    if (buf == nullptr || cap == 0) return false;
    // From here on each failure leaves an empty string in buf, as the path is built in a local
    // array and copied only at the end.
    buf[0] = '\0';
    char path[4096];
    const char* value = std::getenv(env);
    int n;
    if (value != nullptr && value[0] == '/') {  // relative values are to be ignored
        n = std::snprintf(path, sizeof path, "%s", value);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            SetLastError(kErrorFileNotFound);
            return false;
        }
        // Indexing the last character is sound because home starts with '/' and so is not empty.
        // HOME=/home/u gives /home/u/.config, while HOME=/ gives /.config with no doubled slash.
        n = std::snprintf(path, sizeof path, "%s%s%s", home, home[std::strlen(home) - 1] == '/' ? "" : "/",
                          fallback);
    }
    // snprintf returns the full length without the zero, so n equal to the size is already too
    // long: the 15 characters of /home/u/.config need a cap of at least 16.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path || static_cast<uint32_t>(n) >= cap) {
        SetLastError(posix::kErrorInsufficientBuffer);
        return false;
    }
    // Only this folder has to exist already; the other two paths are returned without a look at
    // the disk.
    if (csidl == kPersonal) {
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(kErrorFileNotFound);
            return false;
        }
    }
    std::memcpy(buf, path, static_cast<std::size_t>(n) + 1);
    return true;
}

}  // namespace plat
