#include "jvm/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/list_token.h"
#include "directories/directories.h"
#include "jvm/locate.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

namespace {

// Path separators this platform's file names do not use, rewritten in class
// path entries (a configuration shared between platforms writes '\').
#ifdef _WIN32
constexpr char kForeignPathSeparator = '\0';  // Windows accepts both
#else
constexpr char kForeignPathSeparator = '\\';
#endif

// Room for one absolute path (the longest Linux allows, and the launcher's
// limit on Windows).
constexpr uint32_t kDirectoryCapacity = 4096;

constexpr const char* kListRc1 = "Internal error RC000001";
constexpr const char* kListRc2 = "Internal error RC000002";

char* CopyText(const char* text, std::size_t n) {
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) std::abort();
    if (n) std::memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithNoCase(const char* name, const char* suffix) {
    const std::size_t n = std::strlen(name);
    const std::size_t m = std::strlen(suffix);
    if (n < m) return false;
    for (std::size_t i = 0; i < m; ++i) {
        if (AsciiLower(name[n - m + i]) != suffix[i]) return false;
    }
    return true;
}

bool IsArchiveName(const char* name) { return EndsWithNoCase(name, ".jar") || EndsWithNoCase(name, ".zip"); }

bool IsDirectoryEntry(const char* entry) {
    if (std::strchr(entry, '%')) return false;  // expanded later, never examined
    const uint32_t attributes = plat::FileAttributes(entry);
    return attributes != plat::kInvalidAttributes && (attributes & plat::kAttributeDirectory) != 0;
}

#ifndef _WIN32
// Linux has no registry to record a Java home: %JAVA_HOME% is the home of the
// runtime located for this run, the folder above its "lib" (and above "jre"
// in the Java 8 layout), as JAVA_HOME would name it. Empty before a runtime
// is located.
void AppendLocatedJavaHome(StringBuilder& out) {
    const char* library = SettingText(kRuntimePath);
    const char* cut = nullptr;
    for (const char* p = library; (p = std::strstr(p, "/lib/")) != nullptr; ++p) cut = p;
    if (cut == nullptr) return;
    std::size_t n = static_cast<std::size_t>(cut - library);
    if (n >= 4 && std::memcmp(cut - 4, "/jre", 4) == 0) n -= 4;
    out.Append(library, n);
}
#endif

// The value of a %NAME% reference.
void AppendReference(StringBuilder& out, const char* name, std::size_t n) {
    if (n == 9 && std::memcmp(name, "JAVA_HOME", 9) == 0) {
#ifdef _WIN32
        out.Append(RecordedJavaHome());
#else
        if (*RecordedJavaHome())
            out.Append(RecordedJavaHome());
        else
            AppendLocatedJavaHome(out);
#endif
        return;
    }
    StringBuilder key;
    key.Append(name, n);
    char* copy = plat::GetEnvCopy(key.c_str());
    if (!copy) return;
    const char* value = copy;
    std::size_t length = std::strlen(value);
    if (length > 0 && value[0] == '"') {
        ++value;
        --length;
    }
    if (length > 0 && value[length - 1] == '"') --length;
    StringBuilder text;
    text.Append(value, length);
    std::free(copy);
    // A value that names a path the code page cannot hold: its short name.
    char* usable = plat::FitsPlatformEncoding(text.c_str()) ? nullptr : plat::PathForPlatformEncoding(text.c_str());
    out.Append(usable != nullptr ? usable : text.c_str());
    std::free(usable);
}

// One pass of SplitArguments: counts the arguments, and copies them into
// items when items is given.
int ScanArguments(const char* text, char** items) {
    if (!text || text[0] == '\0') return 0;
    const char* p = text;
    while (*p == ' ') ++p;
    if (*p == '\0') {
        if (items) items[0] = CopyText("", 0);
        return 1;
    }
    int count = 0;
    auto take = [&](const char* begin, const char* end) {
        if (items) {
            std::size_t n = static_cast<std::size_t>(end - begin);
            if (n > 0 && *begin == '"') {
                // The first and the last character go, whatever the last is.
                ++begin;
                n = n >= 2 ? n - 2 : 0;
            }
            items[count] = CopyText(begin, n);
        }
        ++count;
    };
    bool quoted = false;
    const char* start = p;
    for (; *p != '\0'; ++p) {
        if (*p == '"') {
            quoted = !quoted;
        } else if (*p == ' ' && !quoted) {
            take(start, p);
            start = p + 1;
        }
    }
    if (p[-1] != ' ') take(start, p);
    return count;
}

// A path as the VM reads it from an option string: the VM takes option
// strings in the platform encoding, so on Windows a path with characters
// the ANSI code page cannot hold is given by its short name where the
// volume has one; otherwise it stays as it is and the option's conversion
// says so (see BuildOptionArray).
void AppendPathForVm(StringBuilder& out, const char* path) {
    char* usable = plat::PathForPlatformEncoding(path);
    out.Append(usable != nullptr ? usable : path);
    std::free(usable);
}

// A class path entry as the VM must see it: relative entries mean the
// directory current while the VM is created, but the VM resolves them
// against user.dir, which may name another directory. Kept as written when
// the absolute form cannot be had (never cut).
void AppendAbsolute(StringBuilder& out, const char* entry) {
    char full[kDirectoryCapacity];
    const uint32_t n = *entry ? plat::AbsolutePath(entry, full, sizeof full) : 0;
    AppendPathForVm(out, n == 0 ? entry : full);
}

// True when the options already set user.dir: the user's own value stays.
bool HasUserDirOption(const char* options) {
    ArgVector args = SplitArguments(options);
    bool found = false;
    for (int i = 0; i < args.count && !found; ++i) found = std::strncmp(args.items[i], "-Duser.dir=", 11) == 0;
    FreeArguments(args);
    return found;
}

}  // namespace

namespace {

// The directories being listed, innermost first: a link or junction that
// leads back to one of them would otherwise be followed until the path no
// longer fits, and two such links make that exponential.
struct Ancestor {
    plat::DirectoryId id;
    bool known;
    const Ancestor* parent;
};

bool SameDirectory(const plat::DirectoryId& a, const plat::DirectoryId& b) {
    return a.volume == b.volume && a.index == b.index;
}

bool ScanBelow(StringBuilder& builder, char* directory, const Ancestor* parent) {
    std::size_t n = std::strlen(directory);
    if (n > 0 && (directory[n - 1] == '\\' || directory[n - 1] == '/')) directory[--n] = '\0';

    Ancestor self{{0, 0}, false, parent};
    self.known = plat::IdentifyDirectory(directory, &self.id);
    for (const Ancestor* a = parent; self.known && a != nullptr; a = a->parent) {
        if (a->known && SameDirectory(a->id, self.id)) return true;
    }

    plat::DirListing listing;
    plat::DirEntry entry;
    plat::ListStatus status = listing.First(directory, &entry);
    if (status == plat::ListStatus::NoMore) return true;
    if (status == plat::ListStatus::Error) {
        ReportErrorWithReason(kListRc1);
        return false;
    }
    for (;;) {
        if (entry.isDirectory) {
            if (std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0) {
                StringBuilder sub;
                sub.Append(directory);
                sub.Append(plat::kPathSeparator);
                sub.Append(entry.name);
                char* path = sub.Release();
                const bool ok = ScanBelow(builder, path, &self);
                std::free(path);
                if (!ok) return false;
            }
        } else if (IsArchiveName(entry.name)) {
            StringBuilder file;
            file.Append(directory);
            file.Append(plat::kPathSeparator);
            file.Append(entry.name);
            AppendPathForVm(builder, file.c_str());
            builder.Append(kClassPathSeparator);
        }
        status = listing.Next(&entry);
        if (status == plat::ListStatus::NoMore) return true;
        if (status == plat::ListStatus::Error) {
            ReportErrorWithReason(kListRc2);
            return false;
        }
    }
}

}  // namespace

bool ScanArchiveDirectory(StringBuilder& builder, char* directory) {
    return ScanBelow(builder, directory, nullptr);
}

bool AssembleJvmOptions() {
    StringBuilder options;
    {
        char* expanded = ExpandReferences(SettingText(kJvmOptions));
        options.Append(expanded);
        std::free(expanded);
    }
    StringBuilder classPath;

    char* entries = MutableSettingText(kClassPath);
    if (entries && entries[0] != '\0') {
        char* cursor = nullptr;
        while (char* entry = NextListToken(entries, ";", &cursor)) {
            if (kForeignPathSeparator) {
                for (char* c = entry; *c; ++c) {
                    if (*c == kForeignPathSeparator) *c = plat::kPathSeparator;
                }
            }
            if (std::strchr(entry, '%')) {
                // Expanded, never examined as a directory; a value may hold
                // several entries.
                char* expanded = ExpandReferences(entry);
                char* piece = nullptr;
                bool any = false;
                while (char* p = NextListToken(expanded, kClassPathSeparatorText, &piece)) {
                    AppendAbsolute(classPath, p);
                    classPath.Append(kClassPathSeparator);
                    any = true;
                }
                // An empty value named the current directory; it still does.
                if (!any) {
                    AppendAbsolute(classPath, ".");
                    classPath.Append(kClassPathSeparator);
                }
                std::free(expanded);
                continue;
            }
            StringBuilder absolute;
            AppendAbsolute(absolute, entry);
            char* path = absolute.Release();
            const bool directory = IsDirectoryEntry(path);
            classPath.Append(path);
            classPath.Append(kClassPathSeparator);
            const bool scanned = !directory || ScanArchiveDirectory(classPath, path);
            std::free(path);
            if (!scanned) return false;
        }
    }

    if (classPath.length > 0) {
        classPath.RemoveLast();
        KV_TRACE("class path: %s", classPath.c_str());
        options.Append(" \"-Djava.class.path=");
        options.Append(classPath.c_str());
        options.Append('"');
    }

    // The VM reads user.dir once, at creation, for every relative name the
    // application resolves; it must name the directory main will run in.
    if (!HasUserDirOption(options.c_str())) {
        char directory[kDirectoryCapacity];
        if (ApplicationDirectory(directory, sizeof directory)) {
            options.Append(" \"-Duser.dir=");
            AppendPathForVm(options, directory);
            options.Append('"');
        }
    }

    ReplaceSettingText(kJvmOptions, options.c_str());
    return true;
}

char* ExpandReferences(const char* text) {
    StringBuilder out;
    if (text) {
        bool inName = false;
        const char* start = text;
        for (const char* p = text; *p != '\0'; ++p) {
            if (*p != '%') continue;
            if (inName) {
                AppendReference(out, start, static_cast<std::size_t>(p - start));
            } else {
                out.Append(start, static_cast<std::size_t>(p - start));
            }
            inName = !inName;
            start = p + 1;
        }
        // After the last '%' the text stays as written, an unclosed name too.
        out.Append(start);
    }
    return out.Release();
}

ArgVector SplitArguments(const char* text) {
    ArgVector args;
    const int count = ScanArguments(text, nullptr);
    if (count == 0) return args;
    args.items = static_cast<char**>(std::calloc(static_cast<std::size_t>(count), sizeof(char*)));
    if (!args.items) std::abort();
    args.count = ScanArguments(text, args.items);
    return args;
}

std::size_t JavaStackSize(const char* options) {
    ArgVector args = SplitArguments(options);
    std::size_t size = 0;
    for (int i = 0; i < args.count; ++i) {
        const char* text = args.items[i];
        if (std::strncmp(text, "-Xss", 4) != 0) continue;
        const char* p = text + 4;
        uint64_t value = 0;
        bool digits = false;
        bool fits = true;
        for (; *p >= '0' && *p <= '9'; ++p) {
            digits = true;
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            if (value > (uint64_t{1} << 40)) fits = false;
        }
        uint64_t unit = 1;
        switch (*p) {
            case 'k': case 'K': unit = uint64_t{1} << 10; ++p; break;
            case 'm': case 'M': unit = uint64_t{1} << 20; ++p; break;
            case 'g': case 'G': unit = uint64_t{1} << 30; ++p; break;
            default: break;
        }
        // Not a size the VM would take: the VM reports it, the thread stays as it is.
        const uint64_t bytes = value * unit;
        size = digits && fits && *p == '\0' && bytes <= (uint64_t{1} << 40) && bytes <= SIZE_MAX
                   ? static_cast<std::size_t>(bytes)
                   : 0;
    }
    FreeArguments(args);
    return size;
}

void FreeArguments(ArgVector& args) {
    for (int i = 0; i < args.count; ++i) std::free(args.items[i]);
    std::free(args.items);
    args.items = nullptr;
    args.count = 0;
}

}  // namespace kv
