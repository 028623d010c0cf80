#include "training_steps.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/programs.h"
#include "command_line.h"
#include "image/class_list.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// The variables the launcher reads for a training (src/jvm/trained_archive.h).
constexpr const char* kOutputVariable = "KELVORA_TRAIN_OUTPUT";
constexpr const char* kRecordVariable = "KELVORA_TRAIN_RECORD";
constexpr const char* kFromVariable = "KELVORA_TRAIN_FROM";

// A temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/kelvora-train-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One start of the image's launcher for the training: `arguments` are the
// application's, `variables` ("NAME=value") say which step it is. It runs
// with a clean temporary home and cache, the caller's PATH, locale, time
// zone and trace, its output shown and the time limit; `what` names it in
// the messages. False (printed) when it fails, ends with a status other
// than 0 or takes too long.
bool RunTrainingStep(const std::string& launcherPath, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& variables, int timeoutSeconds, const std::string& what,
                     const PathView* view) {
    TemporaryFolder home;
    if (home.path().empty()) {
        PrintError("image: no temporary folder for " + what);
        return false;
    }
    std::error_code ec;
    fs::create_directories(home.path() / "home", ec);
    fs::create_directories(home.path() / "cache", ec);
    std::vector<std::string> env = {"HOME=" + (home.path() / "home").string(),
                                    "XDG_CACHE_HOME=" + (home.path() / "cache").string()};
    env.insert(env.end(), variables.begin(), variables.end());
    for (const char* name : {"PATH", "LANG", "LC_ALL", "TZ", "KELVORA_TRACE"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<std::string> argv = {launcherPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::printf("%s: %s: %s (at most %d s)\n", kToolName, what.c_str(), argv[0].c_str(), timeoutSeconds);
    std::fflush(stdout);
    bool timedOut = false;
    std::string error;
    const int status = RunTimedProgram(argv, home.path().c_str(), env, timeoutSeconds, &timedOut, &error, view);
    if (status != 0) {
        PrintError("image: " + what + " failed (" + (status < 0 ? error : "status " + std::to_string(status)) + ")");
        return false;
    }
    return true;
}

bool ReadWhole(const fs::path& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return static_cast<bool>(in) || in.eof();
}

// A class list with a line that is no comment.
bool NamesAClass(const std::string& list) {
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#' && line[0] != '\r') return true;
    return false;
}

// Several runs: each records its class list, the lists are joined, and a
// last start dumps the trained file from the union.
bool RecordAndDump(const std::string& launcherPath, const Training& training, const std::string& output,
                   const PathView* view) {
    TemporaryFolder lists;
    if (lists.path().empty()) {
        PrintError("image: no temporary folder for the training's class lists");
        return false;
    }
    const std::size_t count = training.runs.size();
    std::vector<std::string> recorded;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string what = "training run " + std::to_string(i + 1) + " of " + std::to_string(count);
        const fs::path list = lists.path() / ("run-" + std::to_string(i + 1) + ".classlist");
        if (!RunTrainingStep(launcherPath, training.runs[i],
                             {std::string(kOutputVariable) + "=" + output, std::string(kRecordVariable) + "=" + list.string()},
                             training.timeoutSeconds, what, view))
            return false;
        std::string text;
        if (!ReadWhole(list, &text) || !NamesAClass(text)) {
            PrintError("image: " + what + " recorded no classes (its runtime cannot share classes, or the options "
                       "choose sharing)");
            return false;
        }
        recorded.push_back(std::move(text));
    }
    std::string joined, error;
    if (!JoinClassLists(recorded, &joined, &error)) {
        PrintError("image: the training's class lists cannot be joined: " + error);
        return false;
    }
    const fs::path union_ = lists.path() / "joined.classlist";
    {
        std::ofstream out(union_, std::ios::binary | std::ios::trunc);
        out << joined;
        if (!out.flush()) {
            PrintError("image: cannot write " + union_.string());
            return false;
        }
    }
    return RunTrainingStep(launcherPath, {},
                           {std::string(kOutputVariable) + "=" + output, std::string(kFromVariable) + "=" + union_.string()},
                           training.timeoutSeconds,
                           "the trained archive from the classes of " + std::to_string(count) + " runs", view);
}

}  // namespace

bool RunTraining(const std::string& launcherPath, const Training& training, const std::string& output,
                 const PathView* view) {
    if (training.runs.empty()) {
        PrintError("image: the training names no run");
        return false;
    }
    std::error_code ec;
    fs::create_directories(fs::path(output).parent_path(), ec);
    const auto start = std::chrono::steady_clock::now();
    // One run keeps the VM's own training (on Java 25 with that run's method
    // profiles); several are joined through their class lists.
    const bool ran = training.runs.size() == 1
                         ? RunTrainingStep(launcherPath, training.runs.front(),
                                           {std::string(kOutputVariable) + "=" + output}, training.timeoutSeconds,
                                           "the training run", view)
                         : RecordAndDump(launcherPath, training, output, view);
    if (!ran) return false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string key = output + ".key";
    if (!fs::is_regular_file(output, ec) || !fs::is_regular_file(key, ec)) {
        PrintError("image: the training wrote no archive (its runtime cannot share classes, or the options choose "
                   "sharing)");
        return false;
    }
    for (const std::string& f : {output, key})
        fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
    std::printf("%s: trained %s (%.1f MB) in %.1f s\n", kToolName, fs::path(output).filename().c_str(),
                static_cast<double>(fs::file_size(output, ec)) / (1024.0 * 1024.0), seconds);
    return true;
}

}  // namespace kv::pack
