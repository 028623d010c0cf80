// The main section of a jar's manifest (META-INF/MANIFEST.MF), read with a
// bounded zip reader: what `java -jar` takes from it, so that a launcher of
// the same jar starts the application the same way.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kv::pack {

// Manifests larger than this (uncompressed) are refused.
constexpr std::size_t kMaxJarManifestSize = 1024 * 1024;

struct JarManifest {
    std::string mainClass;                // dotted, as written ('/' taken as '.')
    std::vector<std::string> classPath;   // relative paths, %XX decoded, '/'-separated
    std::vector<std::string> addOpens;    // "module/package"
    std::vector<std::string> addExports;  // "module/package"
    bool enableNativeAccess = false;      // Enable-Native-Access: ALL-UNNAMED
    std::string splashImage;              // SplashScreen-Image: an entry of the jar
    // What the jar says it is (Implementation-*, else the OSGi Bundle-* names).
    std::string implementationTitle;
    std::string implementationVersion;
    std::string implementationVendor;
    std::vector<std::string> notes;       // entries left out, with the reason
};

// Finds and inflates the manifest of a zip file; fails with a message when
// the file is no zip, has no manifest, or the manifest is damaged or larger
// than kMaxJarManifestSize.
bool ReadJarManifestText(ByteView jar, std::string* text, std::string* error);

// Parses a manifest's main section (the attributes before the first empty
// line); per-entry sections are ignored.
bool ParseJarManifest(std::string_view text, JarManifest* manifest, std::string* error);

// Whether the jar holds an entry of that name (also as a multi-release
// version's, below META-INF/versions/N/); fails when the file is no zip or
// its directory is damaged.
bool JarHoldsEntry(ByteView jar, std::string_view name, bool* holds, std::string* error);

// Entries read whole (a splash image) larger than this are refused.
constexpr std::size_t kMaxJarEntrySize = 16 * 1024 * 1024;

// An entry's contents, by its exact name; false with *found false (and no
// message) when the jar has no such entry, with a message when the jar or the
// entry is damaged or the entry larger than kMaxJarEntrySize.
bool ReadJarEntry(ByteView jar, std::string_view name, std::string* contents, bool* found, std::string* error);

// The Maven coordinates a jar built by Maven carries: the first entry
// META-INF/maven/GROUP/ARTIFACT/pom.properties, its groupId, artifactId and
// version. False with *found false (and no message) when there is none.
struct MavenCoordinates {
    std::string groupId, artifactId, version;
};
bool ReadMavenCoordinates(ByteView jar, MavenCoordinates* out, bool* found, std::string* error);

// Both; the messages start with `name`.
bool ReadJarManifest(const std::string& name, ByteView jar, JarManifest* manifest, std::string* error);

}  // namespace kv::pack
