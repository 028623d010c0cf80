/*
 * Turns lines of text into lists of arguments and back, for training scripts and for the record an
 * image keeps of its training. One word splitter serves both the script parser and the record
 * reader, and the writer quotes each word by the same rules, so what is written splits back into
 * equal words. The parsers and the reader return false with a message at the first bad line; they
 * share no state beyond the constants for the header and the record's place.
 */
#include "image/training.h"

#include <filesystem>
#include <fstream>
#include <sstream>


namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// The reader compares the first line with this text exactly, so changing it makes it refuse the
// records already written.
constexpr const char* kRecordHeader = "kelvora training 1";

}  // namespace

// Words come out in order; on failure those before the bad one stay in the list. The line a "b
// \"c\"" "" gives three words: a, then b "c", then an empty one, which only quotes can produce.
bool SplitTrainingWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        // A carriage return counts as a separator, so a line from a file with CRLF endings gains
        // no stray character in its last word.
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash escapes only a quote or another backslash. Before anything else it
                // stays as it is: "C:\dir" keeps its single backslash. Outside quotes it is always
                // plain text.
                if (c == '\\' && i < n && (line[i] == '"' || line[i] == '\\')) {
                    word += line[i++];
                    continue;
                }
                word += c;
            }
            if (!closed) {
                *error = "a quote is not closed";
                return false;
            }
            if (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                *error = "a closing quote is followed by other text";
                return false;
            }
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                if (line[i] == '"') {
                    *error = "a quote stands inside a word";
                    return false;
                }
                word += line[i++];
            }
        }
        words->push_back(std::move(word));
    }
    return true;
}

bool ParseTrainingScript(const std::string& text, std::vector<std::vector<std::string>>* runs, std::string* error) {
    runs->clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Skipped lines are counted too, so the number in a message is the line's place in the
        // script.
        ++number;
        const std::size_t first = line.find_first_not_of(" \t\r");
        // A # opens a comment only as the first character after blanks; further along it is part
        // of a word.
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> words;
        std::string why;
        if (!SplitTrainingWords(line, &words, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        runs->push_back(std::move(words));
    }
    if (runs->empty()) {
        *error = "it names no run";
        return false;
    }
    return true;
}

std::string QuoteTrainingWord(const std::string& word) {
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool WriteTrainingRecord(const std::string& image, const Training& training, std::string* error) {
    std::string text = std::string(kRecordHeader) + "\ntimeout " + std::to_string(training.timeoutSeconds) + "\n";
    for (const auto& run : training.runs) {
        std::string line = "run";
        for (const std::string& word : run) {
            // Each run is one line of the record, and quoting does not hide a line break from the
            // reader's getline. The check comes before the file is opened, so a refused argument
            // leaves an existing record untouched.
            if (word.find_first_of("\r\n") != std::string::npos) {
                *error = "a training argument holds a line break";
                return false;
            }
            line += " " + QuoteTrainingWord(word);
        }
        text += line + "\n";
    }
    const fs::path path = fs::path(image) / kTrainingRecordPath;
    std::error_code ec;
    // A failure here is not reported by itself: without the folder the stream does not open, and
    // the check after closing catches it.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the test below also sees a write that fails only then, as on
    // a full disk.
    out.close();
    if (!out) {
        *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool ReadTrainingRecord(const std::string& image, Training* training, std::string* error) {
    const fs::path path = fs::path(image) / kTrainingRecordPath;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "the image has no record of its training (" + path.string() + ")";
        return false;
    }
    std::string header, timeout, line;
    if (!std::getline(in, header) || header != kRecordHeader || !std::getline(in, timeout) ||
        timeout.rfind("timeout ", 0) != 0) {
        *error = path.string() + " is not a record of a training";
        return false;
    }
    // Filled apart from the caller's object, which is replaced only once the whole record has been
    // accepted.
    Training read;
    try {
        // The prefix "timeout " checked above is eight characters long. Text that is no number, or
        // one too large for an int, throws and becomes 0, which the next check refuses.
        read.timeoutSeconds = std::stoi(timeout.substr(8));
    } catch (...) {
        read.timeoutSeconds = 0;
    }
    if (read.timeoutSeconds < 1) {
        *error = path.string() + " has no time limit";
        return false;
    }
    while (std::getline(in, line)) {
        std::vector<std::string> words;
        std::string why;
        // Stricter than a script: a blank line or a comment is refused here.
        if (!SplitTrainingWords(line, &words, &why) || words.empty() || words[0] != "run") {
            *error = path.string() + " holds a line that is no run";
            return false;
        }
        // What remains are the arguments. A line of just "run" is a run without arguments and is
        // kept as an empty list.
        words.erase(words.begin());
        read.runs.push_back(std::move(words));
    }
    if (read.runs.empty()) {
        *error = path.string() + " names no run";
        return false;
    }
    *training = std::move(read);
    return true;
}

}  // namespace kv::pack
