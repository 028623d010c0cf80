/*
 * Looks up one key in INI text in a single forward pass, without allocating memory or changing the
 * text. Each line is held as a pair of pointers, trimmed, and then treated as a comment, a section
 * heading or a key with its value. Between lines only the read position and whether the latest
 * heading matched carry over.
 */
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

}  // namespace

uint32_t FindProfileValue(const char* text, const char* section, const char* key, char* buf, uint32_t cap) {
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    if (!text || !section || !key) return 0;
    const char* p = text;
    bool inSection = false;
    uint32_t copied = 0;
    while (*p) {
        const char* lineEnd = p + std::strcspn(p, "\r\n");
        const char* begin = p;
        const char* end = lineEnd;
        // Advances before the continue statements below, which would otherwise loop on the same
        // line. A run of line breaks is passed at once.
        p = lineEnd + std::strspn(lineEnd, "\r\n");
        Trim(&begin, &end);
        if (begin == end || *begin == ';') continue;
        if (*begin == '[') {
            const char* nameBegin = begin + 1;
            const char* nameEnd = static_cast<const char*>(std::memchr(nameBegin, ']', end - nameBegin));
            // A heading without ']' takes the rest of the line as its name.
            if (!nameEnd) nameEnd = end;
            Trim(&nameBegin, &nameEnd);
            // Set anew at each heading, so a section that appears twice is searched in both
            // places.
            inSection = SameName(nameBegin, nameEnd, section);
            continue;
        }
        if (!inSection) continue;
        // The first '=' splits the line: "a=b=c" has the value "b=c".
        const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
        if (!equals) continue;
        const char* keyBegin = begin;
        const char* keyEnd = equals;
        Trim(&keyBegin, &keyEnd);
        if (!SameName(keyBegin, keyEnd, key)) continue;
        const char* valueBegin = equals + 1;
        const char* valueEnd = end;
        Trim(&valueBegin, &valueEnd);
        // Blanks inside the quotes survive, because trimming came first. A lone quote is kept as
        // the value.
        if (valueEnd - valueBegin >= 2 && (*valueBegin == '"' || *valueBegin == '\'') &&
            valueEnd[-1] == *valueBegin) {
            ++valueBegin;
            --valueEnd;
        }
        std::size_t length = static_cast<std::size_t>(valueEnd - valueBegin);
        // With cap 4, "hello" is cut to "hel" and 3 is returned.
        if (length > cap - 1) length = cap - 1;
        std::memcpy(buf, valueBegin, length);
        buf[length] = '\0';
        copied = static_cast<uint32_t>(length);
        break;
    }
    return copied;
}

}  // namespace kv
