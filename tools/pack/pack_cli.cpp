#include "pack_cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "archive_writer.h"
#include "common/archive_format.h"
#include "common/scramble.h"
#include "common/settings_table.h"
#include "icon_file.h"
#include "identity.h"
#include "manifest.h"
#include "text.h"
#include "version_info.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kToolName = "kelvora-pack";

void PrintError(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kToolName, text.c_str()); }

// ---- inspect -------------------------------------------------------------

// Control characters would break the one-line-per-setting listing.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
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
            return (!text.empty() && text[0] == '0') ? " (false)" : " (true)";
        case SettingKind::Number:
            // atoi is strtol cast to int.
            return " (" + std::to_string(static_cast<int>(std::strtol(text.c_str(), nullptr, 10))) + ")";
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
    else if (info.subsystem == 2) s += ", GUI";
    return s + " (Windows launcher)";
}

std::string ResourceLabel(const Resource& r) {
    return (r.name.isString ? Printable(Utf16ToUtf8(r.name.text)) : std::to_string(r.name.id)) + " (language " +
           std::to_string(r.language) + ", " + std::to_string(r.data.size()) + " bytes)";
}

// The first of the resources of `type`, in the order of the resource
// directory (the one Windows shows for icons).
const Resource* FirstOfType(const LauncherInfo& info, uint32_t type) {
    const Resource* first = nullptr;
    for (const Resource& r : info.resources) {
        if (!r.type.IsId(type)) continue;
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
    for (const Resource& r : info.resources)
        if (r.type.IsId(kRtManifest) && r.name.IsId(kManifestId) && !manifest) manifest = &r;
    if (manifest) {
        out += "Manifest: " + ResourceLabel(*manifest) + "\n";
        std::string text(manifest->data.begin(), manifest->data.end());
        std::size_t start = 0;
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
    const uint64_t seconds = fileTime / 10000000ULL;
    const uint64_t fraction = fileTime % 10000000ULL;
    // Days since 1601-01-01, then the civil date (proleptic Gregorian).
    int64_t days = static_cast<int64_t>(seconds / 86400);
    const uint64_t secondOfDay = seconds % 86400;
    days -= 134774;  // 1601-01-01 .. 1970-01-01
    // Howard Hinnant's days-to-civil.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    char text[64];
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
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        out += std::to_string(def.id) + " " + def.name;
        const auto it = info.settings.find(def.id);
        if (it == info.settings.end()) {
            out += " (absent)\n";
            continue;
        }
        if (def.kind == SettingKind::Scrambled) {
            const std::string name = Unscramble(it->second.c_str());
            out += " " + Printable(name) + " (stored " + Printable(it->second) + ")\n";
            continue;
        }
        out += " " + Printable(it->second) + ParsedForm(def, it->second) + "\n";
    }

    *archiveCorrupt = false;
    const ByteView a = info.ArchiveBytes();
    if (a.size() <= 1) {
        out += "Archive: none\n";
    } else {
        ArchiveReader reader(a.data(), a.size());
        std::string entries;
        int read = 0;
        ArchiveEntry e;
        ArchiveReader::Next next;
        while ((next = reader.next(&e)) == ArchiveReader::Next::Entry) {
            ++read;
            entries += "  " + Printable(std::string(e.name, e.nameLength)) + " " + std::to_string(e.length) + " " +
                       FormatFileTime(e.fileTime) + "\n";
        }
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
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self.parent_path();
    const fs::path a = argv0 ? fs::path(argv0) : fs::path();
    if (a.has_parent_path()) return fs::absolute(a, ec).parent_path();
    if (const char* path = std::getenv("PATH")) {
#ifdef _WIN32
        const char separator = ';';
#else
        const char separator = ':';
#endif
        std::string list = path;
        std::size_t start = 0;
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

fs::path StubForTarget(const std::string& target, const char* argv0) {
    fs::path dir;
    if (const char* env = std::getenv("KELVORA_STUB_DIR"); env && *env)
        dir = env;
    else
        dir = ToolDirectory(argv0) / "stubs";
    return dir / target / (target == "linux" ? "kelvora" : "kelvora.exe");
}

struct BuildOptions {
    std::string target;
    std::string output;
    std::string stub;
    std::vector<std::string> sets;
    std::vector<std::string> embeds;
    bool noArchive = false;
    IdentityOptions identity;
    std::vector<std::optional<std::string>> named = std::vector<std::optional<std::string>>(kSettingCount);
};

// Usage errors carry status 2.
struct UsageError {
    std::string text;
};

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
    if (id == kServiceDescription && text.find('"') != std::string::npos) {
        *error = source + ": the service description must not hold '\"'";
        return false;
    }
    return true;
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
        where[id] = source;
        (*given)[id] = text;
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

bool StubMatchesTarget(const LauncherInfo& info, const std::string& target) {
    if (target.empty()) return true;
    if (target == "linux") return info.kind == LauncherKind::LinuxElf;
    if (info.kind != LauncherKind::WindowsPe) return false;
    if (target == "win32") return !info.pe32Plus && info.machine == 0x14C;
    return info.pe32Plus && info.machine == 0x8664;
}

int DoBuild(const BuildOptions& o, const char* argv0) {
    std::map<unsigned, std::string> given;
    std::string error;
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
    if (o.target == "linux" && !windowsOnly.empty()) {
        PrintError(linuxRefusal);
        return kStatusUsage;
    }
    std::vector<EmbedRequest> embeds;
    for (const std::string& e : o.embeds) embeds.push_back(ParseEmbedArgument(e));
    if (!CheckArchiveNames(embeds, o.target == "win32" || o.target == "win64", &error)) {
        PrintError(error);
        return kStatusUsage;
    }

    const std::string stubPath = o.stub.empty() ? StubForTarget(o.target, argv0).string() : o.stub;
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
    if (info.kind == LauncherKind::WindowsPe && !CheckArchiveNames(embeds, true, &error)) {
        PrintError(error);
        return kStatusUsage;
    }
    if (info.kind == LauncherKind::LinuxElf && !windowsOnly.empty()) {
        PrintError(linuxRefusal);
        return kStatusUsage;
    }
    WindowsIdentity identity;
    if (info.kind == LauncherKind::WindowsPe &&
        !PrepareIdentity(o.identity, info, fs::path(o.output).filename().string(), &identity, &error)) {
        PrintError(error);
        return kStatusFailed;
    }

    // Every setting of the table: given, else the stub's.
    std::map<unsigned, std::string> settings;
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const unsigned id = kSettings[i].id;
        const auto g = given.find(id);
        if (g != given.end()) {
            settings[id] = g->second;
        } else {
            const auto s = info.settings.find(id);
            settings[id] = s != info.settings.end() ? s->second : std::string();
        }
    }

    // The output is written piece by piece: the embedded files are copied
    // from disk straight into it, never held in memory.
    OutputPlan archive;
    const uint8_t emptyArchive = 0;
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
    if (!WritePlanAtomically(o.output, output, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    std::printf("%s: wrote %s (%zu settings given, %s)\n", kToolName, o.output.c_str(), given.size(),
                o.noArchive ? "no archive"
                : !embeds.empty() ? (std::to_string(embeds.size()) + " files embedded").c_str()
                                  : "archive kept from the stub");
    if (info.signatureSize != 0)
        PrintError("note: " + stubPath + " was signed; " + o.output +
                   " carries no signature (the old one would not match it): sign it again");
    return kStatusOk;
}

constexpr const char* kBuildFooter =
    "Settings not given keep the stub's values; for a configured launcher given as --stub, its configured\n"
    "values. Without --embed the stub's embedded archive is kept as it is (re-packing keeps the files\n"
    "already embedded); --no-archive writes an empty archive. --set 1200=TEXT stores TEXT as it is,\n"
    "--main-class NAME stores NAME scrambled. A setting may be given only once (by name or by --set).\n"
    "--embed FILE=NAME: an argument that names an existing file as a whole is a FILE even if it holds '=';\n"
    "otherwise it is split at its last '='. Options given on the command line override the config file.\n"
    "Windows identity: --icon replaces every icon of the stub; version fields not given keep those of a\n"
    "launcher packed before; the PE time stamp is the stub's, or SOURCE_DATE_EPOCH when that is set.\n"
    "Exit status: 0 done, 1 a file could not be read or written or is not a valid launcher, 2 usage error.";

int RunBuild(int argc, char** argv, const char* argv0) {
    CLI::App app("Writes settings and embedded files into a Kelvora launcher.", std::string(kToolName) + " build");
    app.footer(kBuildFooter);
    BuildOptions o;
    app.add_option("--target", o.target, "the stub shipped beside kelvora-pack: win32, win64 or linux")
        ->check(CLI::IsMember({"win32", "win64", "linux"}));
    app.add_option("-o,--output", o.output, "the launcher to write")->required();
    app.add_option("--stub", o.stub, "any launcher to start from, configured ones too");
    app.set_config("--config", "", "read options from an INI or TOML file (keys are option names)");
    app.add_option("--set", o.sets,
                   "ID=TEXT: set the setting with that id (a multiple of 16, " + std::to_string(kFirstSettingId) +
                       ".." + std::to_string(kLastSettingId) + ")")
        ->type_name("ID=TEXT");
    app.add_option("--embed", o.embeds, "FILE[=NAME]: add FILE to the embedded archive (as NAME)")
        ->type_name("FILE[=NAME]");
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
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        std::string help = std::to_string(def.id) + ": " + def.summary;
        if (def.kind == SettingKind::Scrambled) help = std::to_string(def.id) + ": the Java main class, dotted (stored scrambled)";
        const char* group = def.kind == SettingKind::Message ? "Messages" : "Settings";
        app.add_option(std::string("--") + def.name, o.named[i], help)->group(group)->type_name("TEXT");
    }
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return kStatusOk;
    } catch (const CLI::ParseError& e) {
        PrintError(std::string("build: ") + e.what());
        return kStatusUsage;
    }
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        std::string first = extras.front();
        for (const std::string& e : extras) {
            if (e.size() > 1 && e[0] == '-') {
                first = e;
                break;
            }
        }
        PrintError("build: " + std::string(first[0] == '-' ? "unknown option " : "unexpected argument ") + first +
                   " (see '" + kToolName + " build --help')");
        return kStatusUsage;
    }
    return DoBuild(o, argv0);
}

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage:\n"
                 "  %s build --target win32|win64|linux -o OUT [options]   write a configured launcher\n"
                 "  %s inspect EXE                                       show a launcher's settings and archive\n"
                 "Run '%s build --help' for the build options.\n",
                 kToolName, kToolName, kToolName);
}

}  // namespace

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
    if (command == "build") return RunBuild(argc - 1, argv + 1, argv[0]);
    if (command == "inspect") {
        CLI::App app("Shows a launcher's settings table and embedded archive.", std::string(kToolName) + " inspect");
        std::string path;
        app.add_option("EXE", path, "a Windows or Linux launcher")->required();
        try {
            app.parse(argc - 1, argv + 1);
        } catch (const CLI::CallForHelp&) {
            std::fputs(app.help().c_str(), stdout);
            return kStatusOk;
        } catch (const CLI::ParseError& e) {
            PrintError(std::string("inspect: ") + e.what());
            return kStatusUsage;
        }
        return RunInspect(path);
    }
    PrintError("unknown command '" + command + "'");
    PrintUsage(stderr);
    return kStatusUsage;
}

}  // namespace kv::pack
