// Comparisons of ASCII text that ignore the case of its letters (settings,
// account names, switches, manifest attribute names): no locale is consulted.
#pragma once
#include <string_view>

namespace kv {

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kv
