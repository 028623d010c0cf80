#include "training_steps.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/programs.h"
#include "command_line.h"

namespace fs = std::filesystem;

namespace kv::pack {

bool RunTraining(const std::string& launcherPath, const Training& training, const std::string& output,
                 const PathView* view) {
    std::error_code ec;
    fs::create_directories(fs::path(output).parent_path(), ec);
    char pattern[] = "/tmp/kelvora-train-XXXXXX";
    if (!::mkdtemp(pattern)) {
        PrintError("image: no temporary folder for the training run");
        return false;
    }
    const fs::path home = pattern;
    fs::create_directories(home / "home", ec);
    fs::create_directories(home / "cache", ec);
    std::vector<std::string> env = {"HOME=" + (home / "home").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    std::string("KELVORA_TRAIN_OUTPUT=") + output};
    for (const char* name : {"PATH", "LANG", "LC_ALL", "TZ", "KELVORA_TRACE"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<std::string> argv = {launcherPath};
    const std::vector<std::string>& arguments = training.runs.front();
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::printf("%s: training %s (at most %d s)\n", kToolName, argv[0].c_str(), training.timeoutSeconds);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    std::string error;
    const int status = RunTimedProgram(argv, home.c_str(), env, training.timeoutSeconds, &timedOut, &error, view);
    fs::remove_all(home, ec);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        PrintError("image: the training run failed (" + (status < 0 ? error : "status " + std::to_string(status)) + ")");
        return false;
    }
    const std::string key = output + ".key";
    if (!fs::is_regular_file(output, ec) || !fs::is_regular_file(key, ec)) {
        PrintError("image: the training run wrote no archive (its runtime cannot share classes, or the options choose sharing)");
        return false;
    }
    for (const std::string& f : {output, key})
        fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
    std::printf("%s: trained %s (%.1f MB) in %.1f s\n", kToolName, fs::path(output).filename().c_str(),
                static_cast<double>(fs::file_size(output, ec)) / (1024.0 * 1024.0), seconds);
    return true;
}

}  // namespace kv::pack
