#include "jvm/trained_archive.h"

#include <cstdio>
#include <cstring>

#include "common/settings_table.h"
#include "jvm/sharing_state.h"
#include "platform/platform.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

namespace {

constexpr const char* kKeySuffix = ".key";
// A key file is three short lines; anything larger is not ours.
constexpr uint32_t kKeyCapacity = 256;

// The training run's output and its key's text, for FinishTraining.
char g_trainOutput[plat::kLongPathCapacity] = {};
char g_trainKey[128] = {};

bool WithSuffix(char* out, std::size_t cap, const char* path, const char* suffix) {
    const int n = std::snprintf(out, cap, "%s%s", path, suffix);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

// The trained file of setting 2480 beside the executable.
bool TrainedPath(char* out, std::size_t cap) {
    const char* relative = SettingText(kTrainedArchive);
    char exe[plat::kLongPathCapacity] = {};
    const uint32_t n = plat::GetExePath(exe, sizeof exe);
    if (n == 0 || n >= sizeof exe || !plat::CutToDirectory(exe)) return false;
    const std::size_t length = std::strlen(exe);
    const bool separated = length > 0 && (exe[length - 1] == '/' || exe[length - 1] == '\\');
    const int m = std::snprintf(out, cap, "%s%s%s", exe, separated ? "" : "/", relative);
    return m > 0 && static_cast<std::size_t>(m) < cap;
}

// The key file's text, whole, into out; false when it cannot be read.
bool ReadKeyFile(const char* path, char* out, std::size_t cap) {
    uint64_t size = 0;
    if (!plat::InstalledFileSize(path, &size) || size == 0 || size >= kKeyCapacity || size >= cap) return false;
    plat::File file = plat::OpenForRead(path);
    if (!file.valid()) return false;
    std::size_t have = 0;
    while (have < size) {
        uint32_t got = 0;
        if (!plat::ReadOnce(file, out + have, static_cast<uint32_t>(size - have), &got) || got == 0) break;
        have += got;
    }
    out[have] = '\0';
    return have == size;
}

}  // namespace

const char* TrainedKindName(int feature) {
    return feature >= kTrainedCacheFeatureVersion ? "trained cache" : "trained archive";
}

void TrainedKeyText(const char* kindName, uint64_t key, uint64_t size, char* out, std::size_t cap) {
    std::snprintf(out, cap, "kelvora trained archive 1\n%s\n%016llx\n%llu\n", kindName,
                  static_cast<unsigned long long>(key), static_cast<unsigned long long>(size));
}

bool TrainingOutput(char* out, std::size_t cap) {
    const uint32_t n = plat::GetEnv(kTrainOutputVariable, out, static_cast<uint32_t>(cap));
    return n > 0 && n < cap;
}

bool AddTrainingOptions(ArgVector& args, const char* output, int feature, uint64_t key) {
    // The key file is written once the VM has written the file, with its
    // size: a start never hands the VM a file cut short (JDK 17 crashes on
    // one). A key file of an earlier training goes first.
    char keyPath[plat::kLongPathCapacity];
    if (!WithSuffix(keyPath, sizeof keyPath, output, kKeySuffix) ||
        std::snprintf(g_trainOutput, sizeof g_trainOutput, "%s", output) >= static_cast<int>(sizeof g_trainOutput)) {
        KV_TRACE("class-data sharing: the training output's path does not fit");
        return false;
    }
    plat::DeletePath(keyPath);
    std::snprintf(g_trainKey, sizeof g_trainKey, "%s\n%016llx\n", TrainedKindName(feature),
                  static_cast<unsigned long long>(key));
    const bool cache = feature >= kTrainedCacheFeatureVersion;
    sharing::AppendQuietOptions(args, cache ? kAotCacheSharing : kClassListSharing);
    sharing::AppendArgumentWithPath(args, cache ? "-XX:AOTCacheOutput=" : "-XX:ArchiveClassesAtExit=", output);
    KV_TRACE("class-data sharing: training the %s %s", TrainedKindName(feature), output);
    return true;
}

void FinishTraining() {
    if (g_trainOutput[0] == '\0') return;
    char keyPath[plat::kLongPathCapacity];
    uint64_t size = 0;
    uint64_t time = 0;
    const bool made = plat::PathStamp(g_trainOutput, &size, &time) && size >= kSmallestArchive;
    if (made && WithSuffix(keyPath, sizeof keyPath, g_trainOutput, kKeySuffix)) {
        char text[kKeyCapacity];
        std::snprintf(text, sizeof text, "kelvora trained archive 1\n%s%llu\n", g_trainKey,
                      static_cast<unsigned long long>(size));
        plat::File file = plat::CreateForWrite(keyPath);
        uint32_t done = 0;
        const uint32_t n = static_cast<uint32_t>(std::strlen(text));
        if (file.valid() && plat::WriteOnce(file, text, n, &done) && done == n) {
            KV_TRACE("class-data sharing: trained %s (%llu bytes)", g_trainOutput, static_cast<unsigned long long>(size));
        } else {
            KV_TRACE("class-data sharing: the training run cannot write %s (error %u)", keyPath,
                     static_cast<unsigned>(plat::LastError()));
        }
    } else {
        KV_TRACE("class-data sharing: the runtime wrote no trained file %s", g_trainOutput);
    }
    g_trainOutput[0] = '\0';
}

bool UseTrainedArchive(ArgVector& args, int feature, uint64_t key) {
    char path[plat::kLongPathCapacity];
    char keyPath[plat::kLongPathCapacity];
    if (!TrainedPath(path, sizeof path) || !WithSuffix(keyPath, sizeof keyPath, path, kKeySuffix)) {
        KV_TRACE("class-data sharing: the trained archive's path does not fit");
        return false;
    }
    char found[kKeyCapacity];
    if (!ReadKeyFile(keyPath, found, sizeof found)) {
        KV_TRACE("class-data sharing: the trained archive %s has no readable key (%s)", path, keyPath);
        return false;
    }
    uint64_t size = 0;
    if (!plat::InstalledFileSize(path, &size)) size = 0;
    char expected[kKeyCapacity];
    TrainedKeyText(TrainedKindName(feature), key, size, expected, sizeof expected);
    // Everything but the size line: the key.
    const char* sizeLine = std::strrchr(expected, '\n');
    while (sizeLine > expected && sizeLine[-1] != '\n') --sizeLine;
    const std::size_t keyPart = static_cast<std::size_t>(sizeLine - expected);
    if (std::strncmp(found, expected, keyPart) != 0) {
        KV_TRACE("class-data sharing: the trained archive %s was made for another runtime, class path or options",
                 path);
        return false;
    }
    if (size < kSmallestArchive || std::strcmp(found + keyPart, expected + keyPart) != 0) {
        KV_TRACE("class-data sharing: the trained archive %s is missing or damaged (not the size it was made with)",
                 path);
        return false;
    }
    const bool cache = feature >= kTrainedCacheFeatureVersion;
    sharing::AppendQuietOptions(args, cache ? kAotCacheSharing : kClassListSharing);
    sharing::AppendArgumentWithPath(args, cache ? "-XX:AOTCache=" : "-XX:SharedArchiveFile=", path);
    KV_TRACE("class-data sharing: using the %s %s", TrainedKindName(feature), path);
    return true;
}

}  // namespace kv
