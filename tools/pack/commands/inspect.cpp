/*
 * Turns a launcher file into a text report on standard output, or prints the bill of materials it
 * carries. RunInspect parses the arguments, resolves an image folder to the launcher its marker
 * names, and chooses between PrintSbom and InspectFile. InspectFile reads the file, lets
 * DescribeLauncher build the text from the parsed LauncherInfo, and adds the runtime and signature
 * facts before one single write. A part that cannot be read mostly becomes a line of the report; a
 * corrupt archive also changes the exit status, but only after the report is out.
 */
#include "inspect.h"

#include <algorithm>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/archive_writer.h"
#include "base/text.h"
#include "command_line.h"
#include "common/archive_format.h"
#include "supply/signature_report.h"
#include "common/scramble.h"
#include "common/settings_table.h"
#include "image/image_folder.h"
#include "image/runtime_folder.h"
#include "inputs/profile.h"
#include "windows/icon_file.h"
#include "windows/manifest.h"
#include "windows/version_info.h"

namespace kv::pack {

namespace {

// The value as the launcher parses it.
std::string ParsedForm(const SettingDef& def, const std::string& text) {
    switch (def.kind) {
        case SettingKind::Flag:
            // Only the first character counts: "0" and "01" are false, while "no" and the empty
            // text are true.
            return (!text.empty() && text[0] == '0') ? " (false)" : " (true)";
        // Parsing stops at the first character that is no digit, so "12ab" shows as 12 and "abc"
        // as 0.
        case SettingKind::Number:
            // atoi is strtol cast to int.
            return " (" + std::to_string(static_cast<int>(std::strtol(text.c_str(), nullptr, 10))) + ")";
        case SettingKind::Hex: {
            unsigned value = 0;
            // sscanf returns 0 or EOF when there is no hex digit to read, and the value is then 0.
            // "1f" shows as 0x0000001F.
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
    // The comparison is between texts, not parsed values, so "01" does not match a default of "1".
    // A value equal to both defaults gets the first mark, because the new launcher's value is
    // tried first.
    if (text == NewLauncherValue(def.id, kind)) return " [default]";
    if (text == StubValue(def.id, kind)) return " [stub default]";
    return "";
}

std::string MachineName(const LauncherInfo& info) {
    if (info.kind == LauncherKind::LinuxElf) {
        std::string s = info.elf64 ? "ELF 64-bit" : "ELF 32-bit";
        // These are machine numbers of the ELF header. Another number adds nothing to the name,
        // unlike the Windows branch below, which prints the number itself.
        if (info.machine == 62) s += " x86-64";
        if (info.machine == 3) s += " i386";
        return s + " (Linux launcher)";
    }
    std::string s = info.pe32Plus ? "PE32+" : "PE32";
    if (info.machine == 0x14C) s += " i386";
    else if (info.machine == 0x8664) s += " x86-64";
    else {
        // The prefix takes 11 characters and four hex digits make 15, so a 16-bit machine number
        // fills the buffer exactly with its terminator.
        char m[16];
        std::snprintf(m, sizeof m, " machine 0x%04X", info.machine);
        s += m;
    }
    // A subsystem other than these two leaves the line without a remark.
    if (info.subsystem == 3) s += ", console";
    else if (info.subsystem == 2) s += ", windowed";
    return s + " (Windows launcher)";
}

std::string ResourceLabel(const Resource& r) {
    // A resource is named by a text or by a number. One with the number 1 reads, for example, "1
    // (language 1033, 744 bytes)".
    return (r.name.isString ? Printable(Utf16ToUtf8(r.name.text)) : std::to_string(r.name.id)) + " (language " +
           std::to_string(r.language) + ", " + std::to_string(r.data.size()) + " bytes)";
}

// The first of the resources of `type`, in the order of the resource
// directory (the one Windows shows for icons).
const Resource* FirstOfType(const LauncherInfo& info, uint32_t type) {
    // The result points into info.resources, so it holds only as long as that list is unchanged;
    // it is null when no resource has the type.
    const Resource* first = nullptr;
    for (const Resource& r : info.resources) {
        if (!r.type.IsId(type)) continue;
        // Keeps the smallest by name, then by language, so the result does not depend on the order
        // of the list. Of two equal ones the earlier stays, since both tests are strict.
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
        // A group holds only a directory of its images, which are resources of their own. That is
        // why the whole list is passed, and why an entry can be marked missing while the group
        // itself is readable.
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
        // The "Version:" line is still open here: either ", corrupt" or the newline of the other
        // branch ends it. A failure does not stop the report, and the decoder's error text is not
        // shown.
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
    // Unlike the icon and version, the manifest is matched by its id as well as its type, and the
    // first match in list order is taken.
    const Resource* manifest = nullptr;
    for (const Resource& r : info.resources)
        if (r.type.IsId(kRtManifest) && r.name.IsId(kManifestId) && !manifest) manifest = &r;
    if (manifest) {
        out += "Manifest: " + ResourceLabel(*manifest) + "\n";
        std::string text(manifest->data.begin(), manifest->data.end());
        std::size_t start = 0;
        // Splits at line feeds and drops a carriage return before them. "a\r\n\r\nb" gives three
        // lines, the middle one only the indent; a line feed at the very end adds no empty line,
        // because start then equals the size.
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
    // InspectFile searches for the start of this line to put the signature's details below it, so
    // the wording here and the search text there must change together.
    out += info.signatureSize ? "Signature: Authenticode, " + std::to_string(info.signatureSize) + " bytes\n"
                              : "Signature: none\n";
    return out;
}

}  // namespace

std::string FormatFileTime(uint64_t fileTime) {
    // A FILETIME counts units of 100 nanoseconds, ten million to the second; the remainder becomes
    // the seven fractional digits.
    const uint64_t seconds = fileTime / 10000000ULL;
    const uint64_t fraction = fileTime % 10000000ULL;
    // Days since 1601-01-01, then the civil date (proleptic Gregorian).
    int64_t days = static_cast<int64_t>(seconds / 86400);
    const uint64_t secondOfDay = seconds % 86400;
    // The count is signed because dates before 1970 make it negative. An input of
    // 116444736000000000 gives exactly 0 here.
    days -= 134774;  // 1601-01-01 .. 1970-01-01
    // Howard Hinnant's days-to-civil.
    const int64_t z = days + 719468;
    // Years are counted from 1 March, so the leap day falls at the end of a year, and an era is
    // 400 years or 146097 days. For 1970-01-01, z is 719468, era 4, doe 135080, yoe 369 and doy
    // 306; mp 10 then gives day 1 and month 1.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the civil year is one higher:
    // 1969 becomes 1970 in the example above.
    if (month <= 2) ++year;
    char text[64];
    // The widths are minimums: the largest input has a year of five digits, which still fits the
    // buffer easily.
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%07lluZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<unsigned long long>(secondOfDay / 3600),
                  static_cast<unsigned long long>(secondOfDay / 60 % 60),
                  static_cast<unsigned long long>(secondOfDay % 60), static_cast<unsigned long long>(fraction));
    return text;
}

// archiveCorrupt must not be null: it is set on each call, and the text is complete either way.
// The caller decides what a corrupt archive means for the exit status.
std::string DescribeLauncher(const LauncherInfo& info, bool* archiveCorrupt) {
    std::string out = "Format: " + MachineName(info) + "\n";
    out += info.builtInTable ? "Settings (no payload: the stub's built-in table):\n" : "Settings:\n";
    // The table drives the loop, not the launcher's own settings, so the order is fixed and a
    // setting the launcher lacks is shown as absent.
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
            // Both forms are shown, but the default mark compares the stored one, as the defaults
            // are held scrambled too.
            out += " " + Printable(name) + " (stored " + Printable(it->second) + ")" +
                   DefaultMark(def, it->second, info.kind) + "\n";
            continue;
        }
        out += " " + Printable(it->second) + ParsedForm(def, it->second) + DefaultMark(def, it->second, info.kind) + "\n";
    }

    *archiveCorrupt = false;
    const ByteView a = info.ArchiveBytes();
    // A single byte counts as no archive, just like an empty view.
    if (a.size() <= 1) {
        out += "Archive: none\n";
    } else {
        ArchiveReader reader(a.data(), a.size());
        std::string entries;
        int read = 0;
        ArchiveEntry e;
        // Declared outside the loop because its last value tells a regular end from a corrupt
        // archive.
        ArchiveReader::Next next;
        while ((next = reader.next(&e)) == ArchiveReader::Next::Entry) {
            ++read;
            // The name is taken with its explicit length. Entry lines are collected apart, since
            // the heading with the count has to come before them.
            entries += "  " + Printable(std::string(e.name, e.nameLength)) + " " + std::to_string(e.length) + " " +
                       FormatFileTime(e.fileTime) + "\n";
        }
        // This is the count the reader reports, not the number of entries walked. An archive that
        // announces 5 and breaks after 2 shows "5 entries", two lines and then "corrupt after 2
        // entries"; a reader that is not ok shows 0.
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
        std::string messages, sbom;
        for (const Resource& r : info.resources) {
            // String tables and the archive resource are neither listed nor counted as other
            // resources.
            if (r.type.IsId(kRtString) || (r.type.IsId(kRtRcdata) && r.name.IsId(kArchiveResourceId))) continue;
            // The line is held back in sbom and added at the end of the report, wherever the
            // resource lies in the list.
            if (r.type.IsId(kRtRcdata) && r.name.isString && r.name.text == kSbomResourceName) {
                sbom = "Bill of materials: " + std::to_string(r.data.size()) + " bytes (inspect --sbom prints it)\n";
                continue;
            }
            // DescribeIdentity covers these types. A manifest with a different id is not skipped
            // and counts among the others.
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
        out += "Other resources: " + std::to_string(others) + "\n" + sbom;
    }
    return out;
}

namespace {

// The runtime of the image a launcher lies in: its folder's marker names
// the launcher; "" when it is in none.
std::string DescribeImageRuntime(const std::string& launcher) {
    // Made absolute first, so that a bare file name also has a parent folder to look for the
    // marker in.
    const std::filesystem::path path = std::filesystem::absolute(launcher);
    const std::string folder = path.parent_path().string();
    std::string named;
    // The marker must name this very file; another program in the same folder gets no runtime
    // lines.
    if (!ReadImageMarker(folder, &named) || named != path.filename().string()) return "";
    RuntimeFacts facts;
    std::string error;
    const std::string runtime = folder + "/" + kImageRuntime;
    // An unreadable runtime folder becomes a line of the report and leaves the exit status alone.
    if (!ReadRuntimeFolder(runtime, &facts, &error)) return "Runtime: " + error + "\n";
    return "Runtime: " + std::string(kImageRuntime) + "/ of the image " + folder + "\n" + DescribeRuntime(facts, "  ");
}

// Where a signature's chain and timestamp are checked against.
struct TrustOptions {
    std::string ca, tsaCa, osslsigncode;
};

// What a signature says, below the "Signature:" line of a signed file.
std::string DescribeFileSignature(const std::string& path, const TrustOptions& trust) {
    SignatureFacts facts;
    std::string error;
    // One certificate file can serve both checks: without tsaCa, the timestamp is checked against
    // ca.
    if (!ReadSignature(trust.osslsigncode, path, trust.ca, trust.tsaCa.empty() ? trust.ca : trust.tsaCa, &facts, &error))
        return "  not read: " + error + "\n";
    return DescribeSignature(facts, !trust.ca.empty());
}

// The bill of materials a Windows launcher carries, printed as it is.
int PrintSbom(const std::string& path) {
    InputFile file;
    std::string error;
    LauncherInfo info;
    if (!ReadInputFile(path, &file, &error) || !ReadLauncher(file.bytes(), &info, &error, false)) {
        PrintError(path + ": " + error);
        return kStatusFailed;
    }
    for (const Resource& r : info.resources) {
        if (r.type.IsId(kRtRcdata) && r.name.isString && r.name.text == kSbomResourceName) {
            // The bytes go out untouched, without Printable or an added newline, so the output can
            // be redirected to a file as it is.
            std::fwrite(r.data.data(), 1, r.data.size(), stdout);
            return kStatusOk;
        }
    }
    PrintError(path + " carries no bill of materials (build a Windows launcher with --sbom FILE)");
    return kStatusFailed;
}

int InspectFile(const std::string& path, const TrustOptions& trust) {
    InputFile file;
    std::string error;
    if (!ReadInputFile(path, &file, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    // A Windows Installer package (a compound file): its signature alone.
    static const uint8_t kCompoundFile[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // The size is tested first because std::equal reads eight bytes without checking for the end.
    // A match returns before ReadLauncher, as a package is no launcher.
    if (file.bytes().size() >= 8 && std::equal(kCompoundFile, kCompoundFile + 8, file.bytes().data())) {
        SignatureFacts facts;
        const bool isSigned = ReadSignature(trust.osslsigncode, path, trust.ca, trust.tsaCa.empty() ? trust.ca : trust.tsaCa,
                                            &facts, &error);
        const std::string text = "Format: Windows Installer package\n" +
                                 (isSigned ? "Signature: Authenticode\n" + DescribeSignature(facts, !trust.ca.empty())
                                           : std::string("Signature: none\n"));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return kStatusOk;
    }
    LauncherInfo info;
    if (!ReadLauncher(file.bytes(), &info, &error, false)) {
        PrintError(path + ": " + error);
        return kStatusFailed;
    }
    bool corrupt = false;
    std::string text = DescribeLauncher(info, &corrupt) + DescribeImageRuntime(path);
    // Below the identity's "Signature:" line.
    if (info.kind == LauncherKind::WindowsPe && info.signatureSize != 0) {
        // The leading newline ties the match to the start of a line, and line + 1 steps over it to
        // find that line's end. Inserting there keeps the details above the message tables and
        // runtime lines that follow.
        const std::size_t line = text.find("\nSignature: Authenticode");
        const std::size_t end = line == std::string::npos ? std::string::npos : text.find('\n', line + 1);
        const std::string facts = DescribeFileSignature(path, trust);
        if (end == std::string::npos) text += facts; else text.insert(end + 1, facts);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Puts the report out before the error message that may follow.
    std::fflush(stdout);
    if (corrupt) {
        PrintError(path + ": the embedded archive is corrupt");
        return kStatusFailed;
    }
    return kStatusOk;
}

}  // namespace

int RunInspect(int argc, char** argv) {
    CLI::App app("Shows a launcher's settings table and embedded archive.", std::string(kToolName) + " inspect");
    std::string path;
    app.add_option("EXE", path, "a Windows or Linux launcher, an image folder, or an MSI package")->required();
    TrustOptions trust;
    app.add_option("--ca", trust.ca, "FILE: the trusted root certificates a signature is verified against (default: the system's)")
        ->type_name("FILE");
    app.add_option("--tsa-ca", trust.tsaCa, "FILE: the same for the timestamp server (default: --ca)")->type_name("FILE");
    bool sbom = false;
    app.add_flag("--sbom", sbom, "print the bill of materials the launcher carries (CycloneDX JSON) instead");
    app.add_option("--osslsigncode", trust.osslsigncode, "PATH: the osslsigncode program (default: from PATH)")->type_name("PATH");
    // A status of 0 or more means the command is finished, a negative one that it goes on.
    if (const int status = ParseCommand(app, argc, argv, "inspect"); status >= 0) return status;
    // An image folder: its launcher, and the runtime it carries.
    std::string launcher;
    // The marker's name is joined to the folder to get the launcher's path. A folder without a
    // readable marker falls through and is handled as a plain path.
    if (std::filesystem::is_directory(path) && ReadImageMarker(path, &launcher))
        return sbom ? PrintSbom((std::filesystem::path(path) / launcher).string())
                    : InspectFile((std::filesystem::path(path) / launcher).string(), trust);
    return sbom ? PrintSbom(path) : InspectFile(path, trust);
}

}  // namespace kv::pack
