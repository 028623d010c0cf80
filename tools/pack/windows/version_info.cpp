/*
 * Converts version information between a VersionInfo and the nested binary blocks of a Windows
 * version resource, and version numbers between text and four 16-bit parts. Encoding builds a tree
 * of blocks from the inside out and writes it recursively, filling in each length once its
 * children are written. Decoding goes the other way with offsets into the input, checking each
 * block against the end of its parent. Both directions align to 4 bytes counted from the start of
 * the data, so the root block must lie at offset 0.
 */
#include "version_info.h"

#include "base/text.h"

namespace kv::pack {

namespace {

constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kFixedStructVersion = 0x00010000;
// Thirteen 32-bit fields; EncodeVersionInfo must append exactly that many to the root's value.
constexpr uint32_t kFixedSize = 52;
constexpr uint32_t kFlagsMask = 0x3F;
constexpr uint32_t kOsNtWindows32 = 0x00040004;
constexpr uint32_t kTypeApp = 1;

void Pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

void AppendWide(Bytes& b, const std::u16string& text) {
    for (char16_t c : text) Append16(b, static_cast<uint16_t>(c));
    Append16(b, 0);
}

// One block: wLength, wValueLength, wType, the key, padding, the value,
// padding, the children. wLength counts everything but the padding after the
// last child.
struct Block {
    std::u16string key;
    Bytes value;
    uint16_t valueLength = 0;  // in WCHARs for text, in bytes for binary
    bool text = false;
    std::vector<Block> children;
};

// Writes a block and its children, and relies on `out` being empty for the root. A text block with
// key "A" and value "B" takes 6 bytes of header, 4 of key, 2 of padding and 4 of value: length 16,
// value length 2. On failure `out` holds a partial block.
bool Encode(const Block& block, Bytes& out, std::string* error) {
    Pad4(out);
    const std::size_t start = out.size();
    Append16(out, 0);  // length, filled in below
    Append16(out, block.valueLength);
    Append16(out, block.text ? 1 : 0);
    AppendWide(out, block.key);
    if (!block.value.empty()) {
        Pad4(out);
        out.insert(out.end(), block.value.begin(), block.value.end());
    }
    for (const Block& child : block.children)
        if (!Encode(child, out, error)) return false;
    // The padding before a child is added ahead of the child's own `start`, so it counts towards
    // the parent but not the child. After a child of 14 bytes its sibling starts at 16, which is
    // why DecodeVersionInfo rounds up each end.
    const std::size_t length = out.size() - start;
    if (length > 0xFFFF) return Fail(error, "the version information is too large (more than 64 KB)");
    Set16(out, start, static_cast<uint16_t>(length));
    return true;
}

// The value length includes the terminator: "1.0" gives 4 units in 8 bytes. It is stored in 16
// bits, so the caller must limit the text first, as EncodeVersionInfo does with kMaxVersionText.
Block TextBlock(const std::u16string& key, const std::u16string& value) {
    Block b;
    b.key = key;
    b.text = true;
    AppendWide(b.value, value);
    b.valueLength = static_cast<uint16_t>(value.size() + 1);
    return b;
}

// A parsed block: where its value and children lie in the data.
struct Node {
    std::u16string key;
    uint16_t valueLength = 0;
    uint16_t type = 0;
    std::size_t valueAt = 0;  // offset of the value
    std::size_t valueBytes = 0;
    std::size_t end = 0;      // offset just past the block
    std::size_t childrenAt = 0;
};

std::size_t Align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

// Reads the block at `at`, which must end by `limit`.
bool ReadNode(ByteView d, std::size_t at, std::size_t limit, Node* node) {
    if (!Fits(limit, at, 6)) return false;
    const std::size_t length = Get16(d, at);
    // A length of at least 6 also puts `end` beyond `at`, so loops that step from block to block
    // make progress.
    if (length < 6 || !Fits(limit, at, length)) return false;
    node->end = at + length;
    node->valueLength = Get16(d, at + 2);
    node->type = Get16(d, at + 4);
    std::size_t p = at + 6;
    node->key.clear();
    for (;;) {
        // The key is bounded by the block's own end, so a missing terminator fails here instead of
        // running into the next block.
        if (!Fits(node->end, p, 2)) return false;
        const uint16_t c = Get16(d, p);
        p += 2;
        if (c == 0) break;
        node->key.push_back(static_cast<char16_t>(c));
    }
    p = Align4(p);
    node->valueAt = p;
    // Text values are counted in WCHARs, binary ones in bytes.
    std::size_t valueBytes = node->type == 1 ? 2 * std::size_t{node->valueLength} : node->valueLength;
    if (p > node->end) return false;
    // Some writers count a text value in bytes: what lies past the block is
    // not read.
    if (valueBytes > node->end - p) {
        // A binary value that overruns is an error, a text one is cut. "1.0" with its terminator,
        // counted as 8 bytes, is first taken for 16 and then cut to the 8 left in the block.
        if (node->type != 1) return false;
        valueBytes = node->end - p;
    }
    node->valueBytes = valueBytes;
    // Rounding may carry this past `end` when there are no children, so callers compare it with
    // `end` before reading.
    node->childrenAt = Align4(p + valueBytes);
    return true;
}

// Stops at the first zero, which drops the terminator, or after `units`. The caller must make sure
// that many units lie within `d`.
std::string Utf16At(ByteView d, std::size_t at, std::size_t units) {
    std::u16string s;
    for (std::size_t i = 0; i < units; ++i) {
        const uint16_t c = Get16(d, at + 2 * i);
        if (c == 0) break;
        s.push_back(static_cast<char16_t>(c));
    }
    return Utf16ToUtf8(s);
}

}  // namespace

const char* const kVersionStringNames[8] = {"CompanyName",     "FileDescription", "FileVersion",  "InternalName",
                                            "LegalCopyright",  "OriginalFilename", "ProductName", "ProductVersion"};

// Matches the exact spelling, case included, and returns the first match. The pointer refers into
// `strings`, so it should not be kept across changes to the list.
const std::string* VersionInfo::Find(const std::string& name) const {
    for (const auto& [key, value] : strings)
        if (key == name) return &value;
    return nullptr;
}

// A replaced value keeps its place and a new name goes last; EncodeVersionInfo writes the strings
// in this order.
void VersionInfo::Set(const std::string& name, const std::string& value) {
    for (auto& [key, old] : strings) {
        if (key == name) {
            old = value;
            return;
        }
    }
    strings.emplace_back(name, value);
}

// Parts not given stay 0, so "1.2" becomes 1, 2, 0, 0. An empty part, as in "1." or "1..2", has no
// digits and fails, as does a fifth part. `out` is written on success alone.
bool ParseVersionNumber(const std::string& text, VersionNumber* out, std::string* error) {
    const std::string bad = "\"" + text + "\" is not a version: give one to four numbers from 0 to 65535, such as 1.2.3.4";
    VersionNumber v{};
    std::size_t part = 0, at = 0;
    if (text.empty()) return Fail(error, bad);
    for (;;) {
        if (part == 4) return Fail(error, bad);
        std::size_t digits = 0;
        uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Five digits at most keep `value` below 100000, so it cannot overflow before the
            // range check. Leading zeros count as digits: "00001" passes and "000001" does not.
            if (++digits > 5) return Fail(error, bad);
            value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
        }
        if (digits == 0 || value > 0xFFFF) return Fail(error, bad);
        v[part++] = static_cast<uint16_t>(value);
        if (at == text.size()) break;
        if (text[at] != '.') return Fail(error, bad);
        ++at;
    }
    *out = v;
    return true;
}

std::string FormatVersionNumber(const VersionNumber& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

bool EncodeVersionInfo(const VersionInfo& info, Bytes* out, std::string* error) {
    Block root;
    root.key = u"VS_VERSION_INFO";
    Append32(root.value, kFixedSignature);
    Append32(root.value, kFixedStructVersion);
    Append32(root.value, static_cast<uint32_t>(info.fileVersion[0]) << 16 | info.fileVersion[1]);
    Append32(root.value, static_cast<uint32_t>(info.fileVersion[2]) << 16 | info.fileVersion[3]);
    Append32(root.value, static_cast<uint32_t>(info.productVersion[0]) << 16 | info.productVersion[1]);
    Append32(root.value, static_cast<uint32_t>(info.productVersion[2]) << 16 | info.productVersion[3]);
    Append32(root.value, kFlagsMask);
    Append32(root.value, info.fileFlags & kFlagsMask);
    Append32(root.value, kOsNtWindows32);
    // A file type of 0 is written as an application, so it reads back as 1.
    Append32(root.value, info.fileType ? info.fileType : kTypeApp);
    Append32(root.value, 0);  // subtype
    Append32(root.value, 0);  // file date: none, so that builds are reproducible
    Append32(root.value, 0);
    root.valueLength = kFixedSize;

    Block table;
    // The key spells language 0409 and code page 04B0 in hex and is used whatever `info.table`
    // holds. It has to agree with kVersionLanguage and kVersionCodePage, which go into the
    // Translation value below.
    table.key = u"040904B0";
    table.text = true;
    for (const auto& [name, value] : info.strings) {
        std::u16string wideName, wideValue;
        if (!Utf8ToUtf16(name, &wideName) || !Utf8ToUtf16(value, &wideValue))
            return Fail(error, "version text " + name + " is not valid UTF-8");
        // Measured in UTF-16 units after conversion, so a character outside the basic plane counts
        // as two.
        if (wideValue.size() > kMaxVersionText)
            return Fail(error, "version text " + name + " is longer than " + std::to_string(kMaxVersionText) +
                                   " characters");
        table.children.push_back(TextBlock(wideName, wideValue));
    }
    Block strings;
    strings.key = u"StringFileInfo";
    strings.text = true;
    strings.children.push_back(std::move(table));

    Block translation;
    translation.key = u"Translation";
    Append16(translation.value, static_cast<uint16_t>(kVersionLanguage));
    Append16(translation.value, static_cast<uint16_t>(kVersionCodePage));
    // In bytes, since this block is binary: two 16-bit numbers.
    translation.valueLength = 4;
    Block vars;
    vars.key = u"VarFileInfo";
    vars.text = true;
    vars.children.push_back(std::move(translation));

    root.children.push_back(std::move(strings));
    root.children.push_back(std::move(vars));
    // Encoded into a local buffer, so `out` is unchanged on failure.
    Bytes bytes;
    if (!Encode(root, bytes, error)) return false;
    *out = std::move(bytes);
    return true;
}

bool DecodeVersionInfo(ByteView d, VersionInfo* out, std::string* error) {
    const std::string corrupt = "corrupt version information";
    Node root;
    if (!ReadNode(d, 0, d.size(), &root) || root.key != u"VS_VERSION_INFO") return Fail(error, corrupt);
    VersionInfo info;
    // A shorter or absent value is no error: the versions, flags and type keep their defaults and
    // the strings are still read.
    if (root.valueBytes >= kFixedSize) {
        const std::size_t f = root.valueAt;
        if (Get32(d, f) != kFixedSignature) return Fail(error, corrupt + ": no fixed file information");
        const uint32_t fileMs = Get32(d, f + 8), fileLs = Get32(d, f + 12);
        const uint32_t productMs = Get32(d, f + 16), productLs = Get32(d, f + 20);
        info.fileVersion = {static_cast<uint16_t>(fileMs >> 16), static_cast<uint16_t>(fileMs),
                            static_cast<uint16_t>(fileLs >> 16), static_cast<uint16_t>(fileLs)};
        info.productVersion = {static_cast<uint16_t>(productMs >> 16), static_cast<uint16_t>(productMs),
                               static_cast<uint16_t>(productLs >> 16), static_cast<uint16_t>(productLs)};
        info.fileFlags = Get32(d, f + 28);
        info.fileType = Get32(d, f + 36);
    }
    // Children of the root, then of StringFileInfo, then of its first table.
    std::size_t visited = 0;
    // Fewer than 6 bytes cannot hold a block header, so such a remainder ends the loop as padding.
    for (std::size_t at = root.childrenAt; at + 6 <= root.end;) {
        Node child;
        if (!ReadNode(d, at, root.end, &child)) return Fail(error, corrupt);
        // Once a table's key has been stored, later StringFileInfo blocks are stepped over, as are
        // blocks with other keys such as VarFileInfo.
        if (child.key == u"StringFileInfo" && info.table.empty()) {
            Node table;
            if (child.childrenAt + 6 <= child.end) {
                if (!ReadNode(d, child.childrenAt, child.end, &table)) return Fail(error, corrupt);
                info.table = Utf16ToUtf8(table.key);
                for (std::size_t s = table.childrenAt; s + 6 <= table.end;) {
                    Node text;
                    if (!ReadNode(d, s, table.end, &text)) return Fail(error, corrupt);
                    // One counter covers the strings and the root's children together, bounding
                    // the work on input made of many tiny blocks.
                    if (++visited > 4096) return Fail(error, corrupt);
                    info.strings.emplace_back(Utf16ToUtf8(text.key), Utf16At(d, text.valueAt, text.valueBytes / 2));
                    s = Align4(text.end);
                }
            }
        }
        if (++visited > 4096) return Fail(error, corrupt);
        // Steps from the end of the whole child, so further tables inside it are skipped unread.
        at = Align4(child.end);
    }
    *out = std::move(info);
    return true;
}

}  // namespace kv::pack
