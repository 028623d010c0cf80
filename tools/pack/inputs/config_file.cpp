#include "config_file.h"

#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/archive_writer.h"
#include "base/bytes.h"
#include "base/text.h"

namespace kv::pack {

namespace {

constexpr std::size_t kMaxConfigSize = 16 * 1024 * 1024;

std::string At(const std::string& name, int line) { return name + ":" + std::to_string(line) + ": "; }

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool ParseIni(const std::string& name, const std::string& text, std::vector<ConfigEntry>* entries, std::string* error) {
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++lineNumber;
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[')
            return Fail(error, At(name, lineNumber) + line +
                                   ": sections are not used; write the options without a section (every key is an "
                                   "option of build)");
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return Fail(error, At(name, lineNumber) + "expected KEY = VALUE, found \"" + line + "\"");
        ConfigEntry e;
        e.key = Trim(line.substr(0, eq));
        e.line = lineNumber;
        if (e.key.empty()) return Fail(error, At(name, lineNumber) + "the key before '=' is missing");
        std::string rest = Trim(line.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest[0] == '"') {
            const std::size_t close = rest.find('"', 1);
            if (close == std::string::npos)
                return Fail(error, At(name, lineNumber) + e.key + ": the quoted value has no closing '\"'");
            value = rest.substr(1, close - 1);
            const std::string after = Trim(rest.substr(close + 1));
            if (!after.empty() && after[0] != ';' && after[0] != '#')
                return Fail(error, At(name, lineNumber) + e.key + ": unexpected text after the quoted value: \"" + after + "\"");
        } else {
            std::size_t cut = rest.size();
            for (std::size_t i = 1; i < rest.size(); ++i) {
                if ((rest[i] == ';' || rest[i] == '#') && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
                    cut = i;
                    break;
                }
            }
            value = Trim(rest.substr(0, cut));
        }
        e.values.push_back(value);
        entries->push_back(std::move(e));
    }
    // Repeated keys become one list, at the line of their first use.
    std::vector<ConfigEntry> merged;
    for (ConfigEntry& e : *entries) {
        ConfigEntry* same = nullptr;
        for (ConfigEntry& m : merged)
            if (m.key == e.key) same = &m;
        if (same) {
            same->kind = ConfigEntry::Kind::List;
            same->values.push_back(e.values.front());
            if (same->repeatedAt == 0) same->repeatedAt = e.line;
        } else {
            merged.push_back(std::move(e));
        }
    }
    // A value that reads as a boolean may also be a flag; the caller decides.
    for (ConfigEntry& m : merged)
        if (m.kind == ConfigEntry::Kind::Text) ParseFlagWord(m.values.front(), &m.flag);
    *entries = std::move(merged);
    return true;
}

// toml++ 3.3 reaches __builtin_unreachable (undefined behaviour) when it asks
// whether a character beyond ASCII met outside a string or comment is white
// space (its generated table has holes: U+00E9, U+3001, U+FE48 ...). TOML
// allows such characters only in strings and comments, so they are refused
// here, with their line, before the parser sees them. The scan follows the
// four string forms and comments; where it is unsure it counts the text as
// outside a string, which refuses more, never less.
bool FindNonAsciiOutsideStrings(const std::string& text, int* line) {
    enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
    int number = 1;
    // In code: the last character that is no blank on this line ('\n' at its
    // start), and whether a blank came after it. A quote opens a string only
    // where a key or value starts; a '#' opens a comment only after a blank,
    // a line's start or a value's end. Elsewhere they are part of a malformed
    // token, which the parser reads on.
    char last = '\n';
    bool blank = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool triple = i + 2 < text.size() && text[i + 1] == c && text[i + 2] == c;
        if (c == '\n') {
            ++number;
            if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::Code;
            if (in == In::Code) last = '\n', blank = true;
            continue;
        }
        switch (in) {
            case In::Code: {
                if (static_cast<unsigned char>(c) >= 0x80) {
                    *line = number;
                    return true;
                }
                if (c == ' ' || c == '\t') {
                    blank = true;
                    break;
                }
                const bool opensString = std::strchr("\n=[,{.", last) != nullptr;
                if (c == '#' && (blank || std::strchr("\"']}", last))) {
                    in = In::Comment;
                } else if (c == '"' && opensString) {
                    in = triple ? (i += 2, In::MultiBasic) : In::Basic;
                } else if (c == '\'' && opensString) {
                    in = triple ? (i += 2, In::MultiLiteral) : In::Literal;
                }
                last = c;
                blank = false;
                break;
            }
            case In::Comment:
                break;
            case In::Basic:
                if (c == '\\') ++i;
                else if (c == '"') in = In::Code, last = c, blank = false;
                break;
            case In::Literal:
                if (c == '\'') in = In::Code, last = c, blank = false;
                break;
            case In::MultiBasic:
            case In::MultiLiteral: {
                const char quote = in == In::MultiBasic ? '"' : '\'';
                if (in == In::MultiBasic && c == '\\') {
                    if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // counted on the next turn
                    ++i;
                } else if (c == quote && triple) {
                    std::size_t run = 0;
                    while (i + run < text.size() && text[i + run] == quote) ++run;
                    i += run - 1;  // up to two quotes before the closing three belong to the string
                    in = In::Code, last = quote, blank = false;
                }
                break;
            }
        }
    }
    return false;
}

// What toml++ sees: every character of U+0080..U+FFFF moved up by U+F0000
// into the private use planes, where its white-space test answers at once;
// the values it gives back are moved down again. A file (or an escape) that
// holds a character of U+F0000..U+FFFFF itself is refused.
bool ShiftUp(const std::string& in, std::string* out) {
    out->clear();
    if (in.find("\\U000F") != std::string::npos || in.find("\\U000f") != std::string::npos) return false;
    for (std::size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The text is valid UTF-8 (checked before).
        const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        if (cp >= 0xF0000 && cp <= 0xFFFFF) return false;
        if (cp <= 0xFFFF) cp += 0xF0000;
        if (cp >= 0x10000) {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        i += n;
    }
    return true;
}

std::string ShiftDown(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 0xF0 && i + 3 < in.size()) {
            char32_t cp = c & 0x07;
            for (std::size_t k = 1; k < 4; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            if (cp >= 0xF0080 && cp <= 0xFFFFF) {
                cp -= 0xF0000;
                if (cp < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                } else {
                    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                }
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                i += 4;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

bool ParseToml(const std::string& name, const std::string& text, std::vector<ConfigEntry>* entries, std::string* error) {
    int line = 0;
    if (FindNonAsciiOutsideStrings(text, &line))
        return Fail(error, At(name, line) + "a character beyond ASCII outside a string or comment (TOML allows them only "
                                            "in quoted strings and comments)");
    std::string shifted;
    if (!ShiftUp(text, &shifted))
        return Fail(error, name + ": the file holds a character of the private use plane U+F0000..U+FFFFF");
    toml::table table;
    try {
        table = toml::parse(std::string_view(shifted), std::string_view(name));
    } catch (const toml::parse_error& e) {
        std::string what = ShiftDown(std::string(e.description()));
        // "C:\dev" in double quotes: TOML reads \d as an escape.
        if (Lower(what).find("escape") != std::string::npos)
            what += " (a Windows path is easiest in single quotes, where a backslash is a backslash: 'C:\\dev\\acme.jar')";
        return Fail(error, At(name, static_cast<int>(e.source().begin.line)) + what);
    }
    for (auto&& [key, node] : table) {
        ConfigEntry e;
        e.typed = true;
        e.key = ShiftDown(std::string(key.str()));
        e.line = static_cast<int>(key.source().begin.line ? key.source().begin.line : node.source().begin.line);
        const std::string where = At(name, e.line) + e.key + ": ";
        if (node.is_table())
            return Fail(error, where + "tables are not used; write the options at the top level (every key is an "
                                       "option of build)");
        if (const auto* s = node.as_string()) {
            e.values.push_back(ShiftDown(s->get()));
        } else if (const auto* i = node.as_integer()) {
            e.kind = ConfigEntry::Kind::Integer;
            e.values.push_back(std::to_string(i->get()));
        } else if (const auto* b = node.as_boolean()) {
            e.kind = ConfigEntry::Kind::Bool;
            e.flag = b->get();
        } else if (const auto* a = node.as_array()) {
            e.kind = ConfigEntry::Kind::List;
            for (const toml::node& item : *a) {
                if (const auto* si = item.as_string()) {
                    e.values.push_back(ShiftDown(si->get()));
                } else if (const auto* ii = item.as_integer()) {
                    e.values.push_back(std::to_string(ii->get()));
                } else {
                    return Fail(error, where + "the list may hold only strings and integers");
                }
            }
        } else {
            return Fail(error, where + "expected a string, an integer, a boolean or a list of strings");
        }
        entries->push_back(std::move(e));
    }
    std::sort(entries->begin(), entries->end(),
              [](const ConfigEntry& a, const ConfigEntry& b) { return a.line < b.line; });
    return true;
}

}  // namespace

bool ParseConfigText(const std::string& name, std::string text, bool toml, std::vector<ConfigEntry>* entries,
                     std::string* error) {
    entries->clear();
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.erase(0, 3);
    if (!IsValidUtf8(text)) return Fail(error, name + ": the file is not valid UTF-8");
    if (text.find('\0') != std::string::npos) return Fail(error, name + ": the file holds a zero byte");
    return toml ? ParseToml(name, text, entries, error) : ParseIni(name, text, entries, error);
}

bool ReadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries, std::string* error) {
    Bytes data;
    if (!ReadWholeFile(path, &data, error)) return false;
    if (data.size() > kMaxConfigSize) return Fail(error, path + ": the file is larger than 16 MB");
    std::string text(data.begin(), data.end());
    const bool toml = path.size() >= 5 && path.compare(path.size() - 5, 5, ".toml") == 0;
    return ParseConfigText(path, std::move(text), toml, entries, error);
}

}  // namespace kv::pack
