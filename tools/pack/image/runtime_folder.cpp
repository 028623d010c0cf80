/*
 * Gathers the facts of a Java runtime folder and judges them against a launcher target.
 * ReadRuntimeFolder parses the release file, takes the first library found in kRuntimeLibraries,
 * reads the machine from its header and sums the file sizes. CheckRuntimeForTarget and
 * DescribeRuntime work from those RuntimeFacts alone and do not touch the disk. The facts are
 * filled step by step, so they are complete only after ReadRuntimeFolder has returned true.
 */
#include "image/runtime_folder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/java_version.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace kv::pack {

// The first match wins, so a folder with both a server and a client library is judged by the
// server one. RuntimeJvmPath repeats the Windows order and must stay in step with it.
const char* const kRuntimeLibraries[3] = {"bin/server/jvm.dll", "bin/client/jvm.dll", "lib/server/libjvm.so"};

namespace {

// The header a library must have for a launcher of the target.
BinaryHeader TargetHeader(const std::string& target) {
    if (target == "win32") return {BinaryFormat::Pe, 32, kPeMachineI386};
    if (target == "win64") return {BinaryFormat::Pe, 64, kPeMachineAmd64};
    // Any target but the two Windows names ends up here, so the target must have been validated
    // earlier.
    return {BinaryFormat::Elf, 64, kElfMachineX86_64};
}

std::string Describe(const BinaryHeader& h) {
    const char* os = h.format == BinaryFormat::Pe ? "Windows" : h.format == BinaryFormat::Elf ? "Linux" : "unknown";
    return std::string(os) + " " + DescribeMachine(h);
}

}  // namespace

RuntimeRelease ParseRelease(std::string_view text) {
    RuntimeRelease r;
    std::size_t line = 0;
    while (line < text.size()) {
        std::size_t end = text.find('\n', line);
        // A last line without a line end still counts.
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(line, end - line);
        line = end + 1;
        // A carriage return left in place would follow the closing quote, and the quotes would
        // then not be stripped.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        const std::size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = l.substr(0, eq);
        std::string_view value = l.substr(eq + 1);
        // The length test keeps a lone quote from serving as both ends, where size() - 2 would
        // wrap around. "17.0.9" in quotes becomes 17.0.9; an unquoted value stays as it is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The first non-empty version wins, whereas later lines replace earlier ones for the other
        // keys. The length is passed along because a string_view has no terminating null to stop
        // at.
        if (key == "JAVA_VERSION" && r.javaVersion.empty()) {
            r.javaVersion = value;
            r.feature = ParseFeatureVersion(value.data(), value.size());
        } else if (key == "IMPLEMENTOR") {
            r.implementor = value;
        } else if (key == "OS_NAME") {
            r.osName = value;
        } else if (key == "OS_ARCH") {
            r.osArch = value;
        } else if (key == "MODULES") {
            // A repeated MODULES line replaces the list instead of extending it. Empty parts are
            // dropped, so two spaces in a row add no nameless module.
            r.modules.clear();
            for (std::string& m : SplitAt(value, ' '))
                if (!m.empty()) r.modules.push_back(std::move(m));
        }
    }
    return r;
}

bool ReadRuntimeFolder(const std::string& dir, RuntimeFacts* facts, std::string* error) {
    std::error_code ec;
    const fs::path root(dir);
    if (!fs::is_directory(root, ec)) {
        *error = dir + ": no such folder";
        return false;
    }
    if (fs::directory_iterator(root, ec) == fs::directory_iterator()) {
        *error = dir + ": the runtime folder is empty";
        return false;
    }
    std::ifstream in(root / "release", std::ios::binary);
    if (!in) {
        *error = dir + ": no release file: not a Java runtime (every JDK and jlink image has one)";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    facts->release = ParseRelease(text);
    // Covers both a missing JAVA_VERSION line, which leaves -1, and a value that yields no
    // version.
    if (facts->release.feature < 0) {
        *error = dir + "/release: no JAVA_VERSION line with a Java version";
        return false;
    }
    // Emptied first because an empty library is the sign below that no candidate was found, and
    // the caller may pass facts used before.
    facts->library.clear();
    for (const char* candidate : kRuntimeLibraries) {
        if (fs::is_regular_file(root / candidate, ec)) {
            facts->library = candidate;
            break;
        }
    }
    if (facts->library.empty()) {
        *error = dir + ": no runtime library (bin/server/jvm.dll, bin/client/jvm.dll or lib/server/libjvm.so)";
        return false;
    }
    std::ifstream lib(root / facts->library, std::ios::binary);
    unsigned char head[kBinaryHeaderBytes];
    lib.read(reinterpret_cast<char*>(head), sizeof head);
    // Only the bytes actually read are passed on: head is not initialised, and a file shorter than
    // it leaves the rest undefined. A library that cannot be opened counts as 0 bytes.
    facts->header = ReadBinaryHeader(head, static_cast<std::size_t>(lib.gcount()));
    if (facts->header.format == BinaryFormat::Unknown) {
        *error = dir + "/" + facts->library + ": not a Windows or Linux library";
        return false;
    }
    facts->size = 0;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows links, so without the second test a link to a 10 MB file would
        // add those 10 MB again. Linked folders are not entered by default.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) facts->size += it->file_size(ec);
    }
    return true;
}

bool CheckRuntimeForTarget(const RuntimeFacts& facts, const std::string& dir, const std::string& target,
                           int minFeature, int maxFeature, std::string* error) {
    const BinaryHeader wanted = TargetHeader(target);
    // Both parts are needed: an amd64 jvm.dll has the right format for win32 but the wrong
    // machine, and is refused.
    if (facts.header.format != wanted.format || facts.header.machine != wanted.machine) {
        *error = dir + ": the runtime is " + Describe(facts.header) + " (" + facts.library + "), a " + target +
                 " launcher needs a " + Describe(wanted) + " runtime";
        return false;
    }
    const int feature = facts.release.feature;
    // Both bounds are inclusive: a minimum of 17 accepts 17 and refuses 16.
    if (minFeature > 0 && feature < minFeature) {
        *error = dir + ": Java " + facts.release.javaVersion + " is older than --min-java-feature " +
                 std::to_string(minFeature);
        return false;
    }
    if (maxFeature > 0 && feature > maxFeature) {
        *error = dir + ": Java " + facts.release.javaVersion + " is newer than --max-java-feature " +
                 std::to_string(maxFeature);
        return false;
    }
    return true;
}

std::string RuntimeJvmPath(const std::string& target, const std::string& folder) {
    // Linux has one place for the library. The others get two paths separated by a semicolon:
    // "runtime" gives runtime\bin\server\jvm.dll;runtime\bin\client\jvm.dll.
    if (target == "linux") return folder + "/lib/server/libjvm.so";
    return folder + "\\bin\\server\\jvm.dll;" + folder + "\\bin\\client\\jvm.dll";
}

std::string DescribeRuntime(const RuntimeFacts& facts, const std::string& indent) {
    const RuntimeRelease& r = facts.release;
    std::string modules;
    for (const std::string& m : r.modules) modules += (modules.empty() ? "" : " ") + m;
    // Large enough for any 64-bit size: the greatest prints as "17592186044416.0 MB", 19
    // characters.
    char size[32];
    // MB here means 1024 * 1024 bytes: 52428800 bytes show as 50.0 MB. The exact count is printed
    // beside it.
    std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(facts.size) / (1024.0 * 1024.0));
    return indent + "version: " + r.javaVersion + "\n" + indent + "vendor: " +
           (r.implementor.empty() ? "(not named)" : r.implementor) + "\n" + indent +
           "architecture: " + Describe(facts.header) + " (" + facts.library + ")\n" + indent + "modules: " +
           std::to_string(r.modules.size()) + (modules.empty() ? "" : " (" + modules + ")") + "\n" + indent +
           "size: " + size + " (" + std::to_string(facts.size) + " bytes)\n";
}

}  // namespace kv::pack
