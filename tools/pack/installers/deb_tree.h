// The folder dpkg-deb builds a package from: DEBIAN/ with the control file
// and the maintainer scripts, the files at their installed paths with the
// package's modes, the link in /usr/bin, and every time stamp the same.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "deb_package.h"

namespace kv::pack {

// Lays `plan` out below `root` (an empty folder): the files (those marked
// for it stripped by the program `strip`, "--strip-unneeded"), then the
// control file with the size they take; every entry gets the modification
// time `epoch`, so that two packages of the same input are the same bytes.
// With `shlibdeps` (the dpkg-shlibdeps program), the Depends field adds
// the Debian packages of the libraries that the runtime's programs and
// libraries and the launcher load (run in root's parent folder, which gets
// a debian/ folder of its own). With `laidOut`, it is called once the files
// are written and dated, before anything reads them (what it changes counts
// in the control file); false from it ends here. False with the reason.
bool WriteDebTree(const DebPlan& plan, const std::string& root, long long epoch, const std::string& strip,
                  const std::string& shlibdeps, std::string* error,
                  const std::function<bool(std::string* error)>& laidOut = nullptr);

// The relations of `depends` (a Depends field) with those of `found` (what
// dpkg-shlibdeps found, for the launcher too) added once each: a found
// relation on a package of one of the launcher's own relations (`launcher`,
// also in `depends`) takes its place; every other relation stays.
std::string MergeDepends(const std::string& depends, const std::vector<std::string>& launcher, const std::string& found);

// Whether the plan has files to strip (and so needs the strip program).
bool PlanStrips(const DebPlan& plan);

}  // namespace kv::pack
