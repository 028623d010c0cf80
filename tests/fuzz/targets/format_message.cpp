// Message formats come from the settings table, which anyone can rewrite:
// FormatMessageText against a plain model (the first "%s" takes the one
// argument, later ones nothing, "%%" is '%', everything else is copied),
// cut to the capacity and always terminated.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "report/report.h"

namespace {

std::string Model(const std::string& format, const char* arg) {
    std::string out;
    bool used = false;
    for (std::size_t i = 0; i < format.size();) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            if (!used && arg) out += arg;
            used = true;
            i += 2;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
        } else {
            out += format[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t cap = in.ConsumeIntegralInRange<std::size_t>(0, 300);
    const bool withArg = in.ConsumeBool();
    const std::string arg = in.ConsumeRandomLengthString(200);
    const std::string format = in.ConsumeRemainingBytesAsString();
    const std::string f = format.c_str();
    const std::string a = arg.c_str();

    // Exactly `cap` bytes, so ASan sees a write past them.
    std::vector<char> out(cap ? cap : 1, 'X');
    const std::size_t n = kv::FormatMessageText(cap ? out.data() : nullptr, cap, f.c_str(), withArg ? a.c_str() : nullptr);
    if (cap == 0) {
        FUZZ_CHECK(n == 0);
        return 0;
    }
    FUZZ_CHECK(n <= cap - 1);
    FUZZ_CHECK(out[n] == '\0');
    FUZZ_CHECK(std::strlen(out.data()) == n);
    // The text is the model's, cut where the room ends; a cut never leaves
    // room unused while more text was due.
    const std::string expected = Model(f, withArg ? a.c_str() : nullptr);
    FUZZ_CHECK(expected.compare(0, n, out.data(), n) == 0);
    FUZZ_CHECK(n == cap - 1 || n == expected.size());
    return 0;
}
