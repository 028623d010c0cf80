// The fonts a container image carries when it draws text (--with-fonts):
// fontconfig, which the runtime's font renderer loads by name, a
// configuration of its own that finds the fonts and names the generic
// families, and the fonts of Debian's fonts-dejavu-core, taken from this
// machine or a sysroot as dpkg lists them.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

// The library the runtime's font renderer loads at run time (dlopen).
inline constexpr const char* kFontconfigLibrary = "libfontconfig.so.1";

// The package whose fonts go in.
inline constexpr const char* kFontPackage = "fonts-dejavu-core";

// The configuration written as /etc/fonts/fonts.conf.
std::string FontconfigConfiguration();

// The font files of kFontPackage installed on the machine (or below the
// sysroot), absolute as in the image, sorted. False with a message when the
// package is not installed or holds no font.
bool FontFiles(const std::string& sysroot, std::vector<std::string>* paths, std::string* error);

}  // namespace kv::pack
