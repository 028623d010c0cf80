// The application manifest (RT_MANIFEST 1): Windows reads it before the
// program starts, and a malformed one stops the program from starting at
// all, so the builder checks every manifest it writes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::pack {

constexpr uint32_t kRtManifest = 24;
constexpr uint32_t kManifestId = 1;
constexpr uint32_t kManifestLanguage = 0x0409;
constexpr std::size_t kMaxManifestSize = 256 * 1024;

// Checks a manifest: at most kMaxManifestSize bytes of UTF-8 (a byte-order
// mark allowed), well-formed XML without a document type declaration, whose
// root is `assembly` in the namespace urn:schemas-microsoft-com:asm.v1.
bool CheckManifest(std::string_view text, std::string* error);

// Sets the level attribute of the manifest's requestedExecutionLevel element
// to asInvoker, highestAvailable or requireAdministrator. Fails when the
// manifest has no such element.
bool SetExecutionLevel(std::string* manifest, const std::string& level, std::string* error);

}  // namespace kv::pack
