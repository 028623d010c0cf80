/*
 * Decides from the key file beside an image's trained archive whether the archive can be packaged
 * as it is, and otherwise makes it anew for the installed path. The new pair is first made in a
 * temporary folder and then replaces the old one in the caller's tree. A failure on the way
 * removes both files from the tree and is reported as a warning, so packaging can go on without
 * them.
 */
#include "package_training.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/path_view.h"
#include "command_line.h"
#include "image/training.h"
#include "training_steps.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Sets access and modification time alike; a link gets the time itself, not its target.
bool SetTime(const std::string& path, long long epoch) {
    const struct timespec times[2] = {{static_cast<time_t>(epoch), 0}, {static_cast<time_t>(epoch), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A temporary folder, removed with what is in it.
class TrainingFolder {
public:
    ~TrainingFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string path;
};

}  // namespace

std::string TrainedKind(const std::string& imageDir) {
    // "kelvora trained archive 1", the kind, the key, the size: a line each.
    std::ifstream in(fs::path(imageDir) / (std::string(kTrainedArchivePath) + ".key"), std::ios::binary);
    std::string header, kind;
    if (!in || !std::getline(in, header) || header != "kelvora trained archive 1" || !std::getline(in, kind)) return "";
    return kind;
}

PackageTraining TrainForPackage(const char* command, const std::string& tree, const std::string& launcher,
                                const std::string& installed, long long epoch) {
    const std::string archive = (fs::path(tree) / kTrainedArchivePath).string();
    const std::string key = archive + ".key";
    std::error_code ec;
    // symlink_status also sees a link whose target is missing. One file of the pair is enough to
    // go on, so that a leftover half is removed below.
    if (!fs::exists(fs::symlink_status(archive, ec)) && !fs::exists(fs::symlink_status(key, ec))) return PackageTraining::Untrained;
    const std::string kind = TrainedKind(tree);
    if (kind == "trained cache") return PackageTraining::AsItIs;
    // Removing files changes the time of their folder, so it is set back to `epoch` to keep the
    // package reproducible.
    auto leaveOut = [&](const std::string& why) {
        PrintError(std::string("warning: ") + command + ": the image's trained archive is left out: " + why +
                   "; the installed application makes its per-user archive at its first starts instead");
        fs::remove(archive, ec);
        fs::remove(key, ec);
        SetTime(fs::path(archive).parent_path().string(), epoch);
        return PackageTraining::LeftOut;
    };
    if (kind != "trained archive") return leaveOut("its key file " + std::string(kTrainedArchivePath) + ".key cannot be read");
    Training training;
    std::string error;
    if (!fs::exists(fs::path(tree) / kTrainingRecordPath, ec))
        return leaveOut(std::string("an archive of a runtime before Java 25 serves only at the path it was trained at, and the "
                                    "image keeps no record of its training (") + kTrainingRecordPath +
                        ", which images trained by earlier versions lack: build the image again)");
    if (!ReadTrainingRecord(tree, &training, &error)) return leaveOut(error);
    TrainingFolder folder;
    char pattern[] = "/tmp/kelvora-retrain-XXXXXX";
    if (!::mkdtemp(pattern)) return leaveOut("no temporary folder to train it in");
    folder.path = pattern;
    // The shipped file name is kept, and the new key is expected beside it with .key added.
    const std::string output = folder.path + "/" + fs::path(kTrainedArchivePath).filename().string();
    std::printf("%s: %s: training the image again at %s, where it is installed (an archive of a runtime before Java 25 "
                "serves only there)\n",
                kToolName, command, installed.c_str());
    // Empties the buffer first, so that this line comes before output of the training run.
    std::fflush(stdout);
    // Pairs the real folder with the path it is to appear at, so the launcher can be named by its
    // installed path.
    const PathView view{tree, installed};
    if (!RunTraining(installed + "/" + launcher, training, output, &view))
        return leaveOut("it cannot be trained at " + installed + " here (said above)");
    for (const auto& [made, shipped] : {std::pair{output, archive}, std::pair{output + ".key", key}}) {
        const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
        // The old mode has to be read before the file is removed; a half that was missing becomes
        // read-only, 0444.
        const fs::perms mode = fs::exists(shipped, ec) ? fs::status(shipped, ec).permissions() : readOnly;
        // copy_file without options refuses an existing file, so the old one goes first.
        fs::remove(shipped, ec);
        const bool copied = fs::copy_file(made, shipped, ec);
        if (copied) fs::permissions(shipped, mode, ec);
        // A failure at either file drops both, so a new archive never stays with an old key.
        if (!copied || ec || !SetTime(shipped, epoch))
            return leaveOut("cannot write " + shipped + (ec ? " (" + ec.message() + ")" : std::string()));
    }
    // Replacing the files changed the folder's time.
    SetTime(fs::path(archive).parent_path().string(), epoch);
    return PackageTraining::Retrained;
}

}  // namespace kv::pack
