// The software bill of materials of an artifact: a CycloneDX 1.6 JSON
// document of the launcher, the jars it embeds or that are installed with
// it, the Java runtime of an image and a package's installed files. The
// document is reproducible: its serial number is derived from its contents,
// its timestamp is SOURCE_DATE_EPOCH (none when that is not set).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace kv::pack {

struct SbomComponent {
    std::string type;     // CycloneDX: "application", "library", "platform", "file"
    std::string ref;      // bom-ref, unique in the document
    std::string group, name, version, purl, description, supplier;
    std::string sha256;   // lower-case hexadecimal; empty when not known
    std::vector<std::pair<std::string, std::string>> properties;
};

struct Sbom {
    SbomComponent subject;                // the artifact itself (metadata.component)
    std::vector<SbomComponent> components;
};

// A jar's component: Maven coordinates and purl from its pom.properties,
// else name and version from its manifest (Implementation-*/Bundle-*), else
// its file name; `place` is where the artifact holds it ("lib/a.jar",
// "app.exe!/a.jar").
SbomComponent JarComponent(ByteView jar, const std::string& fileName, const std::string& place);

// A part of a purl (name, version, a qualifier's value): letters, digits
// and ".-_~" as they are, every other byte as %XX.
std::string PurlEncoded(const std::string& text);

// A file of a package as installed, with its digest.
SbomComponent FileComponent(const std::string& place, const std::string& sha256);

// A Java runtime from its release file's facts.
SbomComponent RuntimeComponent(const std::string& vendor, const std::string& version,
                               const std::vector<std::string>& modules, const std::string& place);

// The launcher file at `path` (installed as `place`): its component (its
// product version from the version resource of a Windows launcher) and one
// for each jar of its embedded archive. False with a message when it cannot
// be read or is no launcher.
bool AddLauncher(const std::string& path, const std::string& place, Sbom* sbom, std::string* error);

// Adds a jar file (read from `path`) installed as `place`.
bool AddJarFile(const std::string& path, const std::string& place, Sbom* sbom, std::string* error);

// The document as JSON text (ends with a newline).
std::string SbomJson(const Sbom& sbom);

// Writes the document to `path` through a temporary file renamed into place.
bool WriteSbom(const std::string& path, const Sbom& sbom, std::string* error);

}  // namespace kv::pack

namespace kv::pack {

// A file a package installs: read from `source`, or the bytes of `text` when
// `source` is empty; `place` is its installed path. The launcher gets its
// own component (and its embedded jars), a jar a library component, every
// file a file component with its digest.
struct InstalledFile {
    std::string source;
    std::string text;
    std::string place;
    bool launcher = false;
};
bool AddInstalledFiles(const std::vector<InstalledFile>& files, Sbom* sbom, std::string* error);

}  // namespace kv::pack
