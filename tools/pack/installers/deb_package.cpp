/*
 * Turns the options of a Debian package into a plan: its control fields, the files to install, and
 * the maintainer scripts when the launcher names a service. PlanDeb runs the whole check and maps
 * its outcome to an exit status through g_readFailure, a flag shared by the helpers here and reset
 * at the start of each plan. The steps build on each other: the launcher is read first, its file
 * name gives the default package name, and that gives the default prefix and the paths below it.
 * InstalledSizeKiB and DebControlText come afterwards, once the files of the plan are laid out.
 */
#include "deb_package.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "added_files.h"
#include "linux_package.h"
#include "plan_failure.h"
#include "base/archive_writer.h"
#include "base/compress.h"
#include "common/settings_table.h"
#include "common/systemd_unit.h"
#include "base/text.h"
#include "model/launcher_file.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

bool Lowercase(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Lowercase(c) || Digit(c) || (c >= 'A' && c <= 'Z'); }

// Where deb and msi differ in the files they add: Linux names, compared as
// they are, shown as the absolute paths they are installed at.
const AddedFileRules kDebNames = {CheckLinuxPartName, "/", "the prefix itself", 0, false, "/"};

bool CheckReadable(const std::string& path, const std::string& what, unsigned* mode, std::string* error) {
    // Passing the shared flag lets PlanDeb tell a file that could not be read from a wrong option.
    return CheckReadableFile(path, what, mode, error, &g_readFailure);
}

// Two files with one path, or a file where another needs a folder.
bool CheckDestinations(const std::vector<DebFile>& files, std::string* error) {
    std::vector<PlannedDestination> destinations;
    // An entry without a source is text the package writes itself, so a message has no path to
    // show and names the destination instead.
    for (const DebFile& f : files) destinations.push_back({f.dest, f.source.empty() ? "the package's " + f.dest : f.source});
    return CheckDestinationsUnique(destinations, kDebNames, error);
}

bool CheckSection(const std::string& text, std::string* error) {
    // The front is read only when the text is not empty. An upper-case first letter passes here
    // but is refused by the loop, which takes lower-case letters only.
    bool ok = !text.empty() && Alnum(text.front());
    for (char c : text) ok = ok && (Lowercase(c) || Digit(c) || c == '-' || c == '/' || c == '+' || c == '.');
    if (!ok) return Fail(error, "--section \"" + text + "\": a section such as misc, java, net or contrib/java");
    return true;
}

// One relation: alternatives "pkg [(op version)] [| ...]", each package name
// as Debian allows, an optional ":arch" qualifier.
bool CheckRelation(const std::string& relation, std::string* error) {
    // Walks each alternative from left to right: name, optional ":arch", optional version in
    // parentheses. For "default-jre:any (>= 2:1.11)" the name ends at ':', ":any" is cut off, the
    // operator is ">=" and "2:1.11" goes to DebVersionAllowed. The first part that does not fit
    // ends the check with a message quoting the whole relation.
    const std::string what = "--depends \"" + relation + "\"";
    if (!OneLine(relation)) return Fail(error, what + ": one line without control characters");
    for (const std::string& alternative : SplitAt(relation, '|')) {
        std::size_t i = alternative.find_first_not_of(' ');
        if (i == std::string::npos) return Fail(error, what + ": an empty alternative");
        // The name ends at a space, a '(' or a ':', so "foo(>= 1)" without a space is read like
        // "foo (>= 1)".
        std::size_t end = i;
        while (end < alternative.size() && alternative[end] != ' ' && alternative[end] != '(' && alternative[end] != ':') ++end;
        std::string why;
        const std::string package = alternative.substr(i, end - i);
        if (!DebNameAllowed(package, &why)) return Fail(error, what + ": \"" + package + "\": " + why);
        std::string rest = alternative.substr(end);
        if (!rest.empty() && rest[0] == ':') {
            std::size_t a = 1;
            while (a < rest.size() && (Lowercase(rest[a]) || Digit(rest[a]) || rest[a] == '-')) ++a;
            if (a == 1) return Fail(error, what + ": an empty architecture after ':'");
            rest = rest.substr(a);
        }
        const std::size_t first = rest.find_first_not_of(' ');
        // Nothing but spaces after the name: a relation without a version, which is complete.
        if (first == std::string::npos) continue;
        rest = rest.substr(first);
        const std::size_t close = rest.find(')');
        // The version must open right here and close once, with only spaces after the first ')';
        // "foo (>= 1) bar" is refused.
        if (rest[0] != '(' || close == std::string::npos || rest.find_first_not_of(' ', close + 1) != std::string::npos)
            return Fail(error, what + ": after a package name only a version such as (>= 1.2) may follow");
        std::string inner = rest.substr(1, close - 1);
        inner = inner.substr(std::min(inner.size(), inner.find_first_not_of(' ')));
        // Takes the whole run of operator characters before comparing it with the set, so that
        // "=>" or "<" alone is refused rather than read in part.
        std::size_t op = 0;
        while (op < inner.size() && std::strchr("<>=", inner[op])) ++op;
        static const std::set<std::string> kOps = {"<<", "<=", "=", ">=", ">>"};
        if (!kOps.count(inner.substr(0, op)))
            return Fail(error, what + ": a version needs one of << <= = >= >> before it");
        std::string version = inner.substr(op);
        // Spaces around the version are dropped, as in "( >= 1.2 )"; spaces inside it remain and
        // are refused by the version check.
        version.erase(0, std::min(version.size(), version.find_first_not_of(' ')));
        while (!version.empty() && version.back() == ' ') version.pop_back();
        if (!DebVersionAllowed(version, &why)) return Fail(error, what + ": \"" + version + "\": " + why);
    }
    return true;
}

// RFC 5322 date, as changelogs carry it.
std::string ChangelogDate(long long epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    // UTC, to agree with the fixed "+0000" of the format. The time comes from the caller and not
    // from the clock, so the same epoch gives the same date.
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buffer;
}

// A PNG's size from its header; false when it is no PNG.
bool PngSize(const std::string& path, unsigned* width, unsigned* height, std::string* error) {
    Bytes data;
    if (!ReadWholeFile(path, &data, error)) return ReadFail(error, "--icon " + path + ": " + *error);
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 33 bytes are the signature (8) and a whole IHDR chunk: length 4, type 4, data 13, checksum
    // 4. The length test comes first, so the reads at 12, 16 and 20 stay inside the data.
    if (data.size() < 33 || std::memcmp(data.data(), kSignature, 8) != 0 || std::memcmp(data.data() + 12, "IHDR", 4) != 0)
        return ReadFail(error, "--icon " + path + ": not a PNG image (desktop entries show PNG icons)");
    // PNG numbers are big-endian: the bytes 00 00 01 00 give 256.
    auto be32 = [&](std::size_t at) {
        return static_cast<unsigned>(data[at]) << 24 | static_cast<unsigned>(data[at + 1]) << 16 |
               static_cast<unsigned>(data[at + 2]) << 8 | data[at + 3];
    };
    *width = be32(16);
    *height = be32(20);
    return true;
}

// What the launcher program needs of the system, as Debian packages: the C
// library (at the highest GLIBC_2.N symbol version it names), and the GCC
// runtime and C++ library when it is linked with them. Read from the
// strings of its dynamic section and symbol versions, so that the same
// launcher gives the same relations on any build machine.
std::vector<std::string> SystemLibraryRelations(ByteView program) {
    // Collects runs of printable characters that end in a NUL, of 6 to 64 characters; a run cut
    // off by another byte or by the end of the data is not kept. The set lets the tests below ask
    // for an exact library name, so "libc.so.6" inside a longer string does not count.
    std::set<std::string> strings;
    std::string current;
    for (std::size_t i = 0; i < program.size(); ++i) {
        const char c = static_cast<char>(program[i]);
        if (c == '\0') {
            if (current.size() >= 6) strings.insert(current);
            current.clear();
        } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F && current.size() < 64) {
            current.push_back(c);
        } else {
            current.clear();
        }
    }
    // The highest N of PREFIX + N among the strings (0: none).
    auto highest = [&](const std::string& prefix) {
        unsigned best = 0;
        for (const std::string& s : strings) {
            // At most three digits may follow the prefix, which also keeps the number small enough
            // for stoul. "GLIBC_2.34" gives 34; "GLIBC_2.2.5" has the right length but is left out
            // by the digit test below.
            if (s.rfind(prefix, 0) != 0 || s.size() == prefix.size() || s.size() > prefix.size() + 3) continue;
            if (s.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
            best = std::max(best, static_cast<unsigned>(std::stoul(s.substr(prefix.size()))));
        }
        return best;
    };
    std::vector<std::string> relations;
    // If the library is named without a matching symbol version, the highest is 0 and the relation
    // reads "libc6 (>= 2.0)".
    if (strings.count("libc.so.6"))
        relations.push_back("libc6 (>= 2." + std::to_string(highest("GLIBC_2.")) + ")");
    if (strings.count("libgcc_s.so.1")) relations.push_back("libgcc-s1 (>= 3.0)");
    if (strings.count("libstdc++.so.6")) {
        // GLIBCXX_3.4.N came with these GCC releases (the versions Debian's
        // libstdc++6 package carries).
        const unsigned n = highest("GLIBCXX_3.4.");
        // Takes the first row the number reaches: 30 gives "12", 32 falls to the row of 31 and
        // gives "13", and anything below 22, also 0 for none, gives "5". The rows must stay in
        // falling order.
        const char* gcc = n >= 33 ? "14" : n >= 31 ? "13" : n >= 30 ? "12" : n >= 29 ? "11" : n >= 28 ? "10"
                        : n >= 26 ? "9" : n >= 25 ? "8" : n >= 23 ? "7" : n >= 22 ? "6" : "5";
        relations.push_back(std::string("libstdc++6 (>= ") + gcc + ")");
    }
    return relations;
}

// POSIX sh, as dpkg runs maintainer scripts. Enabling follows Debian's own
// rule (deb-systemd-helper, of the essential init-system-helpers): the
// service is enabled on the first install, after a remove and reinstall and
// when a later version brings it, also in a chroot or image build where
// systemd does not run; one the administrator disabled stays disabled. It is
// started (restarted on an upgrade) where systemd is the running service
// manager and the service is enabled, and stopped before removal.
// account: the named user the unit runs as, made as a system user when the
// machine has none of that name ("" for a dynamic user). Both names are
// checked (a unit name, a Linux account name), like the package name: no
// quoting is needed, and lintian reads adduser's --home only unquoted.

// Where a package keeps, from its first configuration on, which of its
// service's folders were there before it: someone else's, which purge leaves.
std::string FoundRecord(const std::string& package) { return "/var/lib/kelvora-pack/" + package + ".found"; }

// The order of the script's steps matters: the record of folders already there is written first,
// then the account is made, and only then is the service enabled and started, since a running
// service may make those folders and needs its account. The record is written once, under a
// temporary name and then renamed, so an interrupted run leaves no half-written list that would
// pass for a whole one. "$2" is the version configured before; when it is set the new record stays
// empty.
std::string PostinstScript(const std::string& unit, const std::string& account, const std::string& service,
                           const std::string& package) {
    const std::string found = FoundRecord(package);
    std::string user;
    // The account is made only when getent finds none of that name, so an existing one is used as
    // it is and a repeated configuration changes nothing.
    if (!account.empty())
        user = "if [ \"$1\" = configure ] && ! getent passwd '" + account + "' >/dev/null; then\n"
               "    adduser --system --group --quiet --home /var/lib/" + service + " --no-create-home " + account + "\n"
               "fi\n";
    // Under "set -e" a failing start would end the script and leave the package unconfigured; the
    // "||" turns it into a message on standard error.
    const std::string didNotStart = " || echo \"" + unit + " did not start: see 'systemctl status " + unit + "'\" >&2\n";
    return "#!/bin/sh\n"
           "set -e\n"
           "# The service's folders that are there before this package first runs it\n"
           "# are someone else's: purge leaves them.\n"
           "if [ \"$1\" = configure ] && [ ! -e '" + found + "' ]; then\n"
           "    mkdir -p /var/lib/kelvora-pack\n"
           "    : > '" + found + ".new'\n"
           "    if [ -z \"$2\" ]; then\n"
           "        for d in /var/lib /var/cache; do\n"
           "            if [ -e \"$d/" + service + "\" ] || [ -L \"$d/" + service + "\" ] || [ -e \"$d/private/" + service + "\" ]; then\n"
           "                echo \"$d/" + service + "\" >> '" + found + ".new'\n"
           "            fi\n"
           "        done\n"
           "    fi\n"
           "    mv '" + found + ".new' '" + found + "'\n"
           "fi\n" + user +
           "if [ \"$1\" = configure ] || [ \"$1\" = abort-upgrade ] || [ \"$1\" = abort-deconfigure ] || [ \"$1\" = abort-remove ]; then\n"
           "    deb-systemd-helper unmask '" + unit + "' >/dev/null || true\n"
           "    # True for a service never seen here or enabled before; false once the\n"
           "    # administrator disabled it.\n"
           "    if deb-systemd-helper --quiet was-enabled '" + unit + "'; then\n"
           "        deb-systemd-helper enable '" + unit + "' >/dev/null || true\n"
           "    else\n"
           "        deb-systemd-helper update-state '" + unit + "' >/dev/null || true\n"
           "    fi\n"
           "    if [ -d /run/systemd/system ]; then\n"
           "        systemctl --system daemon-reload >/dev/null || true\n"
           "        if [ -n \"$2\" ]; then action=restart; else action=start; fi\n"
           "        deb-systemd-invoke \"$action\" '" + unit + "'" + didNotStart +
           "    fi\n"
           "fi\n"
           "exit 0\n";
}

// The service is stopped before its files go, and not disabled: its
// enabled state comes back with a reinstall.
std::string PrermScript(const std::string& unit) {
    // "$1" is not looked at, so the stop also happens before an upgrade, after which postinst
    // starts the service again. A failing stop does not block the removal, and without a running
    // systemd there is nothing to stop.
    return "#!/bin/sh\n"
           "set -e\n"
           "if [ -d /run/systemd/system ]; then\n"
           "    deb-systemd-invoke stop '" + unit + "' >/dev/null || true\n"
           "fi\n"
           "exit 0\n";
}

// On purge, a folder of the service's name goes only when this package's
// unit made it: not one that was there before the package (the found
// record), and only with the owner the unit gives it (a dynamic user's
// folder in private/ and the link systemd makes to it; a named account's
// own folder). A folder of the system or of another program of that name
// stays.
std::string PostrmScript(const std::string& unit, const std::string& account, const std::string& service,
                         const std::string& package) {
    // Must be the path postinst writes, and the lines it compares must have the form written
    // there, "/var/lib/NAME" or "/var/cache/NAME": grep takes whole lines and fixed text, so "app"
    // does not match a line for "app2" and a '.' in a name matches only itself.
    const std::string found = FoundRecord(package);
    std::string own;
    // Both branches fall back to owner 0 when stat fails, and 0 is refused by each: it lies
    // outside 61184 to 65519, and a named account must have a uid other than 0. So a missing
    // folder or a deleted account leads to no removal. The tests with -L keep rm -rf to a real
    // folder and away from a link.
    if (account.empty())
        own = "        # A dynamic user's folder, with the owner systemd's range of dynamic users gives it.\n"
              "        owner=$(stat -c %u \"$d/private/" + service + "\" 2>/dev/null || echo 0)\n"
              "        if [ -d \"$d/private/" + service + "\" ] && [ ! -L \"$d/private/" + service + "\" ] &&\n"
              "           [ \"$owner\" -ge 61184 ] && [ \"$owner\" -le 65519 ]; then\n"
              "            rm -rf \"$d/private/" + service + "\"\n"
              "        fi\n"
              "        if [ -L \"$d/" + service + "\" ] && [ \"$(readlink \"$d/" + service + "\")\" = 'private/" + service + "' ]; then\n"
              "            rm -f \"$d/" + service + "\"\n"
              "        fi\n";
    else
        own = "        # The named account's own folder.\n"
              "        uid=$(id -u '" + account + "' 2>/dev/null || echo 0)\n"
              "        owner=$(stat -c %u \"$d/" + service + "\" 2>/dev/null || echo 0)\n"
              "        if [ -d \"$d/" + service + "\" ] && [ ! -L \"$d/" + service + "\" ] && [ \"$uid\" -ne 0 ] && [ \"$owner\" = \"$uid\" ]; then\n"
              "            rm -rf \"$d/" + service + "\"\n"
              "        fi\n";
    // A remove masks the unit and keeps the data folders and the record; a purge deletes them and
    // clears the helper's state and the mask. The record is removed after the loop because the
    // loop reads it. rmdir takes only an empty folder, so the records of other packages keep it in
    // place.
    return "#!/bin/sh\n"
           "set -e\n"
           "if [ \"$1\" = remove ]; then\n"
           "    deb-systemd-helper mask '" + unit + "' >/dev/null || true\n"
           "fi\n"
           "if [ \"$1\" = purge ]; then\n"
           "    for d in /var/lib /var/cache; do\n"
           "        if [ -f '" + found + "' ] && grep -qxF \"$d/" + service + "\" '" + found + "'; then continue; fi\n" + own +
           "    done\n"
           "    rm -f '" + found + "'\n"
           "    rmdir /var/lib/kelvora-pack 2>/dev/null || true\n"
           "    deb-systemd-helper purge '" + unit + "' >/dev/null || true\n"
           "    deb-systemd-helper unmask '" + unit + "' >/dev/null || true\n"
           "fi\n"
           "if { [ \"$1\" = remove ] || [ \"$1\" = purge ]; } && [ -d /run/systemd/system ]; then\n"
           "    systemctl --system daemon-reload >/dev/null || true\n"
           "fi\n"
           "exit 0\n";
}

// A desktop entry's value: the escapes of the desktop entry format.
std::string DesktopValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A single backslash would start an escape when the entry is read. Line breaks need no
        // case here: the name and the description passed in have been checked to be one line.
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// Declared ahead because PlanDeb, outside the unnamed namespace, calls it before its definition.
bool PlanDebChecked(const DebOptions& o, long long epoch, DebPlan* plan, std::string* error);

}  // namespace

// `why` may be null when only the answer is wanted. The length is tested before the first
// character is read, and callers put their own context before the reason, which names no option.
bool DebNameAllowed(std::string_view name, std::string* why) {
    auto no = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (name.size() < 2) return no("a package name has at least two characters");
    if (!Lowercase(name[0]) && !Digit(name[0])) return no("a package name starts with a lower-case letter or a digit");
    for (char c : name)
        if (!Lowercase(c) && !Digit(c) && c != '+' && c != '-' && c != '.')
            return no("a package name holds only lower-case letters, digits and \"+-.\"");
    return true;
}

bool DebVersionAllowed(std::string_view version, std::string* why) {
    auto no = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    // Splits as [epoch:]upstream[-revision], at the first ':' and the last '-'. "2:1.0-rc-1" gives
    // the epoch 2, the revision "1" and the upstream version "1.0-rc", which is why a '-' is
    // allowed in the upstream part below.
    std::string_view upstream = version;
    const std::size_t colon = version.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view epoch = version.substr(0, colon);
        if (epoch.empty() || epoch.find_first_not_of("0123456789") != std::string_view::npos)
            return no("the epoch before ':' is a whole number");
        upstream = version.substr(colon + 1);
    }
    const std::size_t dash = upstream.rfind('-');
    if (dash != std::string_view::npos) {
        const std::string_view revision = upstream.substr(dash + 1);
        // "1.0-" is refused here; without this test the loop over no characters would accept it.
        if (revision.empty()) return no("the revision after the last '-' is empty");
        for (char c : revision)
            if (!Alnum(c) && c != '+' && c != '.' && c != '~')
                return no("the revision after the last '-' holds only letters, digits and \"+.~\"");
        upstream = upstream.substr(0, dash);
    }
    if (upstream.empty()) return no("a version needs an upstream version, such as 1.0");
    if (!Digit(upstream[0])) return no("a version starts with a digit (after the epoch)");
    // A ':' met here is a second one, as in "1:2:3", because the first was cut off with the epoch;
    // it gets a message of its own.
    for (char c : upstream)
        if (!Alnum(c) && c != '.' && c != '+' && c != '~' && c != '-')
            return no(c == ':' ? "a version holds one ':' at most, after the epoch"
                               : "a version holds only letters, digits and \".+~-\" (and ':' after an epoch)");
    return true;
}

bool PlanDeb(const DebOptions& o, long long epoch, DebPlan* plan, std::string* error, int* status) {
    const bool ok = PlanDebChecked(o, epoch, plan, error);
    // 0 for a finished plan, 1 when an input could not be read or used, 2 for a wrong or missing
    // option. The flag is reset inside PlanDebChecked, so a failure of an earlier call does not
    // count.
    if (status) *status = ok ? 0 : g_readFailure ? 1 : 2;
    return ok;
}

// The files must already be laid out below `root`; one whose size cannot be read counts as 0. A
// single 1500-byte file at opt/app/app gives 2 KiB for the file, 1 each for opt and opt/app and 1
// for the link: 5.
unsigned long long InstalledSizeKiB(const DebPlan& plan, const std::string& root) {
    unsigned long long kib = 0;
    std::set<std::string> folders;
    for (const DebFile& f : plan.files) {
        std::error_code ec;
        const std::uintmax_t laid = fs::file_size(root + "/" + f.dest, ec);
        const unsigned long long size = ec ? 0 : laid;
        kib += (size + 1023) / 1024;
        // Cuts the path at every '/', which yields each folder above the file; the set counts a
        // folder shared by many files once.
        for (std::size_t slash = f.dest.find('/'); slash != std::string::npos; slash = f.dest.find('/', slash + 1))
            folders.insert(f.dest.substr(0, slash));
    }
    return kib + folders.size() + 1;  // and the link in /usr/bin
}

// A paragraph of the extended description: lines of at most 80 columns
// (the leading space included), broken between words, as lintian asks; a
// word longer than a line (a deep prefix) stands on a line of its own.
static std::string DescriptionLines(const std::string& text) {
    constexpr std::size_t kColumns = 80;
    std::string out, line;
    for (const std::string& word : SplitAt(text, ' ')) {
        if (word.empty()) continue;
        // The two ones are the leading space of the line and the space before the new word. With
        // 70 characters in the line a word of 8 still fits (80), one of 9 starts a new line. The
        // test for an empty line keeps a very long word from writing a blank line before itself.
        if (!line.empty() && 1 + line.size() + 1 + word.size() > kColumns) {
            out += " " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += " " + line + "\n";
    return out;
}

// The description must come last: its extended lines begin with a space, which makes them a
// continuation of the field before them. Depends is left out when empty instead of being written
// without a value. The size is a parameter because it is known only after the files are laid out.
std::string DebControlText(const DebPlan& p, unsigned long long installedKiB) {
    std::string c;
    c += "Package: " + p.name + "\n";
    c += "Version: " + p.version + "\n";
    c += "Architecture: " + p.arch + "\n";
    c += "Maintainer: " + p.maintainer + "\n";
    c += "Installed-Size: " + std::to_string(installedKiB) + "\n";
    if (!p.depends.empty()) c += "Depends: " + p.depends + "\n";
    c += "Section: " + p.section + "\n";
    c += "Priority: optional\n";
    c += "Description: " + p.synopsis + "\n";
    std::string details = "The application is installed in " + p.prefix + " and started by the command " + p.name + ".";
    if (!p.serviceName.empty())
        details += " It runs as the systemd service " + p.serviceName + ", started when the package is installed.";
    c += DescriptionLines(details);
    return c;
}

namespace {

bool PlanDebChecked(const DebOptions& o, long long epoch, DebPlan* plan, std::string* error) {
    *plan = DebPlan{};
    // Reset before the first check, so that a return from any point below leaves a flag that
    // belongs to this call.
    g_readFailure = false;
    if (o.output.empty()) return Fail(error, "deb: --output is required");
    if (o.launcher.empty())
        return Fail(error, "deb: give --launcher (a Linux launcher written by 'kelvora-pack build') or --image "
                           "(a folder written by 'kelvora-pack image')");

    const std::string launcherPath = o.launcher;
    std::vector<AddedFile> below;  // dest below the prefix
    InputFile file;
    LauncherInfo info;
    if (!ReadInputFile(launcherPath, &file, error)) return ReadFail(error, *error);
    if (!ReadLauncher(file.bytes(), &info, error, false)) return ReadFail(error, launcherPath + ": " + *error);
    if (info.kind != LauncherKind::LinuxElf)
        return ReadFail(error, launcherPath + ": a Windows launcher; a Debian package installs a Linux one "
                                              "(kelvora-pack build --target linux), and 'kelvora-pack msi' packages a Windows one");
    // The package's architecture follows from the launcher's ELF header and cannot be given as an
    // option, so the two cannot disagree.
    switch (info.machine) {
        case 0x3E: plan->arch = "amd64"; break;
        case 0x03: plan->arch = "i386"; break;
        case 0xB7: plan->arch = "arm64"; break;
        default:
            return ReadFail(error, launcherPath + ": a launcher for ELF machine " + std::to_string(info.machine) +
                                       ", which has no Debian architecture here (amd64, i386, arm64)");
    }
    const std::string launcherName = fs::path(launcherPath).filename().string();
    // The file name becomes part of the installed path, so it is checked even when --name gives
    // the package another name.
    if (!CheckLinuxPartName(launcherName, "the launcher's file name", error)) return false;

    std::string why;
    // The launcher's name is only a default and may break Debian's rule, for example with an
    // upper-case letter; the message then says where the name came from.
    plan->name = o.name ? *o.name : launcherName;
    if (!DebNameAllowed(plan->name, &why))
        return Fail(error, (o.name ? "--name \"" + plan->name + "\": " : "the package name \"" + plan->name +
                                   "\" (the launcher's file name; give --name): ") + why);
    if (!o.version)
        return Fail(error, "deb: --version is required (a Linux launcher carries no version information), "
                           "as Debian writes it: 1.2.3, 1.2.3-1, 2:1.0~rc1");
    plan->version = *o.version;
    if (!DebVersionAllowed(plan->version, &why)) return Fail(error, "--version \"" + plan->version + "\": " + why);
    if (!o.maintainer)
        return Fail(error, "deb: --maintainer is required: Debian names who answers for a package, "
                           "as in --maintainer \"Jane Doe <jane@example.org>\"");
    plan->maintainer = *o.maintainer;
    if (!CheckNameAndAddress(plan->maintainer, "--maintainer", error)) return false;
    plan->section = o.section ? *o.section : "misc";
    if (!CheckSection(plan->section, error)) return false;

    // Empty when the launcher has no service name; the unit, the scripts and the sentence in the
    // description are then left out.
    plan->serviceName = LauncherSetting(info, kServiceName);
    const std::string serviceDescription = LauncherSetting(info, kServiceDescription);
    // The option wins, then the launcher's service description, then a made-up line. An option
    // given as empty text does not fall through to the others but is refused below.
    if (o.description) plan->synopsis = *o.description;
    else if (!serviceDescription.empty()) plan->synopsis = serviceDescription;
    else plan->synopsis = "Java application " + plan->name;
    if (plan->synopsis.empty() || !OneLine(plan->synopsis) || plan->synopsis.front() == ' ')
        return Fail(error, "--description \"" + plan->synopsis + "\": one line of text, not starting with a space");
    // Only the description is lowered for the comparison, since an accepted package name holds no
    // upper-case letters.
    if (Lower(plan->synopsis).rfind(plan->name, 0) == 0)
        plan->notes.push_back("the description starts with the package's name, which Debian's lintian reports as an "
                              "error: give --description without it");
    if (plan->synopsis.size() > 80)
        plan->notes.push_back("the description is longer than 80 characters; package lists show its start only");

    // Only the first stubSize bytes are scanned, so that library names in what follows the program
    // do not turn into dependencies.
    std::vector<std::string> relations = SystemLibraryRelations(ByteView(file.bytes().data(), info.stubSize));
    plan->launcherDepends = relations;
    // A package that brings its own runtime asks for none; otherwise the default runtime is named
    // first and the virtual package accepts others.
    if (!o.ownRuntime) relations.push_back("default-jre-headless | java-runtime-headless");
    // An option may hold several relations separated by commas. Each is trimmed before the check,
    // so it is joined below with exactly one ", ".
    for (const std::string& given : o.depends)
        for (std::string relation : SplitAt(given, ',')) {
            relation.erase(0, std::min(relation.size(), relation.find_first_not_of(' ')));
            while (!relation.empty() && relation.back() == ' ') relation.pop_back();
            if (!CheckRelation(relation, error)) return false;
            relations.push_back(relation);
        }
    for (const std::string& r : relations) plan->depends += (plan->depends.empty() ? "" : ", ") + r;

    if (!CheckLinuxPrefix(o.prefix ? *o.prefix : "/opt/" + plan->name, &plan->prefix, error)) return false;
    // Destinations are kept relative to the root, without the leading '/': the prefix /opt/app
    // becomes opt/app. plan->prefix keeps the absolute form for texts and links.
    const std::string prefixDest = plan->prefix.substr(1);
    plan->launcherPath = plan->prefix + "/" + launcherName;
    plan->binLink = plan->launcherPath;

    // The files: the launcher, the image's entries and the added ones below
    // the prefix; then what the package itself writes.
    plan->files.push_back({launcherPath, "", prefixDest + "/" + launcherName, 0755});
    for (const std::string& add : o.adds)
        if (!ParseAddArgument(add, kDebNames, &below, error, &g_readFailure)) return false;
    // The '/' at the end keeps a runtime folder "jre" from matching a file such as
    // "jre-notes/a.txt".
    const std::string runtime = o.runtimeFolder.empty() ? "" : o.runtimeFolder + "/";
    for (const AddedFile& f : below) {
        // A file's contents are examined only when it lies below the runtime folder, so ELF files
        // added elsewhere are not marked.
        const bool inRuntime = !runtime.empty() && f.dest.rfind(runtime, 0) == 0;
        plan->files.push_back({f.source, "", prefixDest + "/" + f.dest, f.mode, inRuntime && IsElfFile(f.source)});
    }
    const std::string doc = "usr/share/doc/" + plan->name;
    if (!o.copyright.empty()) {
        DebFile f;
        if (!CheckReadable(o.copyright, "--copyright", &f.mode, error)) return false;
        f.source = o.copyright;
        f.dest = doc + "/copyright";
        f.mode = 0644;
        plan->files.push_back(f);
    } else {
        plan->files.push_back({"", "The copyright and license of " + plan->name + " are those its authors gave.\n"
                                   "Packaged by " + plan->maintainer + ".\n",
                               doc + "/copyright", 0644});
    }
    // A version without '-' has no Debian revision and counts as native: 1.2.3 gets changelog.gz,
    // 1.2.3-1 gets changelog.Debian.gz.
    const bool native = plan->version.find('-') == std::string::npos;
    plan->files.push_back({"", Gzip(plan->name + " (" + plan->version + ") unstable; urgency=medium\n\n"
                                    "  * Packaged with kelvora-pack.\n\n"
                                    " -- " + plan->maintainer + "  " + ChangelogDate(epoch) + "\n"),
                           doc + (native ? "/changelog.gz" : "/changelog.Debian.gz"), 0644});
    // Written only for a prefix below /opt, where lintian would report the location; the file must
    // bear the package's name to apply to it.
    if (plan->prefix.rfind("/opt/", 0) == 0)
        plan->files.push_back({"", plan->name + ": dir-or-file-in-opt\n", "usr/share/lintian/overrides/" + plan->name, 0644});

    if (!plan->serviceName.empty()) {
        UnitFacts facts;
        // Needs the installed launcher path set above, as the unit has to start the launcher where
        // the package puts it and not where it was read.
        if (!PackageUnitFacts(info, launcherPath, plan->serviceName, plan->launcherPath, &facts, error)) return false;
        const std::string unit = plan->serviceName + ".service";
        plan->files.push_back({"", SystemdUnitText(facts), "lib/systemd/system/" + unit, 0644});
        // A named account is made by the package where it is missing, so
        // adduser is needed at configuration.
        const std::string account = LinuxAccount(facts.account) ? facts.account : "";
        // Added straight to the joined text, because the list of relations was joined before the
        // account was known.
        if (!account.empty()) plan->depends += (plan->depends.empty() ? "" : ", ") + std::string("adduser");
        plan->control.push_back({"", PostinstScript(unit, account, plan->serviceName, plan->name), "postinst", 0755});
        plan->control.push_back({"", PrermScript(unit), "prerm", 0755});
        plan->control.push_back({"", PostrmScript(unit, account, plan->serviceName, plan->name), "postrm", 0755});
    }

    // Options that would have no effect without --desktop are refused rather than dropped in
    // silence.
    if (!o.icon.empty() && !o.desktop) return Fail(error, "--icon is shown by the desktop entry: give --desktop as well");
    if (!o.categories.empty() && !o.desktop) return Fail(error, "--categories go into the desktop entry: give --desktop as well");
    if (o.desktop) {
        plan->desktop = true;
        const std::string categories = o.categories.empty() ? "Utility;" : o.categories;
        // The value is written into the entry as it is, so characters of the entry's own syntax,
        // '=' for keys and brackets for groups, are kept out.
        if (!OneLine(categories) || categories.find_first_of("=[]") != std::string::npos)
            return Fail(error, "--categories \"" + categories + "\": names separated by ';', as in \"Office;Finance;\"");
        std::string entry = "[Desktop Entry]\nType=Application\nName=" + DesktopValue(plan->name) +
                            "\nComment=" + DesktopValue(plan->synopsis) + "\nExec=" + plan->name + "\n";
        if (!o.icon.empty()) {
            unsigned width = 0, height = 0;
            if (!PngSize(o.icon, &width, &height, error)) return false;
            // The size becomes the name of the icon's theme folder: a 256 by 256 image goes to
            // hicolor/256x256/apps.
            if (width != height || width == 0 || width > 1024)
                return Fail(error, "--icon " + o.icon + ": a " + std::to_string(width) + "x" + std::to_string(height) +
                                       " image; icon themes take square ones of at most 1024 pixels");
            DebFile icon;
            if (!CheckReadable(o.icon, "--icon", &icon.mode, error)) return false;
            icon.source = o.icon;
            icon.mode = 0644;
            icon.dest = "usr/share/icons/hicolor/" + std::to_string(width) + "x" + std::to_string(height) + "/apps/" +
                        plan->name + ".png";
            plan->files.push_back(icon);
            // The name alone, without folder or ".png": the desktop looks it up in the icon theme,
            // where the file above was put under the package's name.
            entry += "Icon=" + plan->name + "\n";
        }
        // The list must end with ';', so one is added when missing: "Office;Finance" becomes
        // "Office;Finance;". An empty option was replaced by the default above, so back() has a
        // character to read.
        entry += "Terminal=false\nCategories=" + (categories.back() == ';' ? categories : categories + ";") + "\n";
        plan->files.push_back({"", entry, "usr/share/applications/" + plan->name + ".desktop", 0644});
    }
    if (LauncherSetting(info, kSplashImage).size() > 0 && !o.desktop)
        plan->notes.push_back("the launcher shows a splash image: give --desktop for a desktop entry");

    plan->files.push_back({"", "", "usr/bin/" + plan->name, 0777});  // the link, so that no file takes its place
    // Runs after the last file is added, so that it sees the launcher, the added files and the
    // package's own texts together. The entry for the link must be the last one, because pop_back
    // takes it out again; the link itself is carried by binLink.
    if (!CheckDestinations(plan->files, error)) return false;
    plan->files.pop_back();

    // An empty or non-numeric setting reads as 0, which is treated like extraction beside the
    // launcher.
    const long location = std::strtol(LauncherSetting(info, kExtractLocation).c_str(), nullptr, 10);
    // An archive of at most one byte counts as empty, so there is nothing to extract and no note.
    // The note does not fail the plan.
    if (info.ArchiveBytes().size() > 1 && (location == 0 || location == 1))
        plan->notes.push_back(launcherPath + " extracts its embedded files " +
                              (location == 0 ? "beside itself" : "into a folder beside itself") + " (--extract-location " +
                              std::to_string(location) + "); below " + plan->prefix +
                              " only root may write: build it with --extract-location 2");
    return true;
}

}  // namespace

}  // namespace kv::pack
