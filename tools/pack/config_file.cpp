/*
 * Reads a TOML or INI options file into a flat list of ConfigEntry values, each with its key, line
 * and kind. ReadConfigFile loads the file and picks the format from its name; ParseConfigText does
 * the checks both formats share and hands over to ParseToml or ParseIni. Neither parser knows
 * which options exist, so unknown keys pass through to the caller. Errors carry the file name and,
 * where one is known, the line. The entries are meant for use only after a true result, as a
 * failure can leave some of them filled in.
 */
#include "config_file.h"

// Both macros configure toml++ and must stand before its include. Formatters are for writing TOML,
// which is not done here.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "archive_writer.h"
#include "bytes.h"
#include "text.h"

namespace kv::pack {

namespace {

// In bytes, 16777216; a file of exactly this size still passes.
constexpr std::size_t kMaxConfigSize = 16 * 1024 * 1024;

// Gives the prefix of a message, such as "app.ini:3: ".
std::string At(const std::string& name, int line) { return name + ":" + std::to_string(line) + ": "; }

// Drops '\r' at the end only, which is what lets lines ending in CRLF parse like the others. Text
// that is all blanks gives an empty string.
std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// The result tells whether the word was recognised, not what it means: "Off" sets *value to false
// and returns true. Other text leaves *value untouched. Only ASCII letters are folded.
bool ParseBool(const std::string& text, bool* value) {
    std::string t;
    for (char c : text) t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (t == "true" || t == "yes" || t == "on" || t == "1") return *value = true, true;
    if (t == "false" || t == "no" || t == "off" || t == "0") return *value = false, true;
    return false;
}

// Works in two passes: each line becomes an entry with exactly one value, then entries with the
// same key are merged. Blank and comment lines count towards the line number.
bool ParseIni(const std::string& name, const std::string& text, std::vector<ConfigEntry>* entries, std::string* error) {
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++lineNumber;
        const std::string line = Trim(text.substr(start, end - start));
        // Steps over the newline. For a last line without one this lands past the end and stops
        // the loop.
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[')
            return Fail(error, At(name, lineNumber) + line +
                                   ": sections are not used; write the options without a section (every key is an "
                                   "option of build)");
        // Only the first '=' divides, so "add = lib=libs" gives the key add and the value
        // "lib=libs".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return Fail(error, At(name, lineNumber) + "expected KEY = VALUE, found \"" + line + "\"");
        ConfigEntry e;
        e.key = Trim(line.substr(0, eq));
        e.line = lineNumber;
        if (e.key.empty()) return Fail(error, At(name, lineNumber) + "the key before '=' is missing");
        std::string rest = Trim(line.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest[0] == '"') {
            // There are no escapes: the value ends at the next quote and backslashes stay as
            // written, which suits Windows paths. Blanks inside the quotes are kept, and only a
            // comment may follow.
            const std::size_t close = rest.find('"', 1);
            if (close == std::string::npos)
                return Fail(error, At(name, lineNumber) + e.key + ": the quoted value has no closing '\"'");
            value = rest.substr(1, close - 1);
            const std::string after = Trim(rest.substr(close + 1));
            if (!after.empty() && after[0] != ';' && after[0] != '#')
                return Fail(error, At(name, lineNumber) + e.key + ": unexpected text after the quoted value: \"" + after + "\"");
        } else {
            // In an unquoted value ';' or '#' starts a comment only after a blank, so "a#b ; note"
            // gives "a#b". The scan begins at 1 because it looks at the character before, so a
            // value that starts with '#' keeps it.
            std::size_t cut = rest.size();
            for (std::size_t i = 1; i < rest.size(); ++i) {
                if ((rest[i] == ';' || rest[i] == '#') && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
                    cut = i;
                    break;
                }
            }
            value = Trim(rest.substr(0, cut));
        }
        // Added even when empty, which the calls of values.front() below rely on.
        e.values.push_back(value);
        entries->push_back(std::move(e));
    }
    // Repeated keys become one list, at the line of their first use.
    std::vector<ConfigEntry> merged;
    for (ConfigEntry& e : *entries) {
        // Points into merged, which may move its elements when it grows. That does no harm, as
        // push_back happens only when nothing was found.
        ConfigEntry* same = nullptr;
        for (ConfigEntry& m : merged)
            if (m.key == e.key) same = &m;
        if (same) {
            same->kind = ConfigEntry::Kind::List;
            same->values.push_back(e.values.front());
        } else {
            merged.push_back(std::move(e));
        }
    }
    // A value that reads as a boolean may also be a flag; the caller decides.
    for (ConfigEntry& m : merged)
        if (m.kind == ConfigEntry::Kind::Text) ParseBool(m.values.front(), &m.flag);
    *entries = std::move(merged);
    return true;
}

// toml++ 3.3 reaches __builtin_unreachable (undefined behaviour) when it asks
// whether U+FE7F..U+FEFE are white space, which it does for characters outside
// strings and comments. They are shifted into the private use plane
// (U+F0000..U+F007F) for the parser, which only ever compares those against
// its tables, and shifted back in the values read; a file that already holds
// such a private use character is refused rather than guessed at.
constexpr char32_t kShiftedFirst = 0xFE7F, kShiftedLast = 0xFEFE, kShiftBase = 0xF0000;

// Expects valid UTF-8, so continuation bytes are not checked. Returns false if the text already
// holds a character from the target range, because ShiftBack could not tell it from a shifted one.
bool ShiftForParser(const std::string& in, std::string* out) {
    out->clear();
    // The parser would turn such an escape into a private use character after this scan. The test
    // covers all of U+F0000..U+F00FF, a little more than the range in use.
    if (in.find("\\U000F00") != std::string::npos || in.find("\\U000f00") != std::string::npos) return false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0xEF && i + 2 < in.size()) {
            // EF B9 BF decodes to U+FE7F, becomes U+F0000 and is written as F3 B0 80 80. The last
            // in the range, U+FEFE, becomes U+F007F, or F3 B0 81 BF.
            const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(in[i + 1] & 0x3F) << 6) | char32_t(in[i + 2] & 0x3F);
            if (cp >= kShiftedFirst && cp <= kShiftedLast) {
                const char32_t to = kShiftBase + (cp - kShiftedFirst);
                out->push_back(static_cast<char>(0xF0 | (to >> 18)));
                out->push_back(static_cast<char>(0x80 | ((to >> 12) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | ((to >> 6) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | (to & 0x3F)));
                // The loop's own step adds the third byte.
                i += 2;
                continue;
            }
        }
        if (c == 0xF3 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xB0 && i + 2 < in.size() &&
            (static_cast<unsigned char>(in[i + 2]) == 0x80 || static_cast<unsigned char>(in[i + 2]) == 0x81))
            return false;  // U+F0000..U+F007F
        out->push_back(static_cast<char>(c));
    }
    return true;
}

// The inverse of ShiftForParser, needed for whatever text comes out of the parser: keys, strings
// and error descriptions.
std::string ShiftBack(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // The mask accepts 80 and 81 as third byte, which together span the 128 shifted
        // characters.
        if (c == 0xF3 && i + 3 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xB0 &&
            (static_cast<unsigned char>(in[i + 2]) & 0xFE) == 0x80) {
            const char32_t k = (char32_t(in[i + 2] & 0x3F) << 6) | char32_t(in[i + 3] & 0x3F);
            const char32_t cp = kShiftedFirst + k;
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i += 3;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

bool ParseToml(const std::string& name, const std::string& original, std::vector<ConfigEntry>* entries,
               std::string* error) {
    std::string text;
    if (!ShiftForParser(original, &text))
        return Fail(error, name + ": the file holds a character of the private use area U+F0000..U+F007F");
    toml::table table;
    try {
        table = toml::parse(std::string_view(text), std::string_view(name));
    } catch (const toml::parse_error& e) {
        // The line number fits the original file, since shifting neither adds nor removes
        // newlines.
        return Fail(error, At(name, static_cast<int>(e.source().begin.line)) + ShiftBack(std::string(e.description())));
    }
    for (auto&& [key, node] : table) {
        ConfigEntry e;
        e.key = ShiftBack(std::string(key.str()));
        e.line = static_cast<int>(key.source().begin.line ? key.source().begin.line : node.source().begin.line);
        const std::string where = At(name, e.line) + e.key + ": ";
        // Also catches a dotted key: "a.b = 1" makes a table named a.
        if (node.is_table())
            return Fail(error, where + "tables are not used; write the options at the top level (every key is an "
                                       "option of build)");
        if (const auto* s = node.as_string()) {
            e.values.push_back(ShiftBack(s->get()));
        } else if (const auto* i = node.as_integer()) {
            // Passed on as decimal text, so 0x10 arrives as "16".
            e.values.push_back(std::to_string(i->get()));
        } else if (const auto* b = node.as_boolean()) {
            // A boolean leaves values empty, so a reader has to look at kind before taking a first
            // value.
            e.kind = ConfigEntry::Kind::Bool;
            e.flag = b->get();
        } else if (const auto* a = node.as_array()) {
            // An empty array is accepted and gives a List without values.
            e.kind = ConfigEntry::Kind::List;
            for (const toml::node& item : *a) {
                if (const auto* si = item.as_string()) {
                    e.values.push_back(ShiftBack(si->get()));
                } else if (const auto* ii = item.as_integer()) {
                    e.values.push_back(std::to_string(ii->get()));
                } else {
                    return Fail(error, where + "the list may hold only strings and integers");
                }
            }
        } else {
            // Reached by floating-point numbers, dates and times.
            return Fail(error, where + "expected a string, an integer, a boolean or a list of strings");
        }
        entries->push_back(std::move(e));
    }
    // A toml++ table is ordered by key, so sorting by line brings back the order of the file. TOML
    // allows one top-level pair per line, so no two entries tie.
    std::sort(entries->begin(), entries->end(),
              [](const ConfigEntry& a, const ConfigEntry& b) { return a.line < b.line; });
    return true;
}

}  // namespace

bool ParseConfigText(const std::string& name, std::string text, bool toml, std::vector<ConfigEntry>* entries,
                     std::string* error) {
    // ParseIni merges over the whole list, so entries left from an earlier call would mix with the
    // new ones.
    entries->clear();
    // The byte order mark is removed first; otherwise it would become part of the first INI key.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.erase(0, 3);
    if (!IsValidUtf8(text)) return Fail(error, name + ": the file is not valid UTF-8");
    // A zero byte is valid UTF-8, so it needs a test of its own.
    if (text.find('\0') != std::string::npos) return Fail(error, name + ": the file holds a zero byte");
    return toml ? ParseToml(name, text, entries, error) : ParseIni(name, text, entries, error);
}

bool ReadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries, std::string* error) {
    Bytes data;
    if (!ReadWholeFile(path, &data, error)) return false;
    if (data.size() > kMaxConfigSize) return Fail(error, path + ": the file is larger than 16 MB");
    std::string text(data.begin(), data.end());
    // The match is case-sensitive: "app.TOML", like any other name, is read as INI. The length
    // test keeps the subtraction from wrapping on short paths.
    const bool toml = path.size() >= 5 && path.compare(path.size() - 5, 5, ".toml") == 0;
    return ParseConfigText(path, std::move(text), toml, entries, error);
}

}  // namespace kv::pack
