// Comparisons of ASCII text that ignore the case of its letters (settings,
// account names, switches): no locale is consulted.
#pragma once

namespace kv {

bool EqualsIgnoringCase(const char* a, const char* b);

}  // namespace kv
