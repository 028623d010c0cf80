// ExpandReferences against a plain model: every '%' switches between literal
// text and a name and is dropped; a closed name is replaced by the recorded
// Java home (exactly "JAVA_HOME") or its environment value without one
// surrounding quote on each side; text after the last '%' stays as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "jvm/locate.h"
#include "jvm/options.h"

namespace {

std::string Value(const std::string& name) {
    if (name == "JAVA_HOME") return kv::RecordedJavaHome();
    const char* v = std::getenv(name.c_str());
    if (!v) return "";
    std::string s = v;
    if (!s.empty() && s.front() == '"') s.erase(0, 1);
    if (!s.empty() && s.back() == '"') s.pop_back();
    return s;
}

std::string Model(const std::string& text) {
    std::string out;
    bool inName = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        const std::string piece = text.substr(start, i - start);
        out += inName ? Value(piece) : piece;
        inName = !inName;
        start = i + 1;
    }
    return out + text.substr(start);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Values the seeds name: plain, quoted, empty, one lone quote, and one
    // that holds '%' (which must not be expanded again).
    setenv("KVF_A", "alpha", 1);
    setenv("KVF_Q", "\"C:\\Program Files\\x\"", 1);
    setenv("KVF_E", "", 1);
    setenv("KVF_1", "\"", 1);
    setenv("KVF_P", "%KVF_A%", 1);
    setenv("JAVA_HOME", "/from/the/environment", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    char* expanded = kv::ExpandReferences(text.c_str());
    FUZZ_CHECK(expanded != nullptr);
    FUZZ_CHECK(Model(text) == expanded);
    std::free(expanded);
    return 0;
}
