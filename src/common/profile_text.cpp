#include "common/profile_text.h"

#include <cstddef>
#include <cstring>

namespace kv {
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
    // Equal lengths rule out prefix matches and keep the loop inside both names.
    if (std::strlen(name) != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (Lower(begin[i]) != Lower(name[i])) return false;
    return true;
}

// Calls take(keyBegin, keyEnd, valueBegin, valueEnd) for each key of the
// section, in order, until it returns false.
template <typename Take>
void WalkSection(const char* text, const char* section, Take take) {
    const char* p = text;
    bool inSection = false;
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
        const char* valueBegin = equals + 1;
        const char* valueEnd = end;
        Trim(&valueBegin, &valueEnd);
        if (!take(keyBegin, keyEnd, valueBegin, valueEnd)) return;
    }
}

}  // namespace

uint32_t ListProfileKeys(const char* text, const char* section, char* buf, uint32_t cap) {
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    if (!text || !section || cap < 2) return 0;
    std::size_t used = 0;
    WalkSection(text, section, [&](const char* keyBegin, const char* keyEnd, const char*, const char*) {
        const std::size_t length = static_cast<std::size_t>(keyEnd - keyBegin);
        if (length == 0) return true;
        if (used + length + 2 > cap) return true;  // this one does not fit; a shorter one may
        std::memcpy(buf + used, keyBegin, length);
        used += length;
        buf[used++] = '\0';
        buf[used] = '\0';
        return true;
    });
    return static_cast<uint32_t>(used);
}

uint32_t FindProfileValue(const char* text, const char* section, const char* key, char* buf, uint32_t cap) {
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    if (!text || !section || !key) return 0;
    uint32_t copied = 0;
    WalkSection(text, section, [&](const char* keyBegin, const char* keyEnd, const char* valueBegin, const char* valueEnd) {
        if (!SameName(keyBegin, keyEnd, key)) return true;
        if (valueEnd - valueBegin >= 2 && (*valueBegin == '"' || *valueBegin == '\'') && valueEnd[-1] == *valueBegin) {
            ++valueBegin;
            --valueEnd;
        }
        std::size_t length = static_cast<std::size_t>(valueEnd - valueBegin);
        if (length > cap - 1) length = cap - 1;
        std::memcpy(buf, valueBegin, length);
        buf[length] = '\0';
        copied = static_cast<uint32_t>(length);
        return false;  // the first matching key wins
    });
    return copied;
}

}  // namespace kv
