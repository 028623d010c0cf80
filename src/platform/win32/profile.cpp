// The settings file through the system's own INI reader.
#include <windows.h>

#include "platform/platform.h"

namespace plat {

uint32_t ReadProfileString(const char* section, const char* key, char* buf, uint32_t cap, const char* path) {
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    return GetPrivateProfileStringA(section, key, "", buf, cap, path);
}

}  // namespace plat
