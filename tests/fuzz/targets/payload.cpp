// The Linux payload: any file parses without reading outside it, and what
// parses rebuilds into a file that parses the same (byte for byte when its
// ids came in ascending order, the order the builder writes). The input also
// describes a table and an archive for the build -> parse direction.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "common/payload.h"

namespace {

using Bytes = std::vector<unsigned char>;

void CheckSame(const kv::PayloadView& a, const kv::PayloadView& b) {
    FUZZ_CHECK(a.settings == b.settings);
    FUZZ_CHECK(a.archiveSize == b.archiveSize);
    FUZZ_CHECK(a.archiveSize == 0 || std::memcmp(a.archive, b.archive, a.archiveSize) == 0);
    FUZZ_CHECK(a.stubSize == b.stubSize);
}

// Ids in the file in the order they are stored.
bool IdsAscending(const Bytes& file, const kv::PayloadView& view) {
    std::size_t at = view.stubSize + 16;
    uint32_t previous = 0;
    for (std::size_t i = 0; i < view.settings.size(); ++i) {
        uint32_t id, length;
        std::memcpy(&id, &file[at], 4);
        std::memcpy(&length, &file[at + 4], 4);
        if (i > 0 && id <= previous) return false;
        previous = id;
        at += 8 + length;
    }
    return true;
}

void ParseAndRebuild(const Bytes& file) {
    kv::PayloadView view;
    const kv::PayloadStatus status = kv::ParsePayload(file.data(), file.size(), &view);
    if (status != kv::PayloadStatus::Ok) {
        FUZZ_CHECK(view.settings.empty() && view.archive == nullptr && view.archiveSize == 0);
        return;
    }
    FUZZ_CHECK(view.stubSize <= file.size());
    if (view.archiveSize) {
        FUZZ_CHECK(view.archive >= file.data() + view.stubSize);
        FUZZ_CHECK(view.archiveSize <= file.size() - static_cast<std::size_t>(view.archive - file.data()));
    }
    const Bytes archive(view.archive, view.archive + view.archiveSize);
    Bytes rebuilt(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(view.stubSize));
    const Bytes payload = kv::BuildPayload(view.settings, archive, view.stubSize);
    FUZZ_CHECK(!payload.empty());
    rebuilt.insert(rebuilt.end(), payload.begin(), payload.end());
    kv::PayloadView again;
    FUZZ_CHECK(kv::ParsePayload(rebuilt.data(), rebuilt.size(), &again) == kv::PayloadStatus::Ok);
    CheckSame(view, again);
    if (IdsAscending(file, view)) FUZZ_CHECK(rebuilt == file);
}

void BuildAndParse(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Bytes stub = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    std::map<unsigned, std::string> settings;
    const int count = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
        const unsigned id = in.ConsumeIntegral<uint32_t>();
        settings[id] = in.ConsumeRandomLengthString(64);
    }
    const Bytes archive = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    Bytes file = stub;
    const Bytes payload = kv::BuildPayload(settings, archive, stub.size());
    FUZZ_CHECK(!payload.empty());
    file.insert(file.end(), payload.begin(), payload.end());
    kv::PayloadView view;
    FUZZ_CHECK(kv::ParsePayload(file.data(), file.size(), &view) == kv::PayloadStatus::Ok);
    FUZZ_CHECK(view.settings == settings);
    FUZZ_CHECK(view.stubSize == stub.size());
    FUZZ_CHECK(Bytes(view.archive, view.archive + view.archiveSize) == archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ParseAndRebuild(Bytes(data, data + size));
    BuildAndParse(data, size);
    // The ELF extent check reads only inside the file (an exact copy, so the
    // sanitizer sees any read past its end).
    const Bytes exact(data, data + size);
    kv::HasBytesAfterElfImage(exact.data(), exact.size());
    return 0;
}
