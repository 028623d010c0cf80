/*
 * Merges recorded class lists into one text with a single numbering. Each class line is taken
 * apart by ParseClassLine, recognised by an identity without ids, and written once, its ids
 * translated through a table. The set of written classes and the id counter span all lists, while
 * that table starts empty for each. Within a list a class must follow its super class and
 * interfaces. The caller's string is set after every list has parsed.
 */
#include "image/class_list.h"

#include <cctype>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace kv::pack {

namespace {

// One class line, its words taken apart.
struct ClassLine {
    std::string name;
    std::optional<long long> id, super;
    std::vector<long long> interfaces;
    std::vector<std::string> other;  // words of no known kind, kept in order
    std::optional<std::string> source;
};

// At most 18 digits are accepted, so std::stoll cannot overflow a long long. A sign is no digit,
// so parsed ids are never negative and -1 stays free to mean no id.
bool IsNumber(const std::string& word) {
    if (word.empty() || word.size() > 18) return false;
    for (const char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// False for a line without words, or when id: or super: has no number after it. `parsed` must come
// in fresh, as interfaces and other words are appended.
bool ParseClassLine(const std::string& line, ClassLine* parsed) {
    // source: takes the rest of the line (a path may hold spaces).
    std::string head = line;
    const std::size_t source = line.find(" source: ");
    if (source != std::string::npos) {
        // 9 is the length of " source: " with both its spaces.
        parsed->source = line.substr(source + 9);
        head = line.substr(0, source);
    }
    std::vector<std::string> words;
    std::istringstream in(head);
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return false;
    parsed->name = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "id:" || w == "super:") {
            if (i + 1 >= words.size() || !IsNumber(words[i + 1])) return false;
            (w == "id:" ? parsed->id : parsed->super) = std::stoll(words[++i]);
        } else if (w == "interfaces:") {
            while (i + 1 < words.size() && IsNumber(words[i + 1])) parsed->interfaces.push_back(std::stoll(words[++i]));
        } else {
            parsed->other.push_back(w);
        }
    }
    return true;
}

}  // namespace

bool JoinClassLists(const std::vector<std::string>& lists, std::string* joined, std::string* error) {
    std::string out = "# The classes of " + std::to_string(lists.size()) + " training runs, joined by kelvora-pack\n";
    std::unordered_set<std::string> commands;
    // A class's identity (name, and source for an unregistered loader's) ->
    // its id in the union (-1: a list without ids).
    std::unordered_map<std::string, long long> classes;
    long long nextId = 0;
    for (std::size_t r = 0; r < lists.size(); ++r) {
        std::unordered_map<long long, long long> ids;  // this list's id -> the union's
        std::istringstream in(lists[r]);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos) continue;
            if (line[0] == '@') {
                if (commands.insert(line).second) out += line + "\n";
                continue;
            }
            ClassLine c;
            if (!ParseClassLine(line, &c)) {
                *error = "line " + std::to_string(number) + " of class list " + std::to_string(r + 1) +
                         " is no class list's: " + line;
                return false;
            }
            // Ids stay out of the identity because the same class can have different ids in two
            // lists.
            std::string identity = c.name;
            for (const std::string& w : c.other) identity += " " + w;
            if (c.source) identity += " source: " + *c.source;
            // A repeated class is not written again, but its id in this list must still lead to
            // the earlier line. If list 1 had A as 7 (union 0) and list 2 has A as 3, then 3 maps
            // to 0, and list 2's "C id: 4 super: 3" is written with super: 0.
            if (const auto seen = classes.find(identity); seen != classes.end()) {
                if (c.id && seen->second >= 0) ids[*c.id] = seen->second;
                continue;
            }
            // A super class or interface the list never named: the dump
            // could not define this class.
            bool known = !c.super || ids.count(*c.super);
            for (const long long i : c.interfaces) known = known && ids.count(i);
            // The skipped class gets no entry in `ids`, so classes that name it by id are skipped
            // in turn. It is not entered in `classes` either, so a later list can still supply it.
            if (!known) continue;
            std::string text = c.name;
            long long id = -1;
            if (c.id) {
                id = nextId++;
                ids[*c.id] = id;
                text += " id: " + std::to_string(id);
            }
            // The check above ensures that these lookups find an entry; operator[] would otherwise
            // insert id 0.
            if (c.super) text += " super: " + std::to_string(ids[*c.super]);
            if (!c.interfaces.empty()) {
                text += " interfaces:";
                for (const long long i : c.interfaces) text += " " + std::to_string(ids[i]);
            }
            for (const std::string& w : c.other) text += " " + w;
            if (c.source) text += " source: " + *c.source;
            classes.emplace(identity, id);
            out += text + "\n";
        }
    }
    *joined = std::move(out);
    return true;
}

}  // namespace kv::pack
