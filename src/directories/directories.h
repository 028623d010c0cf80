// The directories a run moves through: the start directory (saved), the
// executable's directory (entered before the settings are read) and the
// working-directory step (early, before the VM, or late, before main).
#pragma once
#include <cstdint>

namespace kv {

// Saves the current directory as the start directory (state/run.h). False,
// reported, when it cannot be read.
bool SaveStartDirectory();
// Makes the executable's directory current. False, reported, on failure.
bool EnterExecutableDirectory();
// The working-directory step: early enters the working-directory setting;
// late returns to the start directory when the return flag is set (not for
// a service with setting 2448: it stays in the executable's folder), else
// enters the working-directory setting. True when there was nothing to do.
bool ChangeToWorkingDirectory(bool early);

// The directory main will run in, in the form the late step will make
// current: the start directory when the late step returns there, the
// working-directory setting when the late step enters it, else the current
// directory. Written to out (at most cap - 1 characters); false when it
// cannot be told or does not fit (the late step reports its own failure).
bool ApplicationDirectory(char* out, uint32_t cap);

}  // namespace kv
