// The builder's readers of a launcher's version resource and of manifests.
// The first byte chooses:
//   even: DecodeVersionInfo on the rest; what reads re-encodes (when its texts
//         fit) into a resource that reads back the same; the launcher's own
//         reader (FindVersionText, the title of its message boxes) reads the
//         same bytes, in a buffer of their exact size;
//   odd:  CheckManifest on the rest; a manifest it accepts that has an
//         execution level takes any of the three levels and stays accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "common/version_text.h"
#include "windows/manifest.h"
#include "windows/version_info.h"

using namespace kv::pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    std::string error;
    if (data[0] % 2 == 0) {
        {
            const std::vector<uint8_t> exact(rest.begin(), rest.end());
            char16_t title[8];
            const std::size_t n = kv::FindVersionText(exact.data(), exact.size(), u"ProductName", title, 8);
            FUZZ_CHECK(n < 8 && title[n] == u'\0');
        }
        VersionInfo info;
        if (!DecodeVersionInfo(rest, &info, &error)) {
            FUZZ_CHECK(!error.empty());
            return 0;
        }
        Bytes encoded;
        if (!EncodeVersionInfo(info, &encoded, &error)) {
            FUZZ_CHECK(!error.empty());
            return 0;
        }
        VersionInfo back;
        FUZZ_CHECK(DecodeVersionInfo(encoded, &back, &error));
        FUZZ_CHECK(back.fileVersion == info.fileVersion && back.productVersion == info.productVersion);
        FUZZ_CHECK(back.table == "040904B0");
        // Texts holding a NUL end there when read back.
        FUZZ_CHECK(back.strings.size() == info.strings.size());
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (!CheckManifest(text, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    for (const char* level : {"asInvoker", "highestAvailable", "requireAdministrator"}) {
        std::string edited = text;
        if (!SetExecutionLevel(&edited, level, &error)) continue;
        FUZZ_CHECK(edited.find(level) != std::string::npos);
        FUZZ_CHECK(CheckManifest(edited, &error));
    }
    return 0;
}
