#include "jvm/locate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/list_token.h"
#include "jvm/discover.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

namespace {

// The value stays valid until the next call.
const char* ReadJavaHomeVariable() {
    static char* value = nullptr;
    std::free(value);
    value = plat::GetEnvCopy("JAVA_HOME");
    return value;
}

// The vendors' keys under HKEY_LOCAL_MACHINE, in search order: rows 0-2 are
// runtimes (JRE), rows 3-5 development kits.
constexpr const char* kVendorKeys[] = {
    "Software\\JavaSoft\\Java Runtime Environment", "Software\\IBM\\Java2 Runtime Environment",
    "Software\\JRockit\\Java Runtime Environment",  "Software\\JavaSoft\\Java Development Kit",
    "Software\\IBM\\Java Development Kit",          "Software\\JRockit\\Java Development Kit",
};

// Where a development kit keeps its runtime library, relative to its home.
constexpr const char* kJdkClient = "jre\\bin\\client\\jvm.dll";
constexpr const char* kJdkJrockit = "jre\\bin\\jrockit\\jvm.dll";
constexpr const char* kJdkServer = "jre\\bin\\server\\jvm.dll";
constexpr const char* kJdkClassic = "jre\\bin\\classic\\jvm.dll";

// The runtime library below JAVA_HOME that is taken whatever its version:
// a JDK's own runtime of the Java 8 layout. Today's layouts (lib/server,
// bin\server, ...) follow, judged by the version limits (ConsiderHome).
#ifdef _WIN32
constexpr const char* kJavaHomeLayouts[] = {"\\jre\\bin\\client\\jvm.dll"};
#else
constexpr const char* kJavaHomeLayouts[] = {"/jre/lib/amd64/server/libjvm.so"};
#endif

constexpr std::size_t kJavaHomeChars = kPathCapacity - 1;  // of JAVA_HOME's value
constexpr std::size_t kVersionNameCap = 256;  // registry subkey names
constexpr std::size_t kMaxKeyPath = 255;      // longest registry key path

constexpr std::size_t LongestLayout() {
    std::size_t longest = 0;
    for (const char* layout : kJavaHomeLayouts) {
        std::size_t n = 0;
        while (layout[n]) ++n;
        if (n > longest) longest = n;
    }
    return longest;
}

const LocateOps* g_ops = &kPlatformLocateOps;
// One spare byte beyond what the readers are told, so a value the registry
// hands back without a terminator still ends inside the buffer.
char g_javaHome[kPathCapacity + 1];
const char* g_jdkRelative = nullptr;

// Every file the methods 0-5 try, with its verdict in the trace.
bool Probe(const char* path) {
    const bool found = g_ops->probeFile(path);
    KV_TRACE("candidate %s: %s", path, found ? "accepted" : "missing");
    return found;
}

// Copies text into result when it fits with its terminator.
bool StoreResult(const char* text, char* result, std::size_t capacity) {
    const std::size_t n = std::strlen(text);
    if (n >= capacity) return false;
    std::memcpy(result, text, n + 1);
    return true;
}

// out = a + sep + b when it fits into cap bytes with the terminator.
bool JoinPath(char* out, std::size_t cap, const char* a, char sep, const char* b) {
    const std::size_t na = std::strlen(a);
    const std::size_t nb = std::strlen(b);
    if (na + 1 + nb >= cap) return false;
    std::memcpy(out, a, na);
    out[na] = sep;
    std::memcpy(out + na + 1, b, nb + 1);
    return true;
}

// A candidate built from a registry home and a relative path: it must fit the
// caller's result and a path buffer, and the file must exist.
bool TryJoined(const char* home, const char* relative, char* result, std::size_t capacity) {
    char candidate[kPathCapacity];
    if (!JoinPath(candidate, sizeof candidate, home, '\\', relative)) return false;
    if (std::strlen(candidate) >= capacity) return false;
    if (!Probe(candidate)) return false;
    return StoreResult(candidate, result, capacity);
}

bool VersionAcceptable(const char* name) {
    // The name's first character is its major version and its third its
    // minor one, each compared on its own against the minimum.
    if (std::strlen(name) < 3) return false;
    const uint32_t minimum = MinJavaVersion();
    const int requiredMajor = static_cast<int>(minimum >> 16);
    const int requiredMinor = static_cast<int>(minimum & 0xF);
    const int major = static_cast<signed char>(name[0]) - '0';
    const int minor = static_cast<signed char>(name[2]) - '0';
    return major >= requiredMajor && minor >= requiredMinor;
}

bool TryVersionKey(const char* vendorKey, const char* version, char* result, std::size_t capacity) {
    if (!VersionAcceptable(version)) return false;

    char keyPath[kMaxKeyPath + 1];
    if (!JoinPath(keyPath, sizeof keyPath, vendorKey, '\\', version)) return false;

    std::memset(g_javaHome, 0, sizeof g_javaHome);
    if (g_ops->readRegistryString(keyPath, "JavaHome", g_javaHome, kPathCapacity) != 0) {
        // Missing, too long or not a string: no home.
        std::memset(g_javaHome, 0, sizeof g_javaHome);
    }

    result[0] = '\0';
    char lib[kPathCapacity + 1] = {};
    if (g_ops->readRegistryString(keyPath, "RuntimeLib", lib, kPathCapacity) == 0 && lib[0] != '\0' &&
        std::strlen(lib) < capacity && Probe(lib)) {
        return StoreResult(lib, result, capacity);
    }

    if (g_javaHome[0] == '\0') return false;
    const char* configured = SettingText(kRuntimePath);
    if (configured[0] != '\0' && TryJoined(g_javaHome, configured, result, capacity)) return true;
    if (g_jdkRelative && TryJoined(g_javaHome, g_jdkRelative, result, capacity)) return true;
    return false;
}

bool SearchRegistry(int firstRow, int rowCount, char* result, std::size_t capacity) {
    for (int row = firstRow; row < firstRow + rowCount; ++row) {
        const char* vendorKey = kVendorKeys[row];
        char name[kVersionNameCap + 1] = {};
        if (g_ops->readRegistryString(vendorKey, "CurrentVersion", name, kVersionNameCap) == 0 &&
            TryVersionKey(vendorKey, name, result, capacity)) {
            return true;
        }
        plat::Handle key = g_ops->openKey(vendorKey);
        if (!key) continue;
        bool found = false;
        for (uint32_t index = 0; !found; ++index) {
            std::memset(name, 0, sizeof name);
            if (!g_ops->enumSubkey(key, index, name, kVersionNameCap)) break;
            found = TryVersionKey(vendorKey, name, result, capacity);
        }
        g_ops->closeKey(key);
        if (found) return true;
    }
    return false;
}

bool SearchConfiguredPaths(char* result, std::size_t capacity) {
    // Tokenized in place: afterwards the setting reads as its first entry.
    char* paths = MutableSettingText(kRuntimePath);
    if (!paths || paths[0] == '\0') return false;
    char* cursor = nullptr;
    while (char* entry = NextListToken(paths, ";", &cursor)) {
        if (std::strlen(entry) >= capacity) continue;
        if (Probe(entry)) return StoreResult(entry, result, capacity);
    }
    return false;
}

bool SearchJavaHome(char* result, std::size_t capacity) {
    const char* value = g_ops->getJavaHome();
    if (!value) {
        KV_TRACE("method 5: JAVA_HOME is not set");
        return false;
    }
    char home[kJavaHomeChars + 1];
    std::size_t n = 0;
    for (std::size_t i = 0; i < kJavaHomeChars && value[i] != '\0'; ++i) {
        if (value[i] != '"') home[n++] = value[i];
    }
    home[n] = '\0';
    const bool notice = !SettingFlag(kQuietJavaHome);
    for (const char* layout : kJavaHomeLayouts) {
        char candidate[kJavaHomeChars + LongestLayout() + 1];
        std::memcpy(candidate, home, n);
        std::strcpy(candidate + n, layout);
        // Standard error: standard output belongs to the application. Without
        // the notice the trace alone names it (Probe).
        if (notice) ReportNotice(candidate);
        if (std::strlen(candidate) >= capacity) continue;
        if (Probe(candidate)) return StoreResult(candidate, result, capacity);
    }
    // The layouts of today's JDKs (bin\server, bin\client, jre\bin\server;
    // Linux lib/server, lib/client), after the path above, so that what it
    // found stays found; judged by version and machine as the newer methods
    // judge their runtimes: a JAVA_HOME at a JDK older than the launcher
    // needs is passed over for the methods that follow.
    return ConsiderHome('5', "JAVA_HOME", home, result, capacity);
}

bool RunMethod(char digit, char* result, std::size_t capacity) {
    switch (digit) {
        case '0':
            return SearchConfiguredPaths(result, capacity);
        case '1':
            return SearchRegistry(0, 3, result, capacity);
        case '2':
            g_jdkRelative = kJdkClient;
            if (SearchRegistry(3, 1, result, capacity)) return true;
            g_jdkRelative = kJdkJrockit;
            return SearchRegistry(5, 1, result, capacity);
        case '3':
            g_jdkRelative = kJdkServer;
            return SearchRegistry(3, 1, result, capacity);
        case '4':
            g_jdkRelative = kJdkClassic;
            return SearchRegistry(3, 2, result, capacity);
        case '5':
            return SearchJavaHome(result, capacity);
        case '6':
        case '7':
        case '8':
        case '9':
            return RunDiscoveryMethod(digit, result, capacity);
        default:
            return false;
    }
}

}  // namespace

const LocateOps kPlatformLocateOps{
    plat::RegistryReadString, plat::RegistryOpenForRead, plat::RegistryEnumSubkey,  plat::RegistryClose,
    ProbeFile,                ReadJavaHomeVariable,      plat::RegistryReadStringAt, plat::RegistryOpenForReadAt,
};

void SetLocateOps(const LocateOps* ops) { g_ops = ops ? ops : &kPlatformLocateOps; }

const LocateOps& CurrentLocateOps() { return *g_ops; }

bool ProbeFile(const char* path) {
    if (!path || path[0] == '\0') return false;
#ifdef _WIN32
    std::FILE* f = plat::OpenStdioFile(path, "r");
#else
    // As every other file operation here: '\' written in a setting means '/'.
    const std::size_t n = std::strlen(path);
    char* native = static_cast<char*>(std::malloc(n + 1));
    if (!native) return false;
    for (std::size_t i = 0; i <= n; ++i) native[i] = path[i] == '\\' ? '/' : path[i];
    std::FILE* f = std::fopen(native, "r");
    std::free(native);
#endif
    if (!f) return false;
    std::fclose(f);
    // Some systems open a directory for reading; it is no runtime library.
    const uint32_t attributes = plat::FileAttributes(path);
    return attributes == plat::kInvalidAttributes || (attributes & plat::kAttributeDirectory) == 0;
}

bool LocateRuntime(char* result, std::size_t capacity) {
    if (!result || capacity == 0) return false;
    result[0] = '\0';
    BeginDiscovery();
    const char* order = SettingText(kSearchOrder);
    KV_TRACE("search order \"%s\"", order);
    for (std::size_t i = 0; order[i] != '\0'; ++i) {
        if (order[i] < '0' || order[i] > '9') continue;
#ifndef _WIN32
        if (order[i] >= '1' && order[i] <= '4' && g_ops == &kPlatformLocateOps) {
            KV_TRACE("method %c (Java 1.x registry keys): not on Linux", order[i]);
            continue;
        }
#endif
        if (order[i] <= '5') KV_TRACE("method %c", order[i]);
        if (RunMethod(order[i], result, capacity)) {
            if (order[i] >= '6')
                KV_TRACE("runtime: %s (Java %d) by method %c", result, ChosenFeatureVersion(), order[i]);
            else
                KV_TRACE("runtime: %s by method %c", result, order[i]);
            return true;
        }
    }
#if defined(_WIN32)
    // A 32-bit launcher sees the 32-bit registry view. When it found nothing
    // it can load, the 64-bit view may explain why: it is read for that only.
    if (sizeof(void*) == 4 && !RememberedMismatch().any) {
        for (std::size_t i = 0; order[i] != '\0'; ++i) {
            if (order[i] >= '6' && order[i] <= '8') RunDiscoveryMethod(order[i], result, capacity, true);
        }
    }
#endif
    KV_TRACE("runtime: none found");
    result[0] = '\0';
    return false;
}

namespace {

void ReportWrongArchitecture(const char* library, int feature, const BinaryHeader& header) {
    char version[32];
    if (feature > 0)
        std::snprintf(version, sizeof version, "%d", feature);
    else
        std::snprintf(version, sizeof version, "%s", "(version unknown)");
    const char* const args[] = {version, library, DescribeMachine(header), DescribeMachine(OwnBinaryHeader())};
    ReportErrorArgs(SettingText(kMsgWrongArchitecture), args, 4);
}

}  // namespace

static void DescribeWantedRuntime(char* out, std::size_t cap) {
    const int lowest = SettingNumber(kMinJavaFeature);
    const int highest = SettingNumber(kMaxJavaFeature);
    if (lowest > 0 && highest > 0 && lowest == highest)
        std::snprintf(out, cap, "Java %d", lowest);
    else if (lowest > 0 && highest > 0)
        std::snprintf(out, cap, "Java %d to %d", lowest, highest);
    else if (lowest > 0)
        std::snprintf(out, cap, "Java %d or later", lowest);
    else if (highest > 0)
        std::snprintf(out, cap, "Java %d or earlier", highest);
    else
        std::snprintf(out, cap, "%s", "Java of any version");
}

void ReportNoRuntime() {
    const Mismatch& m = RememberedMismatch();
    if (!m.any) {
        // The shipped text has no "%s"; a message that has them names the
        // runtime wanted and the launcher's machine.
        char wanted[64];
        DescribeWantedRuntime(wanted, sizeof wanted);
        const char* const args[] = {wanted, DescribeMachine(OwnBinaryHeader())};
        ReportErrorArgs(SettingText(kMsgNoRuntime), args, 2);
        return;
    }
    ReportWrongArchitecture(m.library, m.feature, m.header);
}

void ReportLoadFailure(const char* library) {
    // The loader's error, before any file below is read.
    const uint32_t loadError = plat::LastError();
    // Methods 0-5 take the first library that exists, whatever its machine;
    // one built for another machine is the usual reason it does not load.
    const BinaryHeader header = LibraryHeader(library);
    if (header.format != BinaryFormat::Unknown && !CanLoad(header)) {
        KV_TRACE("library %s: wrong architecture (%s, this launcher is %s)", library, DescribeMachine(header),
                 DescribeMachine(OwnBinaryHeader()));
        ReportWrongArchitecture(library, RuntimeFeatureVersion(library), header);
        return;
    }
    KV_TRACE("library %s: does not load (error %u)", library, static_cast<unsigned>(loadError));
    if (SettingFlag(kLoadFailureReason)) {
        plat::SetLastError(loadError);
        ReportErrorWithReason(SettingText(kMsgLoadJvm), library);
        return;
    }
    ReportError(SettingText(kMsgLoadJvm), library);
}

const char* RecordedJavaHome() { return g_javaHome; }

void ResetRuntimeLocation() {
    ResetDiscovery();
    std::memset(g_javaHome, 0, sizeof g_javaHome);
    g_jdkRelative = nullptr;
    g_ops = &kPlatformLocateOps;
}

}  // namespace kv
