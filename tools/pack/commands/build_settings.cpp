#include "build_settings.h"

#include <algorithm>
#include <cstdlib>

#include <filesystem>

#include "base/text.h"
#include "command_line.h"
#include "common/scramble.h"
#include "common/service_recovery.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Takes decimal digits alone, without sign or space, and leaves id untouched on failure. Six
// digits at most keep the value at or below 999999, so the sum cannot overflow. Leading zeros are
// accepted: 016 is 16.
bool ParseId(const std::string& text, unsigned* id) {
    if (text.empty() || text.size() > 6) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *id = v;
    return true;
}

// The launcher refuses to install a service under a name it cannot put on
// the service's command line or into a registry key path ('"', '/', '\', more
// than 256 characters), or with a description holding '"'; such a value is
// refused here instead of in the field. An empty name means no service.
bool CheckServiceText(unsigned id, const std::string& text, const std::string& source, std::string* error) {
    if (id == kServiceName) {
        std::u16string wide;
        Utf8ToUtf16(text, &wide);
        if (wide.size() > 256) {
            *error = source + ": the service name is longer than 256 characters";
            return false;
        }
        if (text.find_first_of("\"/\\") != std::string::npos) {
            *error = source + ": \"" + text + "\" is not a valid service name: it must not hold '\"', '/' or '\\'";
            return false;
        }
    }
    if ((id == kServiceName || id == kServiceDescription) &&
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        *error = source + ": \"" + Printable(text) + "\" holds a control character (a line break, a tab, ...), which no "
                 "service name or description may hold";
        return false;
    }
    if (id == kServiceDescription && text.find('"') != std::string::npos) {
        *error = source + ": the service description must not hold '\"'";
        return false;
    }
    return true;
}

// Takes an unsigned char so that bytes from 0x80 up compare as large values; callers holding a
// plain char have to cast, as it may be negative.
bool IsIdentifierStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c >= 0x80; }
bool IsIdentifierPart(unsigned char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Adds a space just where one is missing, so a list that is empty or already ends in a space gets
// no second one.
void AppendSpaced(std::string* list, const std::string& item) {
    if (!list->empty() && list->back() != ' ') list->push_back(' ');
    *list += item;
}

// The list ends with ';' afterwards: a.jar plus b.jar gives a.jar;b.jar; and a list that already
// ended with ';' gets no empty entry in between.
void AppendEntry(std::string* classPath, const std::string& entry) {
    if (!classPath->empty() && classPath->back() != ';') classPath->push_back(';');
    *classPath += entry + ";";
}

// Both kinds of slash are turned into the target's, so lib/a.jar and lib\a.jar become the same
// text and can be compared directly.
std::string ForTarget(std::string path, LauncherKind kind) {
    for (char& c : path)
        if (c == '/' || c == '\\') c = kind == LauncherKind::WindowsPe ? '\\' : '/';
    return path;
}

// The numbers the launcher acts on, per Number setting; a Number setting not
// listed takes any whole number the launcher's atoi reads the same.
struct NumberRange {
    unsigned id;
    // Both ends are included in the range.
    long long low, high;
    const char* accepted;  // "give ..." when the value is refused
};

// A setting that is listed here gets its range and its wording from one row, so a change to the
// limits has to be made in both columns.
constexpr NumberRange kNumberRanges[] = {
    {kExtractLocation, 0, 2, "0 (beside the executable), 1 (a sub-directory of it) or 2 (a folder in the temporary directory)"},
    {kStdOutMode, 0, 2, "0 (the console), 1 (the log file) or 2 (captured in service mode)"},
    {kStdErrMode, 0, 2, "0 (the console), 1 (the log file) or 2 (captured in service mode)"},
    {kPriority, -1, 5, "0 (realtime), 1 (high), 2 (above normal), 3 (normal), 4 (below normal), 5 (idle), or -1 (the priority "
                       "the launcher was started with)"},
    {kMinJavaFeature, 0, 999, "0 (any) or a Java feature version from 1 to 999, such as 17"},
    {kMaxJavaFeature, 0, 999, "0 (any) or a Java feature version from 1 to 999, such as 21"},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool CheckSettingValue(const SettingDef& def, const std::string& text, std::string* why) {
    const std::string value = "\"" + Printable(text) + "\"";
    switch (def.kind) {
        case SettingKind::Flag:
            if (bool on = false; ParseFlagWord(text, &on)) return true;
            return Fail(why, value + " is not a flag: give 1, true, yes or on (true), or 0, false, no or off (false)");
        case SettingKind::Hex: {
            const std::size_t digits = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
            bool hex = text.size() > digits && text.size() - digits <= 8;
            for (std::size_t i = digits; hex && i < text.size(); ++i) hex = IsHexDigit(text[i]);
            if (hex) return true;
            return Fail(why, value + " is not a hexadecimal number: give one to eight hexadecimal digits, with or "
                                     "without 0x, such as 0x00010003 (major << 16 | minor)");
        }
        case SettingKind::Number: {
            const NumberRange* range = nullptr;
            for (const NumberRange& r : kNumberRanges)
                if (r.id == def.id) range = &r;
            const long long low = range ? range->low : -2147483647LL - 1, high = range ? range->high : 2147483647LL;
            const std::string accepted =
                range ? std::string(range->accepted)
                      : "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
            const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
            bool number = text.size() > sign && text.size() - sign <= 10;
            for (std::size_t i = sign; number && i < text.size(); ++i) number = IsDigit(text[i]);
            if (!number) return Fail(why, value + " is not a whole number: give " + accepted);
            const long long v = std::stoll(text);
            if (v < low || v > high) return Fail(why, value + " is out of range: give " + accepted);
            return true;
        }
        default:
            break;
    }
    RecoveryPlan plan;
    std::string_view bad;
    if (def.id == kServiceRecovery && !ParseRecoveryActions(text, 0, &plan, &bad))
        return Fail(why, value + " is not a list of failure actions (\"" + Printable(std::string(bad)) + "\" is none of them): give " +
                             kRecoveryRule + ", such as restart:10;restart:60;none");
    return true;
}

bool CheckSetArgument(const std::string& argument, std::string* why) {
    const std::size_t eq = argument.find('=');
    unsigned id = 0;
    // An argument without '=' or with an unreadable id passes, as does an unknown id below:
    // CollectSettings refuses those with a message that explains the form. This function judges
    // the value alone.
    if (eq == std::string::npos || !ParseId(argument.substr(0, eq), &id)) return true;
    const SettingDef* def = FindSetting(id);
    return !def || CheckSettingValue(*def, argument.substr(eq + 1), why);
}

// The main class as Java names it: identifiers joined by dots ("org.acme.App",
// "org.acme.App$Main"); bytes beyond ASCII count as letters (Java allows
// letters of every script).
bool CheckClassName(const std::string& name, const std::string& source, std::string* error) {
    const std::string what = source + ": \"" + name + "\" is not a Java class name";
    // The ending is looked for before the parts are examined, because App.class would otherwise
    // pass as a class named class in a package named App.
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".class") == 0)
        return Fail(error, what + ": give the class, not its file (without \".class\")");
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return Fail(error, what + ": separate the package parts with dots (org.acme.App)");
    // Walks the parts from dot to dot. In org.acme.App they are [0,3), [4,8) and [9,12), and the
    // end at 12, the size, finishes the loop. Two dots in a row, a dot at either end or an empty
    // name make a part with end == start.
    std::size_t start = 0;
    while (true) {
        // At the last part find gives npos, which min cuts down to the size of the name.
        const std::size_t end = std::min(name.find('.', start), name.size());
        if (end == start) return Fail(error, what + ": it has an empty part");
        if (!IsIdentifierStart(static_cast<unsigned char>(name[start])))
            return Fail(error, what + ": a part starts with '" + name.substr(start, 1) + "'");
        for (std::size_t i = start; i < end; ++i)
            if (!IsIdentifierPart(static_cast<unsigned char>(name[i])))
                return Fail(error, what + ": it holds '" + name.substr(i, 1) + "'");
        if (end == name.size()) return true;
        start = end + 1;
    }
}

// The settings given on the command line, by id, as stored texts.
bool CollectSettings(const BuildOptions& o, std::map<unsigned, std::string>* given, std::string* error) {
    std::map<unsigned, std::string> where;
    auto add = [&](unsigned id, const std::string& text, const std::string& source) {
        if (where.count(id)) {
            *error = "setting " + std::to_string(id) + " is given twice (" + where[id] + " and " + source + ")";
            return false;
        }
        if (!IsValidUtf8(text)) {
            *error = source + ": the value is not valid UTF-8";
            return false;
        }
        std::u16string wide;
        Utf8ToUtf16(text, &wide);
        if (wide.size() > 0xFFFF) {
            *error = source + ": the value is longer than 65535 characters";
            return false;
        }
        if (!CheckServiceText(id, text, source, error)) return false;
        if (std::string why; !CheckSettingValue(*FindSetting(id), text, &why)) return Fail(error, source + ": " + why);
        // A flag is stored as the launcher reads it: 1 or 0.
        std::string stored = text;
        if (bool on = false; FindSetting(id)->kind == SettingKind::Flag && ParseFlagWord(text, &on)) stored = on ? "1" : "0";
        if (id == kClassDataSharing && text != "auto" && text != "off") {
            *error = source + ": \"" + text + "\" is neither auto nor off";
            return false;
        }
        where[id] = source;
        (*given)[id] = stored;
        return true;
    };
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        if (!o.named[i]) continue;
        const SettingDef& def = kSettings[i];
        std::string text = *o.named[i];
        const std::string source = std::string("--") + def.name;
        if (def.id == kMainClass) {
            if (text.empty() || text.size() > 255) {
                *error = source + ": the class name must hold 1 to 255 characters";
                return false;
            }
            if (!CheckClassName(text, source, error)) return false;
            text = Scramble(text);
            // A zero byte would end the name early when the launcher reads it.
            for (std::size_t k = 0; k + 1 < text.size(); k += 2) {
                if (text[k] == '0' && text[k + 1] == '0') {
                    *error = source + ": the class name holds a character that cannot be stored at position " +
                             std::to_string(k / 2 + 1);
                    return false;
                }
            }
        }
        if (!add(def.id, text, source)) return false;
    }
    for (const std::string& s : o.sets) {
        const std::size_t eq = s.find('=');
        unsigned id = 0;
        if (eq == std::string::npos || !ParseId(s.substr(0, eq), &id)) {
            *error = "--set " + s + ": expected ID=TEXT with a decimal id";
            return false;
        }
        if (id % 16 != 0) {
            *error = "--set " + s + ": " + std::to_string(id) + " is not a multiple of 16";
            return false;
        }
        if (!FindSetting(id)) {
            *error = "--set " + s + ": there is no setting " + std::to_string(id) + " (settings are " +
                     std::to_string(kFirstSettingId) + " to " + std::to_string(kLastSettingId) + ")";
            return false;
        }
        if (!add(id, s.substr(eq + 1), "--set " + std::to_string(id))) return false;
    }
    return true;
}

// An empty target accepts any stub, which is the case of --stub without --target.
bool StubMatchesTarget(const LauncherInfo& info, const std::string& target) {
    if (target.empty()) return true;
    if (target == "linux") return info.kind == LauncherKind::LinuxElf;
    if (info.kind != LauncherKind::WindowsPe) return false;
    // The PE header format and the machine have to agree: 0x14C is x86 with a 32-bit header,
    // 0x8664 is x64 with the larger one. The last line stands for win64, the one target name left.
    if (target == "win32") return !info.pe32Plus && info.machine == 0x14C;
    return info.pe32Plus && info.machine == 0x8664;
}

// Entries are compared by a folded key but kept as they were written. For Windows the list
// lib\A.jar;lib/a.jar;conf/;conf becomes lib\A.jar;conf/ since the second and fourth keys repeat
// lib/a.jar and conf.
std::string WithoutDoubledEntries(const std::string& classPath, LauncherKind kind) {
    auto folded = [kind](std::string entry) {
        for (char& c : entry) {
            if (c == '\\') c = '/';
            // Case is folded for Windows alone, and for ASCII letters alone; on Linux A.jar and
            // a.jar stay two files.
            if (kind == LauncherKind::WindowsPe && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();  // "conf/" is the folder "conf"
        return entry;
    };
    std::vector<std::string> seen;
    std::string kept;
    bool first = true;
    for (const std::string& entry : SplitAt(classPath, ';')) {
        const std::string key = folded(entry);
        // Empty entries are never counted as repeats, so the closing ';' that AppendEntry writes
        // survives the split and the rejoining.
        const bool doubled = !entry.empty() && std::find(seen.begin(), seen.end(), key) != seen.end();
        if (!doubled) {
            // A flag is used instead of testing kept for emptiness: in ;a.jar the first entry is
            // empty, and its separator would be lost.
            if (!first) kept.push_back(';');
            kept += entry;
            first = false;
            if (!entry.empty()) seen.push_back(key);
        }
    }
    return kept;
}

namespace {

// The name must have something before the extension, and a .zip counts as a jar.
bool EndsWithJar(const std::string& name) {
    const std::string lower = Lower(name);
    return lower.size() > 4 && (lower.compare(lower.size() - 4, 4, ".jar") == 0 || lower.compare(lower.size() - 4, 4, ".zip") == 0);
}

// Whether a jar holds the class; false with `why` when it cannot be read.
bool JarHolds(const std::string& path, const std::string& entry, bool* holds, std::string* why) {
    InputFile file;
    // A false return means the jar could not be looked into; a jar that was read but lacks the
    // class returns true with holds set to false. SearchMainClass files the two under different
    // lists.
    return ReadInputFile(path, &file, why) && JarHoldsEntry(file.bytes(), entry, holds, why);
}

// Class path texts that only the running launcher can resolve.
bool ResolvedOnlyAtRunTime(const std::string& entry) {
    // Covers variables, drive letters such as C: and network paths. Their meaning depends on the
    // machine the launcher runs on, so testing them here would prove nothing.
    return entry.find('%') != std::string::npos || entry.find('$') != std::string::npos ||
           (entry.size() > 1 && entry[1] == ':') || entry.rfind("\\\\", 0) == 0;
}

}  // namespace

MainClassSearch SearchMainClass(const std::string& className, const BuildOptions& o,
                                const std::map<unsigned, std::string>& settings, const std::vector<EmbedRequest>& embeds,
                                bool archiveKept, LauncherKind kind) {
    MainClassSearch s;
    std::string entry = className;
    // The class becomes the name of its jar entry: org.acme.App is looked for as
    // org/acme/App.class.
    std::replace(entry.begin(), entry.end(), '.', '/');
    entry += ".class";
    // Puts one jar under searched or unseen and goes on after a find, so the lists are complete
    // for the messages. The name shown can differ from the path read.
    auto look = [&](const std::string& shown, const std::string& path) {
        bool holds = false;
        std::string why;
        if (!JarHolds(path, entry, &holds, &why)) {
            s.unseen.push_back(shown + " (" + why + ")");
            return;
        }
        s.searched.push_back(shown);
        s.found = s.found || holds;
    };
    for (const EmbedRequest& e : embeds)
        if (EndsWithJar(e.name)) look(e.name, e.path);
    // These files are not opened, so the class may be among them; listing them as unseen keeps
    // CheckMainClass from refusing the build.
    if (archiveKept) s.unseen.push_back("the files embedded before (kept from the stub)");
    // The jar is read from where it lies now but shown under the path at which the launcher will
    // expect it.
    if (!o.mainJarPath.empty()) look(o.mainJarPath, o.mainJar);
    // ApplyManifest stores the path in this form, so the same entry can be recognized below and is
    // not searched a second time.
    const std::string mainJarEntry = ForTarget(o.mainJarPath, kind);
    const auto classPath = settings.find(kClassPath);
    const std::string list = classPath == settings.end() ? std::string() : classPath->second;
    // Entries of the class path are relative to the executable, so they are looked for from the
    // output's folder, not from the current one.
    const fs::path beside = fs::absolute(fs::path(o.output)).parent_path();
    for (const std::string& item : SplitAt(list, ';')) {
        if (item.empty() || (!o.mainJarPath.empty() && item == mainJarEntry)) continue;
        bool embedded = false;
        for (const EmbedRequest& e : embeds) embedded = embedded || ForTarget(e.name, kind) == item;
        if (embedded) continue;
        if (ResolvedOnlyAtRunTime(item)) {
            s.unseen.push_back(item + " (resolved when the launcher runs)");
            continue;
        }
        // Forward slashes are understood by the file system library on both Windows and Linux,
        // whatever the target of the launcher is.
        const fs::path path = beside / ForTarget(item, LauncherKind::LinuxElf);
        std::error_code ec;
        // The error_code forms are used so that a folder that cannot be read ends the walk instead
        // of throwing. A folder counts as searched; the class may lie in it as a file or in a jar
        // at any depth below it.
        if (fs::is_directory(path, ec)) {
            s.searched.push_back(item);
            if (fs::exists(path / entry, ec)) s.found = true;
            for (fs::recursive_directory_iterator it(path, ec), stop; !ec && it != stop; it.increment(ec))
                if (it->is_regular_file(ec) && EndsWithJar(it->path().filename().string()))
                    look(item + "/" + fs::relative(it->path(), path, ec).generic_string(), it->path().string());
        } else if (fs::is_regular_file(path, ec)) {
            look(item, path.string());
        } else {
            // The file may be put beside the launcher later, so its absence leads to a warning,
            // not a refusal.
            s.unseen.push_back(item + " (not beside " + o.output + " now)");
        }
    }
    // Options that change the class path when the launcher runs.
    const auto options = settings.find(kJvmOptions);
    if (options != settings.end()) {
        // A plain substring search that may match too much, for example within a longer word. That
        // errs towards a warning, and one match is enough for one entry in unseen. The space after
        // -p keeps other options that start with these letters out.
        for (const char* word : {"-cp", "-classpath", "--class-path", "java.class.path", "--module-path", "-p ", "bootclasspath"})
            if (options->second.find(word) != std::string::npos) {
                s.unseen.push_back("the class path of --jvm-options");
                break;
            }
    }
    // The file is not opened here; that it is named is enough to leave the answer open.
    const auto settingsFile = settings.find(kSettingsFile);
    if (settingsFile != settings.end() && !settingsFile->second.empty())
        s.unseen.push_back("the VM options of the settings file " + settingsFile->second);
    return s;
}

// A missing setting and a text that does not start with a number both give 0, which the version
// limits take as no limit and the extraction location as beside the executable.
int Number(const std::map<unsigned, std::string>& settings, unsigned id) {
    const auto it = settings.find(id);
    return it == settings.end() ? 0 : static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

// What the main jar's manifest adds to the settings: its Class-Path (relative
// to where the jar lies: --main-jar-path, else beside the executable, since
// an embedded jar is put on the class path wherever it is extracted), and
// the module options `java -jar` would take from it.
void ApplyManifest(const BuildOptions& o, const JarManifest& m, LauncherKind kind, bool minGiven,
                   const std::vector<EmbedRequest>& embeds, std::map<unsigned, std::string>* settings) {
    // The reference stays good while other settings are added below, as std::map does not move its
    // elements.
    std::string& classPath = (*settings)[kClassPath];
    std::string base;
    if (!o.mainJarPath.empty()) {
        AppendEntry(&classPath, ForTarget(o.mainJarPath, kind));
        // With --main-jar-path lib/app.jar the base is lib/, so a Class-Path entry dep.jar is
        // stored as lib/dep.jar. A path without a slash leaves the base empty.
        const std::size_t slash = o.mainJarPath.find_last_of("/\\");
        if (slash != std::string::npos) base = o.mainJarPath.substr(0, slash + 1);
    }
    for (const std::string& entry : m.classPath) {
        // A dependency embedded under its own name is on the class path already.
        const std::string leaf = entry.substr(entry.find_last_of('/') == std::string::npos ? 0 : entry.find_last_of('/') + 1);
        bool embedded = false;
        for (const EmbedRequest& e : embeds) embedded = embedded || e.name == leaf;
        // The entry is skipped just when the main jar is embedded as well. A jar kept outside
        // names its dependencies relative to itself, and those entries stay.
        if (o.mainJarPath.empty() && embedded) continue;
        AppendEntry(&classPath, ForTarget(base + entry, kind));
    }
    for (const std::string& note : m.notes) PrintNote(o.mainJar + ": " + note);

    if (m.addOpens.empty() && m.addExports.empty() && !m.enableNativeAccess) return;
    const int max = Number(*settings, kMaxJavaFeature);
    // A limit of 0 means any version and must not be taken for one below 9.
    if (max != 0 && max < 9) {
        PrintNote(o.mainJar + ": the manifest's Add-Opens, Add-Exports and Enable-Native-Access are left out: they "
                              "need Java 9 or later and the launcher accepts Java up to " + std::to_string(max));
        return;
    }
    // Has to come before the test for 17 below, which reads the value again. A minimum that was
    // given is left alone.
    if (!minGiven && Number(*settings, kMinJavaFeature) < 9) {
        (*settings)[kMinJavaFeature] = "9";
        PrintNote(o.mainJar + ": --min-java-feature 9, as the manifest's module options need Java 9 or later");
    }
    std::string& options = (*settings)[kJvmOptions];
    // An entry java.base/java.lang becomes --add-opens=java.base/java.lang=ALL-UNNAMED, since code
    // on the class path belongs to the unnamed module.
    for (const std::string& p : m.addOpens) AppendSpaced(&options, "--add-opens=" + p + "=ALL-UNNAMED");
    for (const std::string& p : m.addExports) AppendSpaced(&options, "--add-exports=" + p + "=ALL-UNNAMED");
    if (m.enableNativeAccess) {
        // The minimum set above is 9, so the option is added just when a minimum of 17 or more was
        // given or was in the table before.
        if (Number(*settings, kMinJavaFeature) >= 17) {
            AppendSpaced(&options, "--enable-native-access=ALL-UNNAMED");
        } else {
            PrintNote(o.mainJar + ": Enable-Native-Access is left out: Java before 17 refuses the option; give "
                                  "--min-java-feature 17 (or later) to have it");
        }
    }
}

std::string LongExtractionPathNote(const std::map<unsigned, std::string>& settings,
                                   const std::vector<EmbedRequest>& embeds, LauncherKind kind) {
    // The limit is one of Windows paths, and without new files there is no name to measure.
    if (kind != LauncherKind::WindowsPe || embeds.empty()) return "";
    // Typical parents, as long as those of many users: a temporary folder
    // under a "first.last" profile, and an application's folder.
    static const std::string kTemp = "C:\\Users\\Firstname.Lastname\\AppData\\Local\\Temp\\";
    static const std::string kProgramFolder = "C:\\Program Files\\Application\\";
    constexpr std::size_t kLimit = 259;  // characters before the terminating zero
    const int location = Number(settings, kExtractLocation);
    const auto stored = settings.find(kMainClass);
    // The folder per content: the stored main class, '-', 12 hex digits.
    const std::size_t folder = (stored == settings.end() ? 0 : stored->second.size()) + 13;
    const std::string& parent = location == 0 || location == 1 ? kProgramFolder : kTemp;
    // Location 0 extracts straight into the parent; otherwise the folder and one backslash are
    // added. The temporary parent has 47 characters, so a folder of 37 makes a base of 85 and
    // leaves 174 for the file name.
    const std::size_t base = parent.size() + (location == 0 ? 0 : folder + 1);
    const EmbedRequest* longest = &embeds.front();
    for (const EmbedRequest& e : embeds)
        if (e.name.size() > longest->name.size()) longest = &e;
    std::u16string wide;
    Utf8ToUtf16(longest->name, &wide);
    const std::size_t length = base + wide.size();
    // A path of exactly 259 still fits and gives no note; the empty text tells DoBuild to print
    // nothing.
    if (length <= kLimit) return "";
    return "the extracted " + longest->name + " would lie at a path of about " + std::to_string(length) +
           " characters in " + (location == 0 || location == 1 ? "a folder such as " : "a temporary folder such as ") +
           parent + ", past the 259 that programs without long-path support take" +
           (location == 0 ? "" : " (the folder is named after the main class: a shorter class name shortens it)");
}

// Needs a table with an entry for id, as at() throws otherwise; DoBuild calls it after filling in
// all settings.
bool CheckLength(const std::map<unsigned, std::string>& settings, unsigned id, const std::string& why, std::string* error) {
    std::u16string wide;
    // The lenient conversion is needed because the text may come from a stub and hold a lone
    // surrogate, which the strict one refuses.
    Wtf8ToUtf16(settings.at(id), &wide);
    if (wide.size() > 0xFFFF)
        return Fail(error, why + ": --" + std::string(FindSetting(id)->name) + " would be longer than 65535 characters");
    return true;
}

}  // namespace kv::pack
