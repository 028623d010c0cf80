/*
 * Converts between UTF-8 and UTF-16 and holds small text helpers for ASCII case, flag words,
 * splitting and escaping. Both ways into UTF-16 and the validity test share one decoder, which
 * differs only in whether encoded surrogates pass. The way back writes a lone surrogate as three
 * bytes, which the lenient decoder accepts and the strict one refuses, so such text must return
 * through Wtf8ToUtf16.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace kv::pack {

namespace {

// Decodes into a local string and moves it to *out only at the end, so a refused text leaves the
// caller's value untouched.
bool Decode(std::string_view in, bool allowSurrogates, std::u16string* out) {
    std::u16string result;
    result.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // A lead byte: its pattern, the bits it carries, the continuation
        // bytes after it, and the least code point that many may encode.
        struct Lead {
            unsigned char mask, pattern, bits;
            std::size_t extra;
            uint32_t minimum;
        };
        // The patterns exclude each other, so at most one entry matches. A continuation byte (80
        // to BF) or a byte from F8 up matches none and is refused as a lead.
        static constexpr Lead kLeads[] = {
            {0x80, 0x00, 0x7F, 0, 0}, {0xE0, 0xC0, 0x1F, 1, 0x80}, {0xF0, 0xE0, 0x0F, 2, 0x800}, {0xF8, 0xF0, 0x07, 3, 0x10000}};
        const Lead* lead = nullptr;
        for (const Lead& l : kLeads)
            if ((c & l.mask) == l.pattern) lead = &l;
        if (!lead) return false;
        uint32_t cp = c & lead->bits;
        const std::size_t extra = lead->extra;
        const uint32_t minimum = lead->minimum;
        // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end
        // of the text is refused before its bytes are read.
        if (extra > in.size() - i - 1) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // The minimum refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
        // must reach.
        if (cp < minimum || cp > 0x10FFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF && !allowSurrogates) return false;
        // Above the 16-bit range a code point takes two units: U+1F600 less 0x10000 is 0xF600,
        // which gives D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    *out = std::move(result);
    return true;
}

// Writes any value up to 0x10FFFF, surrogates included, without a check: U+20AC takes the third
// branch and becomes E2 82 AC.
void Put(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool Utf8ToUtf16(std::string_view utf8, std::u16string* out) { return Decode(utf8, false, out); }

bool Wtf8ToUtf16(std::string_view text, std::u16string* out) { return Decode(text, true, out); }

bool IsValidUtf8(std::string_view text) {
    std::u16string ignored;
    return Decode(text, false, &ignored);
}

std::string Utf16ToUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const uint32_t u = in[i];
        // Only a high surrogate directly followed by a low one is joined; the index is tested
        // before the next unit is read, so a high one at the end counts as lone.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            Put(out, 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00u));
            ++i;
        } else {
            Put(out, u);  // a lone surrogate keeps its own three-byte form
        }
    }
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // Bytes outside A-Z stay as they are, so multi-byte UTF-8 sequences are not damaged and the
    // locale plays no part.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool ParseFlagWord(std::string_view text, bool* value) {
    const std::string t = Lower(text);
    if (t == "1" || t == "true" || t == "yes" || t == "on") return *value = true, true;
    if (t == "0" || t == "false" || t == "no" || t == "off") return *value = false, true;
    return false;
}

std::vector<std::string> SplitAt(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // "a::b" gives "a", "" and "b", and a separator at the end gives a last empty piece, so
        // there is one piece more than separators.
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped: UTF-8
        // letters pass through unchanged. Byte 0x1B becomes \x1B.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace kv::pack
