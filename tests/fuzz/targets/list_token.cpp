// NextListToken against a plain split: every non-empty run of characters
// outside the separator set, in order, each terminated in place inside the
// caller's buffer; after the last one a null entry and a cleared cursor.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "common/list_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: how many separator characters follow (0 to 3).
    const std::size_t separatorCount = data[0] % 4;
    if (size < 1 + separatorCount) return 0;
    std::string separators(reinterpret_cast<const char*>(data + 1), separatorCount);
    separators = separators.c_str();  // a zero byte ends the set
    const char* rest = reinterpret_cast<const char*>(data + 1 + separatorCount);
    const std::string text(rest, strnlen(rest, size - 1 - separatorCount));

    std::vector<std::string> expected;
    std::string current;
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            if (!current.empty()) expected.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) expected.push_back(current);

    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char* const begin = buffer.data();
    char* const end = begin + text.size();
    char* cursor = nullptr;
    std::size_t index = 0;
    while (char* entry = kv::NextListToken(begin, separators.c_str(), &cursor)) {
        FUZZ_CHECK(index < expected.size());
        FUZZ_CHECK(entry >= begin && entry < end);
        FUZZ_CHECK(expected[index] == entry);
        FUZZ_CHECK(cursor != nullptr && cursor >= entry && cursor <= end);
        ++index;
    }
    FUZZ_CHECK(index == expected.size());
    FUZZ_CHECK(cursor == nullptr);
    return 0;
}
