/*
 * Trains an archive or cache of JVM classes and, on later starts, hands it to the VM only if a
 * small key file beside it matches. A training start goes through AddTrainingOptions, which either
 * records a class list, dumps from one and ends the process, or adds the option that writes the
 * file at VM exit. The last two leave the output path and the key's text in globals, from which
 * FinishTraining writes the key file once the size is known. An ordinary start goes through
 * UseTrainedArchive, which rebuilds the expected key text and compares it with the stored one.
 */
#include "jvm/trained_archive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/list_token.h"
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
// Kind and key lines only, at most 15 + 1 + 16 + 1 = 33 characters; FinishTraining puts the
// heading before them and the size after them.
char g_trainKey[128] = {};
// The key file written (the dumping step's status).
bool g_trainKeyWritten = false;

bool WithSuffix(char* out, std::size_t cap, const char* path, const char* suffix) {
    // snprintf returns the length the whole text needs, so a result equal to cap already means a
    // cut path: "abcd" with ".key" needs 8 characters and does not fit in 8 bytes, because the
    // terminator takes a ninth.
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
    // A directory that already ends in a separator, such as a root, gets no second one; the length
    // test keeps an empty string from being indexed at -1.
    const bool separated = length > 0 && (exe[length - 1] == '/' || exe[length - 1] == '\\');
    const int m = std::snprintf(out, cap, "%s%s%s", exe, separated ? "" : "/", relative);
    return m > 0 && static_cast<std::size_t>(m) < cap;
}

// The key file's text, whole, into out; false when it cannot be read.
bool ReadKeyFile(const char* path, char* out, std::size_t cap) {
    uint64_t size = 0;
    // Both limits are exclusive to leave room for the terminator: with a 256-byte buffer, 255
    // bytes are accepted and 256 refused.
    if (!plat::InstalledFileSize(path, &size) || size == 0 || size >= kKeyCapacity || size >= cap) return false;
    plat::File file = plat::OpenForRead(path);
    if (!file.valid()) return false;
    std::size_t have = 0;
    // A read may deliver less than asked, so it repeats until the announced size is there. A file
    // that ends early leaves have below size, and the result is then false.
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
    // 24 gives "trained archive" and 25 "trained cache". The words are compared as part of the key
    // text, so changing them makes existing key files stop matching.
    return feature >= kTrainedCacheFeatureVersion ? "trained cache" : "trained archive";
}

void TrainedKeyText(const char* kindName, uint64_t key, uint64_t size, char* out, std::size_t cap) {
    // Key 0x1f and size 5000000 of a trained cache give the lines "trained cache",
    // "000000000000001f" and "5000000" under the heading. FinishTraining builds the same layout
    // from its own pieces, so the two formats must change together.
    std::snprintf(out, cap, "kelvora trained archive 1\n%s\n%016llx\n%llu\n", kindName,
                  static_cast<unsigned long long>(key), static_cast<unsigned long long>(size));
}

namespace {

// The variable's path into out: false when it is not set (or too long,
// with *tooLong set).
bool TrainingPath(const char* variable, char* out, std::size_t cap, bool* tooLong) {
    const uint32_t n = plat::GetEnv(variable, out, static_cast<uint32_t>(cap));
    if (n >= cap) *tooLong = true;
    return n > 0 && n < cap;
}

}  // namespace

bool TrainingOutput(char* out, std::size_t cap) {
    bool tooLong = false;
    return TrainingPath(kTrainOutputVariable, out, cap, &tooLong);
}

namespace {

// The dumping step: the trained file from the joined class list, in a VM
// that only dumps; the process ends with the key written (status 0) or
// without (status 1). The VM of Java 17 ends the process itself once it has
// written the file (the exit hook writes the key then); later ones return.
[[noreturn]] void DumpTrainedFile(const char* library, const char* makeOptions, const char* list, int feature) {
    const bool cache = feature >= kTrainedCacheFeatureVersion;
    ArgVector options{};
    sharing::AppendArgument(options, "-Xshare:dump");
    sharing::AppendArgumentWithPath(options, "-XX:SharedClassListFile=", list);
    sharing::AppendArgumentWithPath(options, "-XX:SharedArchiveFile=", g_trainOutput);
    if (cache) sharing::AppendArgument(options, kAotCacheSharing.linkOption);
    sharing::AppendQuietOptions(options, cache ? kAotCacheSharing : kClassListSharing);
    char* lines = sharing::CopyText(makeOptions);
    char* cursor = nullptr;
    for (const char* option = NextListToken(lines, "\n", &cursor); option;
         option = NextListToken(nullptr, "\n", &cursor))
        sharing::AppendArgument(options, option);
    std::free(lines);
    for (int i = 0; TraceOn() && i < options.count; ++i)
        TraceLine("class-data sharing: dumping VM option %s", options.items[i]);
    KV_TRACE("class-data sharing: dumping the %s %s from the class list %s", TrainedKindName(feature), g_trainOutput,
             list);
    // A leftover from an earlier training must not pass for this run's result: FinishTraining
    // judges success by the file being there with a plausible size.
    plat::DeletePath(g_trainOutput);
    // Registered before the VM starts, because the VM may end the process inside the next call and
    // nothing after it would run.
    std::atexit(FinishTraining);
    RunDumpingVm(library, options);
    FreeArguments(options);
    FinishTraining();
    // std::exit runs the registered FinishTraining again, which returns at once because the first
    // call emptied the output path; the status has already been chosen from that first call.
    std::exit(g_trainKeyWritten ? 0 : 1);
}

}  // namespace

bool AddTrainingOptions(ArgVector& args, const char* library, const char* makeOptions, const char* output,
                        int feature, uint64_t key) {
    char record[plat::kLongPathCapacity];
    char from[plat::kLongPathCapacity];
    bool tooLong = false;
    const bool recording = TrainingPath(kTrainRecordVariable, record, sizeof record, &tooLong);
    const bool dumping = TrainingPath(kTrainFromVariable, from, sizeof from, &tooLong);
    // Recording and dumping exclude each other; a refusal here leaves args and the output path
    // untouched.
    if (tooLong || (recording && dumping)) {
        KV_TRACE("class-data sharing: a training step's class list does not fit, or both steps are asked for");
        return false;
    }
    // This branch returns before the output path is stored, so FinishTraining finds it empty and
    // writes no key for a recording run. g_sharing.kind must already be set, as it is dereferenced
    // here.
    if (recording) {
        // Only the class list: the builder joins the lists of all runs.
        sharing::AppendQuietOptions(args, *g_sharing.kind);
        sharing::AppendArgumentWithPath(args, "-XX:DumpLoadedClassList=", record);
        KV_TRACE("class-data sharing: training records the classes of this run into %s", record);
        return true;
    }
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
    // The size line is missing because the trained file does not exist yet. This must come before
    // the dump, which does not return and needs the text for its key.
    std::snprintf(g_trainKey, sizeof g_trainKey, "%s\n%016llx\n", TrainedKindName(feature),
                  static_cast<unsigned long long>(key));
    if (dumping) DumpTrainedFile(library, makeOptions, from, feature);
    const bool cache = feature >= kTrainedCacheFeatureVersion;
    sharing::AppendQuietOptions(args, cache ? kAotCacheSharing : kClassListSharing);
    // Feature 21 gets -XX:ArchiveClassesAtExit, feature 25 -XX:AOTCacheOutput. UseTrainedArchive
    // makes the same split when it picks the option that reads the file.
    sharing::AppendArgumentWithPath(args, cache ? "-XX:AOTCacheOutput=" : "-XX:ArchiveClassesAtExit=", output);
    KV_TRACE("class-data sharing: training the %s %s", TrainedKindName(feature), output);
    return true;
}

void EndUndoneTrainingDump() {
    char output[plat::kLongPathCapacity];
    char from[plat::kLongPathCapacity] = {};
    bool tooLong = false;
    // A class list path too long for the buffer still counts as a request to dump, so such a run
    // ends here too instead of going on to the application.
    if (!TrainingOutput(output, sizeof output) ||
        (!TrainingPath(kTrainFromVariable, from, sizeof from, &tooLong) && !tooLong))
        return;
    KV_TRACE("class-data sharing: no trained file is dumped from %s (this run shares no classes)", from);
    std::exit(1);
}

void FinishTraining() {
    if (g_trainOutput[0] == '\0') return;
    bool written = false;
    char keyPath[plat::kLongPathCapacity];
    uint64_t size = 0;
    uint64_t time = 0;
    // A file below the smallest plausible size is treated as not written, so it gets no key and
    // later starts will not use it.
    const bool made = plat::PathStamp(g_trainOutput, &size, &time) && size >= kSmallestArchive;
    if (made && WithSuffix(keyPath, sizeof keyPath, g_trainOutput, kKeySuffix)) {
        char text[kKeyCapacity];
        std::snprintf(text, sizeof text, "kelvora trained archive 1\n%s%llu\n", g_trainKey,
                      static_cast<unsigned long long>(size));
        plat::File file = plat::CreateForWrite(keyPath);
        uint32_t done = 0;
        const uint32_t n = static_cast<uint32_t>(std::strlen(text));
        written = file.valid() && plat::WriteOnce(file, text, n, &done) && done == n;
        if (written) {
            KV_TRACE("class-data sharing: trained %s (%llu bytes)", g_trainOutput, static_cast<unsigned long long>(size));
        } else {
            KV_TRACE("class-data sharing: the training run cannot write %s (error %u)", keyPath,
                     static_cast<unsigned>(plat::LastError()));
        }
    } else {
        KV_TRACE("class-data sharing: the runtime wrote no trained file %s", g_trainOutput);
    }
    // The empty path marks the work as done for later calls, while the result stays in
    // g_trainKeyWritten for the exit status.
    g_trainOutput[0] = '\0';
    g_trainKeyWritten = written;
}

// args is changed only after every check has passed, so a false result leaves the VM options as
// they were.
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
    // An unreadable size becomes 0, which lets the key comparison go first and the size test below
    // then report the file as missing.
    if (!plat::InstalledFileSize(path, &size)) size = 0;
    char expected[kKeyCapacity];
    TrainedKeyText(TrainedKindName(feature), key, size, expected, sizeof expected);
    // Everything but the size line: the key.
    const char* sizeLine = std::strrchr(expected, '\n');
    while (sizeLine > expected && sizeLine[-1] != '\n') --sizeLine;
    // sizeLine has been walked back to the first digit of the size, so keyPart covers heading,
    // kind and key: 26 + 14 + 17 = 57 characters for a trained cache.
    const std::size_t keyPart = static_cast<std::size_t>(sizeLine - expected);
    if (std::strncmp(found, expected, keyPart) != 0) {
        KV_TRACE("class-data sharing: the trained archive %s was made for another runtime, class path or options",
                 path);
        return false;
    }
    // Reading found from keyPart on is valid only because the comparison above matched that many
    // characters, so this test must stay second.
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
