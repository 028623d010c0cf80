// `kelvora-pack deb`: the package as dpkg-deb reads it back (control fields,
// files, modes, owners, the link, the maintainer scripts), its unit as
// systemd-analyze judges it, reproducible output, lintian where installed,
// and input Debian or systemd would refuse, refused before anything is
// written. Installing the packages is tested with the real Java runtime in
// the jvm suite.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/unit_names.h"
#include "icon_fixture.h"
#include "base/text.h"
#include "installers/deb_package.h"
#include "installers/deb_tree.h"
#include "linux_package_fixture.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

const EnvList kEpoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};

RunResult Deb(const std::vector<std::string>& args, const EnvList& env = kEpoch) {
    std::vector<std::string> all{"deb"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(ToolPath(), all, {}, env);
}

// `dpkg-deb --field`: the control fields.
std::map<std::string, std::string> Fields(const fs::path& deb) {
    RunResult r = RunProgram("/usr/bin/dpkg-deb", {"--field", deb.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fields;
    std::istringstream in(r.out);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == ' ') {
            fields[last] += "\n" + line;
            continue;
        }
        const std::size_t colon = line.find(": ");
        last = line.substr(0, colon);
        fields[last] = line.substr(colon + 2);
    }
    return fields;
}

// One entry of `dpkg-deb --contents`: "-rwxr-xr-x root/root 123 2023-11-14 22:13 ./opt/x/x".
struct Entry {
    std::string mode, owner, time, path, target;
};

std::map<std::string, Entry> Contents(const fs::path& deb) {
    RunResult r = RunProgram("/usr/bin/dpkg-deb", {"--contents", deb.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, Entry> entries;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Entry e;
        std::string size, date, clock;
        words >> e.mode >> e.owner >> size >> date >> clock >> e.path;
        e.time = date + " " + clock;
        std::string arrow;
        if (words >> arrow && arrow == "->") words >> e.target;
        if (e.path.size() > 2) e.path = e.path.substr(1);  // "./opt" -> "/opt"
        if (e.path.size() > 1 && e.path.back() == '/') e.path.pop_back();
        entries[e.path] = e;
    }
    return entries;
}

std::string ControlMember(const fs::path& deb, const std::string& name) {
    RunResult r = RunProgram("/usr/bin/dpkg-deb", {"--info", deb.string(), name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
}

// The package's files extracted below `dir`.
void Extract(const fs::path& deb, const fs::path& dir) {
    RunResult r = RunProgram("/usr/bin/dpkg-deb", {"-x", deb.string(), dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(PackDeb, LauncherWithServiceDesktopEntryAndFilesReadsBack) {
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme-orders",
                                           {"--service-name", "acme-orders", "--service-description", "Acme order intake",
                                            "--service-recovery", "restart:5;restart:30;none", "--service-stop-timeout", "40"});
    fs::create_directories(dir / "lib/sub");
    WriteText(dir / "lib/dep.jar", "dep");
    WriteText(dir / "lib/sub/more.jar", "more");
    WriteText(dir / "tool.sh", "#!/bin/sh\n");
    fs::permissions(dir / "tool.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const fixture::Data png = fixture::Png(48, 7);
    WriteBytes(dir / "icon.png", Bytes(png.begin(), png.end()));
    const fs::path deb = dir / "acme.deb";
    RunResult r = Deb({"--launcher", exe.string(), "-o", deb.string(), "--version", "2.5.7-1", "--maintainer",
                       "Jane Doe <jane@example.org>", "--depends", "libfoo1 (>= 1.2), libbar | libbaz", "--section", "java",
                       "--add", (dir / "lib").string(), "--add", (dir / "tool.sh").string() + "=bin/tool",
                       "--desktop", "--icon", (dir / "icon.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kelvora-pack: wrote " + deb.string() + " (acme-orders 2.5.7-1 amd64, 10 files, service acme-orders)\n");

    std::map<std::string, std::string> f = Fields(deb);
    EXPECT_EQ(f["Package"], "acme-orders");
    EXPECT_EQ(f["Version"], "2.5.7-1");
    EXPECT_EQ(f["Architecture"], "amd64");
    EXPECT_EQ(f["Maintainer"], "Jane Doe <jane@example.org>");
    // The C library at the highest symbol version the launcher names, as
    // readelf lists them; then Java and the given relations.
    RunResult versions = RunProgram("/usr/bin/readelf", {"--version-info", "--wide", StubPath("linux").string()});
    unsigned glibc = 0;
    for (std::size_t at = versions.out.find("GLIBC_2."); at != std::string::npos; at = versions.out.find("GLIBC_2.", at + 1))
        glibc = std::max(glibc, static_cast<unsigned>(std::strtoul(versions.out.c_str() + at + 8, nullptr, 10)));
    ASSERT_GT(glibc, 0u) << versions.out;
    const std::string& depends = f["Depends"];
    EXPECT_EQ(depends.rfind("libc6 (>= 2." + std::to_string(glibc) + ")", 0), 0u) << depends;
    const std::string tail = ", default-jre-headless | java-runtime-headless, libfoo1 (>= 1.2), libbar | libbaz";
    EXPECT_EQ(depends.substr(depends.size() - std::min(depends.size(), tail.size())), tail) << depends;
    EXPECT_EQ(f["Section"], "java");
    EXPECT_EQ(f["Description"].substr(0, f["Description"].find('\n')), "Acme order intake");
    EXPECT_FALSE(f["Installed-Size"].empty());

    std::map<std::string, Entry> c = Contents(deb);
    struct Want {
        std::string path, mode;
    } wants[] = {
        {"/opt/acme-orders/acme-orders", "-rwxr-xr-x"},
        {"/opt/acme-orders/lib/dep.jar", "-rw-r--r--"},
        {"/opt/acme-orders/lib/sub/more.jar", "-rw-r--r--"},
        {"/opt/acme-orders/bin/tool", "-rwxr-xr-x"},
        {"/opt/acme-orders/lib", "drwxr-xr-x"},
        {"/lib/systemd/system/acme-orders.service", "-rw-r--r--"},
        {"/usr/share/applications/acme-orders.desktop", "-rw-r--r--"},
        {"/usr/share/icons/hicolor/48x48/apps/acme-orders.png", "-rw-r--r--"},
        {"/usr/share/doc/acme-orders/copyright", "-rw-r--r--"},
        {"/usr/share/doc/acme-orders/changelog.Debian.gz", "-rw-r--r--"},
        {"/usr/bin/acme-orders", "lrwxrwxrwx"},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.path);
        ASSERT_TRUE(c.count(w.path));
        EXPECT_EQ(c[w.path].mode, w.mode);
    }
    EXPECT_EQ(c["/usr/bin/acme-orders"].target, "/opt/acme-orders/acme-orders");
    for (const auto& [path, e] : c) {
        EXPECT_EQ(e.owner, "root/root") << path;
        EXPECT_EQ(e.time, "2023-11-14 22:13") << path;  // SOURCE_DATE_EPOCH 1700000000
    }

    ScratchDir root;
    Extract(deb, root.path());
    EXPECT_EQ(ReadBytes(root / "opt/acme-orders/acme-orders"), ReadBytes(exe));
    EXPECT_EQ(ReadText(root / "usr/share/applications/acme-orders.desktop"),
              "[Desktop Entry]\nType=Application\nName=acme-orders\nComment=Acme order intake\nExec=acme-orders\n"
              "Icon=acme-orders\nTerminal=false\nCategories=Utility;\n");
    const std::string unit = ReadText(root / "lib/systemd/system/acme-orders.service");
    EXPECT_NE(unit.find("ExecStart=\"/opt/acme-orders/acme-orders\" \"-startlauncherinservicemode\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("RestartSec=5\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("TimeoutStopSec=50\n"), std::string::npos) << unit;

    // The maintainer scripts: executable, POSIX sh as dash reads it, and
    // naming the unit.
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        SCOPED_TRACE(script);
        const std::string text = ControlMember(deb, script);
        EXPECT_EQ(text.rfind("#!/bin/sh\nset -e\n", 0), 0u) << text;
        EXPECT_NE(text.find("acme-orders"), std::string::npos) << text;
        ScratchDir scratch;
        WriteText(scratch / "s", text);
        RunResult syntax = RunProgram("/bin/dash", {"-n", (scratch / "s").string()});
        EXPECT_EQ(syntax.status, 0) << syntax.err;
    }
    // dpkg-deb --info marks executable members with '*'.
    RunResult info = RunProgram("/usr/bin/dpkg-deb", {"--info", deb.string()});
    std::istringstream listing(info.out);
    std::string line;
    std::set<std::string> executable;
    while (std::getline(listing, line)) {
        std::istringstream words(line);
        std::string word, previous;
        while (words >> word) {
            if (previous == "*") executable.insert(word);
            previous = word;
        }
    }
    EXPECT_EQ(executable, (std::set<std::string>{"postinst", "postrm", "prerm"})) << info.out;
}

// Without a service, desktop entry or icon: only the launcher, its link and
// the documentation; a custom prefix moves everything.
TEST(PackDeb, PlainLauncherUnderAPrefix) {
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "tool");
    const fs::path deb = dir / "tool.deb";
    RunResult r = Deb({"--launcher", exe.string(), "-o", deb.string(), "--name", "acme-tool", "--version", "1:3.0~rc1",
                       "--maintainer", "Acme <ops@acme.example>", "--prefix", "/usr/lib/acme-tool/"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Entry> c = Contents(deb);
    std::set<std::string> files;
    for (const auto& [path, e] : c)
        if (e.mode[0] != 'd') files.insert(path);
    EXPECT_EQ(files, (std::set<std::string>{"/usr/lib/acme-tool/tool", "/usr/bin/acme-tool",
                                            "/usr/share/doc/acme-tool/copyright", "/usr/share/doc/acme-tool/changelog.gz"}));
    EXPECT_EQ(c["/usr/bin/acme-tool"].target, "/usr/lib/acme-tool/tool");
    std::map<std::string, std::string> f = Fields(deb);
    EXPECT_EQ(f["Version"], "1:3.0~rc1");
    EXPECT_EQ(f["Section"], "misc");
    const std::string java = ", default-jre-headless | java-runtime-headless";
    EXPECT_EQ(f["Depends"].substr(f["Depends"].size() - std::min(f["Depends"].size(), java.size())), java) << f["Depends"];
    RunResult scripts = RunProgram("/usr/bin/dpkg-deb", {"--info", deb.string(), "postinst"});
    EXPECT_NE(scripts.status, 0) << "no service, no maintainer script";
}

// A configuration file gives the same options: files relative to its
// folder, a list of relations, the desktop flag; the command line wins.
TEST(PackDeb, ConfigFileOptions) {
    ScratchDir dir;
    fs::create_directories(dir / "project/build");
    MakeLinuxLauncher(dir, "project/build/acme");
    WriteText(dir / "project/COPYING", "Copyright 2026 Acme\n");
    WriteText(dir / "project/deb.toml",
              "launcher = \"build/acme\"\nversion = \"3.1\"\nmaintainer = \"Acme <ops@acme.example>\"\n"
              "depends = [\"libfoo1\", \"libbar2 (>= 2.0)\"]\ndesktop = true\ncopyright = \"COPYING\"\nsection = \"net\"\n");
    const fs::path deb = dir / "acme.deb";
    RunResult r = Deb({"--config", (dir / "project/deb.toml").string(), "-o", deb.string(), "--section", "java"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> f = Fields(deb);
    EXPECT_EQ(f["Version"], "3.1");
    EXPECT_EQ(f["Section"], "java");
    const std::string tail = ", libfoo1, libbar2 (>= 2.0)";
    EXPECT_EQ(f["Depends"].substr(f["Depends"].size() - std::min(f["Depends"].size(), tail.size())), tail) << f["Depends"];
    std::map<std::string, Entry> c = Contents(deb);
    EXPECT_TRUE(c.count("/usr/share/applications/acme.desktop"));
    ScratchDir root;
    Extract(deb, root.path());
    EXPECT_EQ(ReadText(root / "usr/share/doc/acme/copyright"), "Copyright 2026 Acme\n");
}

// The unit as systemd judges it, with the package's own files: verify wants
// the ExecStart program to exist, and a root of its own (--root) lacks the
// system's targets, so a copy of the unit whose ExecStart leads into the
// extracted tree is verified. Parse problems are warnings on standard error
// with status 0, so standard error must be empty.
TEST(PackDeb, UnitPassesSystemdAnalyzeVerify) {
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    ScratchDir dir;
    struct Case {
        const char* label;
        std::vector<std::string> settings;
    } cases[] = {
        {"defaults", {"--service-name", "acme"}},
        {"recovery, dependencies, a named account",
         {"--service-name", "acme.orders_2", "--service-description", "Acme 100% orders", "--service-recovery",
          "restart:10;restart:60;none", "--service-dependencies", "postgresql;bad name", "--service-account", "acme"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path exe = MakeLinuxLauncher(dir, "acme", c.settings);
        const fs::path deb = dir / "acme.deb";
        RunResult r = Deb({"--launcher", exe.string(), "-o", deb.string(), "--version", "1.0", "--maintainer", "A <a@b.c>"});
        ASSERT_EQ(r.status, 0) << r.err;
        ScratchDir root;
        Extract(deb, root.path());
        fs::path unit;
        for (const auto& e : fs::directory_iterator(root / "lib/systemd/system")) unit = e.path();
        std::string text = ReadText(unit);
        const std::string exec = "ExecStart=\"/opt/acme/acme\"";
        ASSERT_NE(text.find(exec), std::string::npos) << text;
        text.replace(text.find(exec), exec.size(), "ExecStart=\"" + root.path().string() + "/opt/acme/acme\"");
        ScratchDir copy;
        WriteText(copy / unit.filename().string(), text);
        RunResult v = RunProgram("/usr/bin/systemd-analyze", {"verify", "--man=no", (copy / unit.filename().string()).string()});
        EXPECT_EQ(v.status, 0) << v.out << v.err << text;
        EXPECT_EQ(v.err, "") << text;
    }
}

// The maintainer scripts run by dash as dpkg runs them, with recording
// systemctl, deb-systemd-helper and deb-systemd-invoke first on PATH
// (was-enabled answers as KV_WAS_ENABLED says), in a mount namespace of
// their own whose /run, /var/lib and /var/cache are empty tmpfs folders:
// /run/systemd/system there or not decides whether systemd "runs", and
// purge meets the folders a dynamic user's unit makes (private/ folders of
// a dynamic owner, links to them).
struct ScriptBed {
    ScratchDir dir;
    fs::path control;

    explicit ScriptBed(const std::vector<std::string>& options) {
        const fs::path exe = MakeLinuxLauncher(dir, "acme", options);
        const fs::path deb = dir / "acme.deb";
        EXPECT_EQ(Deb({"--launcher", exe.string(), "-o", deb.string(), "--version", "1.0", "--maintainer", "A <a@b.c>"}).status, 0);
        control = dir / "control";
        EXPECT_EQ(RunProgram("/usr/bin/dpkg-deb", {"-e", deb.string(), control.string()}).status, 0);
        fs::create_directories(dir / "bin");
        for (const char* tool : {"systemctl", "deb-systemd-invoke", "getent", "adduser"})
            WriteText(dir / "bin" / tool, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"$KV_LOG\"\n");
        WriteText(dir / "bin/deb-systemd-helper",
                  "#!/bin/sh\necho \"deb-systemd-helper $*\" >> \"$KV_LOG\"\n"
                  "[ \"$2\" != was-enabled ] || [ \"$KV_WAS_ENABLED\" = yes ]\n");
        // The named account of the tests has the id 4242.
        WriteText(dir / "bin/id", "#!/bin/sh\n[ \"$2\" = acme ] && echo 4242\n");
        for (const char* tool : {"systemctl", "deb-systemd-invoke", "deb-systemd-helper", "getent", "adduser", "id"})
            fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
    }

    // Runs `setup`, then SCRIPT ARGUMENT PREVIOUS, then `after`, as root in
    // the namespace; the calls recorded come to *calls.
    RunResult Run(const std::string& setup, const std::string& script, const std::string& argument,
                  const std::string& previous, const std::string& after, std::string* calls, bool wasEnabled = true) {
        const fs::path log = dir / "calls";
        fs::remove(log);
        const std::string text =
            "set -e; mount --make-rprivate /; for d in /run /var/lib /var/cache; do mount -t tmpfs none $d; done; " +
            (setup.empty() ? "true" : setup) + "; PATH=\"$KV_BIN:$PATH\" /bin/dash \"$KV_SCRIPT\" \"$KV_ARG\" $KV_PREVIOUS; " + after;
        RunResult r = RunProgram("/usr/bin/unshare", {"-m", "/bin/sh", "-c", text}, {},
                                 {{"KV_LOG", log.string()}, {"KV_BIN", (dir / "bin").string()},
                                  {"KV_SCRIPT", (control / script).string()}, {"KV_ARG", argument},
                                  {"KV_PREVIOUS", previous}, {"KV_WAS_ENABLED", wasEnabled ? "yes" : "no"}});
        *calls = fs::exists(log) ? ReadText(log) : "";
        return r;
    }
};

// What a dynamic user's unit leaves: private/ folders of a dynamic owner and
// links to them; and another program's folder beside them.
const char* const kDynamicFolders =
    "for d in /var/lib /var/cache; do mkdir -p $d/private/acme-svc; chown 61200 $d/private/acme-svc; "
    "ln -s private/acme-svc $d/acme-svc; done; mkdir -p /var/lib/other";
const char* const kFoldersLeft =
    "for d in /var/lib/acme-svc /var/lib/private/acme-svc /var/cache/acme-svc /var/cache/private/acme-svc; do "
    "if [ -e $d ] || [ -L $d ]; then echo kept; else echo gone; fi; done; [ -d /var/lib/other ]";

TEST(PackDeb, MaintainerScriptsEnableAsDebianDoesAndStartOnlyWhereSystemdRuns) {
    if (RunProgram("/usr/bin/unshare", {"-m", "true"}).status != 0) GTEST_SKIP() << "no mount namespace here (unshare -m)";
    ScriptBed bed({"--service-name", "acme-svc"});
    const std::string enable = "deb-systemd-helper unmask acme-svc.service\ndeb-systemd-helper --quiet was-enabled acme-svc.service\n"
                               "deb-systemd-helper enable acme-svc.service\n";
    const std::string reload = "systemctl --system daemon-reload\n";
    struct Case {
        const char* script;
        const char* argument;
        const char* previous;  // the version configured before, for postinst
        bool systemd;
        bool wasEnabled;       // what deb-systemd-helper knows of the administrator's choice
        std::string calls;
        const char* varLeft;  // what stays of the service's folders
    } cases[] = {
        {"postinst", "configure", "", true, true, enable + reload + "deb-systemd-invoke start acme-svc.service\n", "kept"},
        // A reinstall after dpkg -r, or an upgrade: enabled again unless the administrator disabled it.
        {"postinst", "configure", "0.9", true, true, enable + reload + "deb-systemd-invoke restart acme-svc.service\n", "kept"},
        {"postinst", "configure", "0.9", true, false,
         "deb-systemd-helper unmask acme-svc.service\ndeb-systemd-helper --quiet was-enabled acme-svc.service\n"
         "deb-systemd-helper update-state acme-svc.service\n" + reload + "deb-systemd-invoke restart acme-svc.service\n", "kept"},
        // A chroot or image build: enabled all the same, started by the system's boot.
        {"postinst", "configure", "", false, true, enable, "kept"},
        {"prerm", "remove", "", true, true, "deb-systemd-invoke stop acme-svc.service\n", "kept"},
        {"prerm", "remove", "", false, true, "", "kept"},
        {"prerm", "upgrade", "", true, true, "deb-systemd-invoke stop acme-svc.service\n", "kept"},
        {"postrm", "remove", "", true, true, "deb-systemd-helper mask acme-svc.service\n" + reload, "kept"},
        {"postrm", "purge", "", true, true,
         "deb-systemd-helper purge acme-svc.service\ndeb-systemd-helper unmask acme-svc.service\n" + reload, "gone"},
        {"postrm", "purge", "", false, true,
         "deb-systemd-helper purge acme-svc.service\ndeb-systemd-helper unmask acme-svc.service\n", "gone"},
        {"postrm", "upgrade", "", true, true, "", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.argument + " " + c.previous + (c.systemd ? " under systemd" : " without systemd"));
        std::string calls;
        RunResult r = bed.Run(std::string(c.systemd ? "mkdir -p /run/systemd/system; " : "") + kDynamicFolders, c.script,
                              c.argument, c.previous, kFoldersLeft, &calls, c.wasEnabled);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string left = std::string(c.varLeft) + "\n";
        EXPECT_EQ(r.out, left + left + left + left) << r.err;
        EXPECT_EQ(calls, c.calls);
    }
}

// Purge removes a folder of the service's name only when the unit made it:
// with the owner the unit gives it, and not there before the package's
// first configuration (which postinst records). The system's own folder
// (a service named dpkg would find /var/lib/dpkg) and another program's stay.
TEST(PackDeb, PurgeRemovesOnlyTheFoldersTheUnitMade) {
    if (RunProgram("/usr/bin/unshare", {"-m", "true"}).status != 0) GTEST_SKIP() << "no mount namespace here (unshare -m)";
    ScriptBed dynamic({"--service-name", "acme-svc"});
    ScriptBed named({"--service-name", "acme-svc", "--service-account", "acme"});
    const std::string record = "/var/lib/kelvora-pack/acme.found";
    struct Case {
        const char* what;
        ScriptBed* bed;
        std::string setup;  // before postrm purge
        const char* left;   // /var/lib/acme-svc, its private/ folder, the same in /var/cache
    } cases[] = {
        {"a dynamic user's folders", &dynamic, kDynamicFolders, "gone gone gone gone"},
        {"root's folders of that name", &dynamic, "mkdir -p /var/lib/acme-svc /var/cache/private/acme-svc /var/lib/other",
         "kept gone gone kept"},
        {"a link elsewhere", &dynamic, "mkdir -p /var/lib/other; ln -s other /var/lib/acme-svc", "kept gone gone gone"},
        {"a dynamic owner, there before the package", &dynamic,
         std::string(kDynamicFolders) + "; mkdir -p /var/lib/kelvora-pack; echo /var/lib/acme-svc > " + record,
         "kept kept gone gone"},
        {"the named account's folders", &named,
         "mkdir -p /var/lib/acme-svc /var/cache/acme-svc /var/lib/other; chown 4242 /var/lib/acme-svc /var/cache/acme-svc",
         "gone gone gone gone"},
        {"another owner's folder, for the named account", &named,
         "mkdir -p /var/lib/acme-svc /var/cache/acme-svc /var/lib/other; chown 4242 /var/cache/acme-svc",
         "kept gone gone gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string calls;
        RunResult r = c.bed->Run(c.setup, "postrm", "purge", "", std::string(kFoldersLeft) + "; [ ! -e " + record + " ]", &calls);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string left = r.out;
        for (char& ch : left) ch = ch == '\n' ? ' ' : ch;
        EXPECT_EQ(left, std::string(c.left) + " ") << r.err;
    }

    // postinst's record: what was there at the first configuration, nothing
    // on an upgrade from a version without it, an existing record kept.
    struct Record {
        const char* what;
        std::string setup;
        const char* previous;
        const char* text;
    } records[] = {
        {"first install, nothing there", "", "", ""},
        {"first install, folders there", "mkdir -p /var/lib/acme-svc /var/cache/private/acme-svc", "",
         "/var/lib/acme-svc\n/var/cache/acme-svc\n"},
        {"upgrade", "mkdir -p /var/lib/acme-svc", "0.9", ""},
        {"a record kept", "mkdir -p /var/lib/acme-svc /var/lib/kelvora-pack; echo old > " + record, "", "old\n"},
    };
    for (const Record& c : records) {
        SCOPED_TRACE(c.what);
        std::string calls;
        RunResult r = dynamic.Run(c.setup, "postinst", "configure", c.previous, "cat " + record, &calls);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text);
    }
}

// A service of a named Linux account: the package depends on adduser, and
// its postinst makes the account as a system user where the machine has
// none of that name (getent says so), and leaves an existing one alone. A
// dynamic user's package does neither.
TEST(PackDeb, ANamedServiceAccountIsMadeWhereTheMachineHasNone) {
    if (RunProgram("/usr/bin/unshare", {"-m", "true"}).status != 0) GTEST_SKIP() << "no mount namespace here (unshare -m)";
    ScratchDir dir;
    const fs::path named = MakeLinuxLauncher(dir, "acme", {"--service-name", "acme-svc", "--service-account", "acme"});
    const fs::path deb = dir / "acme.deb";
    ASSERT_EQ(Deb({"--launcher", named.string(), "-o", deb.string(), "--version", "1.0", "--maintainer", "A <a@b.c>"}).status, 0);
    EXPECT_NE((", " + Fields(deb)["Depends"] + ",").find(", adduser,"), std::string::npos) << Fields(deb)["Depends"];
    ASSERT_EQ(RunProgram("/usr/bin/dpkg-deb", {"-e", deb.string(), (dir / "control").string()}).status, 0);
    fs::create_directories(dir / "bin");
    // getent answers as KV_KNOWN says; adduser and the systemd tools record their calls.
    WriteText(dir / "bin/getent", "#!/bin/sh\necho \"getent $*\" >> \"$KV_LOG\"\n[ \"$KV_KNOWN\" = yes ] || exit 2\n");
    WriteText(dir / "bin/adduser", "#!/bin/sh\necho \"adduser $*\" >> \"$KV_LOG\"\n");
    for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"})
        WriteText(dir / "bin" / tool, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"$KV_LOG\"\n");
    for (const char* tool : {"getent", "adduser", "systemctl", "deb-systemd-helper", "deb-systemd-invoke"})
        fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
    const std::string enabled = "deb-systemd-helper unmask acme-svc.service\ndeb-systemd-helper --quiet was-enabled acme-svc.service\n"
                                "deb-systemd-helper enable acme-svc.service\nsystemctl --system daemon-reload\n";
    struct Case {
        const char* known;
        const char* argument;
        std::string calls;
    } cases[] = {
        {"no", "configure",
         "getent passwd acme\nadduser --system --group --quiet --home /var/lib/acme-svc --no-create-home acme\n" + enabled +
             "deb-systemd-invoke start acme-svc.service\n"},
        {"yes", "configure", "getent passwd acme\n" + enabled + "deb-systemd-invoke start acme-svc.service\n"},
        // No account is made on an aborted upgrade; the service runs on.
        {"no", "abort-upgrade", enabled + "deb-systemd-invoke start acme-svc.service\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + ", account known: " + c.known);
        const fs::path log = dir / "calls";
        fs::remove(log);
        const std::string script =
            "set -e; mount --make-rprivate /; for d in /run /var/lib /var/cache; do mount -t tmpfs none $d; done; "
            "mkdir -p /run/systemd/system; "
            "PATH=\"$KV_BIN:$PATH\" /bin/dash \"$KV_SCRIPT\" \"$KV_ARG\"";
        RunResult r = RunProgram("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script}, {},
                                 {{"KV_LOG", log.string()}, {"KV_BIN", (dir / "bin").string()},
                                  {"KV_SCRIPT", (dir / "control/postinst").string()}, {"KV_ARG", c.argument},
                                  {"KV_KNOWN", c.known}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(fs::exists(log) ? ReadText(log) : "", c.calls);
    }

    // A dynamic user: no adduser, no account made.
    const fs::path dynamic = MakeLinuxLauncher(dir, "dyn", {"--service-name", "dyn-svc"});
    const fs::path dynamicDeb = dir / "dyn.deb";
    ASSERT_EQ(
        Deb({"--launcher", dynamic.string(), "-o", dynamicDeb.string(), "--version", "1.0", "--maintainer", "A <a@b.c>"})
            .status,
        0);
    EXPECT_EQ(Fields(dynamicDeb)["Depends"].find("adduser"), std::string::npos) << Fields(dynamicDeb)["Depends"];
    ASSERT_EQ(RunProgram("/usr/bin/dpkg-deb", {"-e", dynamicDeb.string(), (dir / "dyn-control").string()}).status, 0);
    EXPECT_EQ(ReadText(dir / "dyn-control/postinst").find("adduser"), std::string::npos);
}

// The same input and SOURCE_DATE_EPOCH give the same bytes; another time
// gives another package.
TEST(PackDeb, ReproducibleWithSourceDateEpoch) {
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme", {"--service-name", "acme"});
    fs::create_directories(dir / "lib");
    WriteText(dir / "lib/a.jar", "a");
    WriteText(dir / "lib/b.jar", "b");
    auto build = [&](const std::string& out, const std::string& epoch) {
        RunResult r = Deb({"--launcher", exe.string(), "-o", (dir / out).string(), "--version", "1.0", "--maintainer",
                           "A <a@b.c>", "--add", (dir / "lib").string()},
                          {{"SOURCE_DATE_EPOCH", epoch}});
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadBytes(dir / out);
    };
    const Bytes first = build("1.deb", "1600000000");
    // Files touched since: their times must not reach the package.
    fs::last_write_time(dir / "lib/a.jar", fs::file_time_type::clock::now());
    const Bytes second = build("2.deb", "1600000000");
    EXPECT_EQ(first, second);
    EXPECT_NE(first, build("3.deb", "1600086400"));
}

// Every file below `dir` with its bytes and mode.
std::map<std::string, std::pair<Bytes, fs::perms>> Snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<Bytes, fs::perms>> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[fs::relative(e.path(), dir).string()] = {e.is_regular_file() ? ReadBytes(e.path()) : Bytes(),
                                                       e.symlink_status().permissions()};
    return files;
}

// An image's runtime: its ELF program and library go into the package as
// strip --strip-unneeded leaves them, and the size they take then is the
// Installed-Size; the launcher, the runtime's other files and the ELF objects
// outside it go in as they are; the image folder itself is not touched; the
// package is the same bytes each time.
TEST(PackDeb, ImageRuntimeIsStrippedInThePackageOnly) {
    ScratchDir dir;
    const fs::path image = MakeImage(dir, "app");
    const auto before = Snapshot(image);
    auto build = [&](const std::string& out) {
        RunResult r = Deb({"--image", image.string(), "-o", (dir / out).string(), "--version", "1.0", "--maintainer",
                           "A <a@b.c>"});
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadBytes(dir / out);
    };
    const Bytes first = build("1.deb");
    EXPECT_EQ(build("2.deb"), first);
    EXPECT_TRUE(Snapshot(image) == before) << "the image folder was changed";

    ScratchDir root;
    Extract(dir / "1.deb", root.path());
    const fs::path installed = root / "opt/acme";
    ScratchDir reference;
    RunResult stripped = RunProgram("/usr/bin/strip", {"--strip-unneeded", "-o", (reference / "java").string(), UnstrippedElf().string()});
    ASSERT_EQ(stripped.status, 0) << stripped.err;
    const Bytes expected = ReadBytes(reference / "java");
    ASSERT_LT(expected.size(), fs::file_size(UnstrippedElf()));
    EXPECT_TRUE(ReadBytes(installed / "runtime/bin/java") == expected);
    EXPECT_TRUE(ReadBytes(installed / "runtime/lib/libjava.so") == expected);
    for (const char* same : {"acme", "runtime/lib/modules", "runtime/release", "runtime/bin/helper.sh", "lib/native.so", "lib/app.jar"}) {
        SCOPED_TRACE(same);
        EXPECT_TRUE(ReadBytes(installed / same) == ReadBytes(image / same));
    }
    std::map<std::string, Entry> c = Contents(dir / "1.deb");
    EXPECT_EQ(c["/opt/acme/runtime/bin/java"].mode, "-rwxr-xr-x");
    EXPECT_EQ(c["/opt/acme/runtime/lib/libjava.so"].mode, "-rw-r--r--");
    EXPECT_EQ(c["/opt/acme/runtime/bin/java"].time, "2023-11-14 22:13");

    // Installed-Size: KiB of the files as packaged (each rounded up), one
    // for each folder and one for the link (usr/bin holds the link alone).
    unsigned long long kib = 0;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
        if (e.is_symlink()) continue;
        kib += e.is_directory() ? 1 : (e.file_size() + 1023) / 1024;
    }
    EXPECT_EQ(Fields(dir / "1.deb")["Installed-Size"], std::to_string(kib));
}

// An image's trained file: a trained cache goes in as it is; a trained
// archive is trained again at the installed path, and where that cannot be
// (no record of its training; a training run that fails there: this
// runtime cannot start) a warning says so and the package leaves it out
// rather than carry a file its VM would refuse. The image is left as it was.
TEST(PackDeb, ATrainedFileGoesInAsItIsOrIsLeftOut) {
    struct Case {
        const char* name;
        const char* kind;
        const char* record;  // lib/kelvora-training, or nullptr
        bool shipped;
        const char* warning;
    } cases[] = {
        {"a trained cache", "trained cache", nullptr, true, nullptr},
        {"an archive without its record", "trained archive", nullptr, false, "the image keeps no record of its training (lib/kelvora-training"},
        {"an archive whose training fails there", "trained archive", "kelvora training 1\ntimeout 30\nrun \"x\"\n", false,
         "cannot be trained at /opt/acme here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path image = MakeImage(dir, "app");
        const std::string key = std::string("kelvora trained archive 1\n") + c.kind + "\n0123456789abcdef\n70000\n";
        WriteText(image / "lib/kelvora-trained.jsa", std::string(70000, 'a'));
        WriteText(image / "lib/kelvora-trained.jsa.key", key);
        if (c.record) WriteText(image / "lib/kelvora-training", c.record);
        const auto before = Snapshot(image);
        RunResult r = Deb({"--image", image.string(), "-o", (dir / "app.deb").string(), "--version", "1.0", "--maintainer",
                           "A <a@b.c>"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Snapshot(image) == before) << "the image folder was changed";
        std::map<std::string, Entry> contents = Contents(dir / "app.deb");
        EXPECT_EQ(contents.count("/opt/acme/lib/kelvora-trained.jsa"), c.shipped ? 1u : 0u);
        EXPECT_EQ(contents.count("/opt/acme/lib/kelvora-trained.jsa.key"), c.shipped ? 1u : 0u);
        if (c.warning) {
            EXPECT_NE(r.err.find("warning: deb: the image's trained archive is left out: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
            ScratchDir root;
            Extract(dir / "app.deb", root.path());
            EXPECT_EQ(ReadText(root / "opt/acme/lib/kelvora-trained.jsa.key"), key);
        }
    }
}

// The strip and dpkg-shlibdeps programs: named by --strip and
// --dpkg-shlibdeps, else found on PATH; missing or failing, the package is
// refused and nothing is left behind. A launcher's package strips nothing
// and needs neither.
TEST(PackDeb, StripMissingOrFailingWritesNothing) {
    ScratchDir dir;
    const fs::path image = MakeImage(dir, "app");
    const fs::path broken = MakeImage(dir, "broken");
    WriteText(broken / "runtime/lib/libbroken.so", std::string("\x7f" "ELF", 4) + " but nothing an ELF object holds");
    const fs::path exe = MakeLinuxLauncher(dir, "plain");
    const std::vector<std::string> good = {"--version", "1.0", "--maintainer", "A <a@b.c>", "--dpkg-deb", "/usr/bin/dpkg-deb",
                                           "-o", (dir / "out.deb").string()};
    // A PATH with what dpkg-deb and dpkg-shlibdeps run, without strip; one
    // with strip, without dpkg-shlibdeps.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "bin2");
    for (const char* tool : {"dpkg-deb", "tar", "xz", "dpkg-shlibdeps", "objdump", "dpkg-query", "dpkg", "perl"})
        if (fs::exists(fs::path("/usr/bin") / tool)) fs::create_symlink(fs::path("/usr/bin") / tool, dir / "bin" / tool);
    for (const char* tool : {"dpkg-deb", "tar", "xz", "strip"})
        if (fs::exists(fs::path("/usr/bin") / tool)) fs::create_symlink(fs::path("/usr/bin") / tool, dir / "bin2" / tool);
    const EnvList noStrip = {{"SOURCE_DATE_EPOCH", "1700000000"}, {"PATH", (dir / "bin").string()}};
    const EnvList noShlibdeps = {{"SOURCE_DATE_EPOCH", "1700000000"}, {"PATH", (dir / "bin2").string()}};
    struct Case {
        std::vector<std::string> args;
        EnvList env;
        int status;
        std::string message;
    } cases[] = {
        {{"--image", image.string()}, noStrip, 1, "strip not found on PATH, which strips the image's runtime in the package"},
        {{"--image", image.string(), "--strip", (dir / "nostrip").string()}, kEpoch, 1, "not an executable program"},
        {{"--image", broken.string()}, kEpoch, 1, "strip failed (exit status 1) on the runtime's programs and libraries"},
        {{"--image", image.string(), "--strip", "/usr/bin/strip"}, noStrip, 0, ""},
        {{"--image", image.string()}, noShlibdeps, 1,
         "dpkg-shlibdeps not found on PATH, which finds the packages the image's runtime needs"},
        {{"--image", image.string(), "--dpkg-shlibdeps", (dir / "none").string()}, kEpoch, 1, "not an executable program"},
        {{"--image", image.string(), "--dpkg-shlibdeps", "/bin/false"}, kEpoch, 1,
         "dpkg-shlibdeps failed (exit status 1) on the runtime's programs and libraries"},
        {{"--launcher", exe.string(), "--add", (image / "runtime").string() + "=runtime"}, noShlibdeps, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), good.begin(), good.end());
        RunResult r = Deb(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(dir / "out.deb"), c.status == 0);
        if (c.status == 0 && c.args[0] == "--launcher") {
            // Not an image: the runtime's program goes in as it is.
            ScratchDir root;
            Extract(dir / "out.deb", root.path());
            EXPECT_TRUE(ReadBytes(root / "opt/plain/runtime/bin/java") == ReadBytes(image / "runtime/bin/java"));
        }
        fs::remove(dir / "out.deb");
    }
    for (const std::string& name : dir.Entries()) EXPECT_NE(name[0], '.') << "left behind: " << name;
}

// Input the package cannot carry: refused with the reason, the output not
// written and no staging folder left behind.
TEST(PackDeb, RefusedInputWritesNothing) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme");
    const fs::path badService = MakeLinuxLauncher(dir, "svc", {"--service-name", "acme orders"});
    const fs::path windows = dir / "acme.exe";
    ASSERT_EQ(Pack({"build", "--target", "win64", "-o", windows.string(), "--main-class", "a.B"}).status, 0);
    const fixture::Data wide = fixture::Png(16, 1);
    Bytes oblong(wide.begin(), wide.end());
    oblong[23] = 32;  // the IHDR height
    WriteBytes(dir / "oblong.png", oblong);
    WriteText(dir / "not.png", "GIF89a");
    const std::vector<std::string> good = {"--version", "1.0", "--maintainer", "A <a@b.c>"};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--name", "Acme"}, 2, "--name \"Acme\": a package name starts with a lower-case letter or a digit"},
        {{"--name", "a"}, 2, "at least two characters"},
        {{"--name", "acme_orders"}, 2, "only lower-case letters, digits and \"+-.\""},
        {{"--name", "-acme"}, 2, "starts with a lower-case letter or a digit"},
        {{"--version", "v1.0"}, 2, "--version \"v1.0\": a version starts with a digit"},
        {{"--version", "1.0-"}, 2, "the revision after the last '-' is empty"},
        {{"--version", "x:1.0"}, 2, "the epoch before ':' is a whole number"},
        {{"--version", "1.0_beta"}, 2, "only letters, digits and \".+~-\""},
        {{"--version", "1:2:3"}, 2, "one ':' at most"},
        {{"--version", "1.0-r_1"}, 2, "the revision after the last '-' holds only"},
        {{"--maintainer", "Jane Doe"}, 2, "give a name and an e-mail address"},
        {{"--maintainer", "<jane@example.org>"}, 2, "give a name and an e-mail address"},
        {{"--depends", "Libfoo"}, 2, "--depends \"Libfoo\": \"Libfoo\": a package name starts"},
        {{"--depends", "libfoo (1.0)"}, 2, "needs one of << <= = >= >>"},
        {{"--depends", "libfoo (>= x)"}, 2, "a version starts with a digit"},
        {{"--section", "Java Apps"}, 2, "--section \"Java Apps\""},
        {{"--description", "two\nlines"}, 2, "one line of text"},
        {{"--prefix", "opt/acme"}, 2, "give an absolute folder"},
        {{"--prefix", "/usr"}, 2, "a folder of the system itself"},
        {{"--prefix", "/opt/../etc"}, 2, "\"..\" parts are not taken"},
        {{"--icon", (dir / "oblong.png").string(), "--desktop"}, 2, "a 16x32 image; icon themes take square ones"},
        {{"--icon", (dir / "not.png").string(), "--desktop"}, 1, "not a PNG image"},
        {{"--icon", (dir / "not.png").string()}, 2, "--icon is shown by the desktop entry: give --desktop as well"},
        {{"--add", (dir / "acme").string() + "=../x"}, 2, "\"..\" is not a name"},
        {{"--add", (dir / "acme").string() + "=doc\x01"}, 2, "holds a control character"},
        {{"--add", (dir / "missing").string()}, 1, "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"--launcher", exe.string(), "-o", (dir / "out.deb").string()};
        for (std::size_t i = 0; i < good.size(); i += 2)
            if (std::find(c.args.begin(), c.args.end(), good[i]) == c.args.end()) args.insert(args.end(), {good[i], good[i + 1]});
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Deb(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.deb"));
    }
    // Whole inputs: a Windows launcher, a service no unit can name, a missing
    // maintainer or version.
    struct Whole {
        std::vector<std::string> args;
        int status;
        std::string message;
    } wholes[] = {
        {{"--launcher", windows.string(), "--version", "1.0", "--maintainer", "A <a@b.c>"}, 1,
         "a Windows launcher; a Debian package installs a Linux one"},
        {{"--launcher", badService.string(), "--version", "1.0", "--maintainer", "A <a@b.c>"}, 2,
         "the service name \"acme orders\" cannot name a systemd unit: a unit name holds only letters, digits"},
        {{"--launcher", exe.string(), "--version", "1.0"}, 2, "--maintainer is required"},
        {{"--launcher", exe.string(), "--maintainer", "A <a@b.c>"}, 2, "--version is required"},
        {{"--image", dir.path().string(), "--version", "1.0", "--maintainer", "A <a@b.c>"}, 1,
         "not an image written by kelvora-pack image"},
        {{"--version", "1.0", "--maintainer", "A <a@b.c>"}, 2, "give --launcher"},
    };
    for (const Whole& w : wholes) {
        SCOPED_TRACE(w.message);
        std::vector<std::string> args = w.args;
        args.insert(args.end(), {"-o", (dir / "out.deb").string()});
        RunResult r = Deb(args);
        EXPECT_EQ(r.status, w.status) << r.err;
        EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.deb"));
    }
    for (const std::string& name : dir.Entries()) EXPECT_NE(name[0], '.') << "left behind: " << name;
}

// What dpkg-shlibdeps found joins the Depends field once per relation; it
// takes the place of the launcher's own relation on the same package (it
// read the launcher too), never of one the user gave or of alternatives.
TEST(PackDeb, RuntimeRelationsJoinTheDependsField) {
    const std::vector<std::string> launcher = {"libc6 (>= 2.17)"};
    struct Case {
        const char* depends;
        const char* found;
        const char* merged;
    } cases[] = {
        {"", "libasound2 (>= 1.0.16), libc6 (>= 2.34)", "libasound2 (>= 1.0.16), libc6 (>= 2.34)"},
        {"libc6 (>= 2.17)", "libc6 (>= 2.34), libx11-6", "libc6 (>= 2.34), libx11-6"},
        {"libc6 (>= 2.17)", "libx11-6", "libc6 (>= 2.17), libx11-6"},
        {"libc6 (>= 2.17), libc6 (>= 2.40), a | libc6", "libc6 (>= 2.34)", "libc6 (>= 2.40), a | libc6, libc6 (>= 2.34)"},
        {"libx11-6, adduser", "libx11-6", "libx11-6, adduser"},
        {"adduser", "", "adduser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.depends) + " + " + c.found);
        EXPECT_EQ(MergeDepends(c.depends, launcher, c.found), c.merged);
    }
}

// Debian's own names and versions, against the module's rules directly:
// what dpkg takes and what it refuses.
// A package's service must not be named after what a Debian system keeps
// for itself: its postrm purges /var/lib/NAME and /var/cache/NAME, and its
// unit would own them. The fixed list, ':' and what the build machine has
// in /var/lib are refused before anything is written.
TEST(PackDeb, ServiceNamesDebianUsesAreRefused) {
    ScratchDir dir;
    // A folder of this machine's /var/lib that the fixed list does not name.
    std::string machine;
    for (const auto& e : fs::directory_iterator("/var/lib")) {
        std::string why;
        const std::string name = e.path().filename().string();
        if (UnitNameAllowed(name, &why)) machine = name;
    }
    struct Case {
        std::string name;
        std::string message;
    } cases[] = {
        {"dpkg", "Debian uses \"dpkg\" for its own folders or units"},
        {"private", "Debian uses \"private\""},
        {"lock", "Debian uses \"lock\""},
        {"systemd-acme", "Debian uses"},
        {"acme:main", "a unit name holds only letters, digits and \"-_.\""},
        {"..", "a unit name starts with a letter, a digit or '_'"},
        {machine, "the build machine has /var/lib/" + machine},
    };
    for (const Case& c : cases) {
        if (c.name.empty()) continue;  // nothing of /var/lib here outside the list
        SCOPED_TRACE(c.name);
        const fs::path exe = MakeLinuxLauncher(dir, "acme", {"--service-name", c.name});
        RunResult r = Deb({"--launcher", exe.string(), "-o", (dir / "out.deb").string(), "--version", "1.0",
                           "--maintainer", "A <a@b.c>"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("the service name \"" + c.name + "\" cannot name a systemd unit: " + c.message),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.deb"));
    }
}

// The package's unit is the install switch's: with service-arguments the
// name, description and start type follow the switch, as the service mode
// reads them (the package used to leave them out, so its service started
// without a name).
TEST(PackDeb, UnitCarriesTheServiceArguments) {
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme", {"--service-name", "acme-svc", "--service-arguments", "1",
                                                         "--service-description", "Acme's server", "--manual-start", "1"});
    const fs::path deb = dir / "acme.deb";
    RunResult r = Deb({"--launcher", exe.string(), "-o", deb.string(), "--version", "1.0", "--maintainer", "A <a@b.c>"});
    ASSERT_EQ(r.status, 0) << r.err;
    Extract(deb, dir / "root");
    const std::string unit = ReadText(dir / "root/lib/systemd/system/acme-svc.service");
    EXPECT_NE(unit.find("\nExecStart=\"/opt/acme/acme\" \"-startlauncherinservicemode\" \"acme-svc\" \"Acme's server\" "
                        "\"0\"\n"),
              std::string::npos)
        << unit;
}

TEST(PackDeb, NameAndVersionRules) {
    struct Case {
        const char* text;
        bool name, version;
    } cases[] = {
        {"acme", true, false},       {"a0", true, false},      {"0ad", true, true},       {"g++", true, false},
        {"lib.x-y+z", true, false},  {"1.0", true, true},      {"1.0-1", true, true},     {"2:1.0~rc1-0.1", false, true},
        {"1.0-a-b", true, true},     {"0", false, true},       {"1.0+dfsg", true, true},  {"Acme", false, false},
        {"", false, false},          {"1.0 ", false, false},   {":1.0", false, false},    {"1.0-1:2", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        std::string why;
        EXPECT_EQ(DebNameAllowed(c.text, &why), c.name) << why;
        EXPECT_EQ(DebVersionAllowed(c.text, &why), c.version) << why;
    }
}

// lintian's errors ("E: " lines) about a package.
std::string LintianErrors(const fs::path& deb) {
    RunResult l = RunProgram("/usr/bin/lintian", {"--no-cfg", deb.string()});
    std::istringstream in(l.out);
    std::string line, errors;
    while (std::getline(in, line))
        if (line.rfind("E: ", 0) == 0) errors += line + "\n";
    if (!errors.empty()) errors += "(all that lintian said:)\n" + l.out + l.err;
    return errors;
}

// The extended description keeps to lintian's 80 columns, broken between
// words, whatever the prefix and service names make of it.
TEST(PackDeb, TheExtendedDescriptionKeepsTo80Columns) {
    DebPlan plan;
    plan.name = "acme-order-intake-and-fulfilment";
    plan.version = "1.0";
    plan.arch = "amd64";
    plan.maintainer = "A <a@example.org>";
    plan.section = "misc";
    plan.synopsis = "Order intake";
    plan.prefix = "/opt/acme/services/order-intake-and-fulfilment";
    plan.serviceName = "acme-order-intake-and-fulfilment";
    const std::string control = DebControlText(plan, 10);
    const std::size_t start = control.find("Description: ");
    ASSERT_NE(start, std::string::npos);
    std::string joined;
    for (const std::string& line : SplitAt(control.substr(control.find('\n', start) + 1), '\n')) {
        if (line.empty()) continue;
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_EQ(line[0], ' ') << line;
        EXPECT_NE(line[1], ' ') << line;
        joined += line;
    }
    EXPECT_EQ(joined, " The application is installed in /opt/acme/services/order-intake-and-fulfilment and started by the"
                      " command acme-order-intake-and-fulfilment. It runs as the systemd service"
                      " acme-order-intake-and-fulfilment, started when the package is installed.");
}

// lintian, where it is installed: no error for a package of the shipped
// Linux stub (stripped when it is laid out). Its warnings are listed in the
// README.
TEST(PackDeb, LintianFindsNoError) {
    if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed";
    ScratchDir dir;
    const fs::path exe = dir / "acme";
    RunResult built = Pack({"build", "--stub", StubPath("linux").string(), "-o", exe.string(), "--main-class", "org.acme.App",
                            "--service-name", "acme", "--service-description", "Order intake of Acme"});
    ASSERT_EQ(built.status, 0) << built.err;
    const fixture::Data png = fixture::Png(32, 3);
    WriteBytes(dir / "icon.png", Bytes(png.begin(), png.end()));
    const fs::path deb = dir / "acme.deb";
    RunResult r = Deb({"--launcher", exe.string(), "-o", deb.string(), "--version", "1.0-1", "--maintainer",
                       "Jane Doe <jane@example.org>", "--desktop", "--icon", (dir / "icon.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LintianErrors(deb), "");
}

// And for a package of an image whose runtime jlink linked (its programs
// and libraries come with their symbol tables; the package strips them).
TEST(PackDeb, LintianFindsNoErrorInAnImagePackage) {
    if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed";
    if (!fs::exists("/usr/bin/jlink")) GTEST_SKIP() << "no JDK with jlink";
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    RunResult image = Pack({"image", "--target", "linux", "--jlink", "--add-modules", "java.base", "--runtime-only",
                            "--main-class", "org.acme.App", "-o", (dir / "acme").string()});
    ASSERT_EQ(image.status, 0) << image.err;
    const fs::path deb = dir / "acme.deb";
    RunResult r = Deb({"--image", (dir / "acme").string(), "-o", deb.string(), "--version", "1.0-1", "--maintainer",
                       "Jane Doe <jane@example.org>", "--description", "Order intake of Acme"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LintianErrors(deb), "");
}

}  // namespace
}  // namespace kv::pack::test
