// `kelvora-pack rpm`: the package as rpm reads it back (header fields,
// dependencies, files with modes and the link, the scriptlets), reproducible
// output, rpmlint's verdict, the scriptlets run by a real rpm installing into
// a private root against a recording systemctl, and input rpm would refuse,
// refused before anything is written. The installed launcher is run with the
// real Java runtime in the jvm suite.
#include <sys/stat.h>

#include <map>
#include <set>

#include "linux_package_fixture.h"

namespace kv::pack::test {
namespace {

// Fixed clock for the packer. The number returns unchanged as BUILDTIME and as each file's time in
// the read-back test, so a new value here must be repeated in the strings expected there.
const EnvList kEpoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};

// Checked at the absolute path that Query runs, so an rpm found elsewhere on PATH counts as absent
// and the tests skip instead of failing halfway.
bool HaveRpm() { return fs::exists("/usr/bin/rpmbuild") && fs::exists("/usr/bin/rpm"); }

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would run on.
#define KV_REQUIRE_RPM() \
    if (!HaveRpm()) GTEST_SKIP() << "rpm and rpmbuild are not installed (scripts/setup.sh installs them)"

// Puts the subcommand first, so callers pass options alone. An env given by a caller replaces
// kEpoch rather than adding to it.
RunResult Rpm(const std::vector<std::string>& args, const EnvList& env = kEpoch) {
    std::vector<std::string> all{"rpm"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(ToolPath(), all, {}, env);
}

// `rpm -qp --queryformat FORMAT PACKAGE`.
std::string Query(const fs::path& rpm, const std::string& format) {
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. After a
    // failed query the caller still gets whatever rpm printed.
    RunResult r = RunProgram("/usr/bin/rpm", {"-qp", "--queryformat", format, rpm.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Empty lines are dropped, so a query that prints nothing gives an empty list and not one
    // blank entry.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Shared by the read-back and the signing test. The one --requires value holds two dependencies
// split at the comma, the second a parenthesised choice that must reach rpm whole.
const std::vector<std::string> kServicePackage = {"--version", "2.5.7", "--release", "3", "--license", "Apache-2.0",
                                                  "--packager", "Jane Doe <jane@example.org>", "--url",
                                                  "https://acme.example/orders", "--summary", "Acme order intake",
                                                  "--requires", "libfoo >= 1.2, (libbar or libbaz)"};

TEST(PackRpm, LauncherWithServiceAndFilesReadsBack) {
    KV_REQUIRE_RPM();
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme-orders",
                                           {"--service-name", "acme-orders", "--service-description", "Acme order intake",
                                            "--service-recovery", "restart:5;restart:30;none"});
    fs::create_directories(dir / "lib/sub");
    WriteText(dir / "lib/dep.jar", "dep");
    // The space in this name has to survive the packer's file lists, and it is why the listing
    // below is read with the path near the end of the line.
    WriteText(dir / "lib/sub/more jar.jar", "more");
    WriteText(dir / "tool.sh", "#!/bin/sh\n");
    // The source is 0744, without execute for group and others, yet bin/tool is expected as
    // -rwxr-xr-x: the packer settles modes itself instead of copying them.
    fs::permissions(dir / "tool.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    WriteText(dir / "LICENSE", "Apache License 2.0\n");
    const fs::path rpm = dir / "acme.rpm";
    // Both forms of --add are used: a bare folder lands under its own name, lib, while SOURCE=DEST
    // renames, so tool.sh arrives as bin/tool.
    std::vector<std::string> args = {"--launcher", exe.string(), "-o", rpm.string(), "--add", (dir / "lib").string(),
                                     "--add", (dir / "tool.sh").string() + "=bin/tool", "--copyright", (dir / "LICENSE").string()};
    args.insert(args.end(), kServicePackage.begin(), kServicePackage.end());
    RunResult r = Rpm(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Six is the listing below without folders and the link: the launcher, two jars, the tool, the
    // unit and the licence text.
    EXPECT_EQ(r.out, "kelvora-pack: wrote " + rpm.string() + " (acme-orders 2.5.7-3 x86_64, 6 files, service acme-orders)\n");

    EXPECT_EQ(Query(rpm, "%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{LICENSE}|%{PACKAGER}|%{URL}|%{SUMMARY}|%{GROUP}|%{BUILDTIME}"),
              "acme-orders|2.5.7|3|x86_64|Apache-2.0|Jane Doe <jane@example.org>|https://acme.example/orders|"
              "Acme order intake|Applications/System|1700000000");
    // The square brackets make rpm repeat the format for each entry of the array. A dependency
    // without a version has empty flags and version, so its line ends in the two separating
    // spaces, as in "/usr/bin/systemctl  ".
    const std::vector<std::string> needs = Lines(Query(rpm, "[%{REQUIRENAME} %{REQUIREFLAGS:depflags} %{REQUIREVERSION}\n]"));
    // Looked up one by one instead of compared as a whole, because rpmbuild adds requirements of
    // its own that differ between systems.
    const std::set<std::string> have(needs.begin(), needs.end());
    for (const char* want : {"(java-headless or jre-headless)  ", "libfoo >= 1.2", "(libbar or libbaz)  ",
                             "/usr/bin/systemctl  "})
        EXPECT_TRUE(have.count(want)) << want << " in:\n" << Query(rpm, "[%{REQUIRENAME} %{REQUIREFLAGS:depflags} %{REQUIREVERSION}\n]");
    // What the launcher program links with, found by rpm itself.
    bool libc = false;
    // A prefix match, as rpm appends symbol versions and the word size to the library's name, such
    // as libc.so.6(GLIBC_2.34)(64bit).
    for (const std::string& line : needs) libc = libc || line.rfind("libc.so.6", 0) == 0;
    EXPECT_TRUE(libc) << Query(rpm, "[%{REQUIRENAME}\n]");
    // Compared whole: a single extra name offered to other packages fails the test.
    EXPECT_EQ(Query(rpm, "[%{PROVIDENAME}\n]"), "acme-orders\nacme-orders(x86-64)\n");

    std::map<std::string, std::string> modes;
    // Path and link target come last since a path may hold spaces; the three fields before them
    // never do.
    for (const std::string& line : Lines(Query(rpm, "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMTIMES} %{FILENAMES} %{FILELINKTOS}\n]"))) {
        std::istringstream words(line);
        std::string mode, owner, time, rest;
        words >> mode >> owner >> time;
        std::getline(words, rest);
        // getline leaves the space that follows the time, which is cut here. The space before the
        // link target stays, so a plain file's key ends in a blank, "/opt/acme-orders/bin ", and
        // the link's key reads "path target".
        rest = rest.substr(1);
        EXPECT_EQ(owner, "root:root") << line;
        EXPECT_EQ(time, "1700000000") << line;
        modes[rest] = mode;
    }
    const std::map<std::string, std::string> want = {
        {"/opt/acme-orders ", "drwxr-xr-x"},
        {"/opt/acme-orders/acme-orders ", "-rwxr-xr-x"},
        {"/opt/acme-orders/lib ", "drwxr-xr-x"},
        {"/opt/acme-orders/lib/dep.jar ", "-rw-r--r--"},
        {"/opt/acme-orders/lib/sub ", "drwxr-xr-x"},
        {"/opt/acme-orders/lib/sub/more jar.jar ", "-rw-r--r--"},
        {"/opt/acme-orders/bin ", "drwxr-xr-x"},
        {"/opt/acme-orders/bin/tool ", "-rwxr-xr-x"},
        {"/usr/lib/systemd/system/acme-orders.service ", "-rw-r--r--"},
        {"/usr/share/licenses/acme-orders/copyright ", "-rw-r--r--"},
        {"/usr/bin/acme-orders ../../opt/acme-orders/acme-orders", "lrwxrwxrwx"},
    };
    // Equality of the whole map also catches a file too many, and a folder the package creates but
    // does not list as its own.
    EXPECT_EQ(modes, want);
    // rpm prints the flag l for a file marked as a licence. The comparison with false means the
    // text has to be found.
    EXPECT_EQ(Query(rpm, "[%{FILEFLAGS:fflags} %{FILENAMES}\n]").find("l /usr/share/licenses/acme-orders/copyright") == std::string::npos,
              false);

    // The scriptlets: POSIX sh as dash reads it, naming the unit.
    for (const char* tag : {"POSTIN", "PREUN", "POSTUN"}) {
        SCOPED_TRACE(tag);
        const std::string text = Query(rpm, std::string("%{") + tag + "}");
        EXPECT_NE(text.find("'acme-orders.service'"), std::string::npos) << text;
        ScratchDir scratch;
        WriteText(scratch / "s", text);
        // With -n dash parses the text without running it, so no service on the host is touched.
        RunResult syntax = RunProgram("/bin/dash", {"-n", (scratch / "s").string()});
        EXPECT_EQ(syntax.status, 0) << syntax.err;
    }
    // The pipeline's status is that of cmp, its last command, so a launcher missing from the
    // payload fails as well as one altered by rpmbuild's own processing of binaries.
    RunResult extracted = RunProgram("/bin/sh", {"-c", "rpm2cpio '" + rpm.string() + "' | cpio -i --to-stdout ./opt/acme-orders/acme-orders 2>/dev/null | cmp - '" + exe.string() + "'"});
    EXPECT_EQ(extracted.status, 0) << "the installed launcher differs from the one packed: " << extracted.err;
}

TEST(PackRpm, ImageNeedsNoJavaAndItsRuntimeIsStrippedAndOffersNothing) {
    KV_REQUIRE_RPM();
    ScratchDir dir;
    const fs::path image = MakeImage(dir, "app");
    const fs::path rpm = dir / "app.rpm";
    RunResult r = Rpm({"--image", image.string(), "-o", rpm.string(), "--name", "acme-app", "--version", "1.0", "--license",
                       "MIT", "--packager", "Jane Doe <jane@example.org>"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string needs = Query(rpm, "[%{REQUIRENAME}\n]");
    // A substring search, so it covers the (java-headless or jre-headless) requirement that a bare
    // launcher gets, under either name.
    EXPECT_EQ(needs.find("java"), std::string::npos) << needs;
    // The runtime's own library answers its programs: rpm neither needs
    // nor offers it.
    EXPECT_EQ(needs.find("libjava.so"), std::string::npos) << needs;
    EXPECT_EQ(Query(rpm, "[%{PROVIDENAME}\n]"), "acme-app\nacme-app(x86-64)\n");
    const std::string sizes = Query(rpm, "[%{FILESIZES} %{FILENAMES}\n]");
    std::map<std::string, unsigned long long> size;
    // Each line is "SIZE PATH" and is split at the first space only, so a path with spaces stays
    // whole.
    for (const std::string& line : Lines(sizes)) size[line.substr(line.find(' ') + 1)] = std::stoull(line.substr(0, line.find(' ')));
    // The runtime's program must have shrunk, while the application's own library and launcher,
    // checked next, keep their exact size: stripping stops at the runtime folder.
    EXPECT_LT(size["/opt/acme-app/runtime/bin/java"], fs::file_size(image / "runtime/bin/java")) << sizes;
    EXPECT_EQ(size["/opt/acme-app/lib/native.so"], fs::file_size(image / "lib/native.so")) << sizes;
    EXPECT_EQ(size["/opt/acme-app/acme"], fs::file_size(image / "acme")) << sizes;
}

TEST(PackRpm, SameInputSameBytes) {
    KV_REQUIRE_RPM();
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme", {"--service-name", "acme"});
    std::vector<std::string> sums;
    // Two output names, so a file name that found its way into the package would show as a
    // difference too.
    for (const char* out : {"one.rpm", "two.rpm"}) {
        RunResult r = Rpm({"--launcher", exe.string(), "-o", (dir / out).string(), "--version", "1.0", "--license", "MIT",
                           "--packager", "Jane Doe <jane@example.org>"});
        ASSERT_EQ(r.status, 0) << r.err;
        // sha256sum prints 64 hexadecimal digits and then the path. The path is cut off because it
        // differs between the two runs.
        sums.push_back(RunProgram("/usr/bin/sha256sum", {(dir / out).string()}).out.substr(0, 64));
        ::sleep(1);  // a clock that moved shows wherever time leaks in
    }
    EXPECT_EQ(sums[0], sums[1]);
}

TEST(PackRpm, SignedPackageHasNoRpmlintErrorAndVerifies) {
    KV_REQUIRE_RPM();
    if (!fs::exists("/usr/bin/rpmlint") || !fs::exists("/usr/bin/gpg")) GTEST_SKIP() << "rpmlint or gpg is not installed";
    ScratchDir dir;
    SigningKey key;
    const fs::path exe = MakeLinuxLauncher(dir, "acme-orders", {"--service-name", "acme-orders", "--service-description",
                                                                "Acme order intake"});
    // Named as rpm names packages, NAME-VERSION-RELEASE.ARCH, with the 2.5.7 and 3 of
    // kServicePackage.
    const fs::path rpm = dir / "acme-orders-2.5.7-3.x86_64.rpm";
    std::vector<std::string> args = {"rpm", "--launcher", exe.string(), "-o", rpm.string(), "--sign-key", "tests@kelvora.invalid"};
    args.insert(args.end(), kServicePackage.begin(), kServicePackage.end());
    // The packer gets the same environment as the gpg export below, so both find the one private
    // key.
    RunResult r = RunProgram(ToolPath(), args, {}, key.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Which of the two tags is filled depends on the kind of key; joining them accepts either.
    EXPECT_NE(Query(rpm, "%{RSAHEADER:pgpsig}%{DSAHEADER:pgpsig}").find("Key ID"), std::string::npos);

    // /opt/<name> is the layout asked for (Fedora's guidelines keep /opt for
    // add-on applications); rpmlint's default configuration, written for
    // openSUSE's distribution packages, reports every file there, so that one
    // finding is filtered here and nothing else.
    WriteText(dir / "rpmlintrc", "addFilter(\"dir-or-file-in-opt\")\n");
    // The signing key is known to the rpm database rpmlint reads (a private
    // one, named in a private home's .rpmmacros).
    ScratchDir db, home;
    WriteText(home / ".rpmmacros", "%_dbpath " + db.path().string() + "\n");
    RunResult exported = RunProgram("/usr/bin/gpg", {"--batch", "--armor", "--output", (dir / "key.asc").string(), "--export",
                                                     "tests@kelvora.invalid"}, {}, key.env);
    ASSERT_EQ(exported.status, 0) << exported.err;
    RunResult imported = RunProgram("/usr/bin/rpmkeys", {"--dbpath", db.path().string(), "--import", (dir / "key.asc").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EnvList lintEnv = key.env;
    // HOME is changed in a copy and for rpmlint alone. The rpmkeys calls name the database with
    // --dbpath and need no .rpmmacros.
    lintEnv.push_back({"HOME", home.path().string()});
    RunResult lint = RunProgram("/usr/bin/rpmlint", {"-r", (dir / "rpmlintrc").string(), rpm.string()}, {}, lintEnv);
    // The leading space matters: without it "10 errors" would match as well.
    EXPECT_NE(lint.out.find(" 0 errors"), std::string::npos) << lint.out << lint.err;
    RunResult checked = RunProgram("/usr/bin/rpmkeys", {"--dbpath", db.path().string(), "--checksig", rpm.string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    // The status is not enough, since rpmkeys also succeeds on an unsigned package whose digests
    // match. The word signatures appears when one was really checked.
    EXPECT_NE(checked.out.find("signatures OK"), std::string::npos) << checked.out;
}

// A root that rpm installs into and runs the scriptlets in (chrooted): a
// shell and a systemctl that records what it is asked.
struct PrivateRoot {
    ScratchDir root;
    PrivateRoot() {
        // A run/systemd/system folder is the customary sign that systemd is the running init.
        for (const char* folder : {"bin", "usr/bin", "var/log", "run/systemd/system", "tmp"}) fs::create_directories(root / folder);
        // Scriptlets run after the chroot, so the shell they name must exist inside the root
        // together with each library it loads.
        fs::copy_file("/bin/dash", root / "bin/sh");
        // dash's libraries, at the paths its loader looks for them.
        RunResult ldd = RunProgram("/usr/bin/ldd", {"/bin/dash"});
        for (const std::string& line : Lines(ldd.out)) {
            // Lines without a slash, such as the one for linux-vdso, name no file to copy.
            const std::size_t slash = line.find('/');
            if (slash == std::string::npos) continue;
            // Takes the text from the first slash to the next space: "libc.so.6 =>
            // /lib64/libc.so.6 (0x7f00)" gives /lib64/libc.so.6.
            const std::string path = line.substr(slash, line.find(' ', slash) - slash);
            // relative_path drops the leading slash; joining a std path with an absolute one would
            // discard the root and point at the host's own folder.
            fs::create_directories(root / fs::path(path).parent_path().relative_path().string());
            // copy_file follows a symbolic link, so the library's contents land under the name the
            // loader asks for.
            fs::copy_file(path, root / fs::path(path).relative_path().string(), fs::copy_options::skip_existing);
        }
        // Each call is logged as one line of arguments. The last line sets the exit status:
        // is-enabled fails once /var/log/disabled exists, and other requests succeed. Both paths
        // lie inside the root.
        WriteText(root / "usr/bin/systemctl", "#!/bin/sh\necho \"$*\" >> /var/log/systemctl\n"
                                              "[ \"$1\" != is-enabled ] || [ ! -e /var/log/disabled ]\n");
        fs::permissions(root / "usr/bin/systemctl", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        RunResult init = RunProgram("/usr/bin/rpm", {"--root", root.path().string(), "--initdb"});
        EXPECT_EQ(init.status, 0) << init.err;
    }
    RunResult Run(const std::vector<std::string>& args) {
        // --nodeps because the new database holds no package that could provide Java, libc or
        // systemctl.
        std::vector<std::string> all = {"--root", root.path().string(), "--nodeps"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram("/usr/bin/rpm", all);
    }
    // What systemctl was asked since the last call.
    std::vector<std::string> Asked() {
        const fs::path log = root / "var/log/systemctl";
        std::vector<std::string> lines = fs::exists(log) ? Lines(ReadText(log)) : std::vector<std::string>{};
        // Removing the log makes each call report new requests only. If nothing was logged there
        // is no file, and remove simply returns false.
        fs::remove(log);
        return lines;
    }
};

TEST(PackRpm, InstallUpgradeAndEraseRunTheServiceScriptlets) {
    KV_REQUIRE_RPM();
    if (::geteuid() != 0) GTEST_SKIP() << "rpm --root chroots for the scriptlets, which needs root";
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme", {"--service-name", "acme"});
    for (const char* version : {"1.0", "2.0"}) {
        RunResult r = Rpm({"--launcher", exe.string(), "-o", (dir / (std::string(version) + ".rpm")).string(), "--version",
                           version, "--license", "MIT", "--packager", "Jane Doe <jane@example.org>"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    PrivateRoot root;
    RunResult installed = root.Run({"-i", (dir / "1.0.rpm").string()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    // The order is part of the check: systemd must reread its units before it can enable and start
    // one just installed.
    EXPECT_EQ(root.Asked(), (std::vector<std::string>{"daemon-reload", "enable acme.service", "start acme.service"}));
    EXPECT_TRUE(fs::exists(root.root / "opt/acme/acme"));
    // A relative target resolves inside the private root and on a real system alike: two steps up
    // from usr/bin, then down into opt.
    EXPECT_EQ(fs::read_symlink(root.root / "usr/bin/acme"), "../../opt/acme/acme");

    // An upgrade restarts the enabled service on the new version, once.
    RunResult upgraded = root.Run({"-U", (dir / "2.0.rpm").string()});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    // In an upgrade rpm also runs the old package's PREUN and POSTUN, after the new one's POSTIN.
    // The exact list shows that they neither stop nor disable the service.
    EXPECT_EQ(root.Asked(), (std::vector<std::string>{"daemon-reload", "daemon-reload", "is-enabled --quiet acme.service",
                                                      "try-restart acme.service"}));
    // A single line of output means that 1.0 is gone and not installed beside 2.0.
    EXPECT_EQ(RunProgram("/usr/bin/rpm", {"--root", root.root.path().string(), "-q", "acme"}).out, "acme-2.0-1.x86_64\n");

    // The administrator disabled it: an upgrade leaves it so.
    WriteText(root.root / "var/log/disabled", "");
    // 2.0 is already installed, so rpm would refuse the same version again without --force.
    ASSERT_EQ(root.Run({"-U", "--force", (dir / "2.0.rpm").string()}).status, 0);
    const std::vector<std::string> asked = root.Asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "try-restart acme.service"), 0) << asked.size();

    // Erased: stopped and disabled; what the service kept stays.
    fs::create_directories(root.root / "var/lib/acme");
    WriteText(root.root / "var/lib/acme/orders.db", "data");
    RunResult erased = root.Run({"-e", "acme"});
    ASSERT_EQ(erased.status, 0) << erased.out << erased.err;
    // Stop and disable have to come while the unit file still exists; the reload comes last so
    // that systemd forgets it.
    EXPECT_EQ(root.Asked(), (std::vector<std::string>{"stop acme.service", "disable acme.service", "daemon-reload"}));
    EXPECT_FALSE(fs::exists(root.root / "opt/acme"));
    // exists would follow the link, whose target is gone by now, and report a dangling link as
    // absent. is_symlink looks at the link itself.
    EXPECT_FALSE(fs::is_symlink(root.root / "usr/bin/acme"));
    EXPECT_EQ(ReadText(root.root / "var/lib/acme/orders.db"), "data");
}

TEST(PackRpm, BadInputIsRefusedAndNothingIsWritten) {
    KV_REQUIRE_RPM();
    ScratchDir dir;
    const fs::path exe = MakeLinuxLauncher(dir, "acme");
    RunResult windows = Pack({"build", "--target", "win64", "-o", (dir / "acme.exe").string(), "--main-class", "org.acme.App"});
    ASSERT_EQ(windows.status, 0) << windows.err;
    WriteText(dir / "odd*name.jar", "jar");
    WriteText(dir / "notes.txt", "notes");
    // Option and value alternate, and the loop below steps through them in pairs.
    const std::vector<std::string> good = {"--version", "1.0", "--license", "MIT", "--packager", "Jane Doe <jane@example.org>"};
    struct Case {
        // More than a label: a name starting with "no " keeps the loop below from filling in
        // options.
        const char* what;
        std::vector<std::string> args;
        // In this table 2 goes with a refused option value, and 1 with a launcher, a tool or an
        // install path that turns out wrong.
        int status;
        const char* says;
    } cases[] = {
        {"no version", {"--license", "MIT", "--packager", "J <j@x.org>"}, 2, "--version is required"},
        {"no license", {"--version", "1.0", "--packager", "J <j@x.org>"}, 2, "--license is required"},
        {"no packager", {"--version", "1.0", "--license", "MIT"}, 2, "--packager is required"},
        {"a dash in the version", {"--version", "1.0-2"}, 2, "a '-' separates version and release"},
        {"a space in the release", {"--release", "1 2"}, 2, "--release \"1 2\""},
        {"a name rpm refuses", {"--name", "acme orders"}, 2, "a package name holds only"},
        {"a packager without address", {"--packager", "Jane Doe"}, 2, "give a name and an e-mail address"},
        {"a bad dependency", {"--requires", "libfoo >> 1"}, 2, "only a version such as"},
        {"unmatched parentheses", {"--requires", "(a or b"}, 2, "the parentheses do not match"},
        {"a glob in a file name", {"--add", (dir / "odd*name.jar").string()}, 2, "which rpm's file lists read as"},
        {"a system folder as prefix", {"--prefix", "/usr"}, 2, "a folder of the system itself"},
        {"a bad address", {"--url", "acme.example"}, 2, "an http:// or https:// address"},
        {"a control character in the summary", {"--summary", "a\tb"}, 2, "--summary"},
        {"a key that is an option", {"--sign-key", "--help"}, 2, "--sign-key"},
        {"a Windows launcher", {"--launcher", (dir / "acme.exe").string()}, 1, "a Windows launcher"},
        {"a missing launcher", {"--launcher", (dir / "none").string()}, 1, "none"},
        {"a missing rpmbuild", {"--rpmbuild", (dir / "none").string()}, 1, "--rpmbuild"},
        {"a file of its own where the SBOM goes",
         {"--add", (dir / "notes.txt").string() + "=sbom.cdx.json", "--sbom", (dir / "out.cdx.json").string()},
         1,
         "installs a file of its own as /opt/acme/sbom.cdx.json, where the SBOM goes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-o", (dir / "out.rpm").string()};
        bool ownLauncher = false;
        for (const std::string& a : c.args) ownLauncher = ownLauncher || a == "--launcher";
        if (!ownLauncher) args.insert(args.end(), {"--launcher", exe.string()});
        // The case's own value of an option wins: rpm reads the last one.
        for (std::size_t i = 0; i < good.size(); i += 2) {
            bool given = false;
            for (const std::string& a : c.args) given = given || a == good[i];
            // For "no version" none of the good options is added, which is why such a case brings
            // the other two itself.
            const bool missing = std::string(c.what).rfind("no ", 0) == 0;
            // For "a dash in the version" the case has its own --version, so only licence and
            // packager are added and 1.0-2 is the one thing wrong.
            if (!given && !missing) args.insert(args.end(), {good[i], good[i + 1]});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Rpm(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.rpm"));
        // The SBOM is a second output, asked for by the last case, and must not outlive a refusal
        // either.
        EXPECT_FALSE(fs::exists(dir / "out.cdx.json"));
    }
    // Nothing left beside the output either.
    for (const std::string& name : dir.Entries()) EXPECT_EQ(name.find(".out.rpm"), std::string::npos) << name;
}

}  // namespace
}  // namespace kv::pack::test
