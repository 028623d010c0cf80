/*
 * Turns Java version texts into one feature number, with -1 as the only failure result.
 * ParseFeatureVersion holds the grammar; ParseVersionName and ParseReleaseFile merely find the
 * stretch of text that holds the version and pass it on.
 */
#include "common/java_version.h"

#include <cstring>

namespace kv {

namespace {

// Nine digits reach at most 999999999, which fits a 32-bit long, so ReadComponent cannot overflow.
constexpr std::size_t kMaxComponentDigits = 9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads one number at text[*pos]; false when there is none or it is longer
// than kMaxComponentDigits.
bool ReadComponent(const char* text, std::size_t length, std::size_t* pos, long* value) {
    std::size_t digits = 0;
    long number = 0;
    while (*pos < length && IsDigit(text[*pos])) {
        if (++digits > kMaxComponentDigits) return false;
        number = number * 10 + (text[*pos] - '0');
        ++*pos;
    }
    *value = number;
    return digits > 0;
}

}  // namespace

int ParseFeatureVersion(const char* text, std::size_t length) {
    if (!text) return -1;
    std::size_t pos = 0;
    long first = 0;
    if (!ReadComponent(text, length, &pos, &first)) return -1;
    long feature = first;
    bool second = false;
    long secondValue = 0;
    // The remaining dotted numbers; only the second one matters ("1.8").
    while (pos < length && text[pos] == '.') {
        // A dot needs a number after it: "17." fails here.
        ++pos;
        long value = 0;
        if (!ReadComponent(text, length, &pos, &value)) return -1;
        if (!second) {
            second = true;
            secondValue = value;
        }
    }
    // Text after one of these separators is not examined, so "21.0.5+11" is settled at the '+'.
    if (pos < length) {
        const char c = text[pos];
        if (c != '_' && c != '+' && c != '-') return -1;
    }
    // Before Java 9 versions were named 1.x.
    if (first == 1 && second) feature = secondValue;
    // Tested after the 1.x rule: "1.8" is judged as 8 and "1.0" fails as 0, while a lone "1" stays
    // 1.
    if (feature < 1 || feature > kMaxFeatureVersion) return -1;
    return static_cast<int>(feature);
}

int ParseVersionName(const char* name) {
    if (!name) return -1;
    std::size_t pos = 0;
    while (name[pos] != '\0' && (IsLetter(name[pos]) || name[pos] == '-')) ++pos;
    return ParseFeatureVersion(name + pos, std::strlen(name + pos));
}

int ParseReleaseFile(const char* text, std::size_t length) {
    if (!text) return -1;
    static const char kKey[] = "JAVA_VERSION=";
    constexpr std::size_t kKeyLength = sizeof kKey - 1;
    std::size_t line = 0;
    while (line < length) {
        std::size_t end = line;
        while (end < length && text[end] != '\n') ++end;
        // The length test keeps memcmp inside the line. A line with nothing after the '=' does not
        // match, and the search goes on.
        if (end - line > kKeyLength && std::memcmp(text + line, kKey, kKeyLength) == 0) {
            std::size_t from = line + kKeyLength;
            std::size_t to = end;
            if (to > from && text[to - 1] == '\r') --to;
            // The minimum of two keeps a lone quote from serving as both the opening and the
            // closing one.
            if (to - from >= 2 && text[from] == '"' && text[to - 1] == '"') {
                ++from;
                --to;
            }
            return ParseFeatureVersion(text + from, to - from);
        }
        line = end + 1;
    }
    return -1;
}

}  // namespace kv
