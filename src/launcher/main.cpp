#include "launcher/launch.h"

// Ask the C runtime to expand wildcard arguments before main runs.
extern "C" {
#ifdef _WIN32
int _dowildcard = -1;
#endif
}

int main(int argc, char** argv) { return kv::LauncherMain(argc, argv); }
