/*
 * Hashes bytes and files: SHA-1 is worked out here in full and feeds NameBasedGuid, while SHA-256
 * goes through OpenSSL in a DigestContext that frees itself. A failure inside OpenSSL travels as
 * an empty hex string, which no real digest gives; Sha256OfFile turns it into a message.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kv::pack {

namespace {

// n must lie in 1 to 31: a shift by 32 is undefined.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The namespace of every GUID this builder derives.
constexpr uint8_t kGuidNamespace[16] = {0x5e, 0x0b, 0x7a, 0x41, 0x9c, 0x3d, 0x4f, 0x12,
                                        0xa6, 0x58, 0x2d, 0xe1, 0x7f, 0x90, 0xc4, 0x33};

}  // namespace

std::array<uint8_t, 20> Sha1(const std::string& data) {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::string m = data;
    const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    // Padding fills the last block to 64 bytes: 3 bytes of data take 0x80, 52 zeros and the 8-byte
    // length. With 56 bytes of data the length no longer fits, so the zeros run to 120 and a
    // second block is hashed.
    m.push_back(static_cast<char>(0x80));
    while (m.size() % 64 != 56) m.push_back('\0');
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    for (std::size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + block + 4 * i);
            w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        }
        for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999u;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1u;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
            else f = b ^ c ^ d, k = 0xCA62C1D6u;
            const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
            // Runs from e down to a, so that each takes its neighbour's old value.
            e = d, d = c, c = Rotl(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<uint8_t, 20> out{};
    // Takes the words high byte first: i = 5 gives h[1] >> 16, the second byte of the second word.
    for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string NameBasedGuid(const std::string& name) {
    std::string input(reinterpret_cast<const char*>(kGuidNamespace), sizeof kGuidNamespace);
    input += name;
    std::array<uint8_t, 20> d = Sha1(input);
    // Only the high bits are replaced, so 0xAB becomes 0x5B here and 0xFF becomes 0xBF below. The
    // last four of the 20 digest bytes are not used.
    d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x50);  // version 5
    d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[0], d[1],
                  d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
    return text;
}

namespace {

struct DigestContext {
    // A null ctx marks a context that could not be made or started; each user tests it first, and
    // freeing null does nothing.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    DigestContext() {
        if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    // Finishes the digest, so it can be called once, after the last update.
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ctx || EVP_DigestFinal_ex(ctx, digest, &length) != 1) return {};
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex += kHex[digest[i] >> 4];
            hex += kHex[digest[i] & 15];
        }
        return hex;
    }
};

}  // namespace

std::string Sha256Hex(const uint8_t* data, std::size_t size) {
    DigestContext d;
    if (!d.ctx || EVP_DigestUpdate(d.ctx, data, size) != 1) return {};
    return d.Hex();
}

bool Sha256OfFile(const std::string& path, std::string* hex, std::string* error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    DigestContext d;
    unsigned char buffer[65536];
    std::size_t n = 0;
    // A null context skips the reading and shows up as an empty digest below. A count of 0 means
    // the end or an error, which ferror tells apart; a folder, say, opens on Linux but fails to
    // read.
    while (d.ctx && (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        if (EVP_DigestUpdate(d.ctx, buffer, n) != 1) break;
    if (std::ferror(file.get())) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    *hex = d.Hex();
    if (hex->empty()) {
        *error = "cannot compute the SHA-256 digest of " + path;
        return false;
    }
    return true;
}

}  // namespace kv::pack
