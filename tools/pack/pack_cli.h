// The kelvora-pack command line: `build` and `inspect`.
#pragma once
#include <cstdint>
#include <string>

#include "launcher_file.h"

namespace kv::pack {

// Exit statuses.
constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;  // a file could not be read, is corrupt, or could not be written
constexpr int kStatusUsage = 2;   // the command line is wrong

int RunPack(int argc, char** argv);

// What `inspect` prints for a launcher.
std::string DescribeLauncher(const LauncherInfo& info, bool* archiveCorrupt);

// A FILETIME as UTC ISO-8601 with seven fractional digits.
std::string FormatFileTime(uint64_t fileTime);

}  // namespace kv::pack
