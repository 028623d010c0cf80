/*
 * Turns the options of an rpm build into a checked plan, and that plan into the text of an
 * rpmbuild recipe. PlanRpm clears the plan and lets PlanChecked fill it, stopping at the first
 * value that fails and recording whether a file or a value was at fault. RpmSpecText then formats
 * the finished plan and checks nothing itself, so it depends on the planning having succeeded.
 * Destinations are kept without a leading '/' in the plan and gain one when they are listed. The
 * three scriptlet functions supply the service parts of the recipe and share nothing but the
 * unit's name.
 */
#include "rpm_package.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "added_files.h"
#include "base/archive_writer.h"
#include "base/bytes.h"
#include "base/text.h"
#include "common/settings_table.h"
#include "common/systemd_unit.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale and a byte of a UTF-8 sequence
// is simply no letter or digit.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An installed name: what any Linux package takes, less what rpm's file
// list would read as a glob, a macro or a quote.
bool CheckRpmPartName(const std::string& part, const std::string& what, std::string* error) {
    // The general Linux rules come first; the tests below only narrow them. They also rely on the
    // part not being empty, since front() and back() need a character.
    if (!CheckLinuxPartName(part, what, error)) return false;
    if (part.find_first_of("\"\\%*?[]{}") != std::string::npos)
        return Fail(error, what + ": \"" + part + "\" holds one of \" \\ % * ? [ ] { }, which rpm's file lists read as "
                                  "quotes, macros or patterns");
    if (part.front() == ' ' || part.back() == ' ')
        return Fail(error, what + ": \"" + part + "\" starts or ends with a space, which rpm's file lists drop");
    return true;
}

// One rule set for both ParseAddArgument and CheckDestinationsUnique, so added files are parsed
// and compared under the same rules. It holds CheckRpmPartName, which therefore sees the names of
// added files as well as the launcher's.
const AddedFileRules kRpmNames = {CheckRpmPartName, "/", "the prefix itself", 0, false, "/"};

// A text as rpmbuild reads it in its recipe: every '%' doubled.
std::string SpecValue(const std::string& text) {
    // "50%" becomes "50%%", which rpmbuild expands back to "50%". Applying this twice would leave
    // a doubled sign in the package, so values stay raw in the plan and are escaped only as the
    // recipe is written.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// One dependency: "name", "name OP version", or a rich one "(a or b)".
bool CheckRequirement(const std::string& text, std::string* error) {
    const std::string what = "--requires \"" + text + "\"";
    if (text.empty() || !OneLine(text)) return Fail(error, what + ": one dependency of one line");
    // Neither '%' nor ',' is in this set: no macro can enter a Requires line, and PlanChecked can
    // split its input at commas without cutting an acceptable dependency in two.
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-()/ <>=:~^") != std::string::npos)
        return Fail(error, what + ": a package name, optionally with a version such as \"name >= 1.2\" or "
                                  "alternatives such as \"(a or b)\"");
    if (text.front() == '(') {
        // The depth may not drop below zero on the way: "(a or b))" reaches -1 at its last
        // character, and the loop stops there with a depth that fails the test below. The names
        // and operators inside are left to rpm.
        int depth = 0;
        for (char c : text) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            if (depth < 0) break;
        }
        if (depth != 0 || text.back() != ')') return Fail(error, what + ": the parentheses do not match");
        return true;
    }
    // Empty pieces are dropped, so repeated spaces do no harm: "name  >=  1.2" still gives three
    // words. A text of spaces alone gives none, which is why the next test asks for empty() before
    // it reads words[0].
    const std::vector<std::string> words = [&] {
        std::vector<std::string> out;
        for (const std::string& w : SplitAt(text, ' '))
            if (!w.empty()) out.push_back(w);
        return out;
    }();
    std::string why;
    if (words.empty() || !(Alnum(words[0][0]) || words[0][0] == '/'))
        return Fail(error, what + ": a dependency starts with a package name or a file path");
    if (words.size() == 1) return true;
    static const std::set<std::string> kOps = {"<", "<=", "=", ">=", ">"};
    if (words.size() != 3 || !kOps.count(words[1]))
        return Fail(error, what + ": after a name only a version such as \">= 1.2\" may follow");
    // An epoch is cut off before the check, because RpmVersionAllowed takes no ':'. "1:2.0" is
    // checked as "2.0", and a version without a colon is checked whole.
    if (!RpmVersionAllowed(words[2].substr(words[2].find(':') == std::string::npos ? 0 : words[2].find(':') + 1), &why))
        return Fail(error, what + ": \"" + words[2] + "\": " + why);
    return true;
}

// The date is taken in UTC, so one epoch gives the same line in any time zone: 0 gives "Thu Jan 01
// 1970". rpm wants English day and month names, which strftime writes in the C locale.
std::string ChangelogDate(long long epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a %b %d %Y", &tm);
    return buffer;
}

// rpm's architecture of an ELF machine.
const char* RpmArch(uint16_t machine) {
    // A machine missing here gives nullptr, which PlanChecked reports as an unsuitable launcher. A
    // new architecture also needs its name in that message.
    switch (machine) {
        case 0x3E: return "x86_64";
        case 0x03: return "i686";
        case 0xB7: return "aarch64";
        default: return nullptr;
    }
}

// A shell text in single quotes.
std::string Quoted(const std::string& text) {
    // Inside single quotes the shell treats no character specially but the quote itself, so each
    // one closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The description's lines broken at spaces to 79 characters at most, as
// package tools show them.
std::string Wrapped(const std::string& text) {
    std::string out;
    for (const std::string& line : SplitAt(text, '\n')) {
        std::string current;
        for (const std::string& word : SplitAt(line, ' ')) {
            // The 1 is the joining space. A line of 75 characters takes a word of 3, making
            // exactly 79, while a word of 4 starts a new line. A single word longer than 79 is
            // kept whole on its own line, so paths and addresses are not broken.
            if (!current.empty() && current.size() + 1 + word.size() > 79) {
                out += current + "\n";
                current.clear();
            }
            current += (current.empty() ? "" : " ") + word;
        }
        out += current + "\n";
    }
    return out;
}

// A path of the file list, quoted for rpm.
std::string ListedPath(const std::string& path) { return "\"" + SpecValue(path) + "\""; }

// Fills the plan step by step, and later steps use earlier results: the name gives the default
// prefix, the prefix gives the destinations, and the uniqueness check needs them all.
// `readFailure` is only ever set here, never cleared, so the caller must pass it in as false. On
// failure the plan is left half filled.
bool PlanChecked(const RpmOptions& o, RpmPlan* plan, std::string* error, bool* readFailure) {
    auto readFail = [&](const std::string& text) {
        *readFailure = true;
        return Fail(error, text);
    };
    if (o.output.empty()) return Fail(error, "rpm: --output is required");
    if (o.launcher.empty())
        return Fail(error, "rpm: give --launcher (a Linux launcher written by 'kelvora-pack build') or --image "
                           "(a folder written by 'kelvora-pack image')");
    InputFile file;
    LauncherInfo info;
    if (!ReadInputFile(o.launcher, &file, error)) return readFail(*error);
    if (!ReadLauncher(file.bytes(), &info, error, false)) return readFail(o.launcher + ": " + *error);
    // A launcher of the wrong kind counts as a read failure, not as a bad value, so it ends with
    // status 1.
    if (info.kind != LauncherKind::LinuxElf)
        return readFail(o.launcher + ": a Windows launcher; an rpm package installs a Linux one "
                                     "(kelvora-pack build --target linux), and 'kelvora-pack msi' packages a Windows one");
    const char* arch = RpmArch(info.machine);
    if (!arch)
        return readFail(o.launcher + ": a launcher for ELF machine " + std::to_string(info.machine) +
                        ", which has no rpm architecture here (x86_64, i686, aarch64)");
    plan->arch = arch;
    const std::string launcherName = fs::path(o.launcher).filename().string();
    if (!CheckRpmPartName(launcherName, "the launcher's file name", error)) return false;

    std::string why;
    // Without --name the launcher's file name has to serve, and it may break rpm's rules; a name
    // with a space, for instance, passes as a file but not as a package. The message then says
    // where the name came from.
    plan->name = o.name ? *o.name : launcherName;
    if (!RpmNameAllowed(plan->name, &why))
        return Fail(error, (o.name ? "--name \"" + plan->name + "\": " : "the package name \"" + plan->name +
                                   "\" (the launcher's file name; give --name): ") + why);
    if (!o.version)
        return Fail(error, "rpm: --version is required (a Linux launcher carries no version information), as in 1.2.3");
    plan->version = *o.version;
    if (!RpmVersionAllowed(plan->version, &why)) return Fail(error, "--version \"" + plan->version + "\": " + why);
    plan->release = o.release ? *o.release : "1";
    if (!RpmVersionAllowed(plan->release, &why)) return Fail(error, "--release \"" + plan->release + "\": " + why);
    if (!o.license)
        return Fail(error, "rpm: --license is required: rpm packages name their license, as an SPDX expression such "
                           "as \"Apache-2.0\" or \"LicenseRef-Proprietary\"");
    plan->license = *o.license;
    if (plan->license.empty() || !OneLine(plan->license)) return Fail(error, "--license: one line of text");
    if (!o.packager)
        return Fail(error, "rpm: --packager is required: who answers for the package, as in "
                           "--packager \"Jane Doe <jane@example.org>\"");
    plan->packager = *o.packager;
    if (!CheckNameAndAddress(plan->packager, "--packager", error)) return false;
    plan->group = o.group ? *o.group : "Applications/System";
    if (plan->group.empty() || !OneLine(plan->group)) return Fail(error, "--group: one line of text, as Applications/System");
    if (o.url) {
        plan->url = *o.url;
        if (!OneLine(plan->url) || plan->url.find(' ') != std::string::npos ||
            (plan->url.rfind("https://", 0) != 0 && plan->url.rfind("http://", 0) != 0))
            return Fail(error, "--url \"" + plan->url + "\": an http:// or https:// address");
    }

    plan->serviceName = LauncherSetting(info, kServiceName);
    const std::string serviceDescription = LauncherSetting(info, kServiceDescription);
    // The first of these wins: --summary, the launcher's service description, a generated text.
    // The result is checked whatever its source, as the service description comes from the
    // launcher and not from the command line.
    plan->summary = o.summary ? *o.summary : !serviceDescription.empty() ? serviceDescription : "Java application " + plan->name;
    if (plan->summary.empty() || !OneLine(plan->summary) || plan->summary.front() == ' ')
        return Fail(error, "--summary \"" + plan->summary + "\": one line of text, not starting with a space");
    while (!plan->summary.empty() && plan->summary.back() == '.') plan->summary.pop_back();
    // The summary has lost its final full stops by now, so adding one here gives exactly one.
    plan->description = o.description ? *o.description : plan->summary + ".";
    for (const std::string& line : SplitAt(plan->description, '\n'))
        if (!OneLine(line)) return Fail(error, "--description: text without control characters (lines may break)");

    if (!CheckLinuxPrefix(o.prefix ? *o.prefix : "/opt/" + plan->name, &plan->prefix, error)) return false;
    // Destinations are relative to the root: "/opt/app" becomes "opt/app". RpmSpecText tests for
    // the same form when it collects folders, so the two must change together.
    const std::string prefixDest = plan->prefix.substr(1);
    plan->launcherPath = plan->prefix + "/" + launcherName;
    // The launcher goes in first and with mode 0755 whatever the mode of its source, since the
    // command in /usr/bin leads to it.
    plan->files.push_back({o.launcher, "", prefixDest + "/" + launcherName, 0755});
    std::vector<AddedFile> below;
    for (const std::string& add : o.adds)
        if (!ParseAddArgument(add, kRpmNames, &below, error, readFailure)) return false;
    // The closing '/' keeps the prefix test below to whole folder names: "runtime/" matches
    // "runtime/lib/x" but not "runtime-extra/x". With no runtime folder the text is empty and no
    // file is marked.
    const std::string runtime = o.runtimeFolder.empty() ? "" : o.runtimeFolder + "/";
    for (const AddedFile& f : below) {
        const bool elf = !runtime.empty() && f.dest.rfind(runtime, 0) == 0 && IsElfFile(f.source);
        plan->files.push_back({f.source, "", prefixDest + "/" + f.dest, f.mode, elf});
        const std::string base = fs::path(f.dest).filename().string();
        // Looks for ".so" anywhere in the base name, so that versioned names such as "libz.so.1"
        // count too. Only the base name is kept, as rpm's library dependencies carry no folder.
        if (elf && base.find(".so") != std::string::npos) plan->ownLibraries.push_back(base);
    }
    if (!o.copyright.empty()) {
        PackageFile f;
        if (!CheckReadableFile(o.copyright, "--copyright", &f.mode, error, readFailure)) return false;
        f.source = o.copyright;
        // Replaces the mode CheckReadableFile has just stored: the license text is readable by
        // everyone however private the given file was.
        f.mode = 0644;
        f.dest = "usr/share/licenses/" + plan->name + "/copyright";
        plan->licenseFile = "/" + f.dest;
        plan->files.push_back(f);
    }

    if (!o.ownRuntime) plan->dependencies.push_back("(java-headless or jre-headless)");
    for (const std::string& given : o.dependencies)
        for (std::string r : SplitAt(given, ',')) {
            // For an item of spaces alone find_first_not_of gives npos, which min() turns into the
            // item's length, so the item becomes empty. CheckRequirement then refuses it.
            r.erase(0, std::min(r.size(), r.find_first_not_of(' ')));
            while (!r.empty() && r.back() == ' ') r.pop_back();
            if (!CheckRequirement(r, error)) return false;
            plan->dependencies.push_back(r);
        }

    if (!plan->serviceName.empty()) {
        UnitFacts facts;
        // The unit is written for the installed path, not for where the launcher lies now. Its
        // text is carried in the plan itself, so this entry has an empty source.
        if (!PackageUnitFacts(info, o.launcher, plan->serviceName, plan->launcherPath, &facts, error)) return false;
        plan->files.push_back({"", SystemdUnitText(facts), "usr/lib/systemd/system/" + plan->serviceName + ".service", 0644});
        if (LinuxAccount(facts.account)) plan->account = facts.account;
    }

    // /usr/bin/<name>, relative to where the launcher lies.
    std::string up;
    // One step up for each of "usr" and "bin". With the prefix /opt/app and a launcher named run,
    // the link reads "../../opt/app/run", which still holds when the package is installed below
    // another root.
    for (int i = 0; i < 2; ++i) up += "../";
    plan->binLink = up + prefixDest + "/" + launcherName;
    std::vector<PlannedDestination> destinations;
    for (const PackageFile& f : plan->files) destinations.push_back({f.dest, f.source.empty() ? "the package's " + f.dest : f.source});
    // The link is no entry of `files`, so it is added by hand; otherwise a file planned at the
    // same path would go unnoticed. The second text of each pair names where the destination came
    // from.
    destinations.push_back({"usr/bin/" + plan->name, "the link /usr/bin/" + plan->name});
    if (!CheckDestinationsUnique(destinations, kRpmNames, error)) return false;

    // A setting that is empty or no number reads as 0 and is thus treated as extraction beside the
    // launcher. This yields a note and not an error, so the package is still planned.
    const long location = std::strtol(LauncherSetting(info, kExtractLocation).c_str(), nullptr, 10);
    if (info.ArchiveBytes().size() > 1 && (location == 0 || location == 1))
        plan->notes.push_back(o.launcher + " extracts its embedded files " +
                              (location == 0 ? "beside itself" : "into a folder beside itself") + " (--extract-location " +
                              std::to_string(location) + "); below " + plan->prefix +
                              " only root may write: build it with --extract-location 2");
    return true;
}

}  // namespace

// `why` may be null when only the answer matters. The first character has a stricter rule than the
// rest: "lib-x" passes and "-x" does not.
bool RpmNameAllowed(std::string_view name, std::string* why) {
    auto no = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (name.empty() || !Alnum(name[0])) return no("a package name starts with a letter or a digit");
    for (char c : name)
        if (!Alnum(c) && c != '.' && c != '_' && c != '+' && c != '-')
            return no("a package name holds only letters, digits and \"._+-\"");
    return true;
}

// Used for versions, releases and the versions in dependencies alike. As '%' and line breaks are
// refused too, RpmSpecText can write these values without escaping them.
bool RpmVersionAllowed(std::string_view version, std::string* why) {
    auto no = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (version.empty() || !Alnum(version[0])) return no("it starts with a letter or a digit, as 1.2.3");
    for (char c : version)
        if (!Alnum(c) && c != '.' && c != '_' && c != '+' && c != '~' && c != '^')
            return no("it holds only letters, digits and \"._+~^\" (a '-' separates version and release: give the "
                      "release with --release)");
    return true;
}

bool PlanRpm(const RpmOptions& o, RpmPlan* plan, std::string* error, int* status) {
    *plan = RpmPlan{};
    bool readFailure = false;
    const bool ok = PlanChecked(o, plan, error, &readFailure);
    // The flag counts only on failure. A caller that passes no status still gets the result and
    // the message.
    if (status) *status = ok ? 0 : readFailure ? 1 : 2;
    return ok;
}

// Enabling works without a running systemd, as in an image being built, but reloading and starting
// do not, hence the tests for /run/systemd/system. Each systemctl call has a fallback and the
// script ends with 0, so a service that fails to start leaves a message and not a failed
// installation.
std::string RpmPostScript(const std::string& unit) {
    const std::string u = Quoted(unit);
    return "if [ -d /run/systemd/system ]; then systemctl daemon-reload || :; fi\n"
           "if [ \"$1\" -eq 1 ]; then\n"
           "    systemctl enable " + u + " || :\n"
           "    if [ -d /run/systemd/system ]; then\n"
           "        systemctl start " + u + " || echo \"" + unit + " did not start: see 'systemctl status " + unit + "'\" >&2\n"
           "    fi\n"
           "fi\n"
           "exit 0\n";
}

// On an upgrade rpm runs the old package's script with $1 at 1, so nothing happens and the service
// keeps running until %postun restarts it. Only at 0, the last copy going, is it stopped and
// disabled, while its unit file still exists.
std::string RpmPreunScript(const std::string& unit) {
    const std::string u = Quoted(unit);
    return "if [ \"$1\" -eq 0 ]; then\n"
           "    if [ -d /run/systemd/system ]; then systemctl stop " + u + " || :; fi\n"
           "    systemctl disable " + u + " || :\n"
           "fi\n"
           "exit 0\n";
}

// An upgrade runs this from the old package once its files are gone, so the restart picks up the
// new ones. try-restart acts only on a running unit, so one that was stopped by hand stays
// stopped. On erasure $1 is 0 and only the reload is done.
std::string RpmPostunScript(const std::string& unit) {
    const std::string u = Quoted(unit);
    return "if [ -d /run/systemd/system ]; then\n"
           "    systemctl daemon-reload || :\n"
           "    if [ \"$1\" -ge 1 ] && systemctl is-enabled --quiet " + u + "; then\n"
           "        # An upgrade: the new version runs; a service an administrator disabled stays so.\n"
           "        systemctl try-restart " + u + " || echo \"" + unit + " did not restart: see 'systemctl status " + unit + "'\" >&2\n"
           "    fi\n"
           "fi\n"
           "exit 0\n";
}

// Values that came as free text pass through SpecValue; the version, release and architecture need
// no escaping, because planning limits them to characters without '%'. For one plan and one epoch
// the text is the same each time.
std::string RpmSpecText(const RpmPlan& p, long long epoch) {
    std::string s;
    s += "Name: " + SpecValue(p.name) + "\n";
    s += "Version: " + p.version + "\n";
    s += "Release: " + p.release + "\n";
    s += "Summary: " + SpecValue(p.summary) + "\n";
    s += "License: " + SpecValue(p.license) + "\n";
    s += "Group: " + SpecValue(p.group) + "\n";
    s += "Packager: " + SpecValue(p.packager) + "\n";
    if (!p.url.empty()) s += "URL: " + SpecValue(p.url) + "\n";
    s += "BuildArch: " + p.arch + "\n";
    // What the files need is found by rpm; what they offer is the package's
    // own business (an image's runtime libraries answer no other package).
    s += "AutoProv: no\n";
    for (const std::string& r : p.dependencies) s += "Requires: " + SpecValue(r) + "\n";
    // The "(pre)" form makes rpm install the tool before the %pre script below runs; a plain
    // Requires does not promise that order. The same goes for systemctl and the service scripts on
    // the next line.
    if (!p.account.empty()) s += "Requires(pre): /usr/sbin/useradd\n";
    if (!p.serviceName.empty()) s += "Requires(post): /usr/bin/systemctl\nRequires(preun): /usr/bin/systemctl\n";
    if (!p.ownLibraries.empty()) {
        // The runtime's own libraries, which it finds through its own paths.
        std::string names;
        // The set drops names found in several folders and sorts them, so the pattern does not
        // depend on the order of the files.
        std::set<std::string> unique(p.ownLibraries.begin(), p.ownLibraries.end());
        for (const std::string& lib : unique) {
            std::string escaped;
            for (char c : lib) {
                // Each name goes into a regular expression, where an unescaped '.' would match any
                // character: "libz.so.1" becomes "libz\.so\.1".
                if (std::string(".+()[]{}^$|?*\\").find(c) != std::string::npos) escaped += '\\';
                escaped += c;
            }
            names += (names.empty() ? "" : "|") + escaped;
        }
        // Anchored at the start only, because the dependencies rpm finds carry more after the file
        // name, as in "libz.so.1()(64bit)". The '%' is doubled last, after the escaping for the
        // expression.
        s += "%global __requires_exclude ^(" + SpecValue(names) + ")\n";
    }
    std::string description = p.description + "\nThe application is installed in " + p.prefix + " and started by the command " +
                              p.name + ".";
    if (!p.serviceName.empty())
        description += " It runs as the systemd service " + p.serviceName + ", started when the package is first installed.";
    // Wrapped first and escaped second, so that a doubled '%' does not count twice towards the
    // line length.
    s += "\n%description\n" + SpecValue(Wrapped(description));
    // Runs before the files are installed. getent finds an account that already exists, which is
    // then left as it is. No script removes the account again when the package is erased.
    if (!p.account.empty())
        s += "\n%pre\ngetent passwd " + p.account + " >/dev/null || useradd -r -U -M -d /var/lib/" + p.serviceName +
             " -s /sbin/nologin " + p.account + "\nexit 0\n";
    if (!p.serviceName.empty()) {
        const std::string unit = p.serviceName + ".service";
        s += "\n%post\n" + RpmPostScript(unit);
        s += "\n%preun\n" + RpmPreunScript(unit);
        s += "\n%postun\n" + RpmPostunScript(unit);
    }
    // The dashes keep the modes the files have in the build tree; the owner and group become root
    // whoever runs the build.
    s += "\n%files\n%defattr(-,root,root,-)\n";
    // Every folder below the prefix is the package's own, and so is the prefix.
    std::set<std::string> folders;
    for (const PackageFile& f : p.files) {
        const std::string prefixDest = p.prefix.substr(1) + "/";
        if (f.dest.rfind(prefixDest, 0) != 0) continue;
        // Adds every parent folder below the prefix. For "opt/app/lib/x/y.txt" the search starts
        // behind "opt/app/" and gives "opt/app/lib" and "opt/app/lib/x". Files outside the prefix,
        // such as the unit or the license, are skipped, so system folders are not claimed.
        for (std::size_t slash = f.dest.find('/', prefixDest.size()); slash != std::string::npos; slash = f.dest.find('/', slash + 1))
            folders.insert(f.dest.substr(0, slash));
    }
    // Added by itself, since the search above starts behind it. Folders above the prefix are left
    // out: for /opt/acme/app the package owns that folder but not /opt/acme.
    folders.insert(p.prefix.substr(1));
    // "%dir" lists the folder alone; without it rpm would take in everything below and list the
    // files twice.
    for (const std::string& folder : folders) s += "%dir " + ListedPath("/" + folder) + "\n";
    for (const PackageFile& f : p.files) {
        // With no license text `licenseFile` is empty and matches nothing, as the left side starts
        // with '/'.
        if ("/" + f.dest == p.licenseFile) s += "%license ";
        s += ListedPath("/" + f.dest) + "\n";
    }
    s += ListedPath("/usr/bin/" + p.name) + "\n";
    s += "\n%changelog\n* " + ChangelogDate(epoch) + " " + SpecValue(p.packager) + " - " + p.version + "-" + p.release +
         "\n- Packaged with kelvora-pack.\n";
    return s;
}

}  // namespace kv::pack
