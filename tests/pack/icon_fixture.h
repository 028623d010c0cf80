// Icon files for the tests, written here independently of the builder: PNG
// images (stored, uncompressed deflate) and bitmaps, and the .ico file that
// holds them. Shared by the builder tests and the Wine tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::fixture {

using Data = std::vector<uint8_t>;

// Low byte first, the order of every .ico and bitmap field and of the stored block lengths in
// deflate. Bits above the low 16 of v are dropped.
inline void Put16(Data& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Data& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// High byte first, as PNG lengths, sizes and CRCs and the closing Adler-32 need it.
inline void Put32Big(Data& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place; at + 4 must lie inside the buffer, as nothing here checks it or
// grows it.
inline void Patch32(Data& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Patch16(Data& b, std::size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The register is inverted on entry and on exit, so the result for one piece can be passed as crc
// to carry on with the next.
inline uint32_t Crc32(const uint8_t* data, std::size_t size, uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones or zero, so the polynomial is applied exactly when the bit
        // shifted out is set.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The length counts the body alone, while the CRC covers the type and the body; hence the joined
// copy.
inline void PngChunk(Data& png, const char* type, const Data& body) {
    Put32Big(png, static_cast<uint32_t>(body.size()));
    Data typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    png.insert(png.end(), typed.begin(), typed.end());
    Put32Big(png, Crc32(typed.data(), typed.size()));
}

// An RGBA PNG of `side` x `side` pixels in a colour of `seed`.
inline Data Png(uint32_t side, uint8_t seed) {
    Data raw;
    for (uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);  // filter: none
        for (uint32_t x = 0; x < side; ++x) {
            raw.push_back(static_cast<uint8_t>(seed + x));
            raw.push_back(static_cast<uint8_t>(seed + y));
            raw.push_back(seed);
            raw.push_back(0xFF);
        }
    }
    Data z = {0x78, 0x01};
    std::size_t at = 0;
    do {
        // A stored block's length has 16 bits. For side 256 the rows take 256 * 1025 = 262400
        // bytes: four blocks of 65535 and a last one of 260.
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        Put16(z, static_cast<uint32_t>(n));
        // Deflate wants the length repeated with its bits inverted.
        Put16(z, static_cast<uint32_t>(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    // Adler-32 over the uncompressed rows, not over the blocks.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    Put32Big(z, b << 16 | a);
    Data png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Data header;
    Put32Big(header, side);
    Put32Big(header, side);
    // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace, all 0.
    for (uint8_t v : {8, 6, 0, 0, 0}) header.push_back(v);
    PngChunk(png, "IHDR", header);
    PngChunk(png, "IDAT", z);
    PngChunk(png, "IEND", {});
    return png;
}

// A bitmap icon image: BITMAPINFOHEADER, palette (8 bits and less), colour
// rows and the transparency mask.
inline Data Bitmap(uint32_t side, uint16_t bits, uint8_t seed) {
    Data b;
    Put32(b, 40);
    Put32(b, side);
    // The height in an icon's bitmap header counts colour rows and mask rows together.
    Put32(b, side * 2);
    Put16(b, 1);
    Put16(b, bits);
    for (int i = 0; i < 6; ++i) Put32(b, 0);
    if (bits <= 8)
        for (uint32_t i = 0; i < (1u << bits); ++i) Put32(b, (seed + i) * 0x010101u);
    // Rows are padded to 32 bits: 16 pixels of 32 bits take 64 bytes, and their mask 4.
    const uint32_t colourRow = (side * bits + 31) / 32 * 4, maskRow = (side + 31) / 32 * 4;
    for (uint32_t i = 0; i < colourRow * side; ++i) b.push_back(static_cast<uint8_t>(seed + i));
    for (uint32_t i = 0; i < maskRow * side; ++i) b.push_back(0);
    return b;
}

struct IcoImage {
    uint32_t side;
    uint16_t bits;
    Data data;
};

// The usual three: 16 and 32 pixel bitmaps and a 256 pixel PNG.
inline std::vector<IcoImage> UsualImages(uint8_t seed = 7) {
    return {{16, 32, Bitmap(16, 32, seed)}, {32, 8, Bitmap(32, 8, seed)}, {256, 32, Png(256, seed)}};
}

// The .ico file: header, directory, then the images in order.
inline Data Ico(const std::vector<IcoImage>& images) {
    Data f;
    Put16(f, 0);
    Put16(f, 1);
    Put16(f, static_cast<uint32_t>(images.size()));
    // The first image follows the 6 byte header and 16 bytes for each entry: at 54 for three
    // images.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (const IcoImage& i : images) {
        // The field is one byte, and 0 stands for 256.
        f.push_back(static_cast<uint8_t>(i.side >= 256 ? 0 : i.side));
        f.push_back(static_cast<uint8_t>(i.side >= 256 ? 0 : i.side));
        // 256 colours do not fit the byte either, so 8 bits gives 0 too.
        f.push_back(static_cast<uint8_t>(i.bits < 8 ? 1u << i.bits : 0));
        f.push_back(0);
        Put16(f, 1);
        Put16(f, i.bits);
        Put32(f, static_cast<uint32_t>(i.data.size()));
        Put32(f, offset);
        offset += static_cast<uint32_t>(i.data.size());
    }
    // The order must be that of the directory loop, which added up the offsets.
    for (const IcoImage& i : images) f.insert(f.end(), i.data.begin(), i.data.end());
    return f;
}

}  // namespace kv::fixture
