/*
 * Works out where the per-user log goes and gets that place ready, without opening the log itself.
 * PrepareUserLog extends one folder path level by level through Join, and EnsureDirectory makes
 * each level before the next is added. The finished path reaches the caller's buffer only after
 * both folders exist, and an oversized log already there is then renamed aside.
 */
#include "app/user_log.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/product.h"
#include "state/settings.h"

namespace kv {
namespace {

constexpr int kCsidlLocalAppData = 28;

// path + separator + name, when it fits.
bool Join(char* path, uint32_t cap, const char* name) {
    const std::size_t length = std::strlen(path);
    const std::size_t add = std::strlen(name);
    // The 1 is the separator, and >= keeps a byte for the terminator: 4 + 1 + 4 characters need a
    // cap of at least 10. On false the path is unchanged.
    if (length + 1 + add >= cap) return false;
    path[length] = plat::kPathSeparator;
    std::memcpy(path + length + 1, name, add + 1);
    return true;
}

bool IsDirectory(const char* path) {
    const uint32_t attributes = plat::FileAttributes(path);
    return attributes != plat::kInvalidAttributes && (attributes & plat::kAttributeDirectory) != 0;
}

// The folder, made when missing; false with the system's reason.
bool EnsureDirectory(const char* path) {
    if (IsDirectory(path)) return true;
    if (plat::MakeDirectory(path)) return true;
    // Saved before the second look, which may overwrite it; the caller's report takes its reason
    // from the last error.
    const uint32_t error = plat::LastError();
    if (IsDirectory(path)) return true;  // made by another launcher meanwhile
    plat::SetLastError(error);
    return false;
}

}  // namespace

bool PrepareUserLog(char* path, uint32_t cap) {
    if (path == nullptr || cap < 2) return false;
    path[0] = '\0';
    char local[plat::kLongPathCapacity];
    if (!plat::ShellFolderPath(kCsidlLocalAppData, local, sizeof local)) {
        ReportErrorWithReason(SettingText(kMsgFileAccess), "%LOCALAPPDATA%");
        return false;
    }
    // File names: at most 255 UTF-16 units, three UTF-8 bytes each.
    char product[3 * 260];
    char file[3 * 260];
    // The 4 bytes held back are for ".log", whose terminator replaces the name's own.
    const std::size_t nameLength = ExecutableBaseName(file, sizeof file - 4);
    if (nameLength == 0) return false;
    if (ProductFolderName(product, sizeof product) == 0) {
        // Must come before ".log" is appended, so that the fallback folder carries the bare
        // executable name.
        std::memcpy(product, file, nameLength + 1);
        if (MakeFolderName(product, sizeof product) == 0) return false;
    }
    std::memcpy(file + nameLength, ".log", 5);

    char folder[plat::kLongPathCapacity];
    const int n = std::snprintf(folder, sizeof folder, "%s", local);
    bool fits = n > 0 && static_cast<std::size_t>(n) < sizeof folder && Join(folder, sizeof folder, product);
    if (fits && !EnsureDirectory(folder)) {
        ReportErrorWithReason(SettingText(kMsgFileWrite), folder);
        return false;
    }
    fits = fits && Join(folder, sizeof folder, "logs");
    if (fits && !EnsureDirectory(folder)) {
        ReportErrorWithReason(SettingText(kMsgFileWrite), folder);
        return false;
    }
    const int m = fits ? std::snprintf(path, cap, "%s", folder) : -1;
    if (m < 0 || static_cast<uint32_t>(m) >= cap || !Join(path, cap, file)) {
        path[0] = '\0';
        return false;
    }

    uint64_t size = 0;
    uint64_t time = 0;
    if (plat::PathStamp(path, &size, &time) && size > kUserLogRotateBytes) {
        char older[plat::kLongPathCapacity + 8];
        const std::size_t length = std::strlen(path);
        // Dropping 4 characters removes ".log", so "app.log" becomes "app.old.log"; sizeof counts
        // the terminator too.
        if (length - 4 + sizeof ".old.log" <= sizeof older) {
            std::memcpy(older, path, length - 4);
            std::memcpy(older + length - 4, ".old.log", sizeof ".old.log");
            // A failed rename is only traced: the path stays valid and the large log is simply
            // continued.
            if (!plat::RenameReplacing(path, older)) KV_TRACE("user log: %s not kept as %s", path, older);
        }
    }
    KV_TRACE("user log: %s", path);
    return true;
}

}  // namespace kv
