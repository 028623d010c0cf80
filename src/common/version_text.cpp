#include "common/version_text.h"

namespace kv {
namespace {

// A block: wLength, wValueLength, wType, the key (UTF-16, NUL-terminated),
// padding to 4 bytes, the value, padding, the children.
struct Block {
    std::size_t keyAt = 0;     // offset of the key's first unit
    std::size_t valueAt = 0;
    std::size_t valueUnits = 0;  // text values only
    std::size_t childrenAt = 0;
    std::size_t end = 0;       // just past the block
    uint16_t type = 0;
};

uint16_t Get16(const unsigned char* d, std::size_t at) {
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

std::size_t Align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

// Reads the block at `at`, which must end by `limit` (limit <= size).
bool ReadBlock(const unsigned char* d, std::size_t at, std::size_t limit, Block* block) {
    if (at > limit || limit - at < 6) return false;
    const std::size_t length = Get16(d, at);
    if (length < 6 || length > limit - at) return false;
    block->end = at + length;
    const std::size_t valueLength = Get16(d, at + 2);
    block->type = Get16(d, at + 4);
    block->keyAt = at + 6;
    std::size_t p = block->keyAt;
    for (;;) {
        if (block->end - p < 2) return false;
        const uint16_t c = Get16(d, p);
        p += 2;
        if (c == 0) break;
    }
    p = Align4(p);
    if (p > block->end) p = block->end;
    block->valueAt = p;
    // Text values count WCHARs, binary ones bytes; some writers count a text
    // in bytes, so what would lie past the block is not taken.
    std::size_t valueBytes = block->type == 1 ? 2 * valueLength : valueLength;
    if (valueBytes > block->end - p) valueBytes = block->end - p;
    block->valueUnits = block->type == 1 ? valueBytes / 2 : 0;
    block->childrenAt = Align4(p + valueBytes);
    return true;
}

bool KeyIs(const unsigned char* d, const Block& block, const char16_t* key) {
    std::size_t p = block.keyAt;
    for (;; p += 2, ++key) {
        const uint16_t c = Get16(d, p);  // ReadBlock found the terminator inside the block
        if (c != static_cast<uint16_t>(*key)) return false;
        if (c == 0) return true;
    }
}

}  // namespace

std::size_t FindVersionText(const unsigned char* data, std::size_t size, const char16_t* key, char16_t* out,
                            std::size_t cap) {
    if (out == nullptr || cap == 0) return 0;
    out[0] = u'\0';
    if (data == nullptr || key == nullptr) return 0;
    Block root;
    if (!ReadBlock(data, 0, size, &root)) return 0;
    for (std::size_t at = root.childrenAt; at < root.end; ) {
        Block info;
        if (!ReadBlock(data, at, root.end, &info)) return 0;
        at = Align4(info.end);
        if (!KeyIs(data, info, u"StringFileInfo")) continue;
        // The first string table (one per language) is the one shown.
        Block table;
        if (info.childrenAt >= info.end || !ReadBlock(data, info.childrenAt, info.end, &table)) return 0;
        for (std::size_t s = table.childrenAt; s < table.end; ) {
            Block text;
            if (!ReadBlock(data, s, table.end, &text)) return 0;
            s = Align4(text.end);
            if (!KeyIs(data, text, key)) continue;
            std::size_t n = 0;
            for (; n < text.valueUnits && n < cap - 1; ++n) {
                const uint16_t c = Get16(data, text.valueAt + 2 * n);
                if (c == 0) break;
                out[n] = static_cast<char16_t>(c);
            }
            out[n] = u'\0';
            return n;
        }
        return 0;
    }
    return 0;
}

}  // namespace kv
