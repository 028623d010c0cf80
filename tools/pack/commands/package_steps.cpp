/*
 * Settles the one time that a package's files carry, owns the staging folder and turns a noticed
 * signal into an exit status. The time travels through the environment: KeepImageTime writes
 * SOURCE_DATE_EPOCH and PackageTime reads it, so for an image the first must run before the
 * second.
 */
#include "package_steps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/interrupt.h"
#include "command_line.h"
#include "image/image_folder.h"

namespace fs = std::filesystem;

namespace kv::pack {

bool PackageTime(long long* epoch) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (!text || !*text) {
        *epoch = static_cast<long long>(std::time(nullptr));
        return true;
    }
    const std::string s = text;
    // Twelve digits at most keep the value well inside a long long; a sign or a space is refused
    // as well.
    if (s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) {
        PrintError("SOURCE_DATE_EPOCH \"" + s + "\": seconds since 1970 as a whole number");
        return false;
    }
    *epoch = std::atoll(text);
    return true;
}

void KeepImageTime(const std::string& imageDir) {
    long long time = 0;
    if (!ReadImageTime(imageDir, &time)) return;
    const std::string text = std::to_string(time);
    const char* given = std::getenv("SOURCE_DATE_EPOCH");
    if (given && *given && text != given)
        PrintNote("the image's files carry the time " + text + " (the image's own), not SOURCE_DATE_EPOCH " + given);
    ::setenv("SOURCE_DATE_EPOCH", text.c_str(), 1);
}

PackageStaging::~PackageStaging() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool PackageStaging::Create(const std::string& dir, const std::string& stem, std::string* error) {
    std::string pattern = dir + "/." + stem + ".XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path. On failure `path_`
    // stays empty and the destructor removes nothing.
    if (!::mkdtemp(pattern.data())) {
        *error = "cannot create a folder in " + dir + ": " + std::strerror(errno);
        return false;
    }
    path_ = pattern;
    return true;
}

int StopWhenInterrupted(const char* command, const std::string& temporary) {
    const int sig = Interrupted();
    if (sig == 0) return -1;
    if (!temporary.empty()) ::unlink(temporary.c_str());
    PrintError(std::string(command) + ": interrupted (signal " + std::to_string(sig) + "); nothing was written");
    // The shell's convention: SIGINT, signal 2, gives 130.
    return 128 + sig;
}

}  // namespace kv::pack
