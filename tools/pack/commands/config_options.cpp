#include "config_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>

#include "base/bytes.h"
#include "base/text.h"
#include "command_line.h"

namespace kv::pack {

namespace {

// Counts the single-character insertions, deletions and replacements that turn one text into the
// other, keeping one row of the table. "ouput" to "output" gives 1; two swapped letters cost 2.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saves the value from the previous row before it is overwritten; the next column
            // needs it as its diagonal.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

int ApplyConfigFile(CLI::App& app, const std::string& path, const std::map<std::string, ConfigValue>& values) {
    // With no file named there is nothing to apply, and -1 means "go on", as in ParseCommand.
    if (path.empty()) return -1;
    std::vector<ConfigEntry> entries;
    std::string error;
    if (!ReadConfigFile(path, &entries, &error) || !ApplyConfig(app, path, entries, values, &error)) {
        PrintError(error);
        return kStatusUsage;
    }
    return -1;
}

std::string NearestOption(const CLI::App& app, const std::string& name) {
    std::string best;
    // Starting at 3 with a strict comparison admits at most two edits, so "ouptut" still finds
    // "output" while a remote name gives "". On a tie the option listed first stays.
    std::size_t bestDistance = 3;
    for (const CLI::Option* candidate : app.get_options()) {
        // Long names are held without their dashes, so `name` must come without them too. Only an
        // option's first long name is compared.
        const std::vector<std::string>& names = candidate->get_lnames();
        if (names.empty()) continue;
        const std::size_t d = EditDistance(name, names.front());
        if (d < bestDistance) bestDistance = d, best = names.front();
    }
    return best;
}

std::string UnknownArgument(const CLI::App& app, const std::vector<std::string>& extras, const char* command) {
    std::string first = extras.front();
    for (const std::string& e : extras) {
        if (e.size() > 1 && e[0] == '-') {
            first = e;
            break;
        }
    }
    std::string hint;
    if (first.rfind("--", 0) == 0) {
        const std::size_t eq = first.find('=');
        const std::string best = NearestOption(app, first.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
        if (!best.empty()) hint = "did you mean --" + best + "? ";
    }
    return std::string(command) + ": " + (first[0] == '-' ? "unknown option " : "unexpected argument ") + first + " (" +
           hint + "see '" + kToolName + " " + command + " --help')";
}

namespace {

std::string TypeFound(const ConfigEntry& e) {
    switch (e.kind) {
        case ConfigEntry::Kind::Bool: return e.flag ? "true" : "false";
        case ConfigEntry::Kind::Integer: return "the integer " + e.values.front();
        case ConfigEntry::Kind::List: return "a list";
        default: return "the string \"" + e.values.front() + "\"";
    }
}

// A TOML value's type against what the key takes; "" when it fits. INI
// values are all text and are checked as the command line checks them.
std::string WrongType(const ConfigEntry& e, bool isFlag, bool isList, ConfigValue value) {
    if (!e.typed) return "";
    using K = ConfigEntry::Kind;
    // The option's shape is settled before `value` is looked at: a flag or list option never
    // reaches the switch.
    if (isFlag) return e.kind == K::Bool ? "" : "expected true or false, found " + TypeFound(e);
    // A single string passes as a list of one.
    if (isList) return e.kind == K::Text || e.kind == K::List ? "" : "expected a list of strings, found " + TypeFound(e);
    if (e.kind == K::List) return "takes one value, not a list";
    switch (value) {
        case ConfigValue::Number:
            return e.kind == K::Integer || e.kind == K::Text ? "" : "expected an integer, found " + TypeFound(e);
        case ConfigValue::Flag:
            // Integers other than 0 and 1 stop here, so 2 gives "expected true or false, found the
            // integer 2". Text passes and is left to the option's own checks.
            return e.kind != K::Integer || e.values.front() == "0" || e.values.front() == "1"
                       ? ""
                       : "expected true or false, found " + TypeFound(e);
        case ConfigValue::Hex:
            return e.kind == K::Text ? "" : "expected a string such as '0x00010003', found " + TypeFound(e);
        default:
            return e.kind == K::Text ? "" : "expected a string, found " + TypeFound(e);
    }
}

// A file named in a configuration file: a relative name is taken from the
// file's folder; a file to read must exist.
bool ResolveFile(const std::filesystem::path& folder, ConfigValue value, std::string* text, const std::string& where,
                 std::string* error) {
    namespace fs = std::filesystem;
    std::string file = *text, name;
    std::error_code ec;
    if (value == ConfigValue::EmbedFile) {
        // The whole text is tried as a file first, so a file with '=' in its name can be embedded.
        // Otherwise the last '=' splits it: with folder /p, "lib/a.jar=x/a.jar" becomes file
        // "lib/a.jar" and name "=x/a.jar", giving "/p/lib/a.jar=x/a.jar". The name keeps its '='
        // so that it can simply be appended again.
        const fs::path whole = fs::path(file).is_absolute() ? fs::path(file) : folder / file;
        const std::size_t eq = file.rfind('=');
        if (!fs::is_regular_file(whole, ec) && eq != std::string::npos) {
            name = file.substr(eq);
            file.resize(eq);
        }
    }
    if (file.empty()) return true;  // refused later, as on the command line
    const fs::path resolved = fs::path(file).is_absolute() ? fs::path(file) : folder / file;
    // An output file may not exist yet, so only files to be read are checked.
    if (value != ConfigValue::OutputFile && !fs::exists(resolved, ec)) {
        std::string hint;
        if (!folder.empty()) hint = " (a relative name is taken from the folder of the configuration file, " + folder.string() + ")";
        return Fail(error, where + ": no such file: " + resolved.string() + hint);
    }
    *text = resolved.string() + name;
    return true;
}

}  // namespace

// Gives the configuration file's values to the options the command line did
// not set, as if they had been typed. Relative file names are taken from the
// configuration file's folder, so that the file works from any directory.
bool ApplyConfig(CLI::App& app, const std::string& path, const std::vector<ConfigEntry>& entries,
                 const std::map<std::string, ConfigValue>& values, std::string* error) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::vector<const CLI::Option*> fromFile;
    for (const ConfigEntry& entry : entries) {
        ConfigEntry e = entry;
        const std::string where = path + ":" + std::to_string(e.line) + ": " + e.key;
        CLI::Option* opt = e.key.empty() || e.key[0] == '-' ? nullptr : app.get_option_no_throw("--" + e.key);
        if (opt && (e.key == "config" || e.key == "help")) return Fail(error, where + ": not allowed in a configuration file");
        if (!opt) {
            const std::string best = NearestOption(app, e.key);
            return Fail(error, where + ": no such option" + (best.empty() ? "" : " (did you mean " + best + "?)"));
        }
        const bool isFlag = opt->get_expected_max() == 0;
        const bool isList = opt->get_expected_max() > 1;
        const auto known = values.find(e.key);
        const ConfigValue value = known == values.end() ? ConfigValue::Text : known->second;
        if (e.repeatedAt != 0 && !isList)
            return Fail(error, where + ": given again on line " + std::to_string(e.repeatedAt) +
                                   "; the option takes one value: keep one of them");
        if (const std::string wrong = WrongType(e, isFlag, isList, value); !wrong.empty()) return Fail(error, where + ": " + wrong);
        if (opt->count() > 0) continue;  // the command line wins
        bool excluded = false;
        for (const CLI::Option* other : opt->get_excludes()) {
            if (other->count() == 0) continue;
            if (std::find(fromFile.begin(), fromFile.end(), other) != fromFile.end())
                return Fail(error, where + ": cannot be used with " + other->get_name());
            excluded = true;  // an option of the command line overrides it
        }
        if (excluded) continue;
        if (isFlag) {
            const bool on = e.flag;
            if (e.kind == ConfigEntry::Kind::List) return Fail(error, where + ": expected true or false, not a list");
            if (bool word = false; e.kind == ConfigEntry::Kind::Text && !ParseFlagWord(e.values.front(), &word))
                return Fail(error, where + ": expected true/false, yes/no, on/off or 1/0, found \"" + e.values.front() + "\"");
            if (!on) continue;
            opt->add_result(std::string("true"));
        } else {
            if (e.kind == ConfigEntry::Kind::Bool && value == ConfigValue::Flag) {
                e.kind = ConfigEntry::Kind::Text;
                e.values = {e.flag ? "1" : "0"};
            }
            if (e.kind == ConfigEntry::Kind::Bool)
                return Fail(error, where + ": expected " + (isList ? "a list of strings" : "a string") + ", not true or false");
            if (e.kind == ConfigEntry::Kind::List && !isList)
                return Fail(error, where + ": takes one value, not a list");
            if (value == ConfigValue::InputFile || value == ConfigValue::OutputFile || value == ConfigValue::EmbedFile) {
                for (std::string& v : e.values)
                    if (!ResolveFile(folder, value, &v, where, error)) return false;
            }
            opt->add_result(e.values);
        }
        try {
            opt->run_callback();
        } catch (const CLI::ValidationError& x) {
            // "--name: why" becomes "FILE:LINE: name: why".
            std::string what = x.what();
            const std::string prefix = opt->get_name() + ": ";
            if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
            return Fail(error, where + ": " + what);
        } catch (const CLI::Error& x) {
            return Fail(error, where + ": " + x.what());
        }
        fromFile.push_back(opt);
    }
    return true;
}

}  // namespace kv::pack
