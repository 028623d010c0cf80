// The builder's configuration files, TOML and INI, on any text: a parse
// fails with "NAME:..." or gives entries with a key, a line inside the text
// and the values their kind promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "inputs/config_file.h"

using namespace kv::pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (bool toml : {false, true}) {
        std::vector<ConfigEntry> entries;
        std::string error;
        if (!ParseConfigText("f", text, toml, &entries, &error)) {
            FUZZ_CHECK(error.rfind("f:", 0) == 0);
            continue;
        }
        for (const ConfigEntry& e : entries) {
            if (!toml) FUZZ_CHECK(!e.key.empty());  // TOML allows the quoted empty key ""
            FUZZ_CHECK(e.line >= 1 && e.line <= lines);
            if (e.kind == ConfigEntry::Kind::Text) FUZZ_CHECK(e.values.size() == 1);
            if (e.kind == ConfigEntry::Kind::Bool) FUZZ_CHECK(e.values.empty());
        }
    }
    return 0;
}
