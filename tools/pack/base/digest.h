// SHA-1, and the name-based GUIDs derived from it (installers' upgrade and
// component codes); SHA-256 of bytes and of files (OpenSSL's libcrypto).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::pack {

// The SHA-1 digest of `data`.
std::array<uint8_t, 20> Sha1(const std::string& data);

// A name-based GUID (RFC 4122 version 5, SHA-1) of `name` in this builder's
// namespace, upper case without braces: the same name always gives the same
// GUID.
std::string NameBasedGuid(const std::string& name);

// The SHA-256 digest of `size` bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const uint8_t* data, std::size_t size);

// The same of a file's contents, read in pieces; false with a message naming
// the file when it cannot be read.
bool Sha256OfFile(const std::string& path, std::string* hex, std::string* error);

}  // namespace kv::pack
