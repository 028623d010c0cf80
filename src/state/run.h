// The run's shared facts: what the launch sequence and the extraction learn
// early and the modules above read later (start directory, first argument,
// extraction directory and count), and the service run state.
#pragma once
#include <atomic>

#include "platform/platform.h"

namespace kv {

// ---- Launch facts ----

// The command line's first argument (argv[1]); nullptr when there was none.
void SetFirstArgument(const char* argument);
const char* FirstArgument();

// The directory current when the process started. Known is false when it did
// not fit its buffer (the text is then empty): the late working-directory
// step has nowhere to return to.
void SetStartDirectory(const char* directory, bool known);
const char* StartDirectory();
bool StartDirectoryKnown();
constexpr std::size_t kStartDirectoryCapacity = plat::kLongPathCapacity;

// The folder the embedded files were extracted to (nullptr when there is
// none) and how many of them the class path carries.
void SetExtraction(const char* directory, int fileCount);
const char* ExtractionDirectory();
int ExtractedFileCount();
// The embedded files could not be written out (no folder could be had for
// them, or one could not be written): the VM is not started without them.
void SetExtractionFailed(bool failed);
bool ExtractionFailed();

// The settings file asked for a console of the launcher's own (ShowConsole=1):
// a windowed launcher opens one and the Java streams go there.
void SetConsoleRequested(bool requested);
bool ConsoleRequested();

// ---- Service run state ----

extern std::atomic<bool> g_serviceMode;      // on from the dispatcher's start until exit
extern std::atomic<bool> g_runSuccess;       // see the service run-time
extern std::atomic<bool> g_serviceFinished;  // ServiceMain's last act
// The status the application gave System.exit, once the VM's exit hook ran.
constexpr int kNoJavaExitStatus = -2147483647 - 1;
extern std::atomic<int> g_javaExitStatus;

// The stop event: signalling a cleared event does nothing.
void SetStopEvent(plat::Handle event);
void SignalStopEvent();
// Clears it and returns the old handle (to close); once it has returned, no
// signal reaches that handle any more.
plat::Handle TakeStopEvent();

}  // namespace kv
