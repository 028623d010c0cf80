#include "config_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "base/bytes.h"

namespace kv::pack {

namespace {

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

// Gives the configuration file's values to the options the command line did
// not set, as if they had been typed.
bool ApplyConfig(CLI::App& app, const std::string& path, const std::vector<ConfigEntry>& entries, std::string* error) {
    std::vector<const CLI::Option*> fromFile;
    for (const ConfigEntry& e : entries) {
        const std::string where = path + ":" + std::to_string(e.line) + ": " + e.key;
        CLI::Option* opt = e.key.empty() || e.key[0] == '-' ? nullptr : app.get_option_no_throw("--" + e.key);
        if (opt && (e.key == "config" || e.key == "help")) return Fail(error, where + ": not allowed in a configuration file");
        if (!opt) {
            std::string best;
            std::size_t bestDistance = 3;
            for (const CLI::Option* candidate : app.get_options()) {
                const std::vector<std::string>& names = candidate->get_lnames();
                if (names.empty()) continue;
                const std::size_t d = EditDistance(e.key, names.front());
                if (d < bestDistance) bestDistance = d, best = names.front();
            }
            return Fail(error, where + ": no such option" + (best.empty() ? "" : " (did you mean " + best + "?)"));
        }
        if (opt->count() > 0) continue;  // the command line wins
        bool excluded = false;
        for (const CLI::Option* other : opt->get_excludes()) {
            if (other->count() == 0) continue;
            if (std::find(fromFile.begin(), fromFile.end(), other) != fromFile.end())
                return Fail(error, where + ": cannot be used with " + other->get_name());
            excluded = true;  // an option of the command line overrides it
        }
        if (excluded) continue;
        const bool isFlag = opt->get_expected_max() == 0;
        const bool isList = opt->get_expected_max() > 1;
        if (isFlag) {
            bool value = e.flag;
            if (e.kind == ConfigEntry::Kind::List) return Fail(error, where + ": expected true or false, not a list");
            if (e.kind == ConfigEntry::Kind::Text) {
                const std::string& t = e.values.front();
                if (t != "true" && t != "false" && t != "yes" && t != "no" && t != "on" && t != "off" && t != "1" && t != "0" &&
                    t != "True" && t != "False" && t != "TRUE" && t != "FALSE")
                    return Fail(error, where + ": expected true or false, found \"" + t + "\"");
            }
            if (!value) continue;
            opt->add_result(std::string("true"));
        } else {
            if (e.kind == ConfigEntry::Kind::Bool)
                return Fail(error, where + ": expected " + (isList ? "a list of strings" : "a string") + ", not true or false");
            if (e.kind == ConfigEntry::Kind::List && !isList)
                return Fail(error, where + ": takes one value, not a list");
            opt->add_result(e.values);
        }
        try {
            opt->run_callback();
        } catch (const CLI::Error& x) {
            return Fail(error, where + ": " + x.what());
        }
        fromFile.push_back(opt);
    }
    return true;
}

}  // namespace kv::pack
