/*
 * Splits a writable string in place, keeping the position in the caller's cursor.
 */
#include "common/list_token.h"

#include <cstring>

namespace kv {

char* NextListToken(char* text, const char* separators, char** cursor) {
    char* p = *cursor ? *cursor : text;
    if (!p) return nullptr;
    p += std::strspn(p, separators);
    if (*p == '\0') {
        *cursor = nullptr;
        return nullptr;
    }
    char* entry = p;
    p += std::strcspn(p, separators);
    // After the last entry p stays on the terminator, so the next call ends the list.
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    return entry;
}

}  // namespace kv
