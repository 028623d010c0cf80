// Other programs the builder runs as tools (wixl): found on PATH, started
// without a shell, their arguments passed as they are.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

// `name` from PATH (a name with a '/' as it is): an executable regular file,
// or "" when there is none.
std::string FindProgram(const std::string& name);

// Runs argv[0] (a path) with its arguments in `cwd` and waits for it: its
// exit status, or -1 with `error` set when it could not run or was killed.
int RunProgram(const std::vector<std::string>& argv, const char* cwd, std::string* error);

}  // namespace kv::pack
