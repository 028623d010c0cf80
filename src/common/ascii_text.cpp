/*
 * Compares zero-terminated strings, folding only A to Z, so bytes outside ASCII must match
 * exactly.
 */
#include "common/ascii_text.h"

namespace kv {

bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // At least one string has ended here: "jar" against "jars" compares NUL with 's' and is
    // unequal.
    return *a == *b;
}

}  // namespace kv
