/*
 * Builds a CycloneDX bill of materials for a package and writes it as JSON. Launchers, jars,
 * runtimes and plain files are turned into components and gathered in one Sbom, whose subject
 * stands for the package itself. Launchers are opened as well, so that jars inside their archive
 * are listed too. References are made unique as components are added, so the subject's reference
 * has to be set before the first one. Rendering comes last and takes a timestamp only from the
 * environment, which lets equal contents give equal documents.
 */
#include "sbom.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/digest.h"
#include "base/json_text.h"
#include "base/archive_writer.h"
#include "common/archive_format.h"
#include "inputs/jar_manifest.h"
#include "model/launcher_file.h"
#include "windows/version_info.h"

namespace kv::pack {

namespace {

constexpr const char* kBuilderName = "kelvora-pack";


// Invalid UTF-8 becomes '?': the document must be valid JSON text.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so
        // 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte such as 0x80 matches none and gets
        // 0, which marks it as bad.
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
        if (ok) {
            out.append(text, i, length);
            i += length;
        } else {
            out += '?';
            // Only one byte is skipped, so valid text right after a broken sequence survives: 0xC3
            // followed by "A" becomes "?A".
            ++i;
        }
    }
    return out;
}

// Fields are collected first and joined at the end, because empty ones are left out and the last
// one present must not be followed by a comma.
std::string ComponentJson(const SbomComponent& c, const std::string& indent) {
    std::string out = indent + "{\n";
    std::vector<std::string> fields;
    auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) fields.push_back(indent + "  " + JsonString(key) + ": " + JsonString(ValidUtf8(value)));
    };
    add("type", c.type);
    add("bom-ref", c.ref);
    if (!c.supplier.empty())
        fields.push_back(indent + "  \"supplier\": {\"name\": " + JsonString(ValidUtf8(c.supplier)) + "}");
    add("group", c.group);
    add("name", c.name);
    add("version", c.version);
    add("description", c.description);
    // The digest skips ValidUtf8, as it is expected to be plain hex digits.
    if (!c.sha256.empty())
        fields.push_back(indent + "  \"hashes\": [{\"alg\": \"SHA-256\", \"content\": " + JsonString(c.sha256) + "}]");
    add("purl", c.purl);
    if (!c.properties.empty()) {
        std::string p = indent + "  \"properties\": [";
        for (std::size_t i = 0; i < c.properties.size(); ++i)
            p += std::string(i ? ", " : "") + "{\"name\": " + JsonString(ValidUtf8(c.properties[i].first)) +
                 ", \"value\": " + JsonString(ValidUtf8(c.properties[i].second)) + "}";
        fields.push_back(p + "]");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out += fields[i] + (i + 1 < fields.size() ? ",\n" : "\n");
    return out + indent + "}";
}

// SOURCE_DATE_EPOCH as an ISO 8601 time in UTC; empty when not set or not a number.
std::string SourceDateTime() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (!epoch || !*epoch) return {};
    char* end = nullptr;
    const long long seconds = std::strtoll(epoch, &end, 10);
    // The whole value must be a number: "12x" stops at the x and counts as not set, like a
    // negative one.
    if (*end != '\0' || seconds < 0) return {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if (!::gmtime_r(&t, &tm)) return {};
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::string BaseName(const std::string& path) {
    // Both separators count, so "lib\a.jar" and "lib/a.jar" each give "a.jar". A path ending in a
    // separator gives an empty name.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A bom-ref not used yet in the document.
std::string UniqueRef(const Sbom& sbom, const std::string& wanted) {
    // CycloneDX requires each bom-ref to be unique in the document. If "jar:a.jar" is taken, the
    // next ones become "jar:a.jar#2" and "jar:a.jar#3". The subject's reference counts as taken
    // too.
    std::set<std::string> taken = {sbom.subject.ref};
    for (const SbomComponent& c : sbom.components) taken.insert(c.ref);
    std::string ref = wanted;
    for (int n = 2; taken.count(ref); ++n) ref = wanted + "#" + std::to_string(n);
    return ref;
}

// Components should enter the list through here, since pushing one directly would bypass the check
// for duplicate references.
void Add(Sbom* sbom, SbomComponent c) {
    c.ref = UniqueRef(*sbom, c.ref);
    sbom->components.push_back(std::move(c));
}

}  // namespace

std::string PurlEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because isalnum is undefined for negative values and the shift
    // below must give a table index of 0 to 15. A "+" (0x2B) becomes "%2B"; UTF-8 text is encoded
    // byte by byte.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Identity comes from the best source available: Maven coordinates, then the manifest, then the
// file name. Failing to read one is not an error but moves on to the next, so an unreadable jar is
// still listed with its digest.
SbomComponent JarComponent(ByteView jar, const std::string& fileName, const std::string& place) {
    SbomComponent c;
    c.type = "library";
    c.sha256 = Sha256Hex(jar.data(), jar.size());
    MavenCoordinates maven;
    bool found = false;
    std::string ignored;
    if (ReadMavenCoordinates(jar, &maven, &found, &ignored) && found && !maven.artifactId.empty()) {
        c.group = maven.groupId;
        c.name = maven.artifactId;
        c.version = maven.version;
        if (!maven.groupId.empty())
            c.purl = "pkg:maven/" + PurlEncoded(maven.groupId) + "/" + PurlEncoded(maven.artifactId) +
                     (maven.version.empty() ? "" : "@" + PurlEncoded(maven.version)) + "?type=jar";
    } else {
        std::string text;
        JarManifest manifest;
        if (ReadJarManifestText(jar, &text, &ignored) && ParseJarManifest(text, &manifest, &ignored)) {
            c.name = manifest.implementationTitle;
            c.version = manifest.implementationVersion;
            c.supplier = manifest.implementationVendor;
        }
        if (c.name.empty()) {
            c.name = fileName;
            // "demo.jar" is listed as "demo", while a file called just ".jar" keeps its name
            // rather than ending up with none.
            if (c.name.size() > 4 && c.name.compare(c.name.size() - 4, 4, ".jar") == 0) c.name.resize(c.name.size() - 4);
        }
    }
    c.ref = "jar:" + place;
    // The place is kept as a property as well, because Add may put a number after the reference.
    c.properties.emplace_back("kelvora:place", place);
    return c;
}

SbomComponent FileComponent(const std::string& place, const std::string& sha256) {
    SbomComponent c;
    c.type = "file";
    c.ref = "file:" + place;
    c.name = place;
    c.sha256 = sha256;
    return c;
}

SbomComponent RuntimeComponent(const std::string& vendor, const std::string& version,
                               const std::vector<std::string>& modules, const std::string& place) {
    SbomComponent c;
    c.type = "platform";
    c.ref = "runtime:" + place;
    c.name = "java-runtime";
    c.version = version;
    c.supplier = vendor;
    c.description = "Java runtime" + (vendor.empty() ? std::string() : " by " + vendor);
    // Version "21+35" without a vendor gives "pkg:generic/java-runtime@21%2B35"; a vendor follows
    // as a qualifier.
    c.purl = "pkg:generic/java-runtime" + (version.empty() ? std::string() : "@" + PurlEncoded(version)) +
             (vendor.empty() ? std::string() : "?vendor=" + PurlEncoded(vendor));
    c.properties.emplace_back("kelvora:place", place);
    // The property name repeats, once for each module, as CycloneDX allows.
    for (const std::string& m : modules) c.properties.emplace_back("java:module", m);
    return c;
}

// Adds the launcher first and then the jars in its archive. On a corrupt archive it fails, but
// what was added before that point stays in `sbom`.
bool AddLauncher(const std::string& path, const std::string& place, Sbom* sbom, std::string* error) {
    InputFile file;
    if (!ReadInputFile(path, &file, error)) return false;
    LauncherInfo info;
    // The archive is not copied, so `info` refers to bytes held by `file`, which must stay open
    // until the loop over the entries is done.
    if (!ReadLauncher(file.bytes(), &info, error, false)) {
        *error = path + ": " + *error;
        return false;
    }
    SbomComponent launcher;
    launcher.type = "application";
    launcher.ref = "launcher:" + place;
    launcher.name = BaseName(place);
    launcher.description = info.kind == LauncherKind::LinuxElf ? "Kelvora launcher (Linux)" : "Kelvora launcher (Windows)";
    for (const Resource& r : info.resources) {
        VersionInfo v;
        std::string ignored;
        // The first version resource that decodes wins; one that does not is passed over. The text
        // ProductVersion is preferred, with the binary number as a fallback.
        if (r.type.IsId(kRtVersion) && DecodeVersionInfo(r.data, &v, &ignored)) {
            const std::string* product = v.Find("ProductVersion");
            launcher.version = product ? *product : FormatVersionNumber(v.productVersion);
            if (const std::string* company = v.Find("CompanyName")) launcher.supplier = *company;
            break;
        }
    }
    // The launcher's own digest changes when it is signed; its jars' do not.
    Add(sbom, launcher);
    const ByteView archive = info.ArchiveBytes();
    // One byte or less means no archive: PlanLauncher stores a single zero byte in that case.
    if (archive.size() <= 1) return true;
    ArchiveReader reader(archive.data(), archive.size());
    ArchiveEntry e;
    ArchiveReader::Next next;
    while ((next = reader.next(&e)) == ArchiveReader::Next::Entry) {
        const std::string name(e.name, e.nameLength);
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".jar") != 0) continue;
        // The "!/" separates launcher and entry: "lib/a.jar" inside "bin/app.exe" gets the place
        // "bin/app.exe!/lib/a.jar".
        SbomComponent jar = JarComponent(ByteView(e.data, e.length), BaseName(name), place + "!/" + name);
        jar.properties.emplace_back("kelvora:embedded-in", place);
        Add(sbom, jar);
    }
    // The loop ends both at the regular end and at damage, so the last result has to be checked to
    // tell them apart.
    if (next == ArchiveReader::Next::Corrupt) {
        *error = path + ": the embedded archive is corrupt";
        return false;
    }
    return true;
}

bool AddJarFile(const std::string& path, const std::string& place, Sbom* sbom, std::string* error) {
    InputFile file;
    if (!ReadInputFile(path, &file, error)) return false;
    Add(sbom, JarComponent(file.bytes(), BaseName(place), place));
    return true;
}

// Each file gets a "file:" component with its digest, and a launcher or jar is also described by
// what it contains. The prefixes keep "jar:lib/a.jar" and "file:lib/a.jar" from colliding. The
// first failure stops the run, leaving earlier components in place.
bool AddInstalledFiles(const std::vector<InstalledFile>& files, Sbom* sbom, std::string* error) {
    for (const InstalledFile& f : files) {
        std::string sha256;
        // A file without a source has its content in `text`, so the digest is taken from memory.
        if (f.source.empty()) {
            sha256 = Sha256Hex(reinterpret_cast<const uint8_t*>(f.text.data()), f.text.size());
        } else if (!Sha256OfFile(f.source, &sha256, error)) {
            return false;
        }
        if (f.launcher && !AddLauncher(f.source, f.place, sbom, error)) return false;
        const bool jar = f.place.size() > 4 && f.place.compare(f.place.size() - 4, 4, ".jar") == 0;
        if (jar && !f.source.empty() && !AddJarFile(f.source, f.place, sbom, error)) return false;
        Add(sbom, FileComponent(f.place, sha256));
    }
    return true;
}

std::string SbomJson(const Sbom& sbom) {
    // The body first: the serial number is derived from it.
    std::string body;
    const std::string time = SourceDateTime();
    body += "  \"metadata\": {\n";
    // Without SOURCE_DATE_EPOCH the timestamp is left out; using the current time would change the
    // body, and the serial number with it, on each run.
    if (!time.empty()) body += "    \"timestamp\": " + JsonString(time) + ",\n";
    body += "    \"tools\": {\"components\": [{\"type\": \"application\", \"name\": " + JsonString(kBuilderName) + "}]},\n";
    body += "    \"component\":\n" + ComponentJson(sbom.subject, "    ") + "\n  },\n";
    body += "  \"components\": [\n";
    for (std::size_t i = 0; i < sbom.components.size(); ++i)
        body += ComponentJson(sbom.components[i], "    ") + (i + 1 < sbom.components.size() ? ",\n" : "\n");
    body += "  ],\n";
    // The dependency graph is flat: the subject depends directly on each component, even on jars
    // found inside a launcher.
    body += "  \"dependencies\": [{\"ref\": " + JsonString(ValidUtf8(sbom.subject.ref)) + ", \"dependsOn\": [";
    for (std::size_t i = 0; i < sbom.components.size(); ++i)
        body += std::string(i ? ", " : "") + JsonString(ValidUtf8(sbom.components[i].ref));
    body += "]}]\n";
    // Taken once the body is complete; text added to the body later would not be reflected in the
    // serial number.
    std::string serial = NameBasedGuid("sbom\n" + body);
    // The CycloneDX schema accepts only lowercase hex digits in the serial number.
    for (char& c : serial) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "{\n  \"bomFormat\": \"CycloneDX\",\n  \"specVersion\": \"1.6\",\n  \"serialNumber\": \"urn:uuid:" + serial +
           "\",\n  \"version\": 1,\n" + body + "}\n";
}

bool WriteSbom(const std::string& path, const Sbom& sbom, std::string* error) {
    const std::filesystem::path target(path);
    // The temporary file sits beside the target so that the rename stays within one file system.
    // For "out/app.json" and process 42 it is "out/.app.json.42.tmp"; the process id keeps
    // parallel runs apart.
    const std::string temporary = (target.has_parent_path() ? target.parent_path().string() + "/" : std::string()) + "." +
                                  target.filename().string() + "." + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << SbomJson(sbom);
        // Flushing brings out write errors such as a full disk, and a failed open shows up here
        // too. The enclosing block then closes the stream before the rename.
        if (!out.flush()) {
            ::unlink(temporary.c_str());
            *error = "cannot write " + path;
            return false;
        }
    }
    // The rename swaps in the finished file in one step, so a reader sees the old document or the
    // new one. The error text is built before unlink, which could overwrite errno.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace kv::pack
