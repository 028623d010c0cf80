#include "jvm/discover.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <filesystem>
#include <system_error>
#endif

#include "common/java_version.h"
#include "jvm/locate.h"
#include "platform/platform.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

namespace {

using plat::RegistryRoot;
using plat::RegistryView;

constexpr std::size_t kNameCap = 256;            // registry subkey names
constexpr std::size_t kMaxKeyPath = 255;         // longest registry key path
constexpr std::size_t kReleaseBytes = 64 * 1024; // of a `release` file; JAVA_VERSION is near its start
constexpr uint32_t kMaxSubkeys = 4096;           // walked per key
constexpr int kMaxDirEntries = 4096;             // listed per folder

#ifdef _WIN32
constexpr char kSep = '\\';
// Where a home keeps its runtime library, tried in this order.
constexpr const char* kLayouts[] = {"bin\\server\\jvm.dll", "bin\\client\\jvm.dll", "jre\\bin\\server\\jvm.dll",
                                    "jre\\bin\\client\\jvm.dll"};
#else
constexpr char kSep = '/';
#if defined(__x86_64__)
#define KV_JRE_ARCH "amd64"
#elif defined(__aarch64__)
#define KV_JRE_ARCH "aarch64"
#else
#define KV_JRE_ARCH "i386"
#endif
constexpr const char* kLayouts[] = {"lib/server/libjvm.so", "lib/client/libjvm.so",
                                    "jre/lib/" KV_JRE_ARCH "/server/libjvm.so"};
#endif

// How the version subkeys of a vendor key lead to the value naming the home.
enum class Walk {
    Versions,         // <key>\<version>: the values
    VariantsAndMsi,   // <key>\<version>\<hotspot|openj9>\MSI: the values
};

// One installer's registry key. Adding a vendor is adding a row.
struct RegistryRow {
    const char* key;
    Walk walk;
    const char* homeValue;  // the value naming the home
    const char* libValue;   // the value naming the runtime library itself, or nullptr
    const char* kind;       // "JDK" or "JRE", for the trace
};

// Method 6: the keys Oracle's and Red Hat's installers of Java 9 and later
// write (JRE only for 9 and 10).
constexpr RegistryRow kJavaSoftRows[] = {
    {"Software\\JavaSoft\\JDK", Walk::Versions, "JavaHome", "RuntimeLib", "JDK"},
    {"Software\\JavaSoft\\JRE", Walk::Versions, "JavaHome", "RuntimeLib", "JRE"},
};
// Method 7: the other vendors' installers.
constexpr RegistryRow kVendorRows[] = {
    {"Software\\Eclipse Adoptium\\JDK", Walk::VariantsAndMsi, "Path", nullptr, "JDK"},
    {"Software\\Eclipse Adoptium\\JRE", Walk::VariantsAndMsi, "Path", nullptr, "JRE"},
    {"Software\\AdoptOpenJDK\\JDK", Walk::VariantsAndMsi, "Path", nullptr, "JDK"},
    {"Software\\AdoptOpenJDK\\JRE", Walk::VariantsAndMsi, "Path", nullptr, "JRE"},
    {"Software\\Microsoft\\JDK", Walk::VariantsAndMsi, "Path", nullptr, "JDK"},
    {"Software\\Azul Systems\\Zulu", Walk::Versions, "InstallationPath", nullptr, "JDK"},
};
constexpr const char* kVariants[] = {"hotspot", "openj9"};


enum class Verdict { Missing, PathTooLong, NoVersion, TooLow, TooHigh, NotLibrary, WrongArchitecture, OtherView, Accepted };

const char* VerdictText(Verdict v) {
    switch (v) {
        case Verdict::Missing: return "missing";
        case Verdict::PathTooLong: return "path too long";
        case Verdict::NoVersion: return "no version";
        case Verdict::TooLow: return "version too low";
        case Verdict::TooHigh: return "version too high";
        case Verdict::NotLibrary: return "not a runtime library";
        case Verdict::WrongArchitecture: return "wrong architecture";
        case Verdict::OtherView: return "not in this launcher's registry view";
        case Verdict::Accepted: return "accepted";
    }
    return "";
}

// What one method has found so far.
struct MethodState {
    char digit;
    bool explainOnly;
    bool found = false;
    int feature = -1;
    char library[kPathCapacity] = {};
};

Mismatch g_mismatch;
int g_chosenFeature = -1;
char g_placeRoot[kPathCapacity] = {};

bool Join(char* out, std::size_t cap, const char* a, char sep, const char* b) {
    const std::size_t na = std::strlen(a);
    const std::size_t nb = std::strlen(b);
    const bool needSep = na > 0 && a[na - 1] != sep && a[na - 1] != '/';
    if (na + (needSep ? 1 : 0) + nb >= cap) return false;
    std::memcpy(out, a, na);
    std::size_t n = na;
    if (needSep) out[n++] = sep;
    std::memcpy(out + n, b, nb + 1);
    return true;
}

// Opens a file for reading; '\' written in a path means '/' on Linux. A FIFO
// or device is never opened, so a read cannot wait for a writer.
std::FILE* OpenRegularFile(const char* path) {
#ifdef _WIN32
    return plat::OpenStdioFile(path, "rb");
#else
    char native[kPathCapacity];
    const std::size_t n = std::strlen(path);
    if (n >= sizeof native) return nullptr;
    for (std::size_t i = 0; i <= n; ++i) native[i] = path[i] == '\\' ? '/' : path[i];
    std::error_code ec;
    if (!std::filesystem::is_regular_file(native, ec) || ec) return nullptr;
    return std::fopen(native, "rb");
#endif
}

// Reads at most cap bytes from the start of a file; -1 when it cannot be read.
long ReadHead(const char* path, void* buf, std::size_t cap) {
    std::FILE* f = OpenRegularFile(path);
    if (!f) return -1;
    const std::size_t n = std::fread(buf, 1, cap, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : static_cast<long>(n);
}

// The feature version in home's `release` file; -1 when there is none.
// *present tells whether the file could be read at all.
int ReleaseVersion(const char* home, bool* present) {
    *present = false;
    char path[kPathCapacity];
    if (!Join(path, sizeof path, home, kSep, "release")) return -1;
    char* text = static_cast<char*>(std::malloc(kReleaseBytes));
    if (!text) return -1;
    const long n = ReadHead(path, text, kReleaseBytes);
    int feature = -1;
    if (n >= 0) {
        *present = true;
        feature = ParseReleaseFile(text, static_cast<std::size_t>(n));
    }
    std::free(text);
    return feature;
}

void TraceVerdict(const MethodState& st, const char* source, const char* library, int feature, Verdict v) {
    if (library[0] == '\0')
        KV_TRACE("method %c: candidate %s: no runtime library there: %s", st.digit, source, VerdictText(v));
    else if (feature < 0)
        KV_TRACE("method %c: candidate %s: library %s, version unknown: %s", st.digit, source, library, VerdictText(v));
    else
        KV_TRACE("method %c: candidate %s: library %s, version %d: %s", st.digit, source, library, feature, VerdictText(v));
}

// Judges one runtime: its library (runtimeLib, else the first layout below
// home that exists), its version (home's `release` file, else the name), the
// version limits and the library's machine.
void Consider(MethodState& st, const char* source, const char* home, const char* runtimeLib, const char* versionName) {
    const LocateOps& ops = CurrentLocateOps();
    char library[kPathCapacity] = {};
    bool tooLong = false;
    if (runtimeLib && runtimeLib[0] != '\0') {
        if (std::strlen(runtimeLib) < sizeof library && ops.probeFile(runtimeLib)) std::strcpy(library, runtimeLib);
    }
    if (library[0] == '\0' && home && home[0] != '\0') {
        for (const char* layout : kLayouts) {
            char candidate[kPathCapacity];
            if (!Join(candidate, sizeof candidate, home, kSep, layout)) {
                tooLong = true;
                continue;
            }
            if (ops.probeFile(candidate)) {
                std::strcpy(library, candidate);
                break;
            }
        }
    }
    if (library[0] == '\0') {
        TraceVerdict(st, source, "", -1, tooLong ? Verdict::PathTooLong : Verdict::Missing);
        return;
    }

    bool releasePresent = false;
    int feature = home && home[0] ? ReleaseVersion(home, &releasePresent) : -1;
    if (feature < 0 && versionName) feature = ParseVersionName(versionName);

    const int lowest = SettingNumber(kMinJavaFeature);
    const int highest = SettingNumber(kMaxJavaFeature);
    if (feature < 0 && (lowest > 0 || highest > 0)) {
        TraceVerdict(st, source, library, feature, Verdict::NoVersion);
        return;
    }
    if (lowest > 0 && feature < lowest) {
        TraceVerdict(st, source, library, feature, Verdict::TooLow);
        return;
    }
    if (highest > 0 && feature > highest) {
        TraceVerdict(st, source, library, feature, Verdict::TooHigh);
        return;
    }

    const BinaryHeader header = LibraryHeader(library);
    if (header.format == BinaryFormat::Unknown) {
        TraceVerdict(st, source, library, feature, Verdict::NotLibrary);
        return;
    }
    if (!CanLoad(header)) {
        TraceVerdict(st, source, library, feature, Verdict::WrongArchitecture);
        if (!g_mismatch.any) {
            g_mismatch.any = true;
            std::strcpy(g_mismatch.library, library);
            g_mismatch.feature = feature;
            g_mismatch.header = header;
        }
        return;
    }
    if (st.explainOnly) {
        TraceVerdict(st, source, library, feature, Verdict::OtherView);
        return;
    }
    TraceVerdict(st, source, library, feature, Verdict::Accepted);
    // The highest version wins; an equal one found later does not.
    if (!st.found || feature > st.feature) {
        st.found = true;
        st.feature = feature;
        std::strcpy(st.library, library);
    }
}

// Reads a registry value naming a path; "" when it is missing, not a string
// or too long (traced).
void ReadPathValue(const MethodState& st, RegistryRoot root, RegistryView view, const char* key, const char* value,
                   char* out) {
    out[0] = '\0';
    char buf[kPathCapacity + 1] = {};
    const int rc = CurrentLocateOps().readRegistryStringAt(root, view, key, value, buf, kPathCapacity);
    if (rc == 0 && std::memchr(buf, '\0', kPathCapacity) != nullptr) {
        std::strcpy(out, buf);
        return;
    }
    if (rc == 1) KV_TRACE("method %c: %s\\%s: missing, not a text or too long", st.digit, key, value);
}

const char* RootName(RegistryRoot root) { return root == RegistryRoot::CurrentUser ? "HKCU" : "HKLM"; }

// The values of one key that holds them: the home and, for some rows, the
// runtime library.
void ConsiderKey(MethodState& st, RegistryRoot root, RegistryView view, const RegistryRow& row, const char* keyPath,
                 const char* versionName) {
    char home[kPathCapacity];
    char lib[kPathCapacity] = {};
    ReadPathValue(st, root, view, keyPath, row.homeValue, home);
    if (row.libValue) ReadPathValue(st, root, view, keyPath, row.libValue, lib);
    char source[kMaxKeyPath + 16];
    std::snprintf(source, sizeof source, "%s\\%s", RootName(root), keyPath);
    if (home[0] == '\0' && lib[0] == '\0') {
        TraceVerdict(st, source, "", -1, Verdict::Missing);
        return;
    }
    Consider(st, source, home, lib, versionName);
}

void SearchRow(MethodState& st, RegistryRoot root, RegistryView view, const RegistryRow& row) {
    const LocateOps& ops = CurrentLocateOps();
    plat::Handle key = ops.openKeyAt(root, view, row.key);
    if (!key) {
        KV_TRACE("method %c: %s\\%s: no such key", st.digit, RootName(root), row.key);
        return;
    }
    for (uint32_t index = 0; index < kMaxSubkeys; ++index) {
        char name[kNameCap + 1] = {};
        if (!ops.enumSubkey(key, index, name, kNameCap)) break;
        char versionKey[kMaxKeyPath + 1];
        if (!Join(versionKey, sizeof versionKey, row.key, '\\', name)) {
            KV_TRACE("method %c: %s\\%s\\...: key path too long", st.digit, RootName(root), row.key);
            continue;
        }
        if (row.walk == Walk::Versions) {
            ConsiderKey(st, root, view, row, versionKey, name);
            continue;
        }
        for (const char* variant : kVariants) {
            char variantKey[kMaxKeyPath + 1];
            char msiKey[kMaxKeyPath + 1];
            if (!Join(variantKey, sizeof variantKey, versionKey, '\\', variant) ||
                !Join(msiKey, sizeof msiKey, variantKey, '\\', "MSI"))
                continue;
            plat::Handle probe = ops.openKeyAt(root, view, msiKey);
            if (!probe) continue;
            ops.closeKey(probe);
            ConsiderKey(st, root, view, row, msiKey, name);
        }
    }
    ops.closeKey(key);
}

template <std::size_t N>
void SearchRows(MethodState& st, RegistryRoot root, RegistryView view, const RegistryRow (&rows)[N]) {
    for (const RegistryRow& row : rows) SearchRow(st, root, view, row);
}

// Every child of dir that holds a runtime; with needRelease only those with
// a `release` file. `first`, when given, is tried before the others (with
// firstDone: it was tried already and is passed over here).
void ScanChildren(MethodState& st, const char* dir, bool needRelease, const char* first, bool firstDone = false) {
    if (first && !firstDone) {
        char home[kPathCapacity];
        if (Join(home, sizeof home, dir, kSep, first)) Consider(st, home, home, nullptr, nullptr);
    }
    plat::DirListing listing;
    plat::DirEntry entry{};
    plat::ListStatus status = listing.First(dir, &entry);
    if (status != plat::ListStatus::Ok) {
        KV_TRACE("method %c: folder %s: not there", st.digit, dir);
        return;
    }
    for (int count = 0; status == plat::ListStatus::Ok && count < kMaxDirEntries;
         status = listing.Next(&entry), ++count) {
        entry.name[sizeof entry.name - 1] = '\0';
        if (entry.name[0] == '.') continue;
        if (first && std::strcmp(entry.name, first) == 0) continue;
        char home[kPathCapacity];
        if (!Join(home, sizeof home, dir, kSep, entry.name)) {
            KV_TRACE("method %c: folder %s: a child's path is too long", st.digit, dir);
            continue;
        }
        if (needRelease) {
            bool present = false;
            ReleaseVersion(home, &present);
            if (!present) {
                KV_TRACE("method %c: candidate %s: no release file", st.digit, home);
                continue;
            }
        }
        Consider(st, home, home, nullptr, entry.name);
    }
}

#ifdef _WIN32
// Vendor folders below each program-files folder.
constexpr const char* kVendorFolders[] = {"Java",   "Eclipse Adoptium", "Microsoft", "Zulu",
                                          "Amazon Corretto", "BellSoft", "Semeru"};

void SearchFolders(MethodState& st) {
    // A 32-bit program sees the 32-bit folder as %ProgramFiles%; it looks in
    // the 64-bit one too, to explain a runtime it cannot load.
    static const char* const kVariables[] = {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"};
    const std::size_t variableCount = sizeof(void*) == 4 ? 3 : 1;
    char seen[3][kPathCapacity] = {};
    for (std::size_t v = 0; v < variableCount; ++v) {
        char base[kPathCapacity];
        const uint32_t n = plat::GetEnv(kVariables[v], base, sizeof base);
        if (n == 0 || n >= sizeof base) continue;
        base[n] = '\0';
        bool duplicate = false;
        for (std::size_t s = 0; s < v; ++s) duplicate = duplicate || _stricmp(seen[s], base) == 0;
        std::strcpy(seen[v], base);
        if (duplicate) continue;
        for (const char* vendor : kVendorFolders) {
            char dir[kPathCapacity];
            if (Join(dir, sizeof dir, base, '\\', vendor)) ScanChildren(st, dir, true, nullptr);
        }
    }
}
#else
// A well-known place, put below the test root when one is set.
bool Place(char* out, std::size_t cap, const char* absolute) {
    return Join(out, cap, g_placeRoot, '/', absolute[0] == '/' && g_placeRoot[0] ? absolute + 1 : absolute);
}

// Whether a home holds a runtime library in one of the known layouts.
bool HoldsRuntimeLibrary(const char* home) {
    for (const char* layout : kLayouts) {
        char candidate[kPathCapacity];
        if (Join(candidate, sizeof candidate, home, kSep, layout) && CurrentLocateOps().probeFile(candidate))
            return true;
    }
    return false;
}

// The home of the first `java` on PATH that leads to a runtime, links
// followed; a wrapper script or a dangling link earlier on PATH is passed
// over with its verdict.
void SearchJavaOnPath(MethodState& st) {
    char path[8192];
    const uint32_t n = plat::GetEnv("PATH", path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    path[n] = '\0';
    for (char *entry = path, *next = nullptr; entry; entry = next) {
        next = std::strchr(entry, ':');
        if (next) *next++ = '\0';
        char java[kPathCapacity];
        if (entry[0] == '\0' || !Join(java, sizeof java, entry, '/', "java")) continue;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(java, ec)) || ec) continue;
        const std::filesystem::path real = std::filesystem::canonical(java, ec);
        if (ec) {
            KV_TRACE("method %c: candidate %s: links cannot be followed (%s)", st.digit, java, ec.message().c_str());
            continue;
        }
        std::filesystem::path home = real.parent_path().parent_path();
        if (home.filename() == "jre") home = home.parent_path();
        const std::string text = home.string();
        char source[kPathCapacity + 16];
        std::snprintf(source, sizeof source, "%s (java on PATH)", java);
        if (text.size() >= kPathCapacity) {
            TraceVerdict(st, source, "", -1, Verdict::PathTooLong);
            continue;
        }
        if (!HoldsRuntimeLibrary(text.c_str())) {
            TraceVerdict(st, source, "", -1, Verdict::Missing);
            continue;
        }
        Consider(st, source, text.c_str(), nullptr, nullptr);
        return;
    }
    KV_TRACE("method %c: no java on PATH", st.digit);
}

void SearchPlaces(MethodState& st) {
    char dir[kPathCapacity];
    const bool jvmFolder = Place(dir, sizeof dir, "/usr/lib/jvm");
    if (SettingFlag(kSystemJavaFirst)) {
        // The runtime the system chose (the distribution's default-java, then
        // the java a shell would run) goes before the others when the limits
        // allow it; the highest version wins only among runtimes nobody chose.
        char home[kPathCapacity];
        if (jvmFolder && Join(home, sizeof home, dir, kSep, "default-java")) Consider(st, home, home, nullptr, nullptr);
        if (!st.found) SearchJavaOnPath(st);
        if (st.found) {
            KV_TRACE("method %c: the system's choice goes first: %s", st.digit, st.library);
            return;
        }
        if (jvmFolder) ScanChildren(st, dir, false, "default-java", true);
    } else {
        if (jvmFolder) ScanChildren(st, dir, false, "default-java");
        SearchJavaOnPath(st);
    }
    if (Place(dir, sizeof dir, "/opt/java")) ScanChildren(st, dir, false, nullptr);
    char home[kPathCapacity];
    const uint32_t n = plat::GetEnv("HOME", home, sizeof home);
    if (n > 0 && n < sizeof home) {
        home[n] = '\0';
        char sdk[kPathCapacity];
        if (Join(sdk, sizeof sdk, home, '/', ".sdkman/candidates/java")) ScanChildren(st, sdk, false, nullptr);
    }
}
#endif

const char* MethodName(char digit) {
    switch (digit) {
        case '6': return "Java 9+ JavaSoft keys";
        case '7': return "vendor keys";
        case '8': return "keys under HKEY_CURRENT_USER";
        case '9': return "well-known folders";
        default: return "";
    }
}

// The method's choice into result, its version remembered.
bool Finish(const MethodState& st, char* result, std::size_t capacity) {
    if (!st.found) return false;
    if (std::strlen(st.library) >= capacity) return false;
    std::memcpy(result, st.library, std::strlen(st.library) + 1);
    g_chosenFeature = st.feature;
    return true;
}

}  // namespace

bool RunDiscoveryMethod(char digit, char* result, std::size_t capacity, bool explainOnly) {
    MethodState st{digit, explainOnly};
    const RegistryView view = explainOnly ? RegistryView::Wide64 : RegistryView::Own;
#ifndef _WIN32
    // No registry here: one line instead of every key the method would read
    // (tests hand the methods a registry of their own).
    if (digit != '9' && &CurrentLocateOps() == &kPlatformLocateOps) {
        KV_TRACE("method %c (%s): not on Linux", digit, MethodName(digit));
        return false;
    }
#endif
    KV_TRACE("method %c (%s)%s", digit, MethodName(digit), explainOnly ? " in the 64-bit registry view" : "");
    switch (digit) {
        case '6':
            SearchRows(st, RegistryRoot::LocalMachine, view, kJavaSoftRows);
            break;
        case '7':
            SearchRows(st, RegistryRoot::LocalMachine, view, kVendorRows);
            break;
        case '8':
            SearchRows(st, RegistryRoot::CurrentUser, view, kJavaSoftRows);
            SearchRows(st, RegistryRoot::CurrentUser, view, kVendorRows);
            break;
        case '9':
            if (explainOnly) break;
#ifdef _WIN32
            SearchFolders(st);
#else
            SearchPlaces(st);
#endif
            break;
        default:
            break;
    }
    return Finish(st, result, capacity);
}

bool ConsiderHome(char digit, const char* source, const char* home, char* result, std::size_t capacity) {
    MethodState st{digit, false};
    if (home && home[0] != '\0') Consider(st, source, home, nullptr, nullptr);
    return Finish(st, result, capacity);
}

const Mismatch& RememberedMismatch() { return g_mismatch; }

BinaryHeader LibraryHeader(const char* library) {
    unsigned char bytes[kBinaryHeaderBytes];
    const long n = ReadHead(library, bytes, sizeof bytes);
    if (n <= 0) return BinaryHeader{};
    return ReadBinaryHeader(bytes, static_cast<std::size_t>(n));
}

int ChosenFeatureVersion() { return g_chosenFeature; }

int RuntimeFeatureVersion(const char* library) {
    char home[kPathCapacity];
    const std::size_t n = library ? std::strlen(library) : 0;
    if (n == 0 || n >= sizeof home) return -1;
    std::memcpy(home, library, n + 1);
    // The library sits two folders below the home (lib/server, bin/server),
    // three or four in the Java 8 layouts (jre/bin/client, jre/lib/amd64/server).
    for (int level = 0; level < 5; ++level) {
        char* cut = std::strrchr(home, kSep);
        if (kSep != '/') {
            char* slash = std::strrchr(home, '/');
            if (slash > cut) cut = slash;
        }
        if (cut == nullptr || cut == home) return -1;
        *cut = '\0';
        if (level == 0) continue;  // the library's own folder
        bool present = false;
        const int feature = ReleaseVersion(home, &present);
        if (present) return feature;
    }
    return -1;
}

void BeginDiscovery() {
    g_mismatch = Mismatch{};
    g_chosenFeature = -1;
}

void ResetDiscovery() {
    BeginDiscovery();
    g_placeRoot[0] = '\0';
}

void SetPlaceRootForTests(const char* root) {
    g_placeRoot[0] = '\0';
    if (root && std::strlen(root) < sizeof g_placeRoot) std::strcpy(g_placeRoot, root);
}

}  // namespace kv
