#pragma once

namespace kv {

// The entry point's whole work; returns the process exit code.
int LauncherMain(int argc, char** argv);

// The exit status of an install or uninstall switch whose operation failed
// (the service already installed or not there, a refused name, the service
// manager's refusal); the message says why.
constexpr int kServiceCommandFailed = 1;

// True when the first argument is a configured service switch; *status is
// the run's exit status then: 0, or kServiceCommandFailed.
bool HandleServiceSwitches(int argc, char** argv, int* status);

// The exit status of a run whose main could not be called or ended with an
// exception, from setting 2464 (the shipped -1; 1 as java ends): a value
// that would read as success (0; on Linux a multiple of 256) becomes a
// failure status.
int MainFailureStatus(int configured);

}  // namespace kv
