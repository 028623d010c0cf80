// Other programs run as tools (wixl, jlink, jdeps): found on PATH and started
// directly, never through a shell, so no argument is ever re-parsed.
#pragma once
#include <string>
#include <vector>

#include "base/path_view.h"

namespace kv::pack {

// `name` as given when it holds a '/' and is executable; else the first
// executable regular file of that name in PATH's folders; empty when none.
std::string FindProgram(const std::string& name);

// Runs argv[0] (a path) with the arguments in folder `cwd` and waits for it.
// Its exit status; -1 with *error when it could not be started or was ended
// by a signal. With `output`, its standard output and standard error are
// collected there (interleaved as written) instead of passing through.
// With `input`, its standard input is a pipe holding those bytes (at most a
// pipe's buffer, 64 KB), closed after them: how a secret reaches a program
// without standing in its arguments.
int RunProgram(const std::vector<std::string>& argv, const char* cwd, std::string* error,
               std::string* output = nullptr, const std::string* input = nullptr);

// Runs argv[0] as RunProgram does (its output passing through), in a
// process group of its own, with exactly the environment `env` ("NAME=value"
// each), for at most timeoutSeconds: then the whole group is ended and
// *timedOut set. Its exit status; -1 with *error as RunProgram. With `view`,
// it runs with that folder shown read-only at that path (base/path_view);
// -1 with the reason when the view cannot be made (argv[0] and `cwd` are
// then as the program sees them).
int RunTimedProgram(const std::vector<std::string>& argv, const char* cwd, const std::vector<std::string>& env,
                    int timeoutSeconds, bool* timedOut, std::string* error, const PathView* view = nullptr);

}  // namespace kv::pack
