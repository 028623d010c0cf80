// What the commands that write a Linux package (deb, rpm) do alike: the time
// every file carries, the folder the package is laid out in, and an
// interrupt noticed between steps.
#pragma once
#include <string>

namespace kv::pack {

// SOURCE_DATE_EPOCH, else now; false (the error printed) when it is no
// whole number of seconds.
bool PackageTime(long long* epoch);

// A package of an image carries the image's own time (its marker's), which
// its files had when a trained archive of it was made: SOURCE_DATE_EPOCH
// becomes that time for the rest of the command (a note says so when it
// differed).
void KeepImageTime(const std::string& imageDir);

// A folder beside the output, removed with everything in it at the end.
class PackageStaging {
public:
    PackageStaging() = default;
    PackageStaging(const PackageStaging&) = delete;
    PackageStaging& operator=(const PackageStaging&) = delete;
    ~PackageStaging();
    // `dir`/.`stem`.XXXXXX; false with the reason.
    bool Create(const std::string& dir, const std::string& stem, std::string* error);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// When an interrupt came: `temporary` removed (if given), the message for
// `command` printed, and 128 + the signal; else -1.
int StopWhenInterrupted(const char* command, const std::string& temporary);

}  // namespace kv::pack
