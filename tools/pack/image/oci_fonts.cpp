/*
 * Supplies what text drawing needs in a container: a fontconfig configuration as text, and the
 * paths of a Debian package's font files. FontFiles asks dpkg-query what the package installed and
 * keeps the fonts that exist. Its paths are as in the image, without the sysroot, so a caller puts
 * the sysroot in front to open them.
 */
#include "oci_fonts.h"

#include <algorithm>
#include <filesystem>

#include "base/bytes.h"
#include "base/programs.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace kv::pack {

std::string FontconfigConfiguration() {
    // The image's own: its fonts, the user's cache (HOME is writable), and
    // the generic families Java asks for.
    std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
        "  <dir>/usr/share/fonts</dir>\n  <cachedir prefix=\"xdg\">fontconfig</cachedir>\n";
    // Pairs of generic family and preferred family; the loop turns each into one alias, so a
    // request for "mono" prefers DejaVu Sans Mono.
    const char* const families[][2] = {{"sans-serif", "DejaVu Sans"}, {"sans", "DejaVu Sans"}, {"serif", "DejaVu Serif"},
                                       {"monospace", "DejaVu Sans Mono"}, {"mono", "DejaVu Sans Mono"}};
    for (const auto& [generic, family] : families)
        text += std::string("  <alias><family>") + generic + "</family><prefer><family>" + family + "</family></prefer></alias>\n";
    return text + "</fontconfig>\n";
}

bool FontFiles(const std::string& sysroot, std::vector<std::string>* paths, std::string* error) {
    paths->clear();
    const std::string dpkgQuery = FindProgram("dpkg-query");
    const std::string where = sysroot.empty() ? std::string("this machine") : sysroot;
    if (dpkgQuery.empty()) return Fail(error, "--with-fonts: dpkg-query not found on PATH, which lists " + std::string(kFontPackage) + "'s fonts");
    std::vector<std::string> argv = {dpkgQuery};
    // Makes dpkg-query read the sysroot's package database in place of this machine's.
    if (!sysroot.empty()) argv.insert(argv.end(), {"--admindir", sysroot + "/var/lib/dpkg"});
    argv.insert(argv.end(), {"-L", kFontPackage});
    std::string listed, ignored;
    if (RunProgram(argv, "/", &ignored, &listed) != 0)
        return Fail(error, std::string("--with-fonts: the Debian package ") + kFontPackage + " is not installed on " + where +
                               ": install it (apt-get install " + kFontPackage + ")");
    for (const std::string& line : SplitAt(listed, '\n')) {
        const std::string ext = fs::path(line).extension().string();
        std::error_code ec;
        // The package's list also holds folders and documentation. The file is tested below the
        // sysroot, but the path is kept without it.
        if (line.rfind("/usr/share/fonts/", 0) == 0 && (ext == ".ttf" || ext == ".otf") && fs::is_regular_file(sysroot + line, ec))
            paths->push_back(line);
    }
    std::sort(paths->begin(), paths->end());
    if (paths->empty()) return Fail(error, std::string("--with-fonts: ") + kFontPackage + " holds no font on " + where);
    return true;
}

}  // namespace kv::pack
