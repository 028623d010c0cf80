// Why a package's plan failed, for its exit status: a file that could not be
// read or is no launcher of the package's kind (status 1), or a value the
// package cannot carry (status 2). One flag for the msi and deb planners
// alike; a plan clears it as it starts.
#pragma once
#include <string>

#include "base/bytes.h"

namespace kv::pack {

inline bool g_readFailure = false;

// Fails with `text` as a file that could not be read.
inline bool ReadFail(std::string* error, const std::string& text) {
    g_readFailure = true;
    return Fail(error, text);
}

}  // namespace kv::pack
