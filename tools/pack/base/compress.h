// gzip of a text with no name and no time in its header: the same bytes for
// the same text (package changelogs, repository indexes).
#pragma once
#include <string>

namespace kv::pack {

std::string Gzip(const std::string& text);

}  // namespace kv::pack
