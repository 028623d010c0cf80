// The settings file: a small INI reader with the rules of the Windows one.
// Section and key names match case-insensitively (ASCII), names and values
// are trimmed, one pair of matching surrounding quotes is removed from a
// value, lines beginning with ';' are comments, and the first matching key
// wins. The value is cut to cap - 1 characters.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// [begin, end) trimmed of blanks on both sides.
void Trim(const char** begin, const char** end) {
    while (*begin < *end && IsBlank(**begin)) ++*begin;
    while (*end > *begin && IsBlank((*end)[-1])) --*end;
}

bool SameName(const char* begin, const char* end, const char* name) {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    if (std::strlen(name) != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (Lower(begin[i]) != Lower(name[i])) return false;
    return true;
}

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
    if (!section || !key || !path) return 0;
    char* text = ReadWholeFile(path);
    if (!text) return 0;

    const char* p = text;
    if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;  // UTF-8 byte order mark
    bool inSection = false;
    uint32_t copied = 0;
    while (*p) {
        const char* lineEnd = p + std::strcspn(p, "\r\n");
        const char* begin = p;
        const char* end = lineEnd;
        p = lineEnd + std::strspn(lineEnd, "\r\n");
        Trim(&begin, &end);
        if (begin == end || *begin == ';') continue;
        if (*begin == '[') {
            const char* nameBegin = begin + 1;
            const char* nameEnd = static_cast<const char*>(std::memchr(nameBegin, ']', end - nameBegin));
            if (!nameEnd) nameEnd = end;
            Trim(&nameBegin, &nameEnd);
            inSection = SameName(nameBegin, nameEnd, section);
            continue;
        }
        if (!inSection) continue;
        const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
        if (!equals) continue;
        const char* keyBegin = begin;
        const char* keyEnd = equals;
        Trim(&keyBegin, &keyEnd);
        if (!SameName(keyBegin, keyEnd, key)) continue;
        const char* valueBegin = equals + 1;
        const char* valueEnd = end;
        Trim(&valueBegin, &valueEnd);
        if (valueEnd - valueBegin >= 2 && (*valueBegin == '"' || *valueBegin == '\'') &&
            valueEnd[-1] == *valueBegin) {
            ++valueBegin;
            --valueEnd;
        }
        std::size_t length = static_cast<std::size_t>(valueEnd - valueBegin);
        if (length > cap - 1) length = cap - 1;
        std::memcpy(buf, valueBegin, length);
        buf[length] = '\0';
        copied = static_cast<uint32_t>(length);
        break;
    }
    std::free(text);
    return copied;
}

}  // namespace plat
