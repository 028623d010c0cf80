// The message a later start of a forwarding launcher sends to the running
// instance: its working directory and its arguments. Pure code: the channel
// that carries it lives in the platform seam.
//
// Wire format (every number an unsigned 32-bit little-endian integer):
//   header (12 bytes): "KVA1", count, body length
//   body: count texts, each a length followed by that many bytes
// The first text is the working directory, the others the arguments in
// order. Texts hold no NUL byte; they are the launcher's own argument text
// (UTF-8). The reply to a message the
// instance accepted is one byte, kInstanceMessageAccepted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

constexpr std::size_t kInstanceHeaderSize = 12;
constexpr uint32_t kInstanceMaxTexts = 4097;           // the directory and 4096 arguments
constexpr uint32_t kInstanceMaxBody = 1024u * 1024u;   // 1 MiB
constexpr unsigned char kInstanceMessageAccepted = 0x06;

struct InstanceMessage {
    std::string workingDirectory;
    std::vector<std::string> arguments;
};

// The message's bytes; empty when it would break a limit (too many
// arguments, too long, a NUL byte cannot occur in a C string).
std::vector<unsigned char> EncodeInstanceMessage(const char* workingDirectory, int argc, const char* const* argv);

// The body length a header announces; false when the header is not one of
// ours or breaks a limit (then nothing more should be read).
bool ReadInstanceHeader(const unsigned char* header, std::size_t size, uint32_t* count, uint32_t* bodyLength);

// Decodes a whole body read after its header: false, and *out untouched,
// when any length runs past the body, the texts do not fill it exactly, or a
// text holds a NUL byte.
bool DecodeInstanceBody(uint32_t count, const unsigned char* body, std::size_t size, InstanceMessage* out);

}  // namespace kv
