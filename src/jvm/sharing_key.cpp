#include "jvm/sharing_key.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/fnv1a.h"
#include "common/list_token.h"
#include "jvm/discover.h"
#include "jvm/sharing_state.h"
#include "platform/platform.h"
#include "report/trace.h"

namespace kv {

namespace {

using sharing::StartsWith;

constexpr const char* kClassPathOption = "-Djava.class.path=";
// Changing what a key covers changes this line, so no run maps an archive
// keyed the older way.
// (3: the runtime's modules image and release file joined the key.)
constexpr const char* kKeyVersion = "kelvora class-data sharing 3";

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

// A switch alone or with a ':' and what follows.
bool IsSwitchOrWithColon(const char* option, const char* name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(option, name, n) == 0 && (option[n] == '\0' || option[n] == ':');
}

uint64_t HashLine(uint64_t hash, const char* text) {
    hash = Fnv1a(hash, text, std::strlen(text));
    return Fnv1a(hash, "\n", 1);
}

uint64_t HashNumber(uint64_t hash, uint64_t value) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(value));
    return Fnv1a(hash, text, static_cast<std::size_t>(n));
}

// A path (below base: "./" and its path there).
uint64_t HashPath(uint64_t hash, const char* path, const char* base) {
    const std::size_t n = base ? std::strlen(base) : 0;
    if (n > 0 && std::strncmp(path, base, n) == 0 && (path[n] == '/' || path[n] == '\\')) {
        hash = Fnv1a(hash, "./", 2);
        return HashLine(hash, path + n + 1);
    }
    return HashLine(hash, path);
}

// A path as HashPath gives it, then its size and time ("-" when it is not
// there).
uint64_t HashStamped(uint64_t hash, const char* path, uint64_t* size, const char* base) {
    hash = HashPath(hash, path, base);
    uint64_t bytes = 0;
    uint64_t time = 0;
    if (!plat::PathStamp(path, &bytes, &time)) return HashLine(hash, "-");
    if (size) *size += bytes;
    return HashNumber(HashNumber(hash, bytes), time);
}

uint64_t HashRuntimeFiles(uint64_t hash, const char* library, const char* base) {
    char home[plat::kLongPathCapacity];
    const int n = std::snprintf(home, sizeof home, "%s", library);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof home) return HashLine(hash, "-");
    for (int level = 0; level < 3; ++level) {
        char* cut = nullptr;
        for (char* p = home; *p; ++p)
            if (*p == '/' || *p == '\\') cut = p;
        if (cut == nullptr) return HashLine(hash, "-");
        *cut = '\0';
    }
    for (const char* name : {"/lib/modules", "/release"}) {
        char path[plat::kLongPathCapacity];
        const int m = std::snprintf(path, sizeof path, "%s%s", home, name);
        hash = m > 0 && static_cast<std::size_t>(m) < sizeof path ? HashStamped(hash, path, nullptr, base)
                                                                   : HashLine(hash, "-");
    }
    return hash;
}

// An option's value after its name, or nullptr.
const char* ValueAfter(const char* option, const char* name) {
    return StartsWith(option, name) ? option + std::strlen(name) : nullptr;
}

// What a runtime's default collector follows, which from feature version 26
// on is part of a cache's key: with a collector named in the options
// nothing (the option is in the key already); otherwise whether the VM
// counts the machine as "server class", at least 2 active processors and
// 1792 MiB of memory as it counts them (the container's limits unless
// -XX:-UseContainerSupport, -XX:ActiveProcessorCount=N), unless
// -XX:+NeverActAsServerClassMachine or else -XX:+AlwaysActAsServerClassMachine
// decides it. The VM reads JAVA_TOOL_OPTIONS, then its options, then
// _JAVA_OPTIONS: the last of a flag wins.
uint64_t HashCollectorFact(uint64_t hash, const ArgVector& args, const ArgVector* variables, int feature,
                           const plat::MachineSize* machine) {
    if (feature < kCollectorKeyFeatureVersion) return hash;
    static constexpr const char* kCollectors[] = {"UseSerialGC", "UseParallelGC", "UseG1GC", "UseZGC",
                                                  "UseShenandoahGC", "UseEpsilonGC"};
    bool chosen[sizeof kCollectors / sizeof kCollectors[0]] = {};
    bool never = false;
    bool always = false;
    bool containerLimits = true;
    long processors = 0;
    const ArgVector* lists[3] = {&variables[0], &args, &variables[1]};
    for (const ArgVector* list : lists) {
        for (int i = 0; i < list->count; ++i) {
            const char* option = list->items[i];
            if (!StartsWith(option, "-XX:")) continue;
            const char sign = option[4];
            const char* flag = option + 5;
            if (const char* count = ValueAfter(option, "-XX:ActiveProcessorCount=")) processors = std::strtol(count, nullptr, 10);
            if (sign != '+' && sign != '-') continue;
            for (std::size_t c = 0; c < sizeof kCollectors / sizeof kCollectors[0]; ++c)
                if (std::strcmp(flag, kCollectors[c]) == 0) chosen[c] = sign == '+';
            if (std::strcmp(flag, "NeverActAsServerClassMachine") == 0) never = sign == '+';
            if (std::strcmp(flag, "AlwaysActAsServerClassMachine") == 0) always = sign == '+';
            if (std::strcmp(flag, "UseContainerSupport") == 0) containerLimits = sign == '+';
        }
    }
    for (const bool named : chosen)
        if (named) return hash;
    int server = never ? 0 : always ? 1 : -1;  // -1: the machine decides
    if (server < 0) {
        const plat::MachineSize size = machine ? *machine : plat::ProcessMachineSize(containerLimits);
        const uint64_t count = processors > 0 ? static_cast<uint64_t>(processors) : size.processors;
        server = count >= 2 && size.memory >= kServerClassMemory ? 1 : 0;
        KV_TRACE("class-data sharing: the key holds a %s class machine (%llu processors, %llu MiB)",
                 server ? "server" : "client", static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(size.memory >> 20));
    }
    return HashLine(hash, server ? "collector of a server class machine" : "collector of a client class machine");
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

// The options of the key the maker's VM takes too: those that shape the
// archive (the class path, module options, heap sizes and -XX flags);
// agents and the like stay out of a dump.
bool IsMakeOption(const char* option) {
    return StartsWith(option, "-D") || StartsWith(option, "-XX:") || StartsWith(option, "-Xmx") ||
           StartsWith(option, "-Xms") || StartsWith(option, "-Xmn") || StartsWith(option, "--");
}

}  // namespace

uint64_t ArchiveKey(const char* kindName, const ArgVector& args, const ArgVector* variables, const char* library,
                    int feature, StringBuilder* makeOptions, uint64_t* classPathBytes, const char** filledDirectory,
                    const char* base, const plat::MachineSize* machine) {
    uint64_t hash = HashLine(kFnv1aOffset, kKeyVersion);
    hash = HashLine(hash, kindName);
    // The library by its path: the runtime's build is told by its modules
    // image (the classes an archive holds) and its release file, two folders
    // above the library (lib/server, bin/server), so that a runtime rebuilt
    // or relinked in place never maps an archive of the one before; a
    // package that strips the library (deb, rpm, a container image) leaves
    // the same build.
    hash = HashPath(hash, library, base);
    hash = HashRuntimeFiles(hash, library, base);
    for (int i = 0; i < args.count; ++i) {
        const char* option = args.items[i];
        if (!IsKeyOption(option)) continue;
        if (IsMakeOption(option)) {
            makeOptions->Append(option);
            makeOptions->Append('\n');
        }
        if (!StartsWith(option, kClassPathOption)) {
            hash = HashLine(hash, option);
            continue;
        }
        hash = HashLine(hash, kClassPathOption);
        char* entries = sharing::CopyText(option + std::strlen(kClassPathOption));
        const char separator[2] = {kClassPathSeparator, '\0'};
        char* cursor = nullptr;
        while (char* entry = NextListToken(entries, separator, &cursor)) {
            hash = HashStamped(hash, entry, classPathBytes, base);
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
        hash = HashLine(hash, kSharingOptionVariables[v]);
        for (int i = 0; i < variables[v].count; ++i) hash = HashLine(hash, variables[v].items[i]);
    }
    return HashCollectorFact(hash, args, variables, feature, machine);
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
    if (stem > 4 && (sharing::EndsWith(base, ".exe") || sharing::EndsWith(base, ".EXE"))) stem -= 4;
    if (stem > 40) stem = 40;
    char name[41];
    for (std::size_t i = 0; i < stem; ++i) {
        const char c = base[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && i > 0);
        name[i] = plain ? c : '_';
    }
    name[stem] = '\0';
    uint64_t hash = HashLine(kFnv1aOffset, exePath);
    hash = HashLine(hash, mainClass);
    std::snprintf(out, cap, "%s-%016llx", stem ? name : "app", static_cast<unsigned long long>(hash));
}

}  // namespace kv
