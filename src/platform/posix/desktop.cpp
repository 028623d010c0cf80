// The windowed launcher's operations on Linux: the Linux launcher is never a
// windowed program, has no message boxes, resources or consoles to allocate;
// the kind of a standard stream is what fstat says.
#include <sys/stat.h>

#include <cstdio>

#include "platform/posix/posix_internal.h"

namespace plat {

bool IsWindowedProgram() { return false; }

StreamKind StandardStreamKind(int stream) {
    struct stat st;
    if ((stream != 1 && stream != 2) || ::fstat(stream, &st) != 0) return StreamKind::None;
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return StreamKind::FileOrPipe;
    return StreamKind::Device;
}

bool DesktopVisible() { return false; }

bool ShowMessageBox(const char16_t*, const char16_t*, bool) {
    SetLastError(kErrorNotSupported);
    return false;
}

bool FindVersionResource(const unsigned char**, uint32_t*) {
    SetLastError(kErrorNotSupported);
    return false;
}

bool OpenOwnConsole() {
    SetLastError(kErrorNotSupported);
    return false;
}

}  // namespace plat
