// The Linux launcher: an ELF program carrying the launcher mark, with the
// settings payload (settings, archive, trailer) appended to it.
#pragma once
#include <map>
#include <string>

#include "launcher_file.h"

namespace kv::pack {

// Reads an ELF launcher (ReadLauncher has seen its magic).
bool ReadElf(ByteView file, LauncherInfo* info, std::string* error, bool copyArchive);

// The stub's program followed by a payload of `settings` and `archive`.
bool PlanElf(ByteView stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
             const OutputPlan& archive, OutputPlan* out, std::string* error);

}  // namespace kv::pack
