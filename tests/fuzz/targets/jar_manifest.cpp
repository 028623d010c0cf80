// The builder's jar manifest reader on any file: it fails with a message or
// gives a manifest no larger than the bound; what the parser keeps of it is
// in the forms the settings can carry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "inputs/jar_manifest.h"

using namespace kv::pack;

namespace {

void CheckParsed(const std::string& text) {
    JarManifest m;
    std::string error;
    if (!ParseJarManifest(text, &m, &error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    for (char c : m.mainClass) FUZZ_CHECK(c != '/');
    for (const std::string& entry : m.classPath) {
        FUZZ_CHECK(!entry.empty() && entry[0] != '/');
        for (char c : entry) FUZZ_CHECK(c != ';' && c != '%' && c != '"' && static_cast<unsigned char>(c) >= 0x20);
    }
    for (const std::string& p : m.addOpens) FUZZ_CHECK(p.find('/') != std::string::npos && p.find(' ') == std::string::npos);
    for (const std::string& p : m.addExports) FUZZ_CHECK(p.find('/') != std::string::npos && p.find(' ') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text;
    std::string error;
    if (ReadJarManifestText(ByteView(data, size), &text, &error)) {
        FUZZ_CHECK(text.size() <= kMaxJarManifestSize);
        CheckParsed(text);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    // The bytes as a manifest's text themselves.
    CheckParsed(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
