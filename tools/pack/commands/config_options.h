// A configuration file (TOML or INI) given to a command: its keys become the
// command's options, as if typed, where the command line did not set them.
#pragma once
#include <string>
#include <vector>

#include "inputs/config_file.h"

namespace CLI {
class App;
}

namespace kv::pack {

// Fails with FILE:LINE: KEY and the reason (an unknown key gets the nearest
// option's name).
bool ApplyConfig(CLI::App& app, const std::string& path, const std::vector<ConfigEntry>& entries, std::string* error);

}  // namespace kv::pack
