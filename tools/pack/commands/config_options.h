// A configuration file (TOML or INI) given to a command: its keys become the
// command's options, as if typed, where the command line did not set them.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "inputs/config_file.h"

namespace CLI {
class App;
}

namespace kv::pack {

// What a key's value is, beyond text: the TOML types it takes, and whether
// it names a file (taken relative to the configuration file's folder).
enum class ConfigValue {
    Text,        // a string
    Number,      // an integer, or a string holding one
    Flag,        // true or false (stored as 1 or 0), or 1 or 0
    Hex,         // a string such as '0x00010003'
    InputFile,   // a string naming a file that must exist
    OutputFile,  // a string naming a file to write
    EmbedFile,   // FILE[=NAME]: FILE must exist
};

// Fails with FILE:LINE: KEY and the reason (an unknown key gets the nearest
// option's name). Keys not in `values` are text.
bool ApplyConfig(CLI::App& app, const std::string& path, const std::vector<ConfigEntry>& entries,
                 const std::map<std::string, ConfigValue>& values, std::string* error);

// Reads the configuration file `path` (when one is given) and applies it.
// -1 to go on, or the usage status with the message printed.
int ApplyConfigFile(CLI::App& app, const std::string& path, const std::map<std::string, ConfigValue>& values);

// The option nearest to `name` (at most two edits away), as "did you mean
// NAME?" without dashes, or "".
std::string NearestOption(const CLI::App& app, const std::string& name);

// "unknown option --X (did you mean --Y? see 'kelvora-pack COMMAND --help')"
// for the first of `extras` (an option if any, else the first argument).
std::string UnknownArgument(const CLI::App& app, const std::vector<std::string>& extras, const char* command);

}  // namespace kv::pack
