// SHA-1, and the name-based GUIDs derived from it (installers' upgrade and
// component codes).
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace kv::pack {

// The SHA-1 digest of `data`.
std::array<uint8_t, 20> Sha1(const std::string& data);

// A name-based GUID (RFC 4122 version 5, SHA-1) of `name` in this builder's
// namespace, upper case without braces: the same name always gives the same
// GUID.
std::string NameBasedGuid(const std::string& name);

}  // namespace kv::pack
