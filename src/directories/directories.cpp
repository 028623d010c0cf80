#include "directories/directories.h"

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "report/report.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

// ERROR_FILENAME_EXCED_RANGE: the reason given for a start directory that
// did not fit its buffer.
constexpr uint32_t kErrorNameTooLong = 206;

// Whether the late step returns to the start directory. A service started
// in the system folder (Windows) or in / (systemd) stays in the
// executable's folder instead, or enters the working directory, when
// setting 2448 asks for it.
bool ReturnsToStartDirectory() {
    if (!SettingFlag(kReturnToStartDir)) return false;
    return !(g_serviceMode.load() && SettingFlag(kServiceInExeDir));
}

}  // namespace

bool SaveStartDirectory() {
    char directory[kStartDirectoryCapacity];
    const uint32_t length = plat::GetCurrentDir(directory, sizeof directory);
    if (length == 0) {
        SetStartDirectory("", false);
        ReportErrorWithReason(SettingText(kMsgFileAccess), "CURRENT_DIR");
        return false;
    }
    // A directory too long for the buffer is no failure here: it is stored as unknown, and
    // ChangeToWorkingDirectory reports it only if it must return there.
    const bool known = length < sizeof directory;
    SetStartDirectory(known ? directory : "", known);
    return true;
}

bool EnterExecutableDirectory() {
    char directory[plat::kLongPathCapacity];
    const uint32_t length = plat::GetExePath(directory, sizeof directory);
    // A path that filled the buffer was cut and names no real file.
    if (length == 0 || length >= sizeof directory) {
        ReportErrorWithReason(SettingText(kMsgFileAccess), "CURRENT_EXE");
        return false;
    }
    directory[length] = '\0';
    plat::CutToDirectory(directory);
    if (!plat::SetCurrentDir(directory)) {
        ReportErrorWithReason(SettingText(kMsgFileAccess), directory);
        return false;
    }
    return true;
}

bool ChangeToWorkingDirectory(bool early) {
    const char* directory;
    if (early || !ReturnsToStartDirectory()) {
        directory = SettingText(kWorkingDirectory);
        if (!*directory) return true;
    } else {
        if (!StartDirectoryKnown()) {
            plat::SetLastError(kErrorNameTooLong);
            ReportErrorWithReason(SettingText(kMsgFileAccess), "CURRENT_DIR");
            return false;
        }
        directory = StartDirectory();
    }
    if (plat::SetCurrentDir(directory)) return true;
    ReportErrorWithReason(SettingText(kMsgFileAccess), directory);
    return false;
}

bool ApplicationDirectory(char* out, uint32_t cap) {
    if (out == nullptr || cap == 0) return false;
    out[0] = '\0';
    if (!SettingFlag(kEarlyWorkingDir)) {
        if (ReturnsToStartDirectory()) {
            if (!StartDirectoryKnown()) return false;
            const std::size_t n = std::strlen(StartDirectory());
            if (n >= cap) return false;
            std::memcpy(out, StartDirectory(), n + 1);
            return true;
        }
        const char* working = SettingText(kWorkingDirectory);
        if (*working) return plat::ResolvedDirectory(working, out, cap) != 0;
    }
    const uint32_t n = plat::GetCurrentDir(out, cap);
    if (n == 0 || n >= cap) {
        out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace kv
