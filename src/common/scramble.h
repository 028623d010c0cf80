// The main class is stored in the settings table as hexadecimal digits of the
// class name XOR-ed with a 17-byte key cycle (the key and its terminator).
#pragma once
#include <string>
#include <string_view>

namespace kv {

// Shared by the launcher and every tool that writes its settings table. Made
// of characters that no Java class name holds, so no scrambled byte is zero.
constexpr char kScrambleKey[17] = "!#%&()*+,-:;<=>?";

int HexDigitValue(char c);

// Decodes `text` into a static 256-byte buffer that the next call overwrites.
// Only whole digit pairs are decoded and at most 255 characters are produced,
// so an odd-length or overlong text is cut, never overrun.
const char* Unscramble(const char* text);

// The inverse: the stored text (upper-case hexadecimal) for a class name.
std::string Scramble(std::string_view className);

}  // namespace kv
