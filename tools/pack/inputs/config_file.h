// Configuration files of `kelvora-pack build --config FILE`: the same options
// as the command line, one key per option name. Files ending in ".toml" are
// TOML; any other file is INI:
//   - `key = value`, one per line; blank lines and lines starting with ';' or
//     '#' are comments; a UTF-8 byte-order mark is skipped;
//   - a value is taken as written, backslashes included (Windows paths);
//     ` ;` or ` #` (after white space) starts a comment; a value in double
//     quotes is taken literally up to the closing quote, so a quoted value may
//     hold " ;";
//   - options that take several values (embed, set) may be repeated;
//   - flags take true/false, yes/no, on/off or 1/0, case-blind;
//   - [sections] are refused: every key belongs to `build`.
// TOML files use strings, integers, booleans and arrays of strings at the top
// level; tables are refused likewise.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

struct ConfigEntry {
    std::string key;
    int line = 0;
    enum class Kind { Text, Integer, Bool, List } kind = Kind::Text;
    std::vector<std::string> values;  // Text, Integer (in decimal): one; List: each element
    bool flag = false;                // Bool
    bool typed = false;               // TOML: the file gives the value's type
    int repeatedAt = 0;               // INI: the line where the key is given again (its values make the list)
};

// Reads and parses the file. Errors read "FILE:LINE: what" (the line where
// known) and are about syntax only: whether the keys are options is the
// caller's to check.
bool ReadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries, std::string* error);

// The same for text already read; `name` is what messages call the file.
bool ParseConfigText(const std::string& name, std::string text, bool toml, std::vector<ConfigEntry>* entries,
                     std::string* error);

}  // namespace kv::pack
