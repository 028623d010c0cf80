#include "jvm/class_data_sharing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/string_builder.h"
#include "jvm/discover.h"
#include "jvm/sharing_key.h"
#include "jvm/sharing_state.h"
#include "jvm/sharing_store.h"
#include "jvm/trained_archive.h"
#include "platform/platform.h"
#include "report/trace.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {

const SharingKind kClassListSharing{"archive", "-XX:SharedArchiveFile=", nullptr, ".jsa"};
const SharingKind kAotCacheSharing{"cache", "-XX:AOTCache=", "-XX:+AOTClassLinking", ".aot"};
SharingState g_sharing;

namespace sharing {

char* CopyText(const char* text) {
    const std::size_t n = std::strlen(text);
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) std::abort();
    std::memcpy(out, text, n + 1);
    return out;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool EndsWith(const char* text, const char* suffix) {
    const std::size_t n = std::strlen(text);
    const std::size_t m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

bool IsHex(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void AppendArgument(ArgVector& args, const char* text) {
    char** items = static_cast<char**>(std::realloc(args.items, sizeof(char*) * static_cast<std::size_t>(args.count + 1)));
    if (!items) std::abort();
    args.items = items;
    args.items[args.count++] = CopyText(text);
}

void AppendArgumentWithPath(ArgVector& args, const char* option, const char* path) {
    StringBuilder text;
    text.Append(option);
    text.Append(path);
    AppendArgument(args, text.c_str());
}

void AppendQuietOptions(ArgVector& args, const SharingKind& kind) {
    // The VM's sharing messages would land in the middle of the
    // application's output (an archive it cannot use is reported on
    // standard output); 24 and later also speak of the ahead-of-time cache
    // under a tag of its own.
    for (const char* quiet : {"-Xlog:cds=off", "-Xlog:cds+dynamic=off"}) AppendArgument(args, quiet);
    if (&kind == &kAotCacheSharing) AppendArgument(args, "-Xlog:aot=off");
}

}  // namespace sharing

namespace {

// A first run records the classes it loads into the record the maker dumps from.
constexpr const char* kRecordOption = "-XX:DumpLoadedClassList=";
constexpr uint32_t kVariableCapacity = 32767;
// A first run records, and the maker later dumps, only with room to spare:
// this much, plus twice the size of the class path.
constexpr uint64_t kSpareBytes = uint64_t{256} << 20;
// How long a service waits for its maker (systemd's default stop time-out
// is 90 s).
constexpr uint32_t kServiceMakerWaitMs = 60000;

void Publish(bool vmEnded);

// An archive made from a short first run is made again when a later run
// loads clearly more (a quarter more and this many): the first few runs
// with an archive also record their classes, which costs them little.
constexpr uint32_t kMoreClasses = 100;
constexpr uint32_t kChecksPerArchive = 3;
bool g_checking = false;

// "<key>.classes": "<classes the archive was made from> <runs checked>".
bool ClassCountsPath(char* out, std::size_t cap) { return KeyedPath(out, cap, "", ".classes"); }

void ReadClassCounts(uint32_t* made, uint32_t* checks) {
    *made = 0;
    *checks = 0;
    char path[plat::kLongPathCapacity];
    if (!ClassCountsPath(path, sizeof path)) return;
    plat::File file = plat::OpenForRead(path);
    if (!file.valid()) return;
    char text[64] = {};
    uint32_t got = 0;
    if (!plat::ReadOnce(file, text, sizeof text - 1, &got)) return;
    text[got] = '\0';
    // "MADE CHECKS": two decimal numbers (no scanf: on Windows it would bring
    // a whole formatted-input library into the launcher).
    uint32_t numbers[2] = {0, 0};
    const char* p = text;
    for (uint32_t& n : numbers) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return;
        uint64_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) value = value < 0xFFFFFFFFull ? value * 10 + static_cast<uint64_t>(*p - '0') : value;
        n = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    }
    *made = numbers[0];
    *checks = numbers[1];
}

void WriteClassCounts(uint32_t made, uint32_t checks) {
    char path[plat::kLongPathCapacity];
    if (!ClassCountsPath(path, sizeof path)) return;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%u %u\n", made, checks);
    plat::File file = plat::CreateForWrite(path);
    uint32_t written = 0;
    if (file.valid()) plat::WriteOnce(file, text, static_cast<uint32_t>(n), &written);
}

uint32_t CountLines(const char* path) {
    plat::File file = plat::OpenForRead(path);
    if (!file.valid()) return 0;
    uint32_t lines = 0;
    char buffer[16384];
    for (;;) {
        uint32_t got = 0;
        if (!plat::ReadOnce(file, buffer, sizeof buffer, &got) || got == 0) break;
        for (uint32_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
    }
    return lines;
}

// With the archive in use: the first runs record too (class-data archives
// only: the ahead-of-time cache is left as it is), when there is room and no
// maker at work.
void CheckForMoreClasses(ArgVector& args, const char* library) {
    g_checking = false;
    if (g_sharing.kind != &kClassListSharing || MakerAtWork()) return;
    uint32_t made = 0;
    uint32_t checks = 0;
    ReadClassCounts(&made, &checks);
    if (checks >= kChecksPerArchive) return;
    uint64_t room = 0;
    if (!plat::FreeSpace(g_sharing.dir, &room) || room < kSpareBytes) return;
    if (std::strchr(library, '\n') || std::strchr(library, '\r') || std::strchr(g_sharing.makeOptions->c_str(), '\r'))
        return;
    if (!ProcessPath(g_sharing.record, sizeof g_sharing.record, plat::CurrentProcessId(), kSharingRecorded)) return;
    {
        plat::File probe = plat::CreateForWrite(g_sharing.record);
        if (!probe.valid()) return;
    }
    std::snprintf(g_sharing.library, sizeof g_sharing.library, "%s", library);
    sharing::AppendArgumentWithPath(args, kRecordOption, g_sharing.record);
    g_sharing.mode = SharingMode::Record;
    g_checking = true;
    static bool registered = false;
    if (!registered) registered = std::atexit(FinishSharingAtProcessExit) == 0;
    KV_TRACE("class-data sharing: run %u with the archive also records into %s", checks + 1, g_sharing.record);
}

// The options the VM will read from the environment; "" when none.
char* VariableOptions(const char* name) {
    char* value = static_cast<char*>(std::calloc(kVariableCapacity, 1));
    if (!value) std::abort();
    const uint32_t n = plat::GetEnv(name, value, kVariableCapacity);
    if (n == 0 || n >= kVariableCapacity) value[0] = '\0';
    return value;
}

bool AnySharingOption(const ArgVector& args, const char** which) {
    for (int i = 0; i < args.count; ++i) {
        if (IsSharingOption(args.items[i])) {
            *which = args.items[i];
            return true;
        }
    }
    return false;
}

// The trained file's key: the per-user one's, of its own kind. An
// ahead-of-time cache still serves once the image is moved (the VM matches
// its class path by the part that stayed), so its key takes the paths below
// the executable's folder as relative ones; a class-data archive of an
// earlier runtime does not (the VM refuses it), so its key keeps them whole
// and a moved image falls back to the per-user archive.
uint64_t TrainedKey(const ArgVector& args, const ArgVector* variables, const char* library, int feature) {
    char base[plat::kLongPathCapacity] = {};
    const uint32_t n = plat::GetExePath(base, sizeof base);
    const bool folderKnown = n > 0 && n < sizeof base && plat::CutToDirectory(base);
    const bool relative = feature >= kTrainedCacheFeatureVersion && folderKnown;
    std::size_t length = std::strlen(base);
    while (folderKnown && length > 1 && (base[length - 1] == '/' || base[length - 1] == '\\')) base[--length] = '\0';
    // A library named relative to the executable (jvm-path) by its whole
    // path: a class-data archive's key then holds where the runtime lies, and
    // the runtime's files are found wherever the current folder is.
    char whole[plat::kLongPathCapacity];
    const bool absolute = library[0] == '/' || library[0] == '\\' || (library[0] != '\0' && library[1] == ':');
    if (folderKnown && !absolute) {
        const int m = std::snprintf(whole, sizeof whole, "%s/%s", base, library);
        if (m > 0 && static_cast<std::size_t>(m) < sizeof whole) library = whole;
    }
    StringBuilder unused;
    uint64_t bytes = 0;
    const char* folder = nullptr;
    return ArchiveKey(TrainedKindName(feature), args, variables, library, feature, &unused, &bytes, &folder,
                      relative ? base : nullptr);
}

}  // namespace

bool SharingRecording() { return g_sharing.mode.load() == SharingMode::Record; }

namespace {

void ChooseSharingOptions(ArgVector& args, const char* library) {
    ResetClassDataSharing();
    const bool perUser = std::strcmp(SettingText(kClassDataSharing), "auto") == 0;
    char training[plat::kLongPathCapacity];
    const bool train = TrainingOutput(training, sizeof training);
    const bool trained = *SettingText(kTrainedArchive) != '\0';
    if (!perUser && !train && !trained) return;
    const int feature = RuntimeFeatureVersion(library);
    if (feature < kSharingFeatureVersion) {
        KV_TRACE("class-data sharing: off (runtime version %d, needs %d or later)", feature, kSharingFeatureVersion);
        return;
    }
    if (!HasBaseArchive(library)) {
        KV_TRACE("class-data sharing: off (the runtime has no base archive beside %s)", library);
        return;
    }
    g_sharing.kind = feature >= kAotCacheFeatureVersion ? &kAotCacheSharing : &kClassListSharing;
    const SharingKind& kind = *g_sharing.kind;
    const char* which = nullptr;
    ArgVector variables[2];
    for (int v = 0; v < 2; ++v) {
        char* text = VariableOptions(kSharingOptionVariables[v]);
        variables[v] = SplitArguments(text);
        std::free(text);
    }
    const bool chosen = AnySharingOption(args, &which) || AnySharingOption(variables[0], &which) ||
                        AnySharingOption(variables[1], &which);
    uint64_t classPathBytes = 0;
    const char* filledDirectory = nullptr;
    g_sharing.makeOptions = new StringBuilder();
    const uint64_t key = chosen ? 0 : ArchiveKey(kind.name, args, variables, library, feature, g_sharing.makeOptions, &classPathBytes, &filledDirectory);
    const uint64_t trainedKey = chosen || (!train && !trained) ? 0 : TrainedKey(args, variables, library, feature);
    for (ArgVector& v : variables) FreeArguments(v);
    if (chosen) {
        KV_TRACE("class-data sharing: off (the option %s chooses it)", which);
        return;
    }
    if (filledDirectory) return;
    if (train || trained) {
        if (train) {
            static bool registered = false;
            if (AddTrainingOptions(args, library, g_sharing.makeOptions->c_str(), training, feature, trainedKey) &&
                !registered)
                registered = std::atexit(FinishTraining) == 0;
            return;
        }
        if (UseTrainedArchive(args, feature, trainedKey)) {
            g_sharing.mode = SharingMode::Use;
            return;
        }
        if (!perUser) return;
        KV_TRACE("class-data sharing: the per-user %s instead", kind.name);
    }
    std::snprintf(g_sharing.key, sizeof g_sharing.key, "%016llx", static_cast<unsigned long long>(key));
    if (!FindApplicationFolder()) return;

    char archive[plat::kLongPathCapacity];
    if (FindArchive(archive, sizeof archive)) {
        sharing::AppendQuietOptions(args, kind);
        sharing::AppendArgumentWithPath(args, kind.useOption, archive);
        g_sharing.mode = SharingMode::Use;
        KV_TRACE("class-data sharing: using %s %s", kind.name, archive);
        CheckForMoreClasses(args, library);
        return;
    }
    if (MakerAtWork()) {
        KV_TRACE("class-data sharing: off (the %s of %s is still being made)", kind.name, g_sharing.key);
        return;
    }
    char marker[plat::kLongPathCapacity];
    if (!KeyedPath(marker, sizeof marker, "", ".none")) return;
    if (RecentlyFailed(marker)) {
        KV_TRACE("class-data sharing: off (a maker of today made no %s: %s)", kind.name, marker);
        return;
    }
    uint64_t room = 0;
    if (!plat::FreeSpace(g_sharing.dir, &room) || room < kSpareBytes + 2 * classPathBytes) {
        KV_TRACE("class-data sharing: off (too little room in %s)", g_sharing.dir);
        return;
    }
    // The maker reads its options a line each.
    if (std::strchr(library, '\n') || std::strchr(library, '\r') || std::strchr(g_sharing.makeOptions->c_str(), '\r')) {
        KV_TRACE("class-data sharing: off (a line break in the options)");
        return;
    }
    if (!ProcessPath(g_sharing.record, sizeof g_sharing.record, plat::CurrentProcessId(), kSharingRecorded)) return;
    // The VM only warns when it cannot create the record, on the
    // application's standard error: a folder that cannot take it means no
    // recording.
    {
        plat::File probe = plat::CreateForWrite(g_sharing.record);
        if (!probe.valid()) {
            KV_TRACE("class-data sharing: off (%s cannot be written, error %u)", g_sharing.record,
                     static_cast<unsigned>(plat::LastError()));
            return;
        }
    }
    std::snprintf(g_sharing.library, sizeof g_sharing.library, "%s", library);
    sharing::AppendQuietOptions(args, kind);
    sharing::AppendArgumentWithPath(args, kRecordOption, g_sharing.record);
    g_sharing.mode = SharingMode::Record;
    static bool registered = false;
    if (!registered) registered = std::atexit(FinishSharingAtProcessExit) == 0;
    KV_TRACE("class-data sharing: recording for the %s into %s", kind.name, g_sharing.record);
}

}  // namespace

void AddSharingOptions(ArgVector& args, const char* library) {
    ChooseSharingOptions(args, library);
    EndUndoneTrainingDump();
}

void FinishClassDataSharing() {
    FinishTraining();
    Publish(true);
}

void FinishSharingAtProcessExit() {
    Publish(false);
    PublishMadeArchive();
}

namespace {

bool WriteText(const plat::File& file, const char* text) {
    uint32_t written = 0;
    const uint32_t n = static_cast<uint32_t>(std::strlen(text));
    return plat::WriteOnce(file, text, n, &written) && written == n;
}

// The recording run's end: the maker gets the record through a job file
// beside it. vmEnded: the VM went through its end (DestroyJavaVM or its
// exit), so its record is whole; otherwise the launcher ended the process
// itself, and the record is dropped.
void Publish(bool vmEnded) {
    SharingMode expected = SharingMode::Record;
    if (!g_sharing.mode.compare_exchange_strong(expected, SharingMode::Done)) return;
    const SharingKind& kind = *g_sharing.kind;
    uint64_t size = 0;
    if (!vmEnded || !plat::OwnFileSize(g_sharing.record, &size) || size == 0) {
        plat::DeleteCacheFile(g_sharing.record);
        if (vmEnded) KV_TRACE("class-data sharing: the runtime recorded nothing");
        return;
    }
    const uint32_t loaded = CountLines(g_sharing.record);
    if (g_checking) {
        // A run with the archive that recorded too: a new archive only when
        // it loaded clearly more than the archive was made from.
        uint32_t made = 0;
        uint32_t checks = 0;
        ReadClassCounts(&made, &checks);
        if (loaded <= made + made / 4 + kMoreClasses) {
            WriteClassCounts(made, checks + 1);
            plat::DeleteCacheFile(g_sharing.record);
            KV_TRACE("class-data sharing: this run loaded %u classes, the archive has %u: kept", loaded, made);
            return;
        }
        KV_TRACE("class-data sharing: this run loaded %u classes, the archive only %u: made again", loaded, made);
    }
    WriteClassCounts(loaded, 0);
    const unsigned long pid = plat::CurrentProcessId();
    char job[plat::kLongPathCapacity];
    bool written = ProcessPath(job, sizeof job, pid, ".job");
    if (written) {
        plat::File file = plat::CreateForWrite(job);
        StringBuilder text;
        text.Append(kSharingJobHeader);
        text.Append("\nkind ");
        text.Append(kind.name);
        text.Append("\nlibrary ");
        text.Append(g_sharing.library);
        text.Append("\n");
        text.Append(g_sharing.makeOptions ? g_sharing.makeOptions->c_str() : "");
        written = file.valid() && WriteText(file, text.c_str());
    }
    char exe[plat::kLongPathCapacity] = {};
    const uint32_t exeLength = plat::GetExePath(exe, sizeof exe);
    written = written && exeLength > 0 && exeLength < sizeof exe;
    if (written && g_serviceMode.load() && plat::kServiceEndsDetachedCopies) {
        // A detached maker would end with the service (systemd stops the
        // unit's control group once this process exits): the service waits
        // for its maker, which does not wait for the service.
        KV_TRACE("class-data sharing: the service makes its %s before it ends", kind.name);
        const bool made = plat::RunSelf(exe, kSharingServiceMakerSwitch, pid, kServiceMakerWaitMs);
        KV_TRACE("class-data sharing: the service's maker %s", made ? "ended" : "failed or took too long");
        // Whatever the maker left of the run's files goes (a maker that was
        // ended leaves its marker for the next start to judge).
        plat::DeleteCacheFile(job);
        plat::DeleteCacheFile(g_sharing.record);
        return;
    }
    if (!written || !plat::StartDetachedSelf(exe, kSharingMakerSwitch, pid)) {
        KV_TRACE("class-data sharing: no maker could be started (error %u)", static_cast<unsigned>(plat::LastError()));
        plat::DeleteCacheFile(job);
        plat::DeleteCacheFile(g_sharing.record);
        return;
    }
    KV_TRACE("class-data sharing: maker started for %s", g_sharing.record);
}

}  // namespace

void ResetClassDataSharing() {
    g_checking = false;
    g_sharing.mode = SharingMode::Off;
    g_sharing.kind = &kClassListSharing;
    g_sharing.dir[0] = '\0';
    g_sharing.key[0] = '\0';
    g_sharing.record[0] = '\0';
    g_sharing.temporary[0] = '\0';
    g_sharing.library[0] = '\0';
    delete g_sharing.makeOptions;
    g_sharing.makeOptions = nullptr;
}

}  // namespace kv
