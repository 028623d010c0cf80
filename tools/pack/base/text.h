// UTF-8 / UTF-16 conversion for the settings table. Values typed by the user
// must be valid UTF-8. Values read from a stub are kept losslessly: a lone
// UTF-16 surrogate (which no valid string has, but a stub may) becomes its
// three-byte generalized UTF-8 form and converts back unchanged.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kv::pack {

// Strict: refuses malformed, overlong and surrogate sequences.
bool Utf8ToUtf16(std::string_view utf8, std::u16string* out);
// Lenient about encoded surrogates (for texts that came from Utf16ToUtf8).
bool Wtf8ToUtf16(std::string_view text, std::u16string* out);
std::string Utf16ToUtf8(std::u16string_view utf16);

bool IsValidUtf8(std::string_view text);

// The text with control characters escaped (\n, \r, \t, \xHH), so that it
// keeps to one line of a listing or a message.
std::string Printable(const std::string& text);

// The text with A-Z made a-z (how Windows compares file names, for ASCII).
std::string Lower(std::string_view s);

// A flag's value as the builder takes it wherever one is given (the command
// line, --set, INI and TOML): 1/0, true/false, yes/no, on/off, case-blind.
// False (value untouched) for any other text.
bool ParseFlagWord(std::string_view text, bool* value);

// The pieces between separators, empty ones included ("" is one empty piece).
std::vector<std::string> SplitAt(std::string_view text, char separator);

}  // namespace kv::pack
