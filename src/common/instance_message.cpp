/*
 * Packs a working directory and an argument list into one run of length-prefixed bytes and unpacks
 * it again at the receiving end. The receiver works in two steps: ReadInstanceHeader checks the
 * fixed-size header and yields the count and body length, then DecodeInstanceBody takes that count
 * together with the body bytes. Both directions apply the same limits, so a message that encodes
 * here also passes the checks on reading.
 */
#include "common/instance_message.h"

#include <cstring>

namespace kv {

namespace {

constexpr unsigned char kMagic[4] = {'K', 'V', 'A', '1'};

void PutU32(std::vector<unsigned char>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint32_t GetU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<unsigned char> EncodeInstanceMessage(const char* workingDirectory, int argc, const char* const* argv) {
    // The cast comes before the + 1, so the largest int cannot overflow. An argc of 4096 gives
    // 4097 texts, the last count accepted.
    if (argc < 0 || static_cast<uint32_t>(argc) + 1 > kInstanceMaxTexts) return {};
    const uint32_t count = static_cast<uint32_t>(argc) + 1;
    uint64_t body = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char* text = i == 0 ? workingDirectory : argv[i - 1];
        // A null text counts as empty. "/a" with the one argument "xy" makes (4 + 2) + (4 + 2) =
        // 12 bytes.
        body += 4 + (text ? std::strlen(text) : 0);
        if (body > kInstanceMaxBody) return {};
    }
    std::vector<unsigned char> out;
    out.reserve(kInstanceHeaderSize + body);
    out.insert(out.end(), kMagic, kMagic + 4);
    PutU32(out, count);
    PutU32(out, static_cast<uint32_t>(body));
    for (uint32_t i = 0; i < count; ++i) {
        const char* text = i == 0 ? workingDirectory : argv[i - 1];
        const std::size_t n = text ? std::strlen(text) : 0;
        PutU32(out, static_cast<uint32_t>(n));
        out.insert(out.end(), text, text + n);
    }
    return out;
}

bool ReadInstanceHeader(const unsigned char* header, std::size_t size, uint32_t* count, uint32_t* bodyLength) {
    if (size != kInstanceHeaderSize || std::memcmp(header, kMagic, 4) != 0) return false;
    const uint32_t n = GetU32(header + 4);
    const uint32_t body = GetU32(header + 8);
    // Every text takes at least its length field.
    if (n == 0 || n > kInstanceMaxTexts || body > kInstanceMaxBody || body < 4ull * n) return false;
    *count = n;
    *bodyLength = body;
    return true;
}

bool DecodeInstanceBody(uint32_t count, const unsigned char* body, std::size_t size, InstanceMessage* out) {
    if (count == 0 || count > kInstanceMaxTexts || size > kInstanceMaxBody) return false;
    // Filled aside and moved to *out after the last check, which keeps *out untouched on failure.
    InstanceMessage message;
    std::size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 4) return false;
        const uint32_t n = GetU32(body + at);
        at += 4;
        // at never exceeds size, so the subtraction cannot wrap; at + n might for a huge n.
        if (n > size - at) return false;
        const char* text = reinterpret_cast<const char*>(body + at);
        if (std::memchr(text, '\0', n) != nullptr) return false;
        if (i == 0) message.workingDirectory.assign(text, n);
        else message.arguments.emplace_back(text, n);
        at += n;
    }
    if (at != size) return false;
    *out = std::move(message);
    return true;
}

}  // namespace kv
