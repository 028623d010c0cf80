#include "jvm/options.h"

#include <cstdlib>
#include <cstring>

#include "common/list_token.h"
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

// The value of a %NAME% reference.
void AppendReference(StringBuilder& out, const char* name, std::size_t n) {
    if (n == 9 && std::memcmp(name, "JAVA_HOME", 9) == 0) {
        out.Append(RecordedJavaHome());
        return;
    }
    StringBuilder key;
    key.Append(name, n);
    const char* value = std::getenv(key.c_str());
    if (!value) return;
    std::size_t length = std::strlen(value);
    if (length > 0 && value[0] == '"') {
        ++value;
        --length;
    }
    if (length > 0 && value[length - 1] == '"') --length;
    out.Append(value, length);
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
            builder.Append(directory);
            builder.Append(plat::kPathSeparator);
            builder.Append(entry.name);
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
    options.Append(SettingText(kJvmOptions));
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
            const bool directory = IsDirectoryEntry(entry);
            classPath.Append(entry);
            classPath.Append(kClassPathSeparator);
            if (directory && !ScanArchiveDirectory(classPath, entry)) return false;
        }
    }

    if (classPath.length > 0) {
        classPath.RemoveLast();
        KV_TRACE("class path: %s", classPath.c_str());
        options.Append(" \"-Djava.class.path=");
        options.Append(classPath.c_str());
        options.Append('"');
    }

    char* expanded = ExpandReferences(options.c_str());
    ReplaceSettingText(kJvmOptions, expanded);
    std::free(expanded);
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

void FreeArguments(ArgVector& args) {
    for (int i = 0; i < args.count; ++i) std::free(args.items[i]);
    std::free(args.items);
    args.items = nullptr;
    args.count = 0;
}

}  // namespace kv
