// The readers of a runtime's version texts and library header: any bytes
// give a feature version of -1 or 1..kMaxFeatureVersion, never a read
// outside the bytes given; a version text wrapped as a release file's
// JAVA_VERSION line gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "common/binary_header.h"
#include "common/java_version.h"

namespace {
bool InRange(int v) { return v == -1 || (v >= 1 && v <= kv::kMaxFeatureVersion); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copies, so the sanitizer sees any read beyond them.
    const std::vector<char> bytes(data, data + size);
    const int feature = kv::ParseFeatureVersion(bytes.data(), bytes.size());
    FUZZ_CHECK(InRange(feature));

    const std::string text(bytes.begin(), bytes.end());
    FUZZ_CHECK(InRange(kv::ParseVersionName(text.c_str())));
    FUZZ_CHECK(InRange(kv::ParseReleaseFile(bytes.data(), bytes.size())));

    if (text.find_first_of("\"\r\n") == std::string::npos) {
        const std::string release = "IMPLEMENTOR=\"x\"\nJAVA_VERSION=\"" + text + "\"\nOS_NAME=\"Linux\"\n";
        FUZZ_CHECK(kv::ParseReleaseFile(release.data(), release.size()) == feature);
    }

    const std::vector<unsigned char> header(data, data + size);
    const kv::BinaryHeader h = kv::ReadBinaryHeader(header.data(), header.size());
    FUZZ_CHECK(h.bits == 0 || h.bits == 32 || h.bits == 64);
    FUZZ_CHECK(h.format != kv::BinaryFormat::Unknown || h.bits == 0);
    FUZZ_CHECK(kv::DescribeMachine(h) != nullptr);
    return 0;
}
