#pragma once

namespace kv {

// The entry point's whole work; returns the process exit code.
int LauncherMain(int argc, char** argv);

bool SaveStartDirectory();
bool EnterExecutableDirectory();
bool HandleServiceSwitches(int argc, char** argv);
bool ChangeToWorkingDirectory(bool early);

const char* FirstArgument();   // nullptr when there was none
const char* StartDirectory();

// Cuts a file path to its directory at the last separator ('\\' or '/'),
// keeping the separator of a root ("/", "C:\\"). False when there is none.
bool CutToDirectory(char* path);

}  // namespace kv
