/*
 * Recognises an image folder by the marker at its root, reads values back from that marker, and
 * swaps a finished folder into place. ImageStaging works in order: Begin checks the output and
 * creates a sibling folder, the caller fills folder(), and Finish writes the marker and renames.
 * The member temporary_ carries the state between them: while it is set, the destructor deletes
 * the folder it names. ReadImageMarker is the gate for replacing an existing folder, and Begin and
 * Finish both ask it.
 */
#include "image/image_folder.h"

#include "base/output_plan.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr const char* kMarkerFirstLine = "kelvora-pack image\n";

// A name beside `path` that does not exist: path + suffix + a number.
fs::path FreeNameBeside(const fs::path& path, const std::string& suffix) {
    // symlink_status does not follow links, so a dangling link counts as a taken name. For
    // "/b/img" and ".partial" the first try is "/b/img.partial0", then "/b/img.partial1".
    std::error_code ec;
    for (unsigned n = 0;; ++n) {
        fs::path candidate = path;
        candidate += suffix + std::to_string(n);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

}  // namespace

bool ReadImageMarker(const std::string& dir, std::string* launcher) {
    std::ifstream in(fs::path(dir) / kImageMarker, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string first = kMarkerFirstLine;
    const std::string key = "launcher=";
    // The second compare starts at first.size(), which is in range because the first compare has
    // already matched that many characters.
    if (text.compare(0, first.size(), first) != 0 || text.compare(first.size(), key.size(), key) != 0) return false;
    const std::size_t from = first.size() + key.size();
    const std::size_t end = text.find('\n', from);
    *launcher = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // Callers join the name to the folder, so a name with a slash is refused, as it could lead out
    // of the image. *launcher has been assigned even when this gives false.
    return !launcher->empty() && launcher->find('/') == std::string::npos;
}

bool ReadImageTime(const std::string& dir, long long* time) {
    std::ifstream in(fs::path(dir) / kImageMarker, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("time=", 0) != 0) continue;
        const std::string digits = line.substr(5);
        // At most 12 digits keep the number well inside long long, and a sign or a space makes the
        // line invalid.
        if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        *time = std::atoll(digits.c_str());
        return true;
    }
    return false;
}

bool ImageAsInstalled(const std::string& dir, std::string* launcherPath, std::vector<std::string>* adds,
                      std::string* error) {
    std::string launcher;
    if (!ReadImageMarker(dir, &launcher)) {
        *error = "--image " + dir + ": not an image written by kelvora-pack image (no " + kImageMarker + " in it)";
        return false;
    }
    *launcherPath = (fs::path(dir) / launcher).string();
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != kImageMarker && name != launcher) names.push_back(name);
    }
    // Directory iteration has no defined order; sorting gives the same arguments for the same
    // folder.
    std::sort(names.begin(), names.end());
    adds->clear();
    for (const std::string& name : names) adds->push_back((fs::path(dir) / name).string() + "=" + name);
    return true;
}

ImageStaging::~ImageStaging() {
    // Empty before Begin succeeds and after Finish succeeds, so there is nothing to delete then.
    if (temporary_.empty()) return;
    std::error_code ec;
    fs::remove_all(temporary_, ec);
}

bool ImageStaging::Begin(const std::string& output, std::string* error) {
    std::error_code ec;
    fs::path out = fs::path(output).lexically_normal();
    // "img/" has an empty file name. Its parent path "img" drops the slash; otherwise the suffix
    // would make "img/.partial0", a folder inside the output and not beside it.
    if (out.has_filename() == false) out = out.parent_path();
    const fs::file_status status = fs::symlink_status(out, ec);
    if (fs::exists(status)) {
        std::string launcher;
        if (!fs::is_directory(status) || !ReadImageMarker(out.string(), &launcher)) {
            *error = output + " exists and is not an image written by kelvora-pack image (no " + kImageMarker +
                     " in it): give a new folder, or remove it first";
            return false;
        }
    }
    if (!MakeOutputFolders(out.string(), error)) return false;
    const fs::path temporary = FreeNameBeside(out, ".partial");
    if (!fs::create_directory(temporary, ec)) {
        *error = temporary.string() + ": cannot create the folder: " + ec.message();
        return false;
    }
    // Set only once the folder exists, so a failed Begin leaves the destructor nothing to remove.
    output_ = out.string();
    temporary_ = temporary.string();
    return true;
}

bool ImageStaging::Finish(const std::string& launcher, long long time, std::string* error) {
    {
        std::ofstream marker(fs::path(temporary_) / kImageMarker, std::ios::binary | std::ios::trunc);
        marker << kMarkerFirstLine << "launcher=" << launcher << "\n" << "time=" << time << "\n";
        // The flush brings out write errors while they can still be reported, and the block closes
        // the file before its folder is renamed.
        if (!marker.flush()) {
            *error = temporary_ + "/" + kImageMarker + ": cannot write";
            return false;
        }
    }
    std::error_code ec;
    fs::path earlier;
    if (fs::exists(fs::symlink_status(output_, ec))) {
        // Checked in Begin; checked again, as the folder may have changed since.
        std::string name;
        if (!ReadImageMarker(output_, &name)) {
            *error = output_ + " exists and is not an image written by kelvora-pack image: nothing was written";
            return false;
        }
        // The earlier image is moved aside, not deleted, so that it can be moved back if the next
        // rename fails.
        earlier = FreeNameBeside(output_, ".old");
        fs::rename(output_, earlier, ec);
        if (ec) {
            *error = output_ + ": cannot move the earlier image aside: " + ec.message();
            return false;
        }
    }
    fs::rename(temporary_, output_, ec);
    if (ec) {
        *error = output_ + ": cannot put the image in place: " + ec.message();
        // The staging folder stays named in temporary_ here, so the destructor removes it.
        if (!earlier.empty()) fs::rename(earlier, output_, ec);
        return false;
    }
    temporary_.clear();
    // The new image is already in place, so a failure to delete the earlier one does not fail the
    // call.
    if (!earlier.empty()) fs::remove_all(earlier, ec);
    return true;
}

}  // namespace kv::pack
