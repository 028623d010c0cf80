#pragma once

namespace kv {

// The entry point's whole work; returns the process exit code.
int LauncherMain(int argc, char** argv);

bool HandleServiceSwitches(int argc, char** argv);

}  // namespace kv
