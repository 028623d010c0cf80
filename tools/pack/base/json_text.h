// A JSON string literal of a text: quotes, backslashes and control
// characters escaped (the text is taken as UTF-8 as it is).
#pragma once
#include <string>

namespace kv::pack {

std::string JsonString(const std::string& text);

}  // namespace kv::pack
