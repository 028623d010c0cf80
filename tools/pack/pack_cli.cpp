/*
 * Carries the packer's command line: it builds launchers from a stub, lists what a launcher holds,
 * and hands Windows Installer packages to WriteMsi. RunPack picks the command, and each command
 * parses its options with CLI11 through ParseCommand. For a build, RunBuild fills a BuildOptions,
 * lets a configuration file supply what was not typed, and passes it to DoBuild, which turns it
 * into settings, an archive plan and a written file. Option checks that need no stub come before
 * the stub is read, and the output is written last. Exit statuses travel back as return values,
 * with messages on stderr.
 */
#include "pack_cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "archive_writer.h"
#include "config_file.h"
#include "common/archive_format.h"
#include "common/scramble.h"
#include "common/settings_table.h"
#include "icon_file.h"
#include "identity.h"
#include "jar_manifest.h"
#include "manifest.h"
#include "msi_package.h"
#include "profile.h"
#include "text.h"
#include "version_info.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kToolName = "kelvora-pack";

// The text is an argument to %s and not the format itself, so a percent sign in a path is printed
// as it is.
void PrintError(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kToolName, text.c_str()); }

// ---- inspect -------------------------------------------------------------

// Control characters would break the one-line-per-setting listing.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative. The cast keeps them out of the u
        // < 0x20 branch, so UTF-8 text passes through whole, while a byte such as 0x1B becomes the
        // four characters \x1B.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The value as the launcher parses it.
std::string ParsedForm(const SettingDef& def, const std::string& text) {
    switch (def.kind) {
        case SettingKind::Flag:
            // Only a leading '0' means false: "0" and "007" are false, while "no" and an empty
            // text are true.
            return (!text.empty() && text[0] == '0') ? " (false)" : " (true)";
        // Text that starts with no number gives 0, and what follows a number is dropped, so
        // "12abc" shows as (12).
        case SettingKind::Number:
            // atoi is strtol cast to int.
            return " (" + std::to_string(static_cast<int>(std::strtol(text.c_str(), nullptr, 10))) + ")";
        // The %x conversion takes digits with or without a 0x prefix, so "1F" and "0x1F" both show
        // as 0x0000001F. Text without a leading hex number shows as zero.
        case SettingKind::Hex: {
            unsigned value = 0;
            if (std::sscanf(text.c_str(), "%x", &value) != 1) value = 0;
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", value);
            return std::string(" (") + hex + ")";
        }
        default:
            return "";
    }
}

// Which defaults a value equals: those of a new launcher (the builder's
// profile), or only the stub's shipped table.
std::string DefaultMark(const SettingDef& def, const std::string& text, LauncherKind kind) {
    // A value equal to both defaults is marked [default], so [stub default] also tells that a new
    // launcher would start with something else.
    if (text == NewLauncherValue(def.id, kind)) return " [default]";
    if (text == StubValue(def.id, kind)) return " [stub default]";
    return "";
}

// An ELF machine other than the two named adds nothing to the text, while an unknown PE machine is
// printed as its number. A PE subsystem other than 2 and 3 is left out.
std::string MachineName(const LauncherInfo& info) {
    if (info.kind == LauncherKind::LinuxElf) {
        std::string s = info.elf64 ? "ELF 64-bit" : "ELF 32-bit";
        if (info.machine == 62) s += " x86-64";
        if (info.machine == 3) s += " i386";
        return s + " (Linux launcher)";
    }
    std::string s = info.pe32Plus ? "PE32+" : "PE32";
    if (info.machine == 0x14C) s += " i386";
    else if (info.machine == 0x8664) s += " x86-64";
    else {
        char m[16];
        std::snprintf(m, sizeof m, " machine 0x%04X", info.machine);
        s += m;
    }
    if (info.subsystem == 3) s += ", console";
    else if (info.subsystem == 2) s += ", windowed";
    return s + " (Windows launcher)";
}

std::string ResourceLabel(const Resource& r) {
    // A resource may be named by text from the file, which can hold control characters like a
    // setting can; a numbered one needs no such treatment.
    return (r.name.isString ? Printable(Utf16ToUtf8(r.name.text)) : std::to_string(r.name.id)) + " (language " +
           std::to_string(r.language) + ", " + std::to_string(r.data.size()) + " bytes)";
}

// The first of the resources of `type`, in the order of the resource
// directory (the one Windows shows for icons).
const Resource* FirstOfType(const LauncherInfo& info, uint32_t type) {
    const Resource* first = nullptr;
    for (const Resource& r : info.resources) {
        if (!r.type.IsId(type)) continue;
        // Names are compared first and the language breaks a tie. Of two resources equal in both,
        // the earlier one stays.
        if (!first || ResourceNameLess(r.name, first->name) || (r.name == first->name && r.language < first->language))
            first = &r;
    }
    return first;
}

// Icon sizes, version fields, manifest and signature of a Windows launcher.
std::string DescribeIdentity(const LauncherInfo& info) {
    std::string out;
    if (const Resource* group = FirstOfType(info, kRtGroupIcon)) {
        std::vector<IconGroupEntry> entries;
        out += "Icon: group " + ResourceLabel(*group);
        // The group only lists its images, which are resources of their own. That is why the whole
        // resource list goes along, and why an entry can turn out to be missing.
        if (!ReadIconGroup(*group, info.resources, &entries)) {
            out += ", corrupt\n";
        } else {
            out += ", " + std::to_string(entries.size()) + (entries.size() == 1 ? " image" : " images") + "\n";
            for (const IconGroupEntry& e : entries) {
                out += "  " + std::to_string(e.width) + "x" + std::to_string(e.height) + " " + std::to_string(e.bitCount) +
                       "-bit" + (e.png ? " PNG" : "") + (e.found ? "" : " (missing)") + "\n";
            }
        }
    } else {
        out += "Icon: none\n";
    }
    if (const Resource* version = FirstOfType(info, kRtVersion)) {
        VersionInfo v;
        std::string error;
        out += "Version: " + ResourceLabel(*version);
        // A version block that does not decode is reported in the listing alone. Unlike a corrupt
        // archive, it does not change the exit status of inspect.
        if (!DecodeVersionInfo(version->data, &v, &error)) {
            out += ", corrupt\n";
        } else {
            out += "\n  file " + FormatVersionNumber(v.fileVersion) + ", product " + FormatVersionNumber(v.productVersion) +
                   (v.table.empty() ? "" : ", strings " + Printable(v.table)) + "\n";
            for (const auto& [name, value] : v.strings) out += "  " + Printable(name) + ": " + Printable(value) + "\n";
        }
    } else {
        out += "Version: none\n";
    }
    const Resource* manifest = nullptr;
    // Only a manifest under kManifestId is shown here. DescribeLauncher counts manifests under
    // other ids among the other resources.
    for (const Resource& r : info.resources)
        if (r.type.IsId(kRtManifest) && r.name.IsId(kManifestId) && !manifest) manifest = &r;
    if (manifest) {
        out += "Manifest: " + ResourceLabel(*manifest) + "\n";
        std::string text(manifest->data.begin(), manifest->data.end());
        std::size_t start = 0;
        // Splits at line feeds and drops a carriage return before one, so CRLF text shows no \r
        // marks. A newline at the very end makes no extra blank line, because start then equals
        // the size and the loop stops.
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out += "  " + Printable(line) + "\n";
            start = end + 1;
        }
    } else {
        out += "Manifest: none\n";
    }
    out += info.signatureSize ? "Signature: Authenticode, " + std::to_string(info.signatureSize) + " bytes\n"
                              : "Signature: none\n";
    return out;
}

}  // namespace

std::string FormatFileTime(uint64_t fileTime) {
    // A file time counts ticks of 100 nanoseconds, so 10,000,000 make a second and the remainder
    // supplies the seven decimals.
    const uint64_t seconds = fileTime / 10000000ULL;
    const uint64_t fraction = fileTime % 10000000ULL;
    // Days since 1601-01-01, then the civil date (proleptic Gregorian).
    int64_t days = static_cast<int64_t>(seconds / 86400);
    const uint64_t secondOfDay = seconds % 86400;
    days -= 134774;  // 1601-01-01 .. 1970-01-01
    // Howard Hinnant's days-to-civil.
    const int64_t z = days + 719468;
    // Years start on 1 March in this scheme, which puts a leap day at the end of its year, and an
    // era is 400 years or 146097 days. For file time 0, days is -134774 and z is 584694, which
    // gives era 4, doe 306, yoe 0 and year 1600.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March. File time 0 continues with doy 306: mp is 1532 / 153 = 10, day
    // is 306 - 1532 / 5 + 1 = 1, and month is 10 - 9 = 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began in the March before, so the 1600 of file
    // time 0 becomes 1601.
    if (month <= 2) ++year;
    char text[64];
    // The widths keep leading zeros: a fraction of 5 ticks prints as .0000005, where a plain
    // number would read as half a second.
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%07lluZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<unsigned long long>(secondOfDay / 3600),
                  static_cast<unsigned long long>(secondOfDay / 60 % 60),
                  static_cast<unsigned long long>(secondOfDay % 60), static_cast<unsigned long long>(fraction));
    return text;
}

std::string DescribeLauncher(const LauncherInfo& info, bool* archiveCorrupt) {
    std::string out = "Format: " + MachineName(info) + "\n";
    out += info.builtInTable ? "Settings (no payload: the stub's built-in table):\n" : "Settings:\n";
    // The listing follows kSettings and not the map, so its order is fixed and a setting the file
    // lacks is still named. An id in the file that the table does not know is not listed.
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        out += std::to_string(def.id) + " " + def.name;
        const auto it = info.settings.find(def.id);
        if (it == info.settings.end()) {
            out += " (absent)\n";
            continue;
        }
        // A scrambled value is shown readable and as stored. DefaultMark gets the stored form,
        // since that is the form in which NewLauncherValue and StubValue go into a settings map.
        if (def.kind == SettingKind::Scrambled) {
            const std::string name = Unscramble(it->second.c_str());
            out += " " + Printable(name) + " (stored " + Printable(it->second) + ")" +
                   DefaultMark(def, it->second, info.kind) + "\n";
            continue;
        }
        out += " " + Printable(it->second) + ParsedForm(def, it->second) + DefaultMark(def, it->second, info.kind) + "\n";
    }

    *archiveCorrupt = false;
    const ByteView a = info.ArchiveBytes();
    // A size of 1 is the single zero byte PlanLauncher stores for an empty archive.
    if (a.size() <= 1) {
        out += "Archive: none\n";
    } else {
        ArchiveReader reader(a.data(), a.size());
        std::string entries;
        int read = 0;
        ArchiveEntry e;
        ArchiveReader::Next next;
        // The loop ends on anything that is not an entry, and next then tells an orderly end from
        // damage.
        while ((next = reader.next(&e)) == ArchiveReader::Next::Entry) {
            ++read;
            entries += "  " + Printable(std::string(e.name, e.nameLength)) + " " + std::to_string(e.length) + " " +
                       FormatFileTime(e.fileTime) + "\n";
        }
        // The heading takes the reader's own count, or 0 when the reader is not ok, while read
        // counts what the loop really got. For a corrupt archive both numbers are shown, and they
        // can differ.
        const int count = reader.ok() && reader.count() > 0 ? reader.count() : 0;
        out += "Archive: " + std::to_string(count) + (count == 1 ? " entry" : " entries") + " (" +
               std::to_string(a.size()) + " bytes)\n" + entries;
        if (next == ArchiveReader::Next::Corrupt) {
            *archiveCorrupt = true;
            out += "Archive: corrupt after " + std::to_string(read) + " entries\n";
        }
    }

    if (info.kind == LauncherKind::WindowsPe) {
        out += DescribeIdentity(info);
        std::size_t messageTables = 0, others = 0;
        std::string messages;
        for (const Resource& r : info.resources) {
            // Settings and archive are listed above, and the icon, version and manifest by
            // DescribeIdentity, so they are skipped here to keep them from being counted twice.
            if (r.type.IsId(kRtString) || (r.type.IsId(kRtRcdata) && r.name.IsId(kArchiveResourceId))) continue;
            if (r.type.IsId(kRtIcon) || r.type.IsId(kRtGroupIcon) || r.type.IsId(kRtVersion) ||
                (r.type.IsId(kRtManifest) && r.name.IsId(kManifestId)))
                continue;
            if (r.type.IsId(kRtMessageTable)) {
                ++messageTables;
                messages += "Message table: " +
                            (r.name.isString ? Printable(Utf16ToUtf8(r.name.text)) : std::to_string(r.name.id)) + " (language " +
                            std::to_string(r.language) + ", " + std::to_string(r.data.size()) + " bytes)\n";
            } else {
                ++others;
            }
        }
        out += messageTables ? messages : "Message table: none\n";
        out += "Other resources: " + std::to_string(others) + "\n";
    }
    return out;
}

namespace {

int RunInspect(const std::string& path) {
    // Declared before info because the archive is not copied: info points into this file's bytes
    // until the description is made.
    InputFile file;
    std::string error;
    if (!ReadInputFile(path, &file, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    LauncherInfo info;
    if (!ReadLauncher(file.bytes(), &info, &error, false)) {
        PrintError(path + ": " + error);
        return kStatusFailed;
    }
    bool corrupt = false;
    const std::string text = DescribeLauncher(info, &corrupt);
    // The listing is written and flushed before the message about a corrupt archive. The entries
    // ahead of the damage are still shown, and the order holds when both streams go to one
    // terminal.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (corrupt) {
        PrintError(path + ": the embedded archive is corrupt");
        return kStatusFailed;
    }
    return kStatusOk;
}

// ---- build ---------------------------------------------------------------

// The directory of the running kelvora-pack.
fs::path ToolDirectory(const char* argv0) {
    // Four sources are tried in order: the link under /proc, argv0 if it has a directory part, the
    // entries of PATH, and at last the current directory. The error code keeps the filesystem
    // calls from throwing over a missing path, so a failed lookup moves on to the next source.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self.parent_path();
    const fs::path a = argv0 ? fs::path(argv0) : fs::path();
    // A bare name was found through PATH by whoever started the program. Made absolute here it
    // would point into the current directory, so it goes to the search below instead.
    if (a.has_parent_path()) return fs::absolute(a, ec).parent_path();
    if (const char* path = std::getenv("PATH")) {
#ifdef _WIN32
        const char separator = ';';
#else
        const char separator = ':';
#endif
        std::string list = path;
        std::size_t start = 0;
        // With <= an empty entry at the end still counts, as in "/bin:". An empty entry makes the
        // candidate relative to the current directory.
        while (start <= list.size()) {
            std::size_t end = list.find(separator, start);
            if (end == std::string::npos) end = list.size();
            const fs::path candidate = fs::path(list.substr(start, end - start)) / a;
            if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate, ec).parent_path();
            start = end + 1;
        }
    }
    return fs::current_path(ec);
}

fs::path StubForTarget(const std::string& target, const char* argv0, bool windowed) {
    fs::path dir;
    // An empty KELVORA_STUB_DIR counts as unset. With /opt/stubs in it, a windowed win64 build
    // takes /opt/stubs/win64/kelvora-windowed.exe, and linux takes /opt/stubs/linux/kelvora
    // whatever windowed says.
    if (const char* env = std::getenv("KELVORA_STUB_DIR"); env && *env)
        dir = env;
    else
        dir = ToolDirectory(argv0) / "stubs";
    if (target == "linux") return dir / target / "kelvora";
    return dir / target / (windowed ? "kelvora-windowed.exe" : "kelvora.exe");
}

// What the build command was asked for. CLI11 keeps references to these members, so the object
// must outlive both parsing and ApplyConfig, and DoBuild later adds to it what the main jar
// supplies.
struct BuildOptions {
    std::string target;
    std::string output;
    std::string stub;
    std::string config;
    std::vector<std::string> sets;
    std::vector<std::string> embeds;
    bool noArchive = false;
    bool stubDefaults = false;
    bool windowed = false;
    std::string mainJar;
    std::string mainJarPath;
    IdentityOptions identity;
    // One slot for each entry of kSettings, at the same index. An empty optional means not given,
    // which differs from given as an empty text. The vector must keep its size, as options are
    // bound to its elements.
    std::vector<std::optional<std::string>> named = std::vector<std::optional<std::string>>(kSettingCount);
};

// Usage errors carry status 2.
struct UsageError {
    std::string text;
};

bool ParseId(const std::string& text, unsigned* id) {
    // Six digits at most keep v at 999999 or below, so the arithmetic cannot overflow. The output
    // is written only on success.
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
        // The length counts UTF-16 units, so a character outside the basic plane counts twice. The
        // result of the conversion is not tested, because CollectSettings has checked the UTF-8
        // before it calls this.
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
    if (id == kServiceDescription && text.find('"') != std::string::npos) {
        *error = source + ": the service description must not hold '\"'";
        return false;
    }
    return true;
}

bool IsIdentifierStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c >= 0x80; }
bool IsIdentifierPart(unsigned char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// The main class as Java names it: identifiers joined by dots ("org.acme.App",
// "org.acme.App$Main"); bytes beyond ASCII count as letters (Java allows
// letters of every script).
bool CheckClassName(const std::string& name, const std::string& source, std::string* error) {
    const std::string what = source + ": \"" + name + "\" is not a Java class name";
    // This has to come before the parts are checked: "App.class" would pass there as a class named
    // class in a package App. The size test leaves a bare ".class" to the loop, which reports its
    // empty part.
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".class") == 0)
        return Fail(error, what + ": give the class, not its file (without \".class\")");
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return Fail(error, what + ": separate the package parts with dots (org.acme.App)");
    std::size_t start = 0;
    while (true) {
        // Without a further dot, find gives npos and min turns it into the end of the name. An
        // empty name, a doubled dot and a closing dot all end in end == start: for "a." the second
        // round starts at 2, which is also the size.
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
    // Remembers which option supplied an id, so that the message about a duplicate can name both.
    // Named options and --set go through the same add, which makes the checks equal for both and
    // catches one setting given in two ways.
    std::map<unsigned, std::string> where;
    auto add = [&](unsigned id, const std::string& text, const std::string& source) {
        if (where.count(id)) {
            *error = "setting " + std::to_string(id) + " is given twice (" + where[id] + " and " + source + ")";
            return false;
        }
        // Comes first because the conversions after it, here and in CheckServiceText, ignore their
        // result.
        if (!IsValidUtf8(text)) {
            *error = source + ": the value is not valid UTF-8";
            return false;
        }
        std::u16string wide;
        Utf8ToUtf16(text, &wide);
        // 65535 is the longest string the 16-bit length prefix of a string block can state.
        if (wide.size() > 0xFFFF) {
            *error = source + ": the value is longer than 65535 characters";
            return false;
        }
        if (!CheckServiceText(id, text, source, error)) return false;
        // The comparison is exact, so "Auto" and an empty text are refused too.
        if (id == kClassDataSharing && text != "auto" && text != "off") {
            *error = source + ": \"" + text + "\" is neither auto nor off";
            return false;
        }
        where[id] = source;
        (*given)[id] = text;
        return true;
    };
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        if (!o.named[i]) continue;
        const SettingDef& def = kSettings[i];
        std::string text = *o.named[i];
        const std::string source = std::string("--") + def.name;
        // A main class given by name is checked and scrambled here, and so is one from a jar's
        // manifest, which DoBuild puts into the same slot. Text for this id that comes through
        // --set is stored as typed.
        if (def.id == kMainClass) {
            if (text.empty() || text.size() > 255) {
                *error = source + ": the class name must hold 1 to 255 characters";
                return false;
            }
            if (!CheckClassName(text, source, error)) return false;
            text = Scramble(text);
            // A zero byte would end the name early when the launcher reads it.
            for (std::size_t k = 0; k + 1 < text.size(); k += 2) {
                // Each stored byte takes two digits, so only pairs at even offsets count: "1001"
                // holds no zero byte, while "0041" does. A hit at offset 4 is reported as position
                // 4 / 2 + 1 = 3.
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
        // The first '=' splits, so the text may hold more of them: "1200=a=b" stores "a=b".
        const std::size_t eq = s.find('=');
        unsigned id = 0;
        if (eq == std::string::npos || !ParseId(s.substr(0, eq), &id)) {
            *error = "--set " + s + ": expected ID=TEXT with a decimal id";
            return false;
        }
        // Tested before the lookup, so that 1201 gets the message about multiples of 16 and a
        // multiple outside the table gets the one that names the valid range.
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

bool StubMatchesTarget(const LauncherInfo& info, const std::string& target) {
    // With --stub alone there is no target to compare with.
    if (target.empty()) return true;
    if (target == "linux") return info.kind == LauncherKind::LinuxElf;
    if (info.kind != LauncherKind::WindowsPe) return false;
    if (target == "win32") return !info.pe32Plus && info.machine == 0x14C;
    // The target left over here is win64, as the option accepts three names. Header format and
    // machine must both agree, as for win32 above.
    return info.pe32Plus && info.machine == 0x8664;
}

// A note goes to stderr under the tool's name like an error, but it leaves the exit status alone.
void PrintNote(const std::string& text) { PrintError("note: " + text); }

// A missing setting and a text without a number both read as 0. The parsing is the one ParsedForm
// shows for numbers, so "17abc" is 17 here as well.
int Number(const std::map<unsigned, std::string>& settings, unsigned id) {
    const auto it = settings.find(id);
    return it == settings.end() ? 0 : static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

// Adds a separator only where one is needed: "-Xmx1g" plus "-ea" gives "-Xmx1g -ea". An empty list
// or one that ends in a space gets none.
void AppendSpaced(std::string* list, const std::string& item) {
    if (!list->empty() && list->back() != ' ') list->push_back(' ');
    *list += item;
}

// Leaves a ';' behind the entry: "a.jar" plus "b.jar" gives "a.jar;b.jar;", and the next call then
// adds no separator of its own.
void AppendEntry(std::string* classPath, const std::string& entry) {
    if (!classPath->empty() && classPath->back() != ';') classPath->push_back(';');
    *classPath += entry + ";";
}

// Both kinds of slash are turned into the target's, so a path can be typed in the style of either
// system whichever launcher is built.
std::string ForTarget(std::string path, LauncherKind kind) {
    for (char& c : path)
        if (c == '/' || c == '\\') c = kind == LauncherKind::WindowsPe ? '\\' : '/';
    return path;
}

// What the main jar's manifest adds to the settings: its Class-Path (relative
// to where the jar lies: --main-jar-path, else beside the executable, since
// an embedded jar is put on the class path wherever it is extracted), and
// the module options `java -jar` would take from it.
void ApplyManifest(const BuildOptions& o, const JarManifest& m, LauncherKind kind, bool minGiven,
                   const std::vector<EmbedRequest>& embeds, std::map<unsigned, std::string>* settings) {
    // The reference stays valid while other ids are added below, because std::map does not move
    // its elements. What the class path already holds stays in front of the manifest's entries.
    std::string& classPath = (*settings)[kClassPath];
    std::string base;
    if (!o.mainJarPath.empty()) {
        AppendEntry(&classPath, ForTarget(o.mainJarPath, kind));
        // The base keeps its closing slash: lib/app.jar gives lib/, so an entry dep.jar becomes
        // lib/dep.jar. A path without a slash leaves the base empty.
        const std::size_t slash = o.mainJarPath.find_last_of("/\\");
        if (slash != std::string::npos) base = o.mainJarPath.substr(0, slash + 1);
    }
    for (const std::string& entry : m.classPath) {
        // A dependency embedded under its own name is on the class path already.
        const std::string leaf = entry.substr(entry.find_last_of('/') == std::string::npos ? 0 : entry.find_last_of('/') + 1);
        bool embedded = false;
        for (const EmbedRequest& e : embeds) embedded = embedded || e.name == leaf;
        // With --main-jar-path an entry is kept even if a file of that name is embedded, because
        // it then names a file relative to the main jar.
        if (o.mainJarPath.empty() && embedded) continue;
        AppendEntry(&classPath, ForTarget(base + entry, kind));
    }
    for (const std::string& note : m.notes) PrintNote(o.mainJar + ": " + note);

    if (m.addOpens.empty() && m.addExports.empty() && !m.enableNativeAccess) return;
    const int max = Number(*settings, kMaxJavaFeature);
    // A maximum of 0 is no limit, so both halves are needed; without the first, a launcher with no
    // upper limit would lose the module options.
    if (max != 0 && max < 9) {
        PrintNote(o.mainJar + ": the manifest's Add-Opens, Add-Exports and Enable-Native-Access are left out: they "
                              "need Java 9 or later and the launcher accepts Java up to " + std::to_string(max));
        return;
    }
    // Java 8 does not know these options and would refuse to start with them, so a lower minimum
    // is raised to 9. One the user gave is left as it is.
    if (!minGiven && Number(*settings, kMinJavaFeature) < 9) {
        (*settings)[kMinJavaFeature] = "9";
        PrintNote(o.mainJar + ": --min-java-feature 9, as the manifest's module options need Java 9 or later");
    }
    std::string& options = (*settings)[kJvmOptions];
    // An entry java.base/java.lang becomes --add-opens=java.base/java.lang=ALL-UNNAMED. Code on
    // the class path lives in the unnamed module, which is why the option is granted to that.
    for (const std::string& p : m.addOpens) AppendSpaced(&options, "--add-opens=" + p + "=ALL-UNNAMED");
    for (const std::string& p : m.addExports) AppendSpaced(&options, "--add-exports=" + p + "=ALL-UNNAMED");
    if (m.enableNativeAccess) {
        // Reads the minimum again, as it may just have been raised. A value of 9 from above is
        // still too low here, so the option needs a higher minimum from the user or the stub.
        if (Number(*settings, kMinJavaFeature) >= 17) {
            AppendSpaced(&options, "--enable-native-access=ALL-UNNAMED");
        } else {
            PrintNote(o.mainJar + ": Enable-Native-Access is left out: Java before 17 refuses the option; give "
                                  "--min-java-feature 17 (or later) to have it");
        }
    }
}

bool CheckLength(const std::map<unsigned, std::string>& settings, unsigned id, const std::string& why, std::string* error) {
    // CollectSettings measured what was typed, but ApplyManifest has added to it since, so the
    // limit is tested once more. The lookup with at() throws on a missing id; DoBuild fills in the
    // whole table before it calls this.
    std::u16string wide;
    Wtf8ToUtf16(settings.at(id), &wide);
    if (wide.size() > 0xFFFF)
        return Fail(error, why + ": --" + std::string(FindSetting(id)->name) + " would be longer than 65535 characters");
    return true;
}

// Carries out a build and returns its exit status: kStatusUsage when the options do not fit
// together, kStatusFailed when a file or image is at fault. It changes o on the way: the main
// jar's class goes into named and the jar into embeds, and from there on both are handled like
// typed options.
int DoBuild(BuildOptions& o, const char* argv0) {
    std::string error;
    if (o.output.empty()) {
        PrintError("build: --output is required");
        return kStatusUsage;
    }
    if (!o.mainJarPath.empty() && o.mainJar.empty()) {
        PrintError("--main-jar-path names where the --main-jar lies; give --main-jar too");
        return kStatusUsage;
    }
    // The main jar: its manifest is read before anything else is checked, as
    // its Main-Class counts as given.
    JarManifest manifest;
    if (!o.mainJar.empty()) {
        InputFile jar;
        if (!ReadInputFile(o.mainJar, &jar, &error) || !ReadJarManifest(o.mainJar, jar.bytes(), &manifest, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
        // Finds the slot of --main-class, as named follows the order of kSettings. The loop has no
        // end test and relies on the table holding kMainClass.
        std::size_t index = 0;
        while (kSettings[index].id != kMainClass) ++index;
        if (!o.named[index]) {
            if (manifest.mainClass.empty()) {
                PrintError(o.mainJar + ": the manifest names no Main-Class; give --main-class");
                return kStatusUsage;
            }
            // CollectSettings checks the name again later, but it would blame --main-class.
            // Checked here, the message points to the manifest it came from.
            if (!CheckClassName(manifest.mainClass, o.mainJar + ": Main-Class", &error)) {
                PrintError(error);
                return kStatusUsage;
            }
            o.named[index] = manifest.mainClass;
        }
        if (o.mainJarPath.empty()) {
            // The parser already keeps --no-archive and --embed apart, but the main jar joins the
            // embeds after parsing, so this clash has to be caught here.
            if (o.noArchive) {
                PrintError("--no-archive: the main jar would be embedded; give --main-jar-path to name where it lies instead");
                return kStatusUsage;
            }
            // The jar goes in first and under its bare file name: build/app.jar becomes
            // build/app.jar=app.jar.
            o.embeds.insert(o.embeds.begin(), o.mainJar + "=" + fs::path(o.mainJar).filename().string());
        }
    }

    std::map<unsigned, std::string> given;
    if (!CollectSettings(o, &given, &error)) {
        PrintError(error);
        return kStatusUsage;
    }
    if (o.target.empty() && o.stub.empty()) {
        PrintError("give --target or --stub");
        return kStatusUsage;
    }
    if (!CheckIdentityTexts(o.identity, &error)) {
        PrintError(error);
        return kStatusUsage;
    }
    const std::string windowsOnly = o.identity.Given();
    const std::string linuxRefusal = windowsOnly + ": Windows launchers only; a Linux launcher carries no icon, "
                                                   "version information or manifest";
    // The target alone settles this, so it is refused before a stub is read. A --stub given
    // without a target is judged by its kind further down, with the same text. The check for
    // --windowed is split in the same way.
    if (o.target == "linux" && !windowsOnly.empty()) {
        PrintError(linuxRefusal);
        return kStatusUsage;
    }
    const char* const windowedLinux = "--windowed: Windows launchers only; a Linux launcher opens no console window";
    if (o.windowed && o.target == "linux") {
        PrintError(windowedLinux);
        return kStatusUsage;
    }
    std::vector<EmbedRequest> embeds;
    for (const std::string& e : o.embeds) embeds.push_back(ParseEmbedArgument(e));
    if (!CheckArchiveNames(embeds, &error)) {
        PrintError(error);
        return kStatusUsage;
    }

    // A --stub wins over the shipped stubs. A --target given with it only serves to check what was
    // read, in StubMatchesTarget.
    const std::string stubPath = o.stub.empty() ? StubForTarget(o.target, argv0, o.windowed).string() : o.stub;
    // Must stay alive until the output is written: stub, the archive location in info and the
    // plans made below all point into its bytes.
    InputFile stubFile;
    if (!ReadInputFile(stubPath, &stubFile, &error)) {
        PrintError("stub: " + error);
        return kStatusFailed;
    }
    const ByteView stub = stubFile.bytes();
    LauncherInfo info;
    if (!ReadLauncher(stub, &info, &error, false)) {
        PrintError(stubPath + ": " + error);
        return kStatusFailed;
    }
    if (!StubMatchesTarget(info, o.target)) {
        PrintError(stubPath + ": not a " + o.target + " launcher");
        return kStatusFailed;
    }
    if (info.kind == LauncherKind::LinuxElf && !windowsOnly.empty()) {
        PrintError(linuxRefusal);
        return kStatusUsage;
    }
    // The kind is the stub's (its subsystem): re-packing keeps it, and a
    // console launcher is not turned into a windowed one.
    if (o.windowed && info.kind == LauncherKind::LinuxElf) {
        PrintError(windowedLinux);
        return kStatusUsage;
    }
    // For a PE file, windowed means subsystem 2, the Windows GUI one; a console program has 3.
    // Nothing here changes that field, so the stub has to bring the right value.
    if (o.windowed && info.subsystem != 2) {
        PrintError("--windowed: " + stubPath + " is a console launcher; start from the windowed stub (--target " +
                   std::string(info.pe32Plus ? "win64" : "win32") + " --windowed) or a launcher packed from it");
        return kStatusUsage;
    }
    WindowsIdentity identity;
    // For a Linux stub identity stays as constructed. The output's bare file name goes along
    // because it is the default for the original file name.
    if (info.kind == LauncherKind::WindowsPe &&
        !PrepareIdentity(o.identity, info, fs::path(o.output).filename().string(), &identity, &error)) {
        PrintError(error);
        return kStatusFailed;
    }

    // Every setting of the table: given, else for a new launcher the
    // builder's profile, else the stub's (or the configured launcher's).
    const bool newLauncher = IsUnconfiguredStub(info) && !o.stubDefaults;
    // A configured launcher that is packed again gets past this, since its own main class is
    // carried over in the loop below.
    if (newLauncher && !given.count(kMainClass)) {
        PrintError(std::string("give --main-class or --main-jar: a new launcher has no main class of its own "
                               "(--stub-defaults takes the stub's sample class ") +
                   kShippedMainClass + ")");
        return kStatusUsage;
    }
    std::map<unsigned, std::string> settings;
    // Makes an entry for every id of the table, not only for those given. PlanLauncher rewrites
    // whole string blocks, so an id left out would lose its text, and CheckLength looks ids up
    // without a test. A setting the stub lacks becomes an empty text.
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const unsigned id = kSettings[i].id;
        const auto g = given.find(id);
        if (g != given.end()) {
            settings[id] = g->second;
        } else if (newLauncher) {
            settings[id] = NewLauncherValue(id, info.kind);
        } else {
            const auto s = info.settings.find(id);
            settings[id] = s != info.settings.end() ? s->second : std::string();
        }
    }
    if (!o.mainJar.empty()) {
        // By now settings holds a minimum in either case, so only given can still tell whether the
        // user chose it.
        ApplyManifest(o, manifest, info.kind, given.count(kMinJavaFeature) != 0, embeds, &settings);
        if (!CheckLength(settings, kClassPath, o.mainJar, &error) || !CheckLength(settings, kJvmOptions, o.mainJar, &error)) {
            PrintError(error);
            return kStatusUsage;
        }
    }
    // This waits until the settings are complete, because the extract location may come from the
    // stub. With --no-archive nothing is extracted, so the names do not matter.
    if (!o.noArchive && !CheckArchiveNamesForLocation(embeds, Number(settings, kExtractLocation), &error)) {
        PrintError(error);
        return kStatusUsage;
    }

    // The output is written piece by piece: the embedded files are copied
    // from disk straight into it, never held in memory.
    OutputPlan archive;
    const uint8_t emptyArchive = 0;
    // There are three cases. With --no-archive, or with neither embeds nor an archive in the stub,
    // one zero byte is stored. Embedded files replace the stub's archive as a whole and are not
    // added to it. Otherwise the stub's archive bytes are taken over unchanged.
    if (o.noArchive || (embeds.empty() && info.ArchiveBytes().empty())) {
        archive.Append(&emptyArchive, 1);
    } else if (!embeds.empty()) {
        if (!PlanArchive(embeds, &archive, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
    } else {
        archive.AppendBorrowed(info.ArchiveBytes().data(), info.ArchiveBytes().size());
    }

    OutputPlan output;
    if (!PlanLauncher(stub, info, settings, archive, &output, &error, identity)) {
        PrintError(stubPath + ": " + error);
        return kStatusFailed;
    }
    // The first write of the whole run: each failure before this line leaves a file already at the
    // output path as it was.
    if (!WritePlanAtomically(o.output, output, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    // The main jar is among the embeds, and a main class from its manifest is among the given
    // settings, so both numbers can be higher than what was typed.
    const std::string embedded = std::to_string(embeds.size()) + (embeds.size() == 1 ? " file" : " files") + " embedded";
    std::printf("%s: wrote %s (%zu settings given, %s)\n", kToolName, o.output.c_str(), given.size(),
                o.noArchive ? "no archive" : !embeds.empty() ? embedded.c_str() : "archive kept from the stub");
    if (info.signatureSize != 0)
        PrintError("note: " + stubPath + " was signed; " + o.output +
                   " carries no signature (the old one would not match it): sign it again");
    return kStatusOk;
}

// This text states rules that DoBuild, CollectSettings, ApplyManifest and ApplyConfig carry out,
// so a change of behaviour there needs one here too.
constexpr const char* kBuildFooter =
    "A new launcher (written from a stub as shipped) starts from the builder's defaults, shown above as\n"
    "[default: ...]: output on the console, no arguments or VM options of its own, the class path only from\n"
    "what is given and embedded, the installed runtimes found. --stub-defaults takes every setting not given\n"
    "from the stub instead. Re-packing a configured launcher (--stub) keeps its values.\n"
    "Without --embed the stub's embedded archive is kept as it is (re-packing keeps the files already\n"
    "embedded); --no-archive writes an empty archive. --set 1200=TEXT stores TEXT as it is, --main-class NAME\n"
    "stores NAME scrambled. A setting may be given only once (by name or by --set).\n"
    "--embed FILE=NAME: an argument that names an existing file as a whole is a FILE even if it holds '=';\n"
    "otherwise it is split at its last '='.\n"
    "--main-jar FILE: Main-Class, Class-Path, Add-Opens, Add-Exports and Enable-Native-Access of its manifest\n"
    "apply as `java -jar` applies them; the jar is embedded, or with --main-jar-path PATH expected at PATH.\n"
    "--config FILE: the same options in a TOML (*.toml) or INI file, keys named as the options; the command\n"
    "line overrides the file.\n"
    "Windows identity: --icon replaces every icon of the stub; version fields not given keep those of a\n"
    "launcher packed before; the PE time stamp is the stub's, or SOURCE_DATE_EPOCH when that is set.\n"
    "Exit status: 0 done, 1 a file could not be read or written or is not a valid launcher, 2 usage error.";

// An empty text becomes the bare word empty, which stays distinct from a value that reads "empty",
// as that one is quoted.
std::string Quoted(const std::string& text) { return text.empty() ? "empty" : "\"" + Printable(text) + "\""; }

// "[default: X]" for a setting's help, with the stub's value when it differs.
std::string DefaultsHelp(const SettingDef& def) {
    // Gives a default as help text. A scrambled value would be unreadable there, so the shipped
    // class name or a remark that one is required takes its place.
    auto shown = [&](LauncherKind kind, bool stub) {
        const std::string v = stub ? StubValue(def.id, kind) : NewLauncherValue(def.id, kind);
        return def.kind == SettingKind::Scrambled ? (stub ? std::string(kShippedMainClass) : std::string("none, required"))
                                                  : Quoted(v);
    };
    // The text grows only where values differ, from [default: "a"] up to [default: "a", Linux "b";
    // --stub-defaults: "c", Linux "d"].
    std::string text = " [default: " + shown(LauncherKind::WindowsPe, false);
    if (shown(LauncherKind::LinuxElf, false) != shown(LauncherKind::WindowsPe, false))
        text += ", Linux " + shown(LauncherKind::LinuxElf, false);
    if (def.kind != SettingKind::Message && shown(LauncherKind::WindowsPe, true) != shown(LauncherKind::WindowsPe, false)) {
        text += "; --stub-defaults: " + shown(LauncherKind::WindowsPe, true);
        if (shown(LauncherKind::LinuxElf, true) != shown(LauncherKind::WindowsPe, true))
            text += ", Linux " + shown(LauncherKind::LinuxElf, true);
    }
    return text + "]";
}

std::size_t EditDistance(const std::string& a, const std::string& b) {
    // Counts the single-character insertions, deletions and replacements between two names, with
    // one row of the usual table kept at a time. For "icn" and "icon" the row goes from 0 1 2 3 4
    // over 1 0 1 2 3 and 2 1 0 1 2 to 3 2 1 1 1, so the distance is 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs the old value as its
            // diagonal.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Gives the configuration file's values to the options the command line did
// not set, as if they had been typed.
bool ApplyConfig(CLI::App& app, const std::string& path, const std::vector<ConfigEntry>& entries, std::string* error) {
    // The options this function has set, kept to tell a conflict inside the file from one with the
    // command line.
    std::vector<const CLI::Option*> fromFile;
    for (const ConfigEntry& e : entries) {
        const std::string where = path + ":" + std::to_string(e.line) + ": " + e.key;
        // The dashes are added here, so a key written with its own is treated as unknown. Short
        // names do not work either: o is looked up as --o.
        CLI::Option* opt = e.key.empty() || e.key[0] == '-' ? nullptr : app.get_option_no_throw("--" + e.key);
        if (opt && (e.key == "config" || e.key == "help")) return Fail(error, where + ": not allowed in a configuration file");
        if (!opt) {
            std::string best;
            // One above the largest distance accepted, so a key with up to two wrong characters
            // gets a suggestion: "icn" finds icon at distance 1. On a tie the option added first
            // stays.
            std::size_t bestDistance = 3;
            for (const CLI::Option* candidate : app.get_options()) {
                const std::vector<std::string>& names = candidate->get_lnames();
                if (names.empty()) continue;
                const std::size_t d = EditDistance(e.key, names.front());
                if (d < bestDistance) bestDistance = d, best = names.front();
            }
            return Fail(error, where + ": no such option" + (best.empty() ? "" : " (did you mean " + best + "?)"));
        }
        if (opt->count() > 0) continue;  // the command line wins
        bool excluded = false;
        for (const CLI::Option* other : opt->get_excludes()) {
            if (other->count() == 0) continue;
            // Two keys of the same file that exclude each other are an error. If the other option
            // was typed, the file's entry just gives way, so a file with embed still works when
            // --no-archive is typed.
            if (std::find(fromFile.begin(), fromFile.end(), other) != fromFile.end())
                return Fail(error, where + ": cannot be used with " + other->get_name());
            excluded = true;  // an option of the command line overrides it
        }
        if (excluded) continue;
        // The number of values an option expects tells its form: 0 for a flag, more than 1 for a
        // list. The entry's kind is held against that, so a wrong type is reported with its place
        // in the file.
        const bool isFlag = opt->get_expected_max() == 0;
        const bool isList = opt->get_expected_max() > 1;
        if (isFlag) {
            bool value = e.flag;
            if (e.kind == ConfigEntry::Kind::List) return Fail(error, where + ": expected true or false, not a list");
            if (e.kind == ConfigEntry::Kind::Text) {
                const std::string& t = e.values.front();
                if (t != "true" && t != "false" && t != "yes" && t != "no" && t != "on" && t != "off" && t != "1" && t != "0" &&
                    t != "True" && t != "False" && t != "TRUE" && t != "FALSE")
                    return Fail(error, where + ": expected true or false, found \"" + t + "\"");
            }
            // A flag set to false adds no result, which leaves it as if it had not been mentioned.
            if (!value) continue;
            opt->add_result(std::string("true"));
        } else {
            if (e.kind == ConfigEntry::Kind::Bool)
                return Fail(error, where + ": expected " + (isList ? "a list of strings" : "a string") + ", not true or false");
            if (e.kind == ConfigEntry::Kind::List && !isList)
                return Fail(error, where + ": takes one value, not a list");
            opt->add_result(e.values);
        }
        try {
            // Parsing is over and has already run the callbacks, so without this call the added
            // value would not reach the variable bound to the option. It also applies the option's
            // checks, such as the list of targets, and throws when one fails.
            opt->run_callback();
        } catch (const CLI::Error& x) {
            return Fail(error, where + ": " + x.what());
        }
        fromFile.push_back(opt);
    }
    return true;
}

// Parses a command's options. Returns -1 to go on, or the exit status when
// help was asked for (printed) or the command line is wrong (said).
int ParseCommand(CLI::App& app, int argc, char** argv, const char* command) {
    try {
        // The help exception is a kind of ParseError in CLI11, so its handler has to stand first.
        // The other way round, --help would be printed as an error and end with kStatusUsage.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return kStatusOk;
    } catch (const CLI::ParseError& e) {
        PrintError(std::string(command) + ": " + e.what());
        return kStatusUsage;
    }
    return -1;
}

int RunBuild(int argc, char** argv, const char* argv0) {
    CLI::App app("Writes settings and embedded files into a Kelvora launcher.", std::string(kToolName) + " build");
    app.footer(kBuildFooter);
    BuildOptions o;
    // The check limits the target to three names, and StubMatchesTarget relies on that when it
    // takes the last case for win64. A further target needs a branch there and in StubForTarget.
    app.add_option("--target", o.target, "the stub shipped beside kelvora-pack: win32, win64 or linux")
        ->check(CLI::IsMember({"win32", "win64", "linux"}));
    app.add_option("-o,--output", o.output, "the launcher to write (required)");
    app.add_option("--stub", o.stub, "any launcher to start from, configured ones too");
    app.add_option("--config", o.config, "FILE: read options from a TOML (*.toml) or INI file (keys are option names)")
        ->type_name("FILE");
    app.add_flag("--windowed", o.windowed,
                 "Windows: start from the windowed stub (no console window; messages in a message box, Java's "
                 "output in a per-user log); with --stub, the stub must be a windowed launcher");
    app.add_flag("--stub-defaults", o.stubDefaults,
                 "settings not given keep the stub's shipped values instead of the new-launcher defaults");
    app.add_option("--main-jar", o.mainJar,
                   "FILE: the application's jar; its manifest gives the main class, Class-Path and module options")
        ->type_name("FILE");
    app.add_option("--main-jar-path", o.mainJarPath,
                   "PATH: do not embed the main jar; the launcher finds it at PATH (relative to the executable)")
        ->type_name("PATH");
    app.add_option("--set", o.sets,
                   "ID=TEXT: set the setting with that id (a multiple of 16, " + std::to_string(kFirstSettingId) +
                       ".." + std::to_string(kLastSettingId) + ")")
        ->type_name("ID=TEXT");
    app.add_option("--embed", o.embeds, "FILE[=NAME]: add FILE to the embedded archive (as NAME)")
        ->type_name("FILE[=NAME]");
    // CLI11 records an exclusion on both options, so the order on the command line does not
    // matter, and ApplyConfig finds the pair from either side.
    app.add_flag("--no-archive", o.noArchive, "write an empty archive")->excludes("--embed");
    const char* identity = "Windows identity";
    IdentityOptions& id = o.identity;
    app.add_option("--icon", id.icon, "FILE.ico: the program's icon (every size in the file)")->group(identity)->type_name("FILE");
    app.add_option("--file-version", id.fileVersion, "the file version: one to four numbers up to 65535, such as 1.2.3.4")
        ->group(identity)->type_name("N.N.N.N");
    app.add_option("--product-version", id.productVersion, "the product version (default: the file version)")
        ->group(identity)->type_name("N.N.N.N");
    app.add_option("--company", id.company, "the company name")->group(identity)->type_name("TEXT");
    app.add_option("--product-name", id.productName, "the product name")->group(identity)->type_name("TEXT");
    app.add_option("--file-description", id.fileDescription, "the file description Windows shows")->group(identity)->type_name("TEXT");
    app.add_option("--copyright", id.copyright, "the copyright notice")->group(identity)->type_name("TEXT");
    app.add_option("--original-filename", id.originalFilename, "the original file name (default: the output's file name)")
        ->group(identity)->type_name("TEXT");
    app.add_option("--internal-name", id.internalName, "the internal name")->group(identity)->type_name("TEXT");
    app.add_option("--manifest", id.manifest, "FILE: the application manifest to use instead of the stub's")
        ->group(identity)->type_name("FILE");
    app.add_option("--execution-level", id.executionLevel, "the manifest's requested execution level")
        ->group(identity)
        ->check(CLI::IsMember({"asInvoker", "highestAvailable", "requireAdministrator"}));
    // Each row of kSettings becomes an option named after it and bound to the slot of the same
    // index. A new row therefore shows up in the command line and the help without a change here.
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        std::string help = std::to_string(def.id) + ": " + def.summary;
        if (def.kind == SettingKind::Scrambled) help = std::to_string(def.id) + ": the Java main class, dotted (stored scrambled)";
        if (def.kind != SettingKind::Message) help += DefaultsHelp(def);
        const char* group = def.kind == SettingKind::Message ? "Messages" : "Settings";
        app.add_option(std::string("--") + def.name, o.named[i], help)->group(group)->type_name("TEXT");
    }
    // Lets the parser collect what it does not know instead of refusing it, so that the code below
    // can choose which word to report.
    app.allow_extras();
    if (const int status = ParseCommand(app, argc, argv, "build"); status >= 0) return status;
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        std::string first = extras.front();
        for (const std::string& e : extras) {
            // A word that looks like an option is preferred: for "x --bad" the message names
            // --bad, since the plain word may be no more than a stray value. A lone "-" does not
            // count as an option in this search.
            if (e.size() > 1 && e[0] == '-') {
                first = e;
                break;
            }
        }
        PrintError("build: " + std::string(first[0] == '-' ? "unknown option " : "unexpected argument ") + first +
                   " (see '" + kToolName + " build --help')");
        return kStatusUsage;
    }
    // The file is applied after parsing, because only then does count() tell which options were
    // typed and must win.
    if (!o.config.empty()) {
        std::vector<ConfigEntry> entries;
        std::string error;
        if (!ReadConfigFile(o.config, &entries, &error) || !ApplyConfig(app, o.config, entries, &error)) {
            PrintError(error);
            return kStatusUsage;
        }
    }
    return DoBuild(o, argv0);
}

constexpr const char* kMsiFooter =
    "The package installs per machine into Program Files\\<product name> (the 64-bit folder for an x86-64\n"
    "launcher), with a Start Menu shortcut carrying the launcher's icon. Product name, manufacturer and version\n"
    "come from the launcher's version information (build --product-name, --company, --product-version) unless\n"
    "given here. The upgrade code is derived from the product name unless given: a package of a newer (or the\n"
    "same) version replaces the installed one; a newer installed version stops the install.\n"
    "--add FILE|DIR[=DEST]: DEST is the path below the product's folder; a folder's files go below DEST ('.'\n"
    "is the product's folder itself); without DEST a file or folder keeps its name.\n"
    "--service: the launcher's install switch registers the service (its path quoted) once the files are in\n"
    "place; removing the package stops the service and runs the uninstall switch.\n"
    "wixl (Debian package wixl) compiles the generated WiX source; --keep-wxs keeps it (NAME.wxs beside the\n"
    "package) for extending it by hand.\n"
    "Exit status: 0 done, 1 a file could not be read or written, is no Windows launcher, or wixl failed,\n"
    "2 usage error or a value the package cannot carry.";

int RunMsiCommand(int argc, char** argv) {
    CLI::App app("Writes a Windows Installer package (.msi) of a configured launcher and the application's files.",
                 std::string(kToolName) + " msi");
    app.footer(kMsiFooter);
    MsiOptions o;
    // Bound to locals first, so that count() can separate an option not given from one given as an
    // empty text. The members of o are set in the second case only, and otherwise keep their
    // initial state for WriteMsi to see.
    std::string productName, manufacturer, version, upgradeCode;
    app.add_option("--launcher", o.launcher, "EXE: a Windows launcher written by 'kelvora-pack build' (required)")
        ->type_name("EXE");
    app.add_option("-o,--output", o.output, "the package to write (required)")->type_name("FILE.msi");
    app.add_option("--add", o.adds, "FILE|DIR[=DEST]: a file or folder to install beside the launcher")
        ->type_name("FILE|DIR[=DEST]");
    app.add_option("--product-name", productName, "the product's name (default: the launcher's)")->type_name("TEXT");
    app.add_option("--manufacturer", manufacturer, "the manufacturer (default: the launcher's company name)")
        ->type_name("TEXT");
    app.add_option("--version", version, "major.minor.build, at most 255.255.65535 (default: the launcher's product version)")
        ->type_name("N.N.N");
    app.add_option("--upgrade-code", upgradeCode, "the GUID all versions of the product share (default: derived from the product name)")
        ->type_name("GUID");
    app.add_flag("--service", o.service, "install the launcher as its Windows service");
    app.add_flag("--start-service", o.startService, "start the service when the install ends");
    app.add_flag("--no-shortcut", o.noShortcut, "no Start Menu shortcut");
    app.add_flag("--keep-wxs", o.keepWxs, "keep the generated WiX source beside the package");
    app.add_option("--wixl", o.wixl, "PATH: the wixl program (default: wixl from PATH)")->type_name("PATH");
    if (const int status = ParseCommand(app, argc, argv, "msi"); status >= 0) return status;
    if (app.count("--product-name")) o.productName = productName;
    if (app.count("--manufacturer")) o.manufacturer = manufacturer;
    if (app.count("--version")) o.version = version;
    if (app.count("--upgrade-code")) o.upgradeCode = upgradeCode;
    // The paths are passed on as parsed, even when empty, and the result of WriteMsi becomes the
    // exit status.
    return WriteMsi(o);
}

// The stream is the caller's choice: stdout when help was asked for, stderr when the command line
// was wrong. The five %s need five kToolName arguments, so a new line of usage needs one more.
void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage:\n"
                 "  %s build --target win32|win64|linux -o OUT [options]   write a configured launcher\n"
                 "  %s inspect EXE                                       show a launcher's settings and archive\n"
                 "  %s msi --launcher EXE -o OUT.msi [options]           write a Windows Installer package\n"
                 "Run '%s build --help' and '%s msi --help' for the options.\n",
                 kToolName, kToolName, kToolName, kToolName, kToolName);
}

}  // namespace

// Dispatches on the first word and returns the exit status of the command it ran. Without a
// command the usage text goes to stderr and the result is kStatusUsage, while a request for help
// is a success.
int RunPack(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return kStatusUsage;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        PrintUsage(stdout);
        return kStatusOk;
    }
    // The shifted array makes the command word the argv[0] that CLI11 takes as the program name
    // and skips. The real argv[0] goes along separately, because ToolDirectory may need it to find
    // the stubs.
    if (command == "build") return RunBuild(argc - 1, argv + 1, argv[0]);
    if (command == "msi") return RunMsiCommand(argc - 1, argv + 1);
    if (command == "inspect") {
        CLI::App app("Shows a launcher's settings table and embedded archive.", std::string(kToolName) + " inspect");
        std::string path;
        // As the path is required, a call without it ends in ParseCommand with a usage error and
        // RunInspect is not reached.
        app.add_option("EXE", path, "a Windows or Linux launcher")->required();
        if (const int status = ParseCommand(app, argc - 1, argv + 1, "inspect"); status >= 0) return status;
        return RunInspect(path);
    }
    // Reached when the word matched no command. Both texts go to stderr, so a script that reads
    // stdout gets nothing.
    PrintError("unknown command '" + command + "'");
    PrintUsage(stderr);
    return kStatusUsage;
}

}  // namespace kv::pack
