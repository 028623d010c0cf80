// The folder dpkg-deb builds a package from: DEBIAN/ with the control file
// and the maintainer scripts, the files at their installed paths with the
// package's modes, the link in /usr/bin, and every time stamp the same.
#pragma once
#include <string>

#include "deb_package.h"

namespace kv::pack {

// Lays `plan` out below `root` (an empty folder) with the control file
// `control`; every entry gets the modification time `epoch`, so that two
// packages of the same input are the same bytes. False with the reason.
bool WriteDebTree(const DebPlan& plan, const std::string& control, const std::string& root, long long epoch,
                  std::string* error);

}  // namespace kv::pack
