/*
 * Converts a class name to and from hexadecimal text, XOR-ing each byte with the key byte at its
 * position modulo 17. XOR undoes itself, so both directions must use the same key and positions.
 */
#include "common/scramble.h"

#include <cstring>

namespace kv {

int HexDigitValue(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(u - '0') <= 9) return u - 48;
    // 'A' is 65 and gives 10, 'F' gives 15; letters are expected in upper case, as Scramble writes
    // them.
    return u - 55;
}

const char* Unscramble(const char* text) {
    static char result[256];
    std::memset(result, 0, sizeof result);
    if (!text) return result;
    const std::size_t length = std::strlen(text);
    // Whole pairs only, and never more than 255 result bytes: the last byte
    // stays the terminator.
    std::size_t pairs = length / 2;
    if (pairs > sizeof result - 1) pairs = sizeof result - 1;
    for (std::size_t j = 0; j < pairs; ++j) {
        const int value = 16 * HexDigitValue(text[2 * j]) + HexDigitValue(text[2 * j + 1]);
        result[j] = static_cast<char>(value & 0xFF);
    }
    for (std::size_t j = 0; j < pairs; ++j) result[j] = static_cast<char>(result[j] ^ kScrambleKey[j % 17]);
    return result;
}

std::string Scramble(std::string_view className) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(className.size() * 2);
    for (std::size_t j = 0; j < className.size(); ++j) {
        // A leading 'c' (0x63) XOR '!' (0x21) is 0x42, stored as "42".
        const unsigned char b = static_cast<unsigned char>(className[j] ^ kScrambleKey[j % 17]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace kv
