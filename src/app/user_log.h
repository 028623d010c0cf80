// The per-user log of a windowed launcher: where Java's standard streams go
// when there is no console, no configured log file and no redirection, so
// that nothing the application prints is lost.
#pragma once
#include <cstdint>

namespace kv {

// A log this large at start is kept as "<name>.old.log" (replacing an older
// one) and a new one begun, so the logs never hold more than about twice it.
constexpr uint64_t kUserLogRotateBytes = 10ull * 1024 * 1024;

// %LOCALAPPDATA%\<product folder>\logs\<executable name>.log, with its folders
// made as needed and the log rotated when it has grown past
// kUserLogRotateBytes. The Java streams append to it. False (and reported
// with the path and the reason) when the folder or the file cannot be had.
bool PrepareUserLog(char* path, uint32_t cap);

}  // namespace kv
