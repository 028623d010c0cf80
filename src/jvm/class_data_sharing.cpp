#include "jvm/class_data_sharing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/list_token.h"
#include "common/string_builder.h"
#include "jvm/discover.h"
#include "platform/platform.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

namespace {

// The VM's sharing messages would land in the middle of the application's
// output (an archive it cannot use is reported on standard output).
constexpr const char* kQuietOptions[] = {"-Xlog:cds=off", "-Xlog:cds+dynamic=off"};
constexpr const char* kUseOption = "-XX:SharedArchiveFile=";
constexpr const char* kMakeOption = "-XX:ArchiveClassesAtExit=";
constexpr const char* kClassPathOption = "-Djava.class.path=";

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
};
// The environment variables the VM reads options from itself.
constexpr const char* kOptionVariables[] = {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"};
constexpr uint32_t kVariableCapacity = 32767;

// The VM ends the whole process with an error when it cannot write the
// archive at exit, so a first run asks for it only with room to spare: this
// much, plus twice the size of the class path.
constexpr uint64_t kSpareBytes = uint64_t{256} << 20;
// No archive the VM writes is smaller; a shorter file is damaged.
constexpr uint64_t kSmallestArchive = 4096;
// A first run whose VM wrote no archive keeps later runs from trying again
// for a day; a temporary file untouched for an hour belongs to a run that
// died while writing it.
constexpr uint64_t kFileTimeHour = uint64_t{36000000000};
constexpr uint64_t kRetryAfter = 24 * kFileTimeHour;
constexpr uint64_t kStaleTemporary = kFileTimeHour;

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

enum class Mode { Off, Use, Make, Done };

struct State {
    std::atomic<Mode> mode{Mode::Off};
    int added = 0;              // options appended to the VM's
    char dir[plat::kLongPathCapacity] = {};   // the application's cache folder, with its separator
    char key[17] = {};          // this run's archive key
    char temporary[plat::kLongPathCapacity] = {};
};
State g_state;

void Publish(bool vmEnded);
void FinishAtProcessExit();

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

uint64_t HashNumber(uint64_t hash, uint64_t value) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(value));
    return HashText(hash, text, static_cast<std::size_t>(n));
}

uint64_t HashLine(uint64_t hash, const char* text) {
    hash = HashText(hash, text, std::strlen(text));
    return HashText(hash, "\n", 1);
}

// True for a directory with anything in it: the VM refuses to write an
// archive then, and ends the process with an error as it exits.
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

// The key of this run's archive: the runtime library, every VM option (the
// class path as its entries, each with its size and time) and the options
// the VM takes from the environment. *classPathBytes: the entries' sizes.
uint64_t ArchiveKey(const ArgVector& args, const ArgVector* variables, const char* library,
                    uint64_t* classPathBytes, const char** filledDirectory) {
    uint64_t hash = HashLine(kFnvOffset, "kelvora class-data sharing 1");
    hash = HashStamped(hash, library, nullptr);
    for (int i = 0; i < args.count; ++i) {
        const char* option = args.items[i];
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
    ++g_state.added;
}

void AddWithQuiet(ArgVector& args, const char* option, const char* path) {
    for (const char* quiet : kQuietOptions) Append(args, quiet);
    StringBuilder text;
    text.Append(option);
    text.Append(path);
    Append(args, text.c_str());
}

bool JoinPath(char* out, std::size_t cap, const char* dir, const char* name) {
    const int n = std::snprintf(out, cap, "%s%s", dir, name);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

// A published archive of this key whose size matches its name: its path.
// Others of this key are damaged and removed.
bool FindArchive(char* path, std::size_t cap) {
    bool found = false;
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(g_state.dir, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        uint64_t named = 0;
        if (entry.isDirectory || !ParseArchiveName(entry.name, g_state.key, &named)) continue;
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

// The marker of a first run whose VM wrote no archive, younger than a day.
bool RecentlyFailed(const char* marker) {
    uint64_t size = 0;
    uint64_t time = 0;
    if (!plat::PathStamp(marker, &size, &time)) return false;
    const uint64_t now = plat::CurrentFileTime();
    return now >= time && now - time < kRetryAfter;
}

// Keeps only the newest published archive (by time, then name) and removes
// stale temporary files: of two first runs at once, one archive stays,
// whichever order their steps took.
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
            if (EndsWith(entry.name, ".jsa")) {
                const bool newer = !newest.any || time > newest.time ||
                                   (time == newest.time && std::strcmp(entry.name, newest.name) > 0);
                if (pass == 0 && newer) {
                    std::memcpy(newest.name, entry.name, sizeof newest.name);
                    newest.time = time;
                    newest.any = true;
                } else if (pass == 1 && std::strcmp(entry.name, newest.name) != 0 && plat::DeleteCacheFile(path)) {
                    KV_TRACE("class-data sharing: older archive %s removed", path);
                }
            } else if (pass == 1 && (EndsWith(entry.name, ".tmp") || EndsWith(entry.name, ".none")) &&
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

}  // namespace

bool SharingArchiveAtExit() { return g_state.mode.load() == Mode::Make; }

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

bool ParseArchiveName(const char* name, const char* key, uint64_t* size) {
    const std::size_t k = std::strlen(key);
    if (k == 0 || std::strncmp(name, key, k) != 0 || name[k] != '.') return false;
    const char* p = name + k + 1;
    uint64_t value = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (p - digits >= 19) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == digits || std::strcmp(p, ".jsa") != 0) return false;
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
    g_state.added = 0;
    g_state.mode = Mode::Off;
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
    const uint64_t key = chosen ? 0 : ArchiveKey(args, variables, library, &classPathBytes, &filledDirectory);
    for (ArgVector& v : variables) FreeArguments(v);
    if (chosen) {
        KV_TRACE("class-data sharing: off (the option %s chooses it)", which);
        return;
    }
    if (filledDirectory) return;
    std::snprintf(g_state.key, sizeof g_state.key, "%016llx", static_cast<unsigned long long>(key));

    char exe[plat::kLongPathCapacity] = {};
    const uint32_t exeLength = plat::GetExePath(exe, sizeof exe);
    if (exeLength == 0 || exeLength >= sizeof exe) {
        KV_TRACE("class-data sharing: off (the executable's path is not known)");
        return;
    }
    char application[64];
    ApplicationKey(exe, MainClassSlash(), application, sizeof application);
    if (plat::PrivateCacheDir(application, g_state.dir, sizeof g_state.dir) == 0) {
        KV_TRACE("class-data sharing: off (no private cache folder for %s, error %u)", application,
                 static_cast<unsigned>(plat::LastError()));
        g_state.dir[0] = '\0';
        return;
    }

    char archive[plat::kLongPathCapacity];
    if (FindArchive(archive, sizeof archive)) {
        AddWithQuiet(args, kUseOption, archive);
        g_state.mode = Mode::Use;
        KV_TRACE("class-data sharing: using archive %s", archive);
        return;
    }

    char marker[plat::kLongPathCapacity];
    char markerName[32];
    std::snprintf(markerName, sizeof markerName, "%s.none", g_state.key);
    if (!JoinPath(marker, sizeof marker, g_state.dir, markerName)) return;
    if (RecentlyFailed(marker)) {
        KV_TRACE("class-data sharing: off (a run of today made no archive: %s)", marker);
        return;
    }
    uint64_t room = 0;
    if (!plat::FreeSpace(g_state.dir, &room) || room < kSpareBytes + 2 * classPathBytes) {
        KV_TRACE("class-data sharing: off (too little room in %s)", g_state.dir);
        return;
    }
    char temporaryName[64];
    std::snprintf(temporaryName, sizeof temporaryName, "%s.%lu.tmp", g_state.key, plat::CurrentProcessId());
    if (!JoinPath(g_state.temporary, sizeof g_state.temporary, g_state.dir, temporaryName)) return;
    // The VM ends the process when it cannot create the file at exit: it is
    // made here first, so a folder that cannot take it means no archive.
    {
        plat::File probe = plat::CreateForWrite(g_state.temporary);
        if (!probe.valid()) {
            KV_TRACE("class-data sharing: off (%s cannot be written, error %u)", g_state.temporary,
                     static_cast<unsigned>(plat::LastError()));
            return;
        }
    }
    AddWithQuiet(args, kMakeOption, g_state.temporary);
    g_state.mode = Mode::Make;
    static bool registered = false;
    if (!registered) registered = std::atexit(FinishAtProcessExit) == 0;
    KV_TRACE("class-data sharing: making archive %s at exit", g_state.temporary);
}

void FinishClassDataSharing() { Publish(true); }

namespace {

void FinishAtProcessExit() { Publish(false); }

// vmEnded: the VM went through its end (DestroyJavaVM or its exit), so an
// archive missing now is the VM's answer; otherwise the launcher ended the
// process itself and the VM never got to write one.
void Publish(bool vmEnded) {
    Mode expected = Mode::Make;
    if (!g_state.mode.compare_exchange_strong(expected, Mode::Done)) return;
    uint64_t size = 0;
    if (!plat::OwnFileSize(g_state.temporary, &size) || size < kSmallestArchive) {
        plat::DeleteCacheFile(g_state.temporary);
        if (!vmEnded) return;
        char marker[plat::kLongPathCapacity];
        char markerName[32];
        std::snprintf(markerName, sizeof markerName, "%s.none", g_state.key);
        if (JoinPath(marker, sizeof marker, g_state.dir, markerName)) plat::CreateForWrite(marker);
        KV_TRACE("class-data sharing: the runtime wrote no archive");
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s.%llu.jsa", g_state.key, static_cast<unsigned long long>(size));
    char archive[plat::kLongPathCapacity];
    if (!JoinPath(archive, sizeof archive, g_state.dir, name) || !plat::RenameReplacing(g_state.temporary, archive)) {
        plat::DeleteCacheFile(g_state.temporary);
        KV_TRACE("class-data sharing: the archive could not be put in place");
        return;
    }
    KV_TRACE("class-data sharing: archive %s made", archive);
    RemoveOlderFiles();
}

}  // namespace

void ResetClassDataSharing() {
    g_state.mode = Mode::Off;
    g_state.added = 0;
    g_state.dir[0] = '\0';
    g_state.key[0] = '\0';
    g_state.temporary[0] = '\0';
}

}  // namespace kv
