/*
 * Drives a JDK's jdeps and jlink to get from an application's jars to a runtime linked for them.
 * FindJdk fills the Jdk that the other functions take, ModulesOfJars produces the module names for
 * a LinkRequest, and JdkJmods can supply its jmods folder. LinkRuntime then runs the command line
 * that JlinkArguments builds. Nothing is kept between calls; each step reports failure by
 * returning false.
 */
#include "image/java_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image/runtime_folder.h"
#include "base/programs.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kJdkPackage = "openjdk-17-jdk-headless";

// The file type is checked as well because access with X_OK also succeeds for a folder that may be
// entered.
bool IsExecutable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A JDK home with both tools; its feature version from its release file.
bool TryHome(const fs::path& home, Jdk* jdk) {
    // Tested before *jdk is touched, so a failed attempt leaves the caller's value as it was.
    if (!IsExecutable(home / "bin" / "jlink") || !IsExecutable(home / "bin" / "jdeps")) return false;
    jdk->home = home.string();
    jdk->jlink = (home / "bin" / "jlink").string();
    jdk->jdeps = (home / "bin" / "jdeps").string();
    std::ifstream in(home / "release", std::ios::binary);
    // A missing release file reads as empty text and leaves the feature at -1. The JDK is still
    // accepted, but ranks below those with a known version.
    jdk->feature = ParseRelease(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())).feature;
    return true;
}

// A tool's output without its trailing line ends and spaces.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The first line of a tool's output: a Java tool's failure is one line of
// message followed by its stack.
std::string FirstLine(const std::string& text) {
    const std::string trimmed = Trimmed(text);
    // With a single line, find gives npos and substr returns the whole text.
    return trimmed.substr(0, trimmed.find('\n'));
}

// Tells a module list from a message: "java.base" passes, "Error: x" fails at the colon. It also
// keeps commas out of names that JlinkArguments later joins with commas.
bool IsModuleName(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Keeps the order of first appearance, which a set would lose; the lists are short enough for a
// linear search.
void AddModule(std::vector<std::string>* modules, const std::string& name) {
    if (std::find(modules->begin(), modules->end(), name) == modules->end()) modules->push_back(name);
}

}  // namespace

bool FindJdk(Jdk* jdk, std::string* error) {
    const std::string missing = std::string("jlink and jdeps not found (JAVA_HOME, PATH, /usr/lib/jvm): install a JDK, "
                                            "e.g. the Debian package ") + kJdkPackage;
    // A JAVA_HOME that is set decides alone: a wrong one is an error, not a reason to search on.
    // An empty value counts as unset.
    if (const char* home = std::getenv("JAVA_HOME"); home && *home) {
        if (TryHome(home, jdk)) return true;
        *error = std::string("JAVA_HOME=") + home + " has no bin/jlink and bin/jdeps: set it to a JDK (Debian: " +
                 kJdkPackage + "), or unset it";
        return false;
    }
    const std::string onPath = FindProgram("jlink");
    std::error_code ec;
    if (!onPath.empty()) {
        // Links are resolved first, since /usr/bin/jlink may lead to /usr/lib/jvm/x/bin/jlink;
        // only from the real file do two steps up give the JDK's home. A failure here falls
        // through to the folder search.
        const fs::path real = fs::canonical(onPath, ec);
        if (!ec && TryHome(real.parent_path().parent_path(), jdk)) return true;
    }
    std::vector<Jdk> found;
    for (auto it = fs::directory_iterator("/usr/lib/jvm", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        Jdk candidate;
        // A link here can be a second name for a JDK in the same folder, so only real folders are
        // candidates.
        if (!it->is_symlink(ec) && TryHome(it->path(), &candidate)) found.push_back(candidate);
    }
    if (found.empty()) {
        *error = missing;
        return false;
    }
    *jdk = *std::max_element(found.begin(), found.end(), [](const Jdk& a, const Jdk& b) {
        // The higher feature wins, so 21 beats 17. For equal features the comparison is reversed:
        // of homes ending in "a" and "b", "b" ranks lower and "a" is chosen, whatever order the
        // folder was listed in.
        return a.feature != b.feature ? a.feature < b.feature : a.home > b.home;
    });
    return true;
}

bool ModulesOfJars(const Jdk& jdk, const std::vector<std::string>& jars, const std::vector<std::string>& extra,
                   std::vector<std::string>* modules, std::string* error) {
    modules->clear();
    if (!jars.empty()) {
        std::vector<std::string> argv = {jdk.jdeps, "--print-module-deps", "--ignore-missing-deps"};
        // jdeps knows this option from Java 9 on; an unknown version (-1) leaves it out too.
        // Feature 17 adds "--multi-release 17", which picks the classes a multi-release jar holds
        // for that version.
        if (jdk.feature >= 9) {
            argv.push_back("--multi-release");
            argv.push_back(std::to_string(jdk.feature));
        }
        // Made absolute because a relative path would depend on the folder the tool runs in.
        for (const std::string& jar : jars) argv.push_back(fs::absolute(jar).string());
        std::string output;
        const int status = RunProgram(argv, "/", error, &output);
        // A negative status returns with *error untouched here, while a tool that ran and failed
        // gets a message with its exit status.
        if (status < 0) return false;
        if (status != 0) {
            *error = "jdeps could not read the application's jars (exit status " + std::to_string(status) +
                     "): " + FirstLine(output);
            return false;
        }
        // The answer is the last line: "java.base,java.sql".
        std::string text = Trimmed(output);
        // Warnings may come before the answer: "Warning: x\njava.base,java.sql" is cut down to
        // "java.base,java.sql".
        const std::size_t lineStart = text.find_last_of('\n');
        if (lineStart != std::string::npos) text = text.substr(lineStart + 1);
        // Empty output means no modules; splitting is bypassed so that an empty name cannot be
        // taken for a bad answer.
        for (const std::string& name : text.empty() ? std::vector<std::string>() : SplitAt(text, ',')) {
            if (!IsModuleName(name)) {
                *error = "jdeps answered with no list of modules: " + Trimmed(output);
                return false;
            }
            AddModule(modules, name);
        }
    }
    // Extra modules follow those of jdeps: java.base,java.sql with the extras java.sql and
    // java.xml gives java.base,java.sql,java.xml.
    for (const std::string& name : extra) {
        if (!IsModuleName(name)) {
            *error = "--add-modules: '" + name + "' is no module name";
            return false;
        }
        AddModule(modules, name);
    }
    // jlink needs at least one module to link, and java.base is part of every runtime.
    if (modules->empty()) modules->push_back("java.base");
    return true;
}

bool JdkJmods(const Jdk& jdk, std::string* jmods, std::string* error) {
    const fs::path dir = fs::path(jdk.home) / "jmods";
    std::error_code ec;
    // Looks for the file, not just the folder, because an empty jmods folder would be of no use to
    // jlink. LinkRuntime makes the same test on the folder it is given.
    if (!fs::is_regular_file(dir / "java.base.jmod", ec)) {
        *error = "--jlink: the JDK at " + jdk.home + " has no jmods (" + (dir / "java.base.jmod").string() +
                 " is missing): install a JDK with them (Debian: " + kJdkPackage +
                 "), point JAVA_HOME at one, or give --jmods DIR";
        return false;
    }
    *jmods = dir.string();
    return true;
}

namespace {

// A release value jlink's "add:KEY=VALUE:..." form can carry unchanged.
bool PlainReleaseValue(const std::string& value) {
    if (value.empty()) return false;
    // A value like "a:B=c" would be read as a second pair, so it is refused, not escaped. The cast
    // keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and so as control
    // characters.
    for (const char c : value)
        if (c == ':' || c == '=' || c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// The lines of the jmods' own JDK release file a linked runtime's release
// file lacks: jlink writes only JAVA_VERSION and MODULES, and users (and
// `inspect`) want to see whose Java they ship.
std::string ReleaseInfoOfJmods(const std::string& jmods) {
    std::ifstream in(fs::path(jmods).parent_path() / "release", std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string added;
    for (const char* key : {"IMPLEMENTOR", "JAVA_RUNTIME_VERSION"}) {
        const std::string prefix = std::string(key) + "=\"";
        // The leading newline ties the key to the start of a line, and rfind takes the last such
        // line.
        std::size_t at = text.rfind("\n" + prefix);
        // Steps over the newline, or falls back to the very start of the text, where no newline
        // precedes the key. In "A="1"\nIMPLEMENTOR="X"" the newline is at 5, so the key starts at
        // 6.
        at = at == std::string::npos ? (text.compare(0, prefix.size(), prefix) == 0 ? 0 : at) : at + 1;
        if (at == std::string::npos) continue;
        const std::size_t end = text.find('"', at + prefix.size());
        if (end == std::string::npos) continue;
        const std::string value = text.substr(at + prefix.size(), end - at - prefix.size());
        // Two good values give "add:IMPLEMENTOR=X:JAVA_RUNTIME_VERSION=17+35". If the first is
        // refused, added is still empty and the second one gets the "add:" start.
        if (PlainReleaseValue(value)) added += (added.empty() ? "add:" : ":") + std::string(key) + "=" + value;
    }
    return added;
}

}  // namespace

// Starts no program; the one file it reads is the release file beside the jmods folder.
std::vector<std::string> JlinkArguments(const Jdk& jdk, const LinkRequest& request) {
    std::string modules;
    for (const std::string& m : request.modules) modules += (modules.empty() ? "" : ",") + m;
    std::vector<std::string> argv = {jdk.jlink,     "--module-path",   request.jmods,   "--add-modules", modules,
                                     "--strip-debug", "--no-header-files", "--no-man-pages"};
    // Compressed resources: a third less on disk for the same start-up, as
    // the classes a start needs come from the sharing archive. JDK 21 named
    // the levels; the numbered form is deprecated there.
    argv.push_back(jdk.feature >= 21 ? "--compress=zip-6" : "--compress=2");
    if (request.sharing) argv.push_back("--generate-cds-archive");
    // With nothing to add the option is left out altogether, since it needs a value.
    if (const std::string info = ReleaseInfoOfJmods(request.jmods); !info.empty()) {
        argv.push_back("--release-info");
        argv.push_back(info);
    }
    argv.push_back("--output");
    argv.push_back(fs::absolute(request.output).string());
    return argv;
}

bool LinkRuntime(const Jdk& jdk, const LinkRequest& request, std::string* error) {
    std::error_code ec;
    // Checked before jlink starts, so that a wrong folder gives a message naming the option rather
    // than the tool's own output.
    if (!fs::is_regular_file(fs::path(request.jmods) / "java.base.jmod", ec)) {
        *error = "--jmods " + request.jmods + ": no java.base.jmod in it (the jmods folder of a JDK for the target)";
        return false;
    }
    std::string output;
    const int status = RunProgram(JlinkArguments(jdk, request), "/", error, &output);
    if (status < 0) return false;
    if (status != 0) {
        *error = "jlink failed (exit status " + std::to_string(status) + "): " + Trimmed(output);
        return false;
    }
    // The archive for a heap without compressed object pointers (above
    // 32 GB) doubles the archives' size for applications that never run so;
    // such a start simply runs without the JDK's archive.
    fs::remove(fs::path(request.output) / "lib" / "server" / "classes_nocoops.jsa", ec);
    // The two paths are the Linux and the Windows layout, so at least one is normally absent;
    // remove does not treat that as an error. ec is not looked at, because the runtime works with
    // the file still there.
    fs::remove(fs::path(request.output) / "bin" / "server" / "classes_nocoops.jsa", ec);
    return true;
}

}  // namespace kv::pack
