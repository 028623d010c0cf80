// The settings file: the input is written as an INI file and read through
// the profile reader and ApplySettingsFile. Every value read is one trimmed
// line's worth of the file, cut to the capacity; the record ends up with
// exactly the values the reader gives, and the stream modes follow the keys.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "platform/platform.h"
#include "state/settings.h"

namespace {

constexpr const char* kSection = "Application Configuration";
constexpr const char* kFileName = "fuzz.ini";

struct Key {
    const char* name;
    unsigned id;
    unsigned mode;
};
const Key kKeys[] = {{"JvmOptions", kv::kJvmOptions, 0},
                     {"AppOptions", kv::kAppOptions, 0},
                     {"StaticOptions", kv::kStaticOptions, 0},
                     {"StdOutFile", kv::kStdOutLog, kv::kStdOutMode},
                     {"StdErrFile", kv::kStdErrLog, kv::kStdErrMode}};

std::string g_directory;
std::string g_path;

void RemoveDirectory() {
    std::remove(g_path.c_str());
    rmdir(g_directory.c_str());
}

uint32_t Read(const char* key, char* buf, uint32_t cap) {
    return plat::ReadProfileString(kSection, key, buf, cap, g_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private directory is the current one: ApplySettingsFile reads the
    // file by its name beside it. In memory when the system offers it: the
    // file is written once per input.
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s/kv-fuzz-ini-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (!mkdtemp(pattern) || chdir(pattern) != 0) std::abort();
    g_directory = pattern;
    g_path = g_directory + "/" + kFileName;
    std::atexit(RemoveDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(kFileName, "wb");
    FUZZ_CHECK(f != nullptr);
    if (size) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
    // The reader sees the file up to its first zero byte.
    const std::string file(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    // Every key read at full size, one of them also at a small capacity.
    const uint32_t smallCap = size ? 1 + data[0] % 8 : 1;
    const int cutKey = size ? data[size - 1] % 6 : 0;
    std::string values[6];
    const char* names[6] = {"JvmOptions", "AppOptions", "StaticOptions", "StdOutFile", "StdErrFile", "ShowConsole"};
    for (int k = 0; k < 6; ++k) {
        char full[1024];
        const uint32_t n = Read(names[k], full, sizeof full);
        FUZZ_CHECK(n == std::strlen(full) && n <= sizeof full - 1);
        FUZZ_CHECK(std::strpbrk(full, "\r\n") == nullptr);
        FUZZ_CHECK(file.find(full) != std::string::npos);
        values[k] = full;
        if (k != cutKey) continue;
        char small[8];
        const uint32_t m = Read(names[k], small, smallCap);
        FUZZ_CHECK(m == std::strlen(small) && m <= smallCap - 1);
        FUZZ_CHECK(values[k].compare(0, m, small) == 0);
        FUZZ_CHECK(m == (n < smallCap - 1 ? n : smallCap - 1));
    }

    // ApplySettingsFile over a record with known values.
    kv::ReplaceSettingText(kv::kSettingsFile, kFileName);
    for (const Key& k : kKeys) kv::ReplaceSettingText(k.id, "unchanged");
    kv::SetSettingNumber(kv::kStdOutMode, 7);
    kv::SetSettingNumber(kv::kStdErrMode, 7);
    kv::ApplySettingsFile();
    int outMode = 7, errMode = 7;
    for (int k = 0; k < 5; ++k) {
        const std::string expected = values[k].empty() ? "unchanged" : values[k];
        FUZZ_CHECK(expected == kv::SettingText(kKeys[k].id));
        if (!values[k].empty() && kKeys[k].mode == kv::kStdOutMode) outMode = 1;
        if (!values[k].empty() && kKeys[k].mode == kv::kStdErrMode) errMode = 1;
    }
    if (values[5] == "1") outMode = errMode = 0;
    FUZZ_CHECK(kv::SettingNumber(kv::kStdOutMode) == outMode);
    FUZZ_CHECK(kv::SettingNumber(kv::kStdErrMode) == errMode);
    return 0;
}
