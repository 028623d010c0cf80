// One text of a version resource (VS_VERSIONINFO), read as Explorer reads it:
// the value of `key` in the first string table of the StringFileInfo block.
// Pure code over the resource's bytes; every length is checked against the
// block that holds it, so a damaged resource gives "not there", never a read
// past its end.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

// Copies the text (up to its first NUL, at most cap - 1 units, terminated)
// into out and returns its length; 0 when the resource has no such text, the
// text is empty or the resource is damaged.
std::size_t FindVersionText(const unsigned char* data, std::size_t size, const char16_t* key, char16_t* out,
                            std::size_t cap);

}  // namespace kv
