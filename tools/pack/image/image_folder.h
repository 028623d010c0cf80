// The image folder as a whole: written into a temporary folder beside the
// output and renamed into place at the end, so that a failure leaves nothing
// half-written. A folder is recognised as an image by its marker file; an
// earlier image is replaced whole, any other existing folder refused.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

// The marker at the image's root; its text names the launcher:
// "kelvora-pack image\nlauncher=NAME\n".
constexpr const char* kImageMarker = ".kelvora-image";
// Where an image keeps its runtime and the application's jars.
constexpr const char* kImageRuntime = "runtime";
constexpr const char* kImageLib = "lib";

// The launcher a folder's marker names; false when the folder is no image.
bool ReadImageMarker(const std::string& dir, std::string* launcher);

// The time every file of an image carries (its marker's "time=" line, which
// images of earlier builders lack: false then). Packages and container
// images of the image keep it, so that the files keep the times a trained
// archive of the image was made with.
bool ReadImageTime(const std::string& dir, long long* time);

// An image installed whole by a package: its launcher's path, and every other
// entry of it as an --add argument "DIR/NAME=NAME" (the runtime folder,
// lib/, ...), sorted; the marker stays behind. False with the reason when
// the folder is no image.
bool ImageAsInstalled(const std::string& dir, std::string* launcherPath, std::vector<std::string>* adds,
                      std::string* error);

class ImageStaging {
public:
    ImageStaging() = default;
    ImageStaging(const ImageStaging&) = delete;
    ImageStaging& operator=(const ImageStaging&) = delete;
    // Removes the temporary folder unless Finish succeeded.
    ~ImageStaging();

    // Checks `output` (absent, or an earlier image) and creates the
    // temporary folder beside it. False with the reason.
    bool Begin(const std::string& output, std::string* error);
    // The folder to write the image into.
    const std::string& folder() const { return temporary_; }
    // Writes the marker naming `launcher` and puts the folder in place of
    // the output (an earlier image there is removed).
    // `time` is the time the image's files were given ("time=" in the marker).
    bool Finish(const std::string& launcher, long long time, std::string* error);

private:
    std::string output_, temporary_;
};

}  // namespace kv::pack
