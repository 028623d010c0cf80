// A Java runtime folder (a JDK, a JRE or a jlink image): what its `release`
// file says, which library it starts from and for which machine, its size;
// and whether it suits a launcher target.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/binary_header.h"

namespace kv::pack {

// The lines of a `release` file this builder reads (KEY="value").
struct RuntimeRelease {
    std::string javaVersion;  // JAVA_VERSION
    std::string implementor;  // IMPLEMENTOR
    std::string osName;       // OS_NAME
    std::string osArch;       // OS_ARCH
    std::vector<std::string> modules;  // MODULES, split at spaces
    int feature = -1;                  // of JAVA_VERSION; -1 when none
};

RuntimeRelease ParseRelease(std::string_view text);

struct RuntimeFacts {
    RuntimeRelease release;
    std::string library;  // relative to the folder, '/' between parts
    BinaryHeader header;  // of the library
    uint64_t size = 0;    // bytes of the regular files below the folder (links not followed)
};

// The runtime library's places below a runtime home, in the order the
// launcher tries them: Windows first (server, then client), then Linux.
extern const char* const kRuntimeLibraries[3];

// Reads the folder's release file, finds its library and reads its header,
// sums its size. False with a message naming the folder and what is missing.
bool ReadRuntimeFolder(const std::string& dir, RuntimeFacts* facts, std::string* error);

// Whether the runtime suits a launcher of `target` (win32, win64, linux):
// the library is of the target's machine, the feature version inside
// [minFeature, maxFeature] (0: no bound). False with the reason.
bool CheckRuntimeForTarget(const RuntimeFacts& facts, const std::string& dir, const std::string& target,
                           int minFeature, int maxFeature, std::string* error);

// The jvm-path setting of a launcher whose runtime lies in `folder` beside it.
std::string RuntimeJvmPath(const std::string& target, const std::string& folder);

// What `inspect` says about a runtime: version, vendor, architecture,
// modules, size; each line starting with `indent`.
std::string DescribeRuntime(const RuntimeFacts& facts, const std::string& indent);

}  // namespace kv::pack
