#include "jar_manifest.h"

#include <zlib.h>

#include <cstring>

#include "common/ascii_text.h"

namespace kv::pack {

namespace {

// The zip records' signatures.
enum : uint32_t {
    kEndOfDirectory = 0x06054B50,
    kZip64Locator = 0x07064B50,
    kZip64End = 0x06064B50,
    kDirectoryEntry = 0x02014B50,
    kLocalHeader = 0x04034B50,
};
// The end record without its trailing comment, whose length is a 16-bit field; hence the largest
// comment below.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;

// Held in 64 bits so that zip64 values fit. Once FindDirectory has succeeded, offset + size is at
// most the jar's size, so callers may add the two and narrow them to size_t.
struct Directory {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t entries = 0;
};

// Scans backwards for the end record, since a comment of unknown length may follow it. In a jar of
// 100000 bytes the scan runs from offset 99978 down to 34443 (100000 - 22 - 65535).
bool FindDirectory(ByteView jar, Directory* dir, std::string* error) {
    if (jar.size() < kEndSize) return Fail(error, "not a jar: too short for a zip file");
    const std::size_t lowest = jar.size() > kEndSize + kMaxComment ? jar.size() - kEndSize - kMaxComment : 0;
    std::size_t at = jar.size() - kEndSize;
    while (true) {
        // The signature alone could also occur inside the comment or in compressed data, so the
        // record's comment must end exactly at the end of the file too.
        if (Get32(jar, at) == kEndOfDirectory && at + kEndSize + Get16(jar, at + 20) == jar.size()) break;
        // Testing before the decrement keeps the unsigned offset from wrapping below zero when
        // lowest is 0.
        if (at == lowest) return Fail(error, "not a jar: no zip end-of-directory record");
        --at;
    }
    dir->entries = Get16(jar, at + 10);
    dir->size = Get32(jar, at + 12);
    dir->offset = Get32(jar, at + 16);
    // A saturated field points to zip64 only when the 20-byte locator stands right before the end
    // record. Without a locator the values are taken as they are, so a plain zip with exactly
    // 65535 entries still works.
    if ((dir->entries == 0xFFFF || dir->size == 0xFFFFFFFF || dir->offset == 0xFFFFFFFF) && at >= 20 &&
        Get32(jar, at - 20) == kZip64Locator) {
        const uint64_t end64 = Get64(jar, at - 20 + 8);
        if (!Fits(jar.size(), end64, 56) || Get32(jar, static_cast<std::size_t>(end64)) != kZip64End)
            return Fail(error, "corrupt jar: the zip64 end record lies outside the file");
        const std::size_t e = static_cast<std::size_t>(end64);
        dir->entries = Get64(jar, e + 32);
        dir->size = Get64(jar, e + 40);
        dir->offset = Get64(jar, e + 48);
    }
    // Subtracting instead of adding offset and size avoids a 64-bit overflow, as both may come
    // straight from the zip64 record.
    if (dir->offset > jar.size() || dir->size > jar.size() - dir->offset)
        return Fail(error, "corrupt jar: the zip directory lies outside the file");
    return true;
}

// The 64-bit local header offset of a zip64 extra field, when the 32-bit
// one is saturated.
bool Zip64Offset(ByteView extra, uint32_t compressed, uint32_t size, uint64_t* offset) {
    // Extra fields are a chain of blocks, each with a 2-byte id, a 2-byte length and then its
    // data. Id 1 is the zip64 block; others are stepped over.
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const uint16_t id = Get16(extra, at), length = Get16(extra, at + 2);
        if (at + 4 + length > extra.size()) return false;
        if (id == 1) {
            std::size_t field = at + 4;
            // The zip64 block holds only the values whose 32-bit fields are saturated, in the
            // order size, compressed size, offset. With just the offset saturated it is the first
            // value; each saturated size pushes it 8 bytes further.
            if (size == 0xFFFFFFFF) field += 8;
            if (compressed == 0xFFFFFFFF) field += 8;
            if (field + 8 > at + 4 + length) return false;
            *offset = Get64(extra, field);
            return true;
        }
        at += 4 + length;
    }
    return false;
}

// Unpacks in a single call into a buffer sized from the recorded length. The caller must have
// limited `expected` first, because that much memory is allocated before any data is looked at.
bool Inflate(const uint8_t* data, std::size_t size, std::size_t expected, std::string* text, std::string* error) {
    z_stream z{};
    // Negative window bits select raw deflate: zip entries carry no zlib header or checksum
    // trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail(error, "cannot start the inflater");
    text->assign(expected + 1, '\0');  // one more byte shows a size that was understated
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(text->data());
    z.avail_out = static_cast<uInt>(text->size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = text->size() - z.avail_out;
    inflateEnd(&z);
    // With a recorded size of 100 the buffer has 101 bytes. A stream of 101 bytes ends properly
    // but produces one too many, a longer one never reaches Z_STREAM_END, and a shorter one
    // produces too few; all three are refused.
    if (rc != Z_STREAM_END || produced != expected)
        return Fail(error, "corrupt jar: the manifest does not inflate to its recorded size");
    text->resize(produced);
    return true;
}

}  // namespace

namespace {

// One entry's contents: the first whose name `matches`; `what` names it in
// messages. False with *found false when there is none.
template <typename Matches>
bool ReadEntry(ByteView jar, Matches matches, const std::string& what, std::size_t maxSize, std::string* text,
               bool* found, std::string* error) {
    *found = false;
    Directory dir;
    if (!FindDirectory(jar, &dir, error)) return false;
    std::size_t at = static_cast<std::size_t>(dir.offset);
    const std::size_t end = static_cast<std::size_t>(dir.offset + dir.size);
    // The entry count is only an upper limit for the walk: if it overstates the records present,
    // the bounds or signature test fails and the jar is reported as damaged.
    for (uint64_t i = 0; i < dir.entries; ++i) {
        if (!Fits(end, at, 46) || Get32(jar, at) != kDirectoryEntry)
            return Fail(error, "corrupt jar: the zip directory is damaged");
        const uint16_t flags = Get16(jar, at + 8), method = Get16(jar, at + 10);
        const uint32_t compressed = Get32(jar, at + 20), size = Get32(jar, at + 24);
        const std::size_t nameLength = Get16(jar, at + 28), extraLength = Get16(jar, at + 30),
                          commentLength = Get16(jar, at + 32);
        uint64_t local = Get32(jar, at + 42);
        if (!Fits(end, at + 46, nameLength + extraLength + commentLength))
            return Fail(error, "corrupt jar: the zip directory is damaged");
        const std::string_view name(reinterpret_cast<const char*>(jar.data() + at + 46), nameLength);
        if (matches(name)) {
            *found = true;
            if (flags & 1) return Fail(error, what + " is encrypted");
            // A saturated size would need the zip64 value, which is far above what is accepted
            // here, so it is refused without being looked up.
            if (size == 0xFFFFFFFF || size > maxSize)
                return Fail(error, what + " is larger than " + std::to_string(maxSize / 1024) + " KB");
            if (local == 0xFFFFFFFF &&
                !Zip64Offset(ByteView(jar.data() + at + 46 + nameLength, extraLength), compressed, size, &local))
                return Fail(error, "corrupt jar: " + what + "'s zip64 offset is missing");
            if (!Fits(jar.size(), local, 30) || Get32(jar, static_cast<std::size_t>(local)) != kLocalHeader)
                return Fail(error, "corrupt jar: " + what + "'s local header is missing");
            const std::size_t l = static_cast<std::size_t>(local);
            // The name and extra lengths are read again from the local header, because its extra
            // field may differ in length from the directory's. The sizes come from the directory,
            // as a local header may leave them zero when the entry was written as a stream.
            const std::size_t data = l + 30 + Get16(jar, l + 26) + Get16(jar, l + 28);
            if (compressed == 0xFFFFFFFF || !Fits(jar.size(), data, compressed))
                return Fail(error, "corrupt jar: " + what + "'s data lies outside the file");
            if (method == 0) {
                // substr(4) drops the leading "the ", so `what` must begin with it, as both
                // callers' texts do; a text shorter than four characters would throw.
                if (compressed != size) return Fail(error, "corrupt jar: the stored " + what.substr(4) + "'s sizes differ");
                text->assign(reinterpret_cast<const char*>(jar.data() + data), size);
                return true;
            }
            if (method == 8) return Inflate(jar.data() + data, compressed, size, text, error);
            return Fail(error, what + " is compressed with method " + std::to_string(method) +
                                   ", which jars do not use (stored or deflated only)");
        }
        // The record length is the fixed 46 bytes plus the three variable parts, already checked
        // to lie within the directory.
        at += 46 + nameLength + extraLength + commentLength;
    }
    return false;
}

}  // namespace

// A missing entry leaves `why` empty, while a damaged jar fills it. The separate string keeps
// these cases apart even if the caller's error already holds text.
bool ReadJarManifestText(ByteView jar, std::string* text, std::string* error) {
    bool found = false;
    std::string why;
    if (ReadEntry(jar, [](std::string_view name) { return EqualsIgnoringCase(name, "META-INF/MANIFEST.MF"); },
                  "the manifest", kMaxJarManifestSize, text, &found, &why))
        return true;
    if (!found && why.empty()) why = "the jar has no manifest (META-INF/MANIFEST.MF)";
    return Fail(error, why);
}

bool ReadJarEntry(ByteView jar, std::string_view wanted, std::string* contents, bool* found, std::string* error) {
    return ReadEntry(jar, [wanted](std::string_view name) { return name == wanted; },
                     "the entry " + std::string(wanted), kMaxJarEntrySize, contents, found, error);
}

bool ReadMavenCoordinates(ByteView jar, MavenCoordinates* out, bool* found, std::string* error) {
    *out = MavenCoordinates();
    std::string text;
    constexpr std::string_view kPrefix = "META-INF/maven/", kSuffix = "/pom.properties";
    const auto matches = [&](std::string_view name) {
        return name.size() > kPrefix.size() + kSuffix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
               name.substr(name.size() - kSuffix.size()) == kSuffix;
    };
    if (!ReadEntry(jar, matches, "the entry pom.properties", kMaxJarManifestSize, &text, found, error)) return false;
    // Java properties as Maven writes them: "key=value" lines, '#' comments.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == '!') continue;
        const std::size_t equals = line.find_first_of("=:", start);
        if (equals == std::string::npos) continue;
        std::string key = line.substr(start, equals - start), value = line.substr(equals + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (key == "groupId") out->groupId = value;
        if (key == "artifactId") out->artifactId = value;
        if (key == "version") out->version = value;
    }
    return true;
}

// A name that is absent is no failure: the result is true with *holds false. False means the
// directory could not be walked.
bool JarHoldsEntry(ByteView jar, std::string_view wanted, bool* holds, std::string* error) {
    *holds = false;
    Directory dir;
    if (!FindDirectory(jar, &dir, error)) return false;
    std::size_t at = static_cast<std::size_t>(dir.offset);
    const std::size_t end = static_cast<std::size_t>(dir.offset + dir.size);
    constexpr std::string_view kVersions = "META-INF/versions/";
    for (uint64_t i = 0; i < dir.entries; ++i) {
        if (!Fits(end, at, 46) || Get32(jar, at) != kDirectoryEntry)
            return Fail(error, "corrupt jar: the zip directory is damaged");
        const std::size_t nameLength = Get16(jar, at + 28), extraLength = Get16(jar, at + 30),
                          commentLength = Get16(jar, at + 32);
        if (!Fits(end, at + 46, nameLength + extraLength + commentLength))
            return Fail(error, "corrupt jar: the zip directory is damaged");
        const std::string_view name(reinterpret_cast<const char*>(jar.data() + at + 46), nameLength);
        if (name == wanted) return *holds = true, true;
        // Exactly one path segment may stand between the prefix and the wanted name. For
        // "a/B.class", "META-INF/versions/9/a/B.class" matches because the first slash after the
        // prefix is the one before the wanted name; "META-INF/versions/9/x/a/B.class" does not.
        if (name.size() > kVersions.size() + wanted.size() && name.substr(0, kVersions.size()) == kVersions &&
            name.substr(name.size() - wanted.size()) == wanted && name[name.size() - wanted.size() - 1] == '/' &&
            name.find('/', kVersions.size()) == name.size() - wanted.size() - 1)
            return *holds = true, true;
        at += 46 + nameLength + extraLength + commentLength;
    }
    return true;
}

namespace {

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Runs of spaces, also at either end, give no empty items.
std::vector<std::string> SplitSpaces(std::string_view value) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < value.size() && value[i] != ' ') ++i;
        if (i > start) out.emplace_back(value.substr(start, i - start));
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A Class-Path entry is a relative URL; what the class path can carry of it
// is kept, anything else is noted and left out.
void AddClassPathEntry(const std::string& url, JarManifest* m) {
    std::string path;
    for (std::size_t i = 0; i < url.size(); ++i) {
        // Decoding comes before the checks below, so an escaped character is judged like a plain
        // one: "my%20lib.jar" becomes "my lib.jar", while "%3B" is refused as ';'. A malformed
        // escape keeps its '%' and is refused as well.
        if (url[i] == '%' && i + 2 < url.size() && HexValue(url[i + 1]) >= 0 && HexValue(url[i + 2]) >= 0) {
            path.push_back(static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2])));
            i += 2;
        } else {
            path.push_back(url[i]);
        }
    }
    const std::size_t colon = path.find(':');
    // A colon before any slash marks a scheme or drive, as in "file:/x.jar". In "lib/a:b.jar" the
    // slash comes first, so the entry passes; with no slash at all, npos compares greater and the
    // entry is left out.
    if (colon != std::string::npos && path.find('/') > colon) {
        m->notes.push_back("Class-Path entry \"" + url + "\" left out: only relative entries are taken");
        return;
    }
    if (path.empty() || path[0] == '/') {
        m->notes.push_back("Class-Path entry \"" + url + "\" left out: only relative entries are taken");
        return;
    }
    for (char c : path) {
        if (c == ';' || c == '%' || c == '"' || static_cast<unsigned char>(c) < 0x20) {
            m->notes.push_back("Class-Path entry \"" + url + "\" left out: it holds a character the class path setting cannot carry");
            return;
        }
    }
    m->classPath.push_back(path);
}

// "module/package", each a dotted name.
bool IsModulePackage(const std::string& s) {
    const std::size_t slash = s.find('/');
    if (slash == 0 || slash == std::string::npos || slash + 1 == s.size()) return false;
    if (s.find('/', slash + 1) != std::string::npos) return false;
    // The limit 0x21 excludes the space along with the control characters.
    for (char c : s)
        if (c == '=' || c == '"' || c == ',' || static_cast<unsigned char>(c) < 0x21) return false;
    return true;
}

}  // namespace

bool ParseJarManifest(std::string_view text, JarManifest* m, std::string* error) {
    *m = JarManifest();
    if (text.size() > kMaxJarManifestSize)
        return Fail(error, "the manifest is larger than " + std::to_string(kMaxJarManifestSize / 1024) + " KB");
    // Logical lines: a line starting with one space continues the one before.
    std::vector<std::pair<std::string, std::size_t>> headers;  // "Name: value", line number
    std::size_t at = 0, lineNumber = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        const std::string_view line = text.substr(at, end - at);
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        at = end + 1;
        ++lineNumber;
        if (line.empty()) break;  // the main section ends
        if (line[0] == ' ') {
            if (headers.empty()) return Fail(error, "line 1 of the manifest continues nothing");
            headers.back().first.append(line.substr(1));
            continue;
        }
        headers.emplace_back(std::string(line), lineNumber);
    }
    for (const auto& [header, number] : headers) {
        const std::size_t colon = header.find(": ");
        std::size_t nameEnd = 0;
        while (nameEnd < header.size() && IsNameChar(header[nameEnd])) ++nameEnd;
        if (colon == std::string::npos || colon == 0 || nameEnd != colon)
            return Fail(error, "line " + std::to_string(number) + " of the manifest is not \"Name: value\"");
        const std::string_view name(header.data(), colon);
        const std::string value = header.substr(colon + 2);
        if (EqualsIgnoringCase(name, "Main-Class")) {
            m->mainClass = value;
            for (char& c : m->mainClass)
                if (c == '/') c = '.';
            while (!m->mainClass.empty() && m->mainClass.back() == ' ') m->mainClass.pop_back();
        } else if (EqualsIgnoringCase(name, "Class-Path")) {
            for (const std::string& entry : SplitSpaces(value)) AddClassPathEntry(entry, m);
        } else if (EqualsIgnoringCase(name, "Add-Opens") || EqualsIgnoringCase(name, "Add-Exports")) {
            const bool opens = EqualsIgnoringCase(name, "Add-Opens");
            for (const std::string& entry : SplitSpaces(value)) {
                if (!IsModulePackage(entry))
                    return Fail(error, "line " + std::to_string(number) + " of the manifest: \"" + entry +
                                           "\" is not module/package");
                (opens ? m->addOpens : m->addExports).push_back(entry);
            }
        } else if (EqualsIgnoringCase(name, "SplashScreen-Image")) {
            m->splashImage = value;
            while (!m->splashImage.empty() && m->splashImage.back() == ' ') m->splashImage.pop_back();
        } else if (EqualsIgnoringCase(name, "Implementation-Title") ||
                   (EqualsIgnoringCase(name, "Bundle-SymbolicName") && m->implementationTitle.empty())) {
            m->implementationTitle = value.substr(0, value.find(';'));
        } else if (EqualsIgnoringCase(name, "Implementation-Version") ||
                   (EqualsIgnoringCase(name, "Bundle-Version") && m->implementationVersion.empty())) {
            m->implementationVersion = value;
        } else if (EqualsIgnoringCase(name, "Implementation-Vendor") ||
                   (EqualsIgnoringCase(name, "Bundle-Vendor") && m->implementationVendor.empty())) {
            m->implementationVendor = value;
        } else if (EqualsIgnoringCase(name, "Enable-Native-Access")) {
            std::string v = value;
            while (!v.empty() && v.back() == ' ') v.pop_back();
            if (v != "ALL-UNNAMED")
                return Fail(error, "line " + std::to_string(number) +
                                       " of the manifest: Enable-Native-Access takes only ALL-UNNAMED");
            m->enableNativeAccess = true;
        }
    }
    return true;
}

bool ReadJarManifest(const std::string& name, ByteView jar, JarManifest* manifest, std::string* error) {
    std::string text;
    // The parser runs only if the text was read. On failure *error is read back to put the name in
    // front, so `error` must not be null.
    if (!ReadJarManifestText(jar, &text, error) || !ParseJarManifest(text, manifest, error))
        return Fail(error, name + ": " + *error);
    return true;
}

}  // namespace kv::pack
