/*
 * Builds the literal in one pass over the bytes, escaping just what JSON demands.
 */
#include "json_text.h"

#include <cstdio>

namespace kv::pack {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, because a UTF-8 byte such as 0xC3 could be negative as a plain char and pass for a
    // control character below.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace kv::pack
