// The WiX source of a checked package plan, as Debian's wixl compiles it.
#pragma once
#include <string>

#include "msi_package.h"

namespace kv::pack {

std::string GenerateWxs(const MsiPlan& plan);

}  // namespace kv::pack
