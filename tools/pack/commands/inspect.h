// `kelvora-pack inspect`: a launcher's format, settings table, embedded
// archive and Windows identity, as text.
#pragma once
#include <cstdint>
#include <string>

#include "model/launcher_file.h"

namespace kv::pack {

int RunInspect(int argc, char** argv);

// What `inspect` prints for a launcher.
std::string DescribeLauncher(const LauncherInfo& info, bool* archiveCorrupt);

// A FILETIME as UTC ISO-8601 with seven fractional digits.
std::string FormatFileTime(uint64_t fileTime);

}  // namespace kv::pack
