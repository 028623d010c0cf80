// A package (deb, rpm) or container image of a trained image trains it
// again where it installs: an archive trained for a runtime older than
// Java 25 (a "trained archive", its key file says) names the absolute
// paths it was made at, so its VM refuses it anywhere else. The image's
// recorded training (lib/kelvora-training) is run once more with the image
// as the package lays it out shown at the installed path, and the package
// carries that archive instead. A "trained cache" (Java 25 and later)
// serves wherever the image lies: it goes in as it is.
#pragma once
#include <string>

namespace kv::pack {

enum class PackageTraining {
    Untrained,  // the image has no trained file
    AsItIs,     // a trained cache: kept
    Retrained,  // the archive made at the installed path replaced the image's
    LeftOut,    // it cannot be made there: removed, a warning said why
};

// The kind line of an image folder's trained file's key ("trained archive",
// "trained cache"), as the launcher writes it; empty when there is none or
// it cannot be read.
std::string TrainedKind(const std::string& imageDir);

// `tree`: the image's files as the package installs them (the runtime
// stripped, every file with the package's time), its launcher `launcher`
// (a name in it); `installed`: the absolute path the package puts them at.
// The new archive and key get the time `epoch` and the modes the tree's
// had. `command` names the command in messages.
PackageTraining TrainForPackage(const char* command, const std::string& tree, const std::string& launcher,
                                const std::string& installed, long long epoch);

}  // namespace kv::pack
