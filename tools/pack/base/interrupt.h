// Ctrl-C, a hang-up or a termination while a command writes a folder: the
// command notices it between its steps, the tool it runs is ended, and what
// it wrote is removed by the command itself (nothing is left half-written).
#pragma once
#include <sys/types.h>

namespace kv::pack {

// Catches SIGINT, SIGTERM and SIGHUP from now on.
void CatchInterrupts();
// The signal caught; 0 when none was.
int Interrupted();
// The tool running now (0: none), sent SIGTERM when an interrupt comes.
void SetRunningChild(pid_t pid);

}  // namespace kv::pack
