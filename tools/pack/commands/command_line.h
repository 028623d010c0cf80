// What every kelvora-pack command shares: its name in messages, the exit
// statuses, parsing a command's options, and the stubs shipped beside the tool.
#pragma once
#include <filesystem>
#include <string>

namespace CLI {
class App;
}

namespace kv::pack {

constexpr const char* kToolName = "kelvora-pack";
// The release, as `kelvora-pack --version` says it (the Maven plugin's too).
constexpr const char* kToolVersion = "1.0.0";

// Exit statuses.
constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;  // a file could not be read, is corrupt, or could not be written
constexpr int kStatusUsage = 2;   // the command line is wrong

// "kelvora-pack: TEXT" on standard error.
void PrintError(const std::string& text);
// "kelvora-pack: note: TEXT" on standard error.
void PrintNote(const std::string& text);

// Parses a command's options. Returns -1 to go on, or the exit status when
// help was asked for (printed) or the command line is wrong (said).
int ParseCommand(CLI::App& app, int argc, char** argv, const char* command);

// The stub shipped for a target (win32, win64, linux): $KELVORA_STUB_DIR, else
// the stubs folder beside the running kelvora-pack.
std::filesystem::path StubForTarget(const std::string& target, const char* argv0, bool windowed);

}  // namespace kv::pack
