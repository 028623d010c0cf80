// The settings file: read whole and looked up with the shared INI rules
// (common/profile_text.h); a UTF-8 byte order mark is skipped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/profile_text.h"
#include "platform/platform.h"

namespace plat {
namespace {

// The whole file as one zero-terminated heap text; nullptr when unreadable.
char* ReadWholeFile(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    std::size_t size = 0, capacity = 4096;
    char* text = static_cast<char*>(std::malloc(capacity));
    while (text) {
        if (size + 1 >= capacity) {
            char* bigger = static_cast<char*>(std::realloc(text, capacity * 2));
            if (!bigger) {
                std::free(text);
                text = nullptr;
                break;
            }
            text = bigger;
            capacity *= 2;
        }
        const std::size_t got = std::fread(text + size, 1, capacity - 1 - size, f);
        size += got;
        if (got == 0) break;
    }
    std::fclose(f);
    if (text) text[size] = '\0';
    return text;
}

}  // namespace

uint32_t ReadProfileString(const char* section, const char* key, char* buf, uint32_t cap, const char* path) {
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    if (!section || !path) return 0;
    char* text = ReadWholeFile(path);
    if (!text) return 0;
    const char* p = text;
    if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;  // UTF-8 byte order mark
    const uint32_t copied = key ? kv::FindProfileValue(p, section, key, buf, cap) : kv::ListProfileKeys(p, section, buf, cap);
    std::free(text);
    return copied;
}

}  // namespace plat
