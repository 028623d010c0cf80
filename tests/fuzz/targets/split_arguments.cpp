// SplitArguments against a plain model of its rules: spaces outside double
// quotes separate, leading spaces are skipped, a trailing space adds no
// final argument, a text of spaces is one empty argument, and an argument
// that starts with a quote loses its first and last character.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "jvm/options.h"

namespace {

std::vector<std::string> Model(const std::string& text) {
    std::vector<std::string> raw;
    if (text.empty()) return {};
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) return {""};
    std::string current;
    bool quoted = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' && !quoted) {
            raw.push_back(current);
            current.clear();
            continue;
        }
        if (c == '"') quoted = !quoted;
        current.push_back(c);
    }
    if (text.back() != ' ') raw.push_back(current);
    std::vector<std::string> out;
    for (std::string& a : raw) {
        if (!a.empty() && a[0] == '"') a = a.size() >= 2 ? a.substr(1, a.size() - 2) : std::string();
        out.push_back(a);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text ends at the first zero byte, as the C string it is.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    kv::ArgVector args = kv::SplitArguments(text.c_str());
    const std::vector<std::string> expected = Model(text);
    FUZZ_CHECK(args.count == static_cast<int>(expected.size()));
    FUZZ_CHECK((args.count == 0) == (args.items == nullptr));
    for (int i = 0; i < args.count; ++i) {
        FUZZ_CHECK(args.items[i] != nullptr);
        FUZZ_CHECK(expected[static_cast<std::size_t>(i)] == args.items[i]);
    }
    kv::FreeArguments(args);
    FUZZ_CHECK(args.count == 0 && args.items == nullptr);
    return 0;
}
