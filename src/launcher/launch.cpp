// STUB
#include "launcher/launch.h"
namespace kv {
int LauncherMain(int, char**) { return 0; }
bool SaveStartDirectory() { return false; }
bool EnterExecutableDirectory() { return false; }
bool HandleServiceSwitches(int, char**) { return false; }
bool ChangeToWorkingDirectory(bool) { return false; }
const char* FirstArgument() { return nullptr; }
const char* StartDirectory() { return ""; }
}  // namespace kv
