#include "jvm/class_data_sharing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/list_token.h"
#include "common/string_builder.h"
#include "jvm/discover.h"
#include "jvm/runtime.h"
#include "jvm/startup.h"
#include "platform/platform.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

namespace {

// The VM's sharing messages would land in the middle of the application's
// output (an archive it cannot use is reported on standard output).
constexpr const char* kQuietOptions[] = {"-Xlog:cds=off", "-Xlog:cds+dynamic=off"};
// 24 and later also speak of the ahead-of-time cache under a tag of its own.
constexpr const char* kQuietAotOption = "-Xlog:aot=off";
constexpr const char* kClassPathOption = "-Djava.class.path=";

// The two ways of sharing, both made from the list of classes a first run
// loaded (recording the list costs that run almost nothing): a class-data
// archive (13-23), and on 24 and later an archive whose classes are also
// linked ahead of time, which the VM takes as its ahead-of-time cache. (The
// VM's own recording for that cache, -XX:AOTMode=record, writes at exit and
// makes the first run several times slower.) Each names its published files
// with an extension of its own, so neither ever takes the other's.
struct Kind {
    const char* name;             // in the maker's job
    const char* useOption;        // a later run starts with the published file
    const char* linkOption;       // the maker's extra option (nullptr: none)
    const char* published;        // "<key>.<size><published>"
};
constexpr Kind kClassList{"archive", "-XX:SharedArchiveFile=", nullptr, ".jsa"};
constexpr Kind kAotCache{"cache", "-XX:AOTCache=", "-XX:+AOTClassLinking", ".aot"};
// A first run records the classes it loads into "<key>.<pid>.lst"; the maker's
// VM dumps from it into a temporary file, then ends the process.
constexpr const char* kRecordOption = "-XX:DumpLoadedClassList=";
constexpr const char* kRecorded = ".lst";
constexpr const char* kDumpSwitch = "-Xshare:dump";
constexpr const char* kDumpFromOption = "-XX:SharedClassListFile=";
constexpr const char* kDumpToOption = "-XX:SharedArchiveFile=";

// What the user may have chosen in options of their own.
constexpr const char* kUserSharingPrefixes[] = {
    "-Xshare",
    "-Xlog",
    "-XX:SharedArchiveFile",
    "-XX:ArchiveClassesAtExit",
    "-XX:+AutoCreateSharedArchive",
    "-XX:-AutoCreateSharedArchive",
    "-XX:SharedClassListFile",
    "-XX:DumpLoadedClassList",
    "-XX:+UseSharedSpaces",
    "-XX:-UseSharedSpaces",
    "-XX:+RecordDynamicDumpInfo",
    "-XX:AOTMode",
    "-XX:AOTCache",
    "-XX:AOTConfiguration",
    "-XX:+AOTClassLinking",
    "-XX:-AOTClassLinking",
};
// The environment variables the VM reads options from itself.
constexpr const char* kOptionVariables[] = {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"};
constexpr uint32_t kVariableCapacity = 32767;

// A first run records, and the maker later dumps, only with room to spare:
// this much, plus twice the size of the class path.
constexpr uint64_t kSpareBytes = uint64_t{256} << 20;
// No archive the VM writes is smaller; a shorter file is damaged.
constexpr uint64_t kSmallestArchive = 4096;
// A maker that made no archive keeps later runs from trying again for a
// day; a temporary file or record untouched for an hour belongs to a run or
// maker that died.
constexpr uint64_t kFileTimeHour = uint64_t{36000000000};
constexpr uint64_t kRetryAfter = 24 * kFileTimeHour;
constexpr uint64_t kStaleTemporary = kFileTimeHour;
// How long the maker waits for the recording run to end.
constexpr uint32_t kRecorderWaitMs = 60000;
// A job file is a few lines; anything larger is not ours.
constexpr uint32_t kJobCapacity = 1u << 20;
constexpr const char* kJobHeader = "kelvora sharing job 1";
// IDLE_PRIORITY_CLASS (posix: nice 19).
constexpr uint32_t kIdlePriority = 0x40;

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

enum class Mode { Off, Use, Record, Make, Done };

struct State {
    std::atomic<Mode> mode{Mode::Off};
    const Kind* kind = &kClassList;
    char dir[plat::kLongPathCapacity] = {};   // the application's cache folder, with its separator
    char key[17] = {};                        // this run's archive key
    char record[plat::kLongPathCapacity] = {};     // the recording run's file
    char temporary[plat::kLongPathCapacity] = {};  // the maker's output before it is published
    char library[plat::kLongPathCapacity] = {};
    StringBuilder* makeOptions = nullptr;     // the options of the maker's VM, one a line
};
State g_state;

void Publish(bool vmEnded);
void FinishAtProcessExit();
void PublishMade();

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

// A switch alone or with a ':' and what follows.
bool IsSwitchOrWithColon(const char* option, const char* name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(option, name, n) == 0 && (option[n] == '\0' || option[n] == ':');
}

uint64_t HashNumber(uint64_t hash, uint64_t value) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(value));
    return HashText(hash, text, static_cast<std::size_t>(n));
}

uint64_t HashLine(uint64_t hash, const char* text) {
    hash = HashText(hash, text, std::strlen(text));
    return HashText(hash, "\n", 1);
}

// True for a directory with anything in it: the VM cannot archive the
// classes of a folder.
bool IsFilledDirectory(const char* path) {
    const uint32_t attributes = plat::FileAttributes(path);
    if (attributes == plat::kInvalidAttributes || (attributes & plat::kAttributeDirectory) == 0) return false;
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(path, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        if (std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0) return true;
    }
    return false;
}

// A path, then its size and time ("-" when it is not there).
uint64_t HashStamped(uint64_t hash, const char* path, uint64_t* size) {
    hash = HashLine(hash, path);
    uint64_t bytes = 0;
    uint64_t time = 0;
    if (!plat::PathStamp(path, &bytes, &time)) return HashLine(hash, "-");
    if (size) *size += bytes;
    return HashNumber(HashNumber(hash, bytes), time);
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

// The options of the key the maker's VM takes too: those that shape the
// archive (the class path, module options, heap sizes and -XX flags);
// agents and the like stay out of a dump.
bool IsMakeOption(const char* option) {
    return StartsWith(option, "-D") || StartsWith(option, "-XX:") || StartsWith(option, "-Xmx") ||
           StartsWith(option, "-Xms") || StartsWith(option, "-Xmn") || StartsWith(option, "--");
}

// The key of this run's archive: the kind of sharing, the runtime library,
// the options that decide whether an archive can be used (the class path as
// its entries, each with its size and time) and those the VM takes from the
// environment. *classPathBytes: the entries' sizes. The options of the key
// that shape the archive are also the maker's, one a line in
// g_state.makeOptions.
uint64_t ArchiveKey(const ArgVector& args, const ArgVector* variables, const char* library,
                    uint64_t* classPathBytes, const char** filledDirectory) {
    uint64_t hash = HashLine(kFnvOffset, "kelvora class-data sharing 2");
    hash = HashLine(hash, g_state.kind->name);
    hash = HashStamped(hash, library, nullptr);
    for (int i = 0; i < args.count; ++i) {
        const char* option = args.items[i];
        if (!IsKeyOption(option)) continue;
        if (IsMakeOption(option)) {
            g_state.makeOptions->Append(option);
            g_state.makeOptions->Append('\n');
        }
        if (!StartsWith(option, kClassPathOption)) {
            hash = HashLine(hash, option);
            continue;
        }
        hash = HashLine(hash, kClassPathOption);
        char* entries = CopyText(option + std::strlen(kClassPathOption));
        const char separator[2] = {kClassPathSeparator, '\0'};
        char* cursor = nullptr;
        while (char* entry = NextListToken(entries, separator, &cursor)) {
            hash = HashStamped(hash, entry, classPathBytes);
            if (*filledDirectory == nullptr && IsFilledDirectory(entry)) *filledDirectory = entry;
        }
        if (*filledDirectory) {
            KV_TRACE("class-data sharing: off (the class path holds the folder %s, which the VM cannot archive)",
                     *filledDirectory);
            *filledDirectory = "";  // the text goes with entries
        }
        std::free(entries);
    }
    for (int v = 0; v < 2; ++v) {
        hash = HashLine(hash, kOptionVariables[v]);
        for (int i = 0; i < variables[v].count; ++i) hash = HashLine(hash, variables[v].items[i]);
    }
    return hash;
}

void Append(ArgVector& args, const char* text) {
    char** items = static_cast<char**>(std::realloc(args.items, sizeof(char*) * static_cast<std::size_t>(args.count + 1)));
    if (!items) std::abort();
    args.items = items;
    args.items[args.count++] = CopyText(text);
}

void AppendQuiet(ArgVector& args, const Kind& kind) {
    for (const char* quiet : kQuietOptions) Append(args, quiet);
    if (&kind == &kAotCache) Append(args, kQuietAotOption);
}

void AppendWithPath(ArgVector& args, const char* option, const char* path) {
    StringBuilder text;
    text.Append(option);
    text.Append(path);
    Append(args, text.c_str());
}

bool JoinPath(char* out, std::size_t cap, const char* dir, const char* name) {
    const int n = std::snprintf(out, cap, "%s%s", dir, name);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

// "<dir><key><middle><suffix>" into out.
bool KeyedPath(char* out, std::size_t cap, const char* middle, const char* suffix) {
    const int n = std::snprintf(out, cap, "%s%s%s%s", g_state.dir, g_state.key, middle, suffix);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

bool ProcessPath(char* out, std::size_t cap, unsigned long pid, const char* suffix) {
    char middle[24];
    std::snprintf(middle, sizeof middle, ".%lu", pid);
    return KeyedPath(out, cap, middle, suffix);
}

// A published archive of this key whose size matches its name: its path.
// Others of this key are damaged and removed.
bool FindArchive(char* path, std::size_t cap) {
    bool found = false;
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(g_state.dir, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        uint64_t named = 0;
        if (entry.isDirectory || !ParseArchiveName(entry.name, g_state.key, &named, g_state.kind->published)) continue;
        char candidate[plat::kLongPathCapacity];
        if (!JoinPath(candidate, sizeof candidate, g_state.dir, entry.name)) continue;
        uint64_t actual = 0;
        if (!found && plat::OwnFileSize(candidate, &actual) && actual == named && named >= kSmallestArchive) {
            found = JoinPath(path, cap, g_state.dir, entry.name);
            continue;
        }
        KV_TRACE("class-data sharing: archive %s damaged or not ours, removed", candidate);
        plat::DeleteCacheFile(candidate);
    }
    return found;
}

// The marker of a maker that made no archive, younger than a day.
bool RecentlyFailed(const char* marker) {
    uint64_t size = 0;
    uint64_t time = 0;
    if (!plat::PathStamp(marker, &size, &time)) return false;
    const uint64_t now = plat::CurrentFileTime();
    return now >= time && now - time < kRetryAfter;
}

// True while a maker of this key is at work: it holds its marker.
bool MakerAtWork() {
    char marker[plat::kLongPathCapacity];
    if (!KeyedPath(marker, sizeof marker, "", ".making")) return false;
    uint64_t size = 0;
    uint64_t time = 0;
    if (!plat::PathStamp(marker, &size, &time)) return false;
    plat::Handle unused = plat::ClaimUnused(marker);
    if (unused == nullptr) return true;
    plat::DropUnusedClaim(unused, marker);  // a maker that ended
    return false;
}

// Keeps only the newest published archive (by time, then name) and removes
// stale temporary files and records: of two makers at once, one archive
// stays, whichever order their steps took.
void RemoveOlderFiles() {
    struct Newest {
        char name[sizeof(plat::DirEntry::name)] = {};
        uint64_t time = 0;
        bool any = false;
    } newest;
    const uint64_t now = plat::CurrentFileTime();
    for (int pass = 0; pass < 2; ++pass) {
        plat::DirListing listing;
        plat::DirEntry entry;
        for (plat::ListStatus s = listing.First(g_state.dir, &entry); s == plat::ListStatus::Ok;
             s = listing.Next(&entry)) {
            if (entry.isDirectory) continue;
            char path[plat::kLongPathCapacity];
            if (!JoinPath(path, sizeof path, g_state.dir, entry.name)) continue;
            uint64_t size = 0;
            uint64_t time = 0;
            if (!plat::PathStamp(path, &size, &time)) continue;
            if (EndsWith(entry.name, ".jsa") || EndsWith(entry.name, ".aot")) {
                const bool newer = !newest.any || time > newest.time ||
                                   (time == newest.time && std::strcmp(entry.name, newest.name) > 0);
                if (pass == 0 && newer) {
                    std::memcpy(newest.name, entry.name, sizeof newest.name);
                    newest.time = time;
                    newest.any = true;
                } else if (pass == 1 && std::strcmp(entry.name, newest.name) != 0 && plat::DeleteCacheFile(path)) {
                    KV_TRACE("class-data sharing: older archive %s removed", path);
                }
            } else if (pass == 1 &&
                       (EndsWith(entry.name, ".tmp") || EndsWith(entry.name, ".none") || EndsWith(entry.name, ".lst") ||
                        EndsWith(entry.name, ".aotconf") || EndsWith(entry.name, ".job")) &&
                       now >= time && now - time >= kStaleTemporary) {
                plat::DeleteCacheFile(path);
            }
        }
    }
}

// The runtime's own archive of its class library, beside its library: a VM
// without one (another make, or a runtime built without sharing) cannot
// share the application's classes either.
bool HasBaseArchive(const char* library) {
    char path[plat::kLongPathCapacity];
    const int n = std::snprintf(path, sizeof path, "%s", library);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    char* cut = nullptr;
    for (char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') cut = p;
    }
    if (cut == nullptr) return false;
    for (const char* name : {"classes.jsa", "classes_nocoops.jsa"}) {
        std::snprintf(cut + 1, sizeof path - static_cast<std::size_t>(cut + 1 - path), "%s", name);
        uint64_t size = 0;
        uint64_t time = 0;
        if (plat::PathStamp(path, &size, &time)) return true;
    }
    return false;
}

bool IsHex(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The application's cache folder into g_state.dir; false (traced) when it
// cannot be had.
bool FindApplicationFolder() {
    char exe[plat::kLongPathCapacity] = {};
    const uint32_t exeLength = plat::GetExePath(exe, sizeof exe);
    if (exeLength == 0 || exeLength >= sizeof exe) {
        KV_TRACE("class-data sharing: off (the executable's path is not known)");
        return false;
    }
    char application[64];
    ApplicationKey(exe, MainClassSlash(), application, sizeof application);
    if (plat::PrivateCacheDir(application, g_state.dir, sizeof g_state.dir) == 0) {
        KV_TRACE("class-data sharing: off (no private cache folder for %s, error %u)", application,
                 static_cast<unsigned>(plat::LastError()));
        g_state.dir[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

bool SharingRecording() { return g_state.mode.load() == Mode::Record; }

uint64_t HashText(uint64_t hash, const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= kFnvPrime;
    }
    return hash;
}

bool IsSharingOption(const char* option) {
    for (const char* prefix : kUserSharingPrefixes) {
        if (StartsWith(option, prefix)) return true;
    }
    return false;
}

bool IsKeyOption(const char* option) {
    if (StartsWith(option, "-D")) {
        const char* name = option + 2;
        return StartsWith(option, kClassPathOption) || StartsWith(name, "jdk.module.") ||
               StartsWith(name, "java.system.class.loader=");
    }
    for (const char* assertions : {"-ea", "-da", "-esa", "-dsa", "-enableassertions", "-disableassertions",
                                   "-enablesystemassertions", "-disablesystemassertions", "-verbose"}) {
        if (IsSwitchOrWithColon(option, assertions)) return false;
    }
    return !StartsWith(option, "-Xss");
}

bool ParseArchiveName(const char* name, const char* key, uint64_t* size, const char* extension) {
    const std::size_t k = std::strlen(key);
    if (k == 0 || std::strncmp(name, key, k) != 0 || name[k] != '.') return false;
    const char* p = name + k + 1;
    uint64_t value = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (p - digits >= 19) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == digits || std::strcmp(p, extension) != 0) return false;
    *size = value;
    return true;
}

void ApplicationKey(const char* exePath, const char* mainClass, char* out, std::size_t cap) {
    if (cap == 0) return;
    const char* base = exePath;
    for (const char* p = exePath; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    std::size_t stem = std::strlen(base);
    if (stem > 4 && (EndsWith(base, ".exe") || EndsWith(base, ".EXE"))) stem -= 4;
    if (stem > 40) stem = 40;
    char name[41];
    for (std::size_t i = 0; i < stem; ++i) {
        const char c = base[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && i > 0);
        name[i] = plain ? c : '_';
    }
    name[stem] = '\0';
    uint64_t hash = HashLine(kFnvOffset, exePath);
    hash = HashLine(hash, mainClass);
    std::snprintf(out, cap, "%s-%016llx", stem ? name : "app", static_cast<unsigned long long>(hash));
}

void AddSharingOptions(ArgVector& args, const char* library) {
    ResetClassDataSharing();
    const char* setting = SettingText(kClassDataSharing);
    if (std::strcmp(setting, "auto") != 0) return;
    const int feature = RuntimeFeatureVersion(library);
    if (feature < kSharingFeatureVersion) {
        KV_TRACE("class-data sharing: off (runtime version %d, needs %d or later)", feature, kSharingFeatureVersion);
        return;
    }
    if (!HasBaseArchive(library)) {
        KV_TRACE("class-data sharing: off (the runtime has no base archive beside %s)", library);
        return;
    }
    g_state.kind = feature >= kAotCacheFeatureVersion ? &kAotCache : &kClassList;
    const Kind& kind = *g_state.kind;
    const char* which = nullptr;
    ArgVector variables[2];
    for (int v = 0; v < 2; ++v) {
        char* text = VariableOptions(kOptionVariables[v]);
        variables[v] = SplitArguments(text);
        std::free(text);
    }
    const bool chosen = AnySharingOption(args, &which) || AnySharingOption(variables[0], &which) ||
                        AnySharingOption(variables[1], &which);
    uint64_t classPathBytes = 0;
    const char* filledDirectory = nullptr;
    g_state.makeOptions = new StringBuilder();
    const uint64_t key = chosen ? 0 : ArchiveKey(args, variables, library, &classPathBytes, &filledDirectory);
    for (ArgVector& v : variables) FreeArguments(v);
    if (chosen) {
        KV_TRACE("class-data sharing: off (the option %s chooses it)", which);
        return;
    }
    if (filledDirectory) return;
    std::snprintf(g_state.key, sizeof g_state.key, "%016llx", static_cast<unsigned long long>(key));
    if (!FindApplicationFolder()) return;

    char archive[plat::kLongPathCapacity];
    if (FindArchive(archive, sizeof archive)) {
        AppendQuiet(args, kind);
        AppendWithPath(args, kind.useOption, archive);
        g_state.mode = Mode::Use;
        KV_TRACE("class-data sharing: using %s %s", kind.name, archive);
        return;
    }
    if (MakerAtWork()) {
        KV_TRACE("class-data sharing: off (the %s of %s is still being made)", kind.name, g_state.key);
        return;
    }
    char marker[plat::kLongPathCapacity];
    if (!KeyedPath(marker, sizeof marker, "", ".none")) return;
    if (RecentlyFailed(marker)) {
        KV_TRACE("class-data sharing: off (a maker of today made no %s: %s)", kind.name, marker);
        return;
    }
    uint64_t room = 0;
    if (!plat::FreeSpace(g_state.dir, &room) || room < kSpareBytes + 2 * classPathBytes) {
        KV_TRACE("class-data sharing: off (too little room in %s)", g_state.dir);
        return;
    }
    // The maker reads its options a line each.
    if (std::strchr(library, '\n') || std::strchr(library, '\r') || std::strchr(g_state.makeOptions->c_str(), '\r')) {
        KV_TRACE("class-data sharing: off (a line break in the options)");
        return;
    }
    if (!ProcessPath(g_state.record, sizeof g_state.record, plat::CurrentProcessId(), kRecorded)) return;
    // The VM only warns when it cannot create the record, on the
    // application's standard error: a folder that cannot take it means no
    // recording.
    {
        plat::File probe = plat::CreateForWrite(g_state.record);
        if (!probe.valid()) {
            KV_TRACE("class-data sharing: off (%s cannot be written, error %u)", g_state.record,
                     static_cast<unsigned>(plat::LastError()));
            return;
        }
    }
    std::snprintf(g_state.library, sizeof g_state.library, "%s", library);
    AppendQuiet(args, kind);
    AppendWithPath(args, kRecordOption, g_state.record);
    g_state.mode = Mode::Record;
    static bool registered = false;
    if (!registered) registered = std::atexit(FinishAtProcessExit) == 0;
    KV_TRACE("class-data sharing: recording for the %s into %s", kind.name, g_state.record);
}

void FinishClassDataSharing() { Publish(true); }

namespace {

void FinishAtProcessExit() {
    Publish(false);
    PublishMade();
}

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
    Mode expected = Mode::Record;
    if (!g_state.mode.compare_exchange_strong(expected, Mode::Done)) return;
    const Kind& kind = *g_state.kind;
    uint64_t size = 0;
    if (!vmEnded || !plat::OwnFileSize(g_state.record, &size) || size == 0) {
        plat::DeleteCacheFile(g_state.record);
        if (vmEnded) KV_TRACE("class-data sharing: the runtime recorded nothing");
        return;
    }
    const unsigned long pid = plat::CurrentProcessId();
    char job[plat::kLongPathCapacity];
    bool written = ProcessPath(job, sizeof job, pid, ".job");
    if (written) {
        plat::File file = plat::CreateForWrite(job);
        StringBuilder text;
        text.Append(kJobHeader);
        text.Append("\nkind ");
        text.Append(kind.name);
        text.Append("\nlibrary ");
        text.Append(g_state.library);
        text.Append("\n");
        text.Append(g_state.makeOptions ? g_state.makeOptions->c_str() : "");
        written = file.valid() && WriteText(file, text.c_str());
    }
    char exe[plat::kLongPathCapacity] = {};
    const uint32_t exeLength = plat::GetExePath(exe, sizeof exe);
    if (!written || exeLength == 0 || exeLength >= sizeof exe || !plat::StartDetachedSelf(exe, kSharingMakerSwitch, pid)) {
        KV_TRACE("class-data sharing: no maker could be started (error %u)", static_cast<unsigned>(plat::LastError()));
        plat::DeleteCacheFile(job);
        plat::DeleteCacheFile(g_state.record);
        return;
    }
    KV_TRACE("class-data sharing: maker started for %s", g_state.record);
}

// The maker's end: the file its VM wrote is published under its size, or a
// marker keeps later runs from trying again today. Runs once, when the VM
// returns and at the exit the VM ends the process with.
void PublishMade() {
    Mode expected = Mode::Make;
    if (!g_state.mode.compare_exchange_strong(expected, Mode::Done)) return;
    const Kind& kind = *g_state.kind;
    plat::DeleteCacheFile(g_state.record);
    uint64_t size = 0;
    if (!plat::OwnFileSize(g_state.temporary, &size) || size < kSmallestArchive) {
        plat::DeleteCacheFile(g_state.temporary);
        char marker[plat::kLongPathCapacity];
        if (KeyedPath(marker, sizeof marker, "", ".none")) plat::CreateForWrite(marker);
        KV_TRACE("class-data sharing: the runtime made no %s", kind.name);
        return;
    }
    char middle[32];
    std::snprintf(middle, sizeof middle, ".%llu", static_cast<unsigned long long>(size));
    char archive[plat::kLongPathCapacity];
    if (!KeyedPath(archive, sizeof archive, middle, kind.published) ||
        !plat::RenameReplacing(g_state.temporary, archive)) {
        plat::DeleteCacheFile(g_state.temporary);
        KV_TRACE("class-data sharing: the %s could not be put in place", kind.name);
        return;
    }
    KV_TRACE("class-data sharing: %s %s made", kind.name, archive);
    RemoveOlderFiles();
}

// The job of the recording run recorderId: its key into g_state.key and its
// path into out. False when there is none.
bool FindJob(unsigned long recorderId, char* out, std::size_t cap) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%lu.job", recorderId);
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(g_state.dir, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        if (entry.isDirectory || std::strlen(entry.name) != 16 + std::strlen(suffix) || !IsHex(entry.name, 16) ||
            std::strcmp(entry.name + 16, suffix) != 0)
            continue;
        std::memcpy(g_state.key, entry.name, 16);
        g_state.key[16] = '\0';
        return JoinPath(out, cap, g_state.dir, entry.name);
    }
    return false;
}

// The job's text, whole; nullptr when it cannot be read or is too large.
char* ReadJob(const char* path) {
    uint64_t size = 0;
    if (!plat::OwnFileSize(path, &size) || size == 0 || size >= kJobCapacity) return nullptr;
    plat::File file = plat::OpenForRead(path);
    if (!file.valid()) return nullptr;
    char* text = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1));
    if (!text) std::abort();
    std::size_t have = 0;
    for (;;) {
        uint32_t got = 0;
        if (!plat::ReadOnce(file, text + have, static_cast<uint32_t>(size - have), &got)) break;
        if (got == 0) break;
        have += got;
        if (have == size) break;
    }
    if (have != size) {
        std::free(text);
        return nullptr;
    }
    return text;
}

}  // namespace

void RunSharingMaker(unsigned long recorderId) {
    ResetClassDataSharing();
    plat::SetPriorityClass(kIdlePriority);
    if (recorderId == 0 || !FindApplicationFolder()) return;
    char job[plat::kLongPathCapacity];
    if (!FindJob(recorderId, job, sizeof job)) {
        KV_TRACE("class-data sharing maker: no job of process %lu", recorderId);
        return;
    }
    // Held until this process ends: starts meanwhile go without sharing.
    char marker[plat::kLongPathCapacity];
    if (!KeyedPath(marker, sizeof marker, "", ".making") || !plat::ClaimInUse(marker)) {
        KV_TRACE("class-data sharing maker: the marker of %s cannot be held", g_state.key);
        return;
    }
    plat::WaitForProcessEnd(recorderId, kRecorderWaitMs);
    char* text = ReadJob(job);
    plat::DeleteCacheFile(job);
    if (text == nullptr) {
        KV_TRACE("class-data sharing maker: the job %s cannot be read", job);
        return;
    }
    // "header\nkind K\nlibrary L\n" then the options, one a line.
    ArgVector options{};
    char* cursor = nullptr;
    const char* header = NextListToken(text, "\n", &cursor);
    const char* kindLine = NextListToken(nullptr, "\n", &cursor);
    const char* libraryLine = NextListToken(nullptr, "\n", &cursor);
    bool good = header && kindLine && libraryLine && std::strcmp(header, kJobHeader) == 0 &&
                StartsWith(libraryLine, "library ");
    if (good && std::strcmp(kindLine, "kind cache") == 0) {
        g_state.kind = &kAotCache;
    } else if (good && std::strcmp(kindLine, "kind archive") == 0) {
        g_state.kind = &kClassList;
    } else {
        good = false;
    }
    const Kind& kind = *g_state.kind;
    uint64_t recorded = 0;
    good = good && ProcessPath(g_state.record, sizeof g_state.record, recorderId, kRecorded) &&
           plat::OwnFileSize(g_state.record, &recorded) && recorded > 0 &&
           ProcessPath(g_state.temporary, sizeof g_state.temporary, plat::CurrentProcessId(), ".tmp");
    if (!good) {
        KV_TRACE("class-data sharing maker: the job %s or its record is not usable", job);
        plat::DeleteCacheFile(g_state.record);
        std::free(text);
        return;
    }
    std::snprintf(g_state.library, sizeof g_state.library, "%s", libraryLine + 8);
    Append(options, kDumpSwitch);
    AppendWithPath(options, kDumpFromOption, g_state.record);
    AppendWithPath(options, kDumpToOption, g_state.temporary);
    if (kind.linkOption) Append(options, kind.linkOption);
    AppendQuiet(options, kind);
    while (const char* option = NextListToken(nullptr, "\n", &cursor)) Append(options, option);
    std::free(text);
    for (int i = 0; TraceOn() && i < options.count; ++i) TraceLine("class-data sharing maker: VM option %s", options.items[i]);

    // The VM ends the process once it has written the file; the exit hook
    // publishes it then.
    g_state.mode = Mode::Make;
    static bool registered = false;
    if (!registered) registered = std::atexit(FinishAtProcessExit) == 0;
    PrepareLibrarySearch(g_state.library, g_state.library);
    plat::Handle library = plat::LoadLib(g_state.library);
    const auto create =
        library ? reinterpret_cast<CreateJavaVMFn>(plat::LibSymbol(library, "JNI_CreateJavaVM")) : nullptr;
    if (create) {
        auto* vmOptions =
            static_cast<JavaVMOption*>(std::calloc(static_cast<std::size_t>(options.count), sizeof(JavaVMOption)));
        if (!vmOptions) std::abort();
        // In the platform encoding, as the VM reads them.
        for (int i = 0; i < options.count; ++i) {
            vmOptions[i].optionString = plat::ToPlatformEncoding(options.items[i]);
            if (!vmOptions[i].optionString) std::abort();
        }
        JavaVMInitArgs init{};
        init.version = JNI_VERSION_1_2;
        init.nOptions = options.count;
        init.options = vmOptions;
        init.ignoreUnrecognized = JNI_FALSE;
        JavaVM* vm = nullptr;
        JNIEnv* env = nullptr;
        const jint created = create(&vm, reinterpret_cast<void**>(&env), &init);
        KV_TRACE("class-data sharing maker: the VM returned %d", static_cast<int>(created));
        if (created == JNI_OK && vm) vm->DestroyJavaVM();
        for (int i = 0; i < options.count; ++i) std::free(vmOptions[i].optionString);
        std::free(vmOptions);
    } else {
        KV_TRACE("class-data sharing maker: %s cannot be loaded", g_state.library);
    }
    PublishMade();
    FreeArguments(options);
}

void ResetClassDataSharing() {
    g_state.mode = Mode::Off;
    g_state.kind = &kClassList;
    g_state.dir[0] = '\0';
    g_state.key[0] = '\0';
    g_state.record[0] = '\0';
    g_state.temporary[0] = '\0';
    g_state.library[0] = '\0';
    delete g_state.makeOptions;
    g_state.makeOptions = nullptr;
}

}  // namespace kv
