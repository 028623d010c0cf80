// The training runs of an application image, shared by `image` (which
// trains it where it is written) and the packages of an image.
#pragma once
#include <string>

#include "base/path_view.h"
#include "image/training.h"

namespace kv::pack {

// Runs the image's own launcher in training mode (KELVORA_TRAIN_OUTPUT naming
// `output`, an absolute path) for the runs, each with a clean temporary home
// and cache and its output shown; the archive and its key are left
// read-only. `launcherPath` is the launcher as the runs start it. A failure
// (status, time limit, no archive) is reported; the caller removes what it
// wrote. With `view`, the runs see that folder at that path (a package's
// image at its install path; `launcherPath` names the launcher there).
bool RunTraining(const std::string& launcherPath, const Training& training, const std::string& output,
                 const PathView* view = nullptr);

}  // namespace kv::pack
