// The training of an application image: runs of its application at build
// time whose classes the image's trained archive holds. The image keeps what
// was run (lib/kelvora-training), so that a package of it can train again at
// the place it installs to, where an archive of a runtime older than Java 25
// must have been made.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

// The trained archive's place in an image, relative to the launcher, and
// the record of its training beside it.
constexpr const char* kTrainedArchivePath = "lib/kelvora-trained.jsa";
constexpr const char* kTrainingRecordPath = "lib/kelvora-training";

struct Training {
    std::vector<std::vector<std::string>> runs;  // each run's arguments
    int timeoutSeconds = 300;                    // each run's time limit
};

// The words of one line: separated by spaces or tabs; "..." keeps spaces,
// and inside it \" and \\ stand for " and \. False with *error for an
// unclosed quote or a quote glued to other text.
bool SplitTrainingWords(const std::string& line, std::vector<std::string>* words, std::string* error);
// A training script: one run a line (its arguments as SplitTrainingWords
// reads them); blank lines and lines starting with # are skipped. False with
// *error (naming the line) for a bad line or a script of no run.
bool ParseTrainingScript(const std::string& text, std::vector<std::vector<std::string>>* runs, std::string* error);
// The word as a script writes it: always quoted.
std::string QuoteTrainingWord(const std::string& word);

// The record in an image folder: "kelvora training 1", "timeout N", then
// "run" and the quoted words of each run, a line each.
bool WriteTrainingRecord(const std::string& image, const Training& training, std::string* error);
// False with *error when the image has no record or it cannot be read.
bool ReadTrainingRecord(const std::string& image, Training* training, std::string* error);

}  // namespace kv::pack
