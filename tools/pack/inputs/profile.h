// The values a new launcher gets for every setting the user does not give.
//
// The stubs carry the shipped table (sample class path, "-debug", log files,
// the registry-only search order); a launcher written from a stub starts from
// this profile instead, so that what a user gets without options is what
// `java -cp` would do: output on the console, no invented arguments, the
// installed runtimes found. `--stub-defaults` starts from the stub instead.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "model/launcher_file.h"

namespace kv::pack {

// The profile's stored text for setting `id` in a new launcher of `kind`;
// nothing when the profile keeps the stub's shipped value.
std::optional<std::string> ProfileValue(unsigned id, LauncherKind kind);

// The stored text a new launcher of `kind` gets for `id` without options:
// the profile's value, else the shipped one.
std::string NewLauncherValue(unsigned id, LauncherKind kind);

// The shipped stored text of `id` in a stub of `kind` (the Linux stub's
// runtime path differs from the Windows table's).
std::string StubValue(unsigned id, LauncherKind kind);

// True when `info` is a stub as shipped, which nobody configured yet: a
// Linux stub without payload, or a Windows stub whose table is the shipped
// one with an empty archive. Anything else is an existing launcher whose
// values re-packing keeps.
bool IsUnconfiguredStub(const LauncherInfo& info);

}  // namespace kv::pack
