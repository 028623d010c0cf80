// The folder dpkg-deb builds a package from: DEBIAN/ with the control file
// and the maintainer scripts, the files at their installed paths with the
// package's modes, the link in /usr/bin, and every time stamp the same.
#pragma once
#include <string>

#include "deb_package.h"

namespace kv::pack {

// Lays `plan` out below `root` (an empty folder): the files (those marked
// for it stripped by the program `strip`, "--strip-unneeded"), then the
// control file with the size they take; every entry gets the modification
// time `epoch`, so that two packages of the same input are the same bytes.
// False with the reason.
bool WriteDebTree(const DebPlan& plan, const std::string& root, long long epoch, const std::string& strip,
                  std::string* error);

// Whether the plan has files to strip (and so needs the strip program).
bool PlanStrips(const DebPlan& plan);

}  // namespace kv::pack
