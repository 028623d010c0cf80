/*
 * Prints prefixed messages to standard error, turns the outcome of CLI11 parsing into an exit
 * status or -1, and builds a stub's path from an environment variable or the tool's own location.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "base/programs.h"

namespace fs = std::filesystem;

namespace kv::pack {

void PrintError(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kToolName, text.c_str()); }

void PrintNote(const std::string& text) { PrintError("note: " + text); }

int ParseCommand(CLI::App& app, int argc, char** argv, const char* command) {
    try {
        // CallForHelp derives from ParseError, so its handler has to come first; otherwise asking
        // for help would end as a usage error.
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

namespace {

// The directory of the running kelvora-pack.
fs::path ToolDirectory(const char* argv0) {
    std::error_code ec;
    // Without /proc this fails and argv0 decides: a path gives its folder, a bare name goes
    // through FindProgram.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self.parent_path();
    const fs::path a = argv0 ? fs::path(argv0) : fs::path();
    if (a.has_parent_path()) return fs::absolute(a, ec).parent_path();
    if (const std::string found = FindProgram(a.string()); !found.empty()) return fs::absolute(found, ec).parent_path();
    return fs::current_path(ec);
}

}  // namespace

fs::path StubForTarget(const std::string& target, const char* argv0, bool windowed) {
    fs::path dir;
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("KELVORA_STUB_DIR"); env && *env)
        dir = env;
    else
        dir = ToolDirectory(argv0) / "stubs";
    if (target == "linux") return dir / target / "kelvora";
    return dir / target / (windowed ? "kelvora-windowed.exe" : "kelvora.exe");
}

}  // namespace kv::pack
