// The directories a run moves through: the start directory (saved), the
// executable's directory (entered before the settings are read) and the
// working-directory step (early, before the VM, or late, before main).
#pragma once

namespace kv {

// Saves the current directory as the start directory (state/run.h). False,
// reported, when it cannot be read.
bool SaveStartDirectory();
// Makes the executable's directory current. False, reported, on failure.
bool EnterExecutableDirectory();
// The working-directory step: early enters the working-directory setting;
// late returns to the start directory when the return flag is set, else
// enters the working-directory setting. True when there was nothing to do.
bool ChangeToWorkingDirectory(bool early);

}  // namespace kv
