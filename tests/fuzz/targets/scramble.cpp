// Unscramble on any text stays inside its 256-byte result and gives at most
// 255 characters; Scramble then Unscramble gives the class name back (up to
// a zero byte and 255 characters, the most the stored form carries).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "common/scramble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text = raw.c_str();

    const char* plain = kv::Unscramble(text.c_str());
    FUZZ_CHECK(std::strlen(plain) <= 255);
    FUZZ_CHECK(std::strlen(plain) <= text.size() / 2);

    // The stored form is upper-case hexadecimal, two digits per character.
    const std::string stored = kv::Scramble(raw);
    FUZZ_CHECK(stored.size() == 2 * raw.size());
    for (char c : stored) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    for (char c : stored) FUZZ_CHECK(kv::HexDigitValue(c) >= 0 && kv::HexDigitValue(c) <= 15);
    const std::string back = kv::Unscramble(stored.c_str());
    std::string expected = raw.substr(0, 255);
    expected = expected.c_str();
    FUZZ_CHECK(back == expected);
    return 0;
}
