// Debian packages installed for real: `kelvora-pack deb` of a launcher of the
// probe application and of an image with its own runtime, installed with
// dpkg -i on this machine, run from /usr/bin, removed and purged. Needs root
// (the suite runs as root here and in CI); each test uses a package name of
// its own and purges it at the end, whatever happened.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

namespace fs = std::filesystem;

const EnvChanges kEpoch = {{"SOURCE_DATE_EPOCH", std::string("1700000000")}};

// dpkg runs ldconfig and start-stop-daemon from the system folders.
const EnvChanges kDpkgEnv = {{"PATH", std::string("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")}};

// Purges the package when the test ends.
class InstalledPackage {
public:
    explicit InstalledPackage(std::string name) : name_(std::move(name)) {}
    ~InstalledPackage() {
        TestDir scratch;
        Launch(scratch, "/usr/bin/dpkg", {"--purge", name_}, {.env = kDpkgEnv, .timeoutSeconds = 300});
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// A name no other run uses at the same time.
std::string UniqueName(const std::string& base) { return base + "-" + std::to_string(::getpid()); }

RunResult Dpkg(const TestDir& dir, const std::vector<std::string>& args) {
    return Launch(dir, "/usr/bin/dpkg", args, {.env = kDpkgEnv, .timeoutSeconds = 300});
}

std::vector<std::string> ListedFiles(const TestDir& dir, const std::string& package) {
    RunResult r = Dpkg(dir, {"-L", package});
    EXPECT_EQ(r.status, 0) << r;
    return r.OutLines();
}

#define KV_REQUIRE_ROOT_AND_DPKG()                                                              \
    do {                                                                                        \
        if (::geteuid() != 0) GTEST_SKIP() << "installing packages needs root";                 \
        if (!Exists("/usr/bin/dpkg")) GTEST_SKIP() << "dpkg is not installed";                  \
    } while (0)

TEST(DebPackage, LauncherInstallsRunsFromUsrBinAndLeavesNothing) {
    KV_REQUIRE_ROOT_AND_DPKG();
    TestDir dir;
    InstalledPackage package(UniqueName("kvtest-deb"));
    const std::string& name = package.name();
    const std::string service = name + "-svc";
    // The jar lies beside the launcher in lib/: the launcher, started through
    // the link in /usr/bin, must find it relative to where it is installed.
    dir.Copy(Jar("probe.jar"), "probe.jar");
    PackAsNew(dir, dir.Path("probe"), {"--main-class", "kvtest.Probe", "--class-path", "lib/probe.jar",
                                       "--stdout-mode", "0", "--stderr-mode", "0", "--service-name", service});
    const std::string deb = dir.Path(name + ".deb");
    RunResult packed = Launch(dir, KV_JVM_PACK, {"deb", "--launcher", dir.Path("probe"), "-o", deb, "--name", name,
                                                 "--version", "1.0-1", "--maintainer", "Kelvora Tests <tests@kelvora.invalid>",
                                                 "--add", dir.Path("probe.jar") + "=lib/probe.jar"},
                              {.env = kEpoch});
    ASSERT_EQ(packed.status, 0) << packed;

    RunResult installed = Dpkg(dir, {"-i", deb});
    ASSERT_EQ(installed.status, 0) << installed;
    const std::vector<std::string> listed = ListedFiles(dir, name);
    const std::vector<std::string> files = {"/opt/" + name + "/probe", "/opt/" + name + "/lib/probe.jar",
                                            "/usr/bin/" + name, "/lib/systemd/system/" + service + ".service",
                                            "/usr/share/doc/" + name + "/copyright"};
    for (const std::string& f : files) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), f), listed.end()) << f;
        EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
    }
    // Without systemd running (a container), the install starts nothing and
    // succeeds.
    if (!Exists("/run/systemd/system")) {
        EXPECT_EQ(installed.err.find("did not start"), std::string::npos) << installed;
    }

    const RunResult run = Launch(dir, "/usr/bin/" + name, {"first", "second"}, {.cwd = "/"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.Value("args.count"), "2") << run;
    EXPECT_EQ(run.Value("arg.0"), "first") << run;
    EXPECT_EQ(run.Value("prop.kelvora.exe.path"), "/opt/" + name + "/probe") << run;
    EXPECT_EQ(run.Value("prop.java.class.path"), "/opt/" + name + "/lib/probe.jar") << run;

    // What the service would have kept, as systemd lays it out for a
    // dynamic user (no systemd runs here): purge removes it.
    for (const std::string base : {"/var/lib/", "/var/cache/"}) {
        fs::create_directories(base + "private/" + service);
        ASSERT_EQ(::chown((base + "private/" + service).c_str(), 61200, 61200), 0);
        fs::create_directory_symlink("private/" + service, base + service);
    }
    {
        std::ofstream("/var/lib/" + service + "/state") << "kept";
    }

    RunResult removed = Dpkg(dir, {"-r", name});
    ASSERT_EQ(removed.status, 0) << removed;
    for (const std::string& f : files) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
    EXPECT_FALSE(fs::exists("/opt/" + name));
    EXPECT_TRUE(fs::exists("/var/lib/" + service)) << "removal keeps the service's data until purge";

    RunResult purged = Dpkg(dir, {"--purge", name});
    ASSERT_EQ(purged.status, 0) << purged;
    for (const std::string base : {"/var/lib/", "/var/cache/"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(base + service))) << base;
        EXPECT_FALSE(fs::exists(base + "private/" + service)) << base;
    }
    RunResult status = Dpkg(dir, {"-s", name});
    EXPECT_NE(status.status, 0) << "still known to dpkg after purge" << status;
}

// An image brings its runtime: the package depends on no Java and its
// launcher runs where JAVA_HOME is unset and no java is on PATH.
TEST(DebPackage, ImageRunsWithJavaHomeUnset) {
    KV_REQUIRE_ROOT_AND_DPKG();
    TestDir dir;
    InstalledPackage package(UniqueName("kvtest-deb-image"));
    const std::string& name = package.name();
    dir.MakeDir(".stubs/linux");
    dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
    dir.Copy(Jar("probe.jar"), "probe.jar");
    EnvChanges env = kEpoch;
    env["KELVORA_STUB_DIR"] = dir.Path(".stubs");
    RunResult image = Launch(dir, KV_JVM_PACK,
                             {"image", "--target", "linux", "--jlink", "--runtime-only", "--embed", dir.Path("probe.jar"),
                              "--main-class", "kvtest.Probe", "--stdout-mode", "0", "--stderr-mode", "0", "-o", dir.Path("app")},
                             {.env = env, .timeoutSeconds = 300});
    ASSERT_EQ(image.status, 0) << image;
    const std::string deb = dir.Path(name + ".deb");
    RunResult packed = Launch(dir, KV_JVM_PACK, {"deb", "--image", dir.Path("app"), "-o", deb, "--name", name,
                                                 "--version", "2.0", "--maintainer", "Kelvora Tests <tests@kelvora.invalid>"},
                              {.env = env, .timeoutSeconds = 300});
    ASSERT_EQ(packed.status, 0) << packed;
    RunResult depends = Launch(dir, "/usr/bin/dpkg-deb", {"--field", deb, "Depends"});
    EXPECT_EQ(depends.out.find("java"), std::string::npos) << "an image needs no Java package: " << depends.out;

    RunResult installed = Dpkg(dir, {"-i", deb});
    ASSERT_EQ(installed.status, 0) << installed;
    const RunResult run = Launch(dir, "/usr/bin/" + name, {"x"},
                                 {.cwd = "/", .env = {{"JAVA_HOME", std::nullopt}, {"PATH", std::string("/usr/bin:/bin")},
                                                      {"KELVORA_TRACE", std::string("1")}}});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.Value("args.count"), "1") << run;
    EXPECT_NE(run.err.find("runtime: runtime/lib/server/libjvm.so"), std::string::npos) << run;
    RunResult purged = Dpkg(dir, {"--purge", name});
    ASSERT_EQ(purged.status, 0) << purged;
    EXPECT_FALSE(fs::exists("/opt/" + name));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/bin/" + name)));
}

// The package of an image trained at build time installs its archive and key
// under /opt, root's like every file of it. A Java 17 archive does not
// survive a move from where it was trained (its VM refuses it), so the
// package (built here by a user other than root) trains the image again at
// /opt/NAME, the image left as it was: the installed launcher uses that
// archive, for root and another user, with an empty cache.
TEST(DebPackage, ATrainedImageInstallsItsArchive) {
    KV_REQUIRE_ROOT_AND_DPKG();
    TestDir dir;
    InstalledPackage package(UniqueName("kvtest-deb-trained"));
    const std::string& name = package.name();
    dir.MakeDir(".stubs/linux");
    dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
    dir.Copy(Jar("probe.jar"), "probe.jar");
    EnvChanges env = kEpoch;
    env["KELVORA_STUB_DIR"] = dir.Path(".stubs");
    RunResult image = Launch(dir, KV_JVM_PACK,
                             {"image", "--target", "linux", "--jlink", "--add-modules", "java.management", "--runtime-only",
                              "--jars", "lib", "--class-path", dir.Path("probe.jar"), "--main-class", "kvtest.Probe",
                              "--stdout-mode", "0", "--stderr-mode", "0", "--class-data-sharing", "auto", "-o",
                              dir.Path("app"), "--train", "x"},
                             {.env = env, .timeoutSeconds = 300});
    ASSERT_EQ(image.status, 0) << image;
    const std::string imageArchive = dir.Path("app/lib/kelvora-trained.jsa");
    const std::string imageKey = ReadFile(imageArchive + ".key");
    const auto imageTime = fs::last_write_time(imageArchive);
    // Packed by a user other than root, as a build account would: the
    // training at /opt/NAME then runs in a user namespace of its own.
    dir.MakeDir("users");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(dir.Path("users").c_str(), 0777);
    const std::string deb = dir.Path("users/" + name + ".deb");
    RunResult packed = Launch(dir, "/usr/sbin/runuser",
                              {"-u", "nobody", "--", KV_JVM_PACK, "deb", "--image", dir.Path("app"), "-o", deb, "--name", name,
                               "--version", "2.0", "--maintainer", "Kelvora Tests <tests@kelvora.invalid>"},
                              {.env = env, .timeoutSeconds = 300});
    ASSERT_EQ(packed.status, 0) << packed;
    EXPECT_NE(packed.out.find("training the image again at /opt/" + name), std::string::npos) << packed;
    // The user's image is left as it was.
    EXPECT_EQ(ReadFile(imageArchive + ".key"), imageKey);
    EXPECT_EQ(fs::last_write_time(imageArchive), imageTime);
    RunResult installed = Dpkg(dir, {"-i", deb});
    ASSERT_EQ(installed.status, 0) << installed;
    const std::string archive = "/opt/" + name + "/lib/kelvora-trained.jsa";
    const std::vector<std::string> files = ListedFiles(dir, name);
    for (const std::string& f : {archive, archive + ".key"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
        // Root's files, as every file of the package: nobody else may write them.
        EXPECT_EQ(fs::status(f).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
            << f;
    }
    EXPECT_NE(ReadFile(archive + ".key"), imageKey) << "the package's archive was trained at its installed path";
    // Root and another user start with an empty cache: the VM maps the
    // trained archive, and nothing is recorded per user.
    struct User {
        const char* name;
        std::vector<std::string> prefix;
    } users[] = {{"root", {}}, {"nobody", {"/usr/sbin/runuser", "-u", "nobody", "--"}}};
    for (const User& u : users) {
        SCOPED_TRACE(u.name);
        const std::string cache = dir.Path(std::string("users/") + u.name);
        std::vector<std::string> command = u.prefix;
        command.push_back("/usr/bin/" + name);
        const RunResult run = Launch(dir, command[0], std::vector<std::string>(command.begin() + 1, command.end()),
                                     {.cwd = "/", .env = {{"JAVA_HOME", std::nullopt}, {"PATH", std::string("/usr/bin:/bin")},
                                                          {"XDG_CACHE_HOME", cache}, {"HOME", std::string("/tmp")},
                                                          {"KVTEST_MODE", std::string("sharing")},
                                                          {"KELVORA_TRACE", std::string("1")}}});
        ASSERT_EQ(run.status, 0) << run;
        EXPECT_NE(run.err.find("class-data sharing: using the trained archive " + archive), std::string::npos) << run;
        EXPECT_TRUE(run.HasLine("mapped=" + archive)) << run;
        EXPECT_EQ(run.err.find("recording for the archive"), std::string::npos) << run;
        EXPECT_FALSE(Exists(cache + "/kelvora")) << "nothing recorded per user";
    }
}

// A package of an image depends on what its runtime loads of the system: a
// runtime with java.desktop needs the sound, font and X11 libraries, which
// dpkg-shlibdeps finds from the runtime's own libraries; the launcher's
// relations stay.
TEST(DebPackage, AnImageDependsOnWhatItsRuntimeLoads) {
    if (!Exists("/usr/bin/dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-shlibdeps is not installed (dpkg-dev)";
    TestDir dir;
    dir.MakeDir(".stubs/linux");
    dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
    dir.Copy(Jar("probe.jar"), "probe.jar");
    EnvChanges env = kEpoch;
    env["KELVORA_STUB_DIR"] = dir.Path(".stubs");
    struct Case {
        const char* modules;
        std::vector<std::string> needed, notNeeded;
    } cases[] = {
        {"java.desktop", {"libasound2", "libfreetype6", "libx11-6", "libxext6", "libxrender1", "libc6"}, {"java"}},
        {"java.base", {"libc6"}, {"libasound2", "libx11-6", "libfreetype6", "java"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        const std::string app = dir.Path(std::string("app-") + c.modules);
        RunResult image = Launch(dir, KV_JVM_PACK,
                                 {"image", "--target", "linux", "--jlink", "--add-modules", c.modules, "--runtime-only",
                                  "--embed", dir.Path("probe.jar"), "--main-class", "kvtest.Probe", "-o", app},
                                 {.env = env, .timeoutSeconds = 300});
        ASSERT_EQ(image.status, 0) << image;
        const std::string deb = app + ".deb";
        RunResult packed = Launch(dir, KV_JVM_PACK, {"deb", "--image", app, "-o", deb, "--name", "kvtest-desktop",
                                                     "--version", "1.0", "--maintainer", "Kelvora Tests <tests@kelvora.invalid>"},
                                  {.env = env, .timeoutSeconds = 300});
        ASSERT_EQ(packed.status, 0) << packed;
        RunResult field = Launch(dir, "/usr/bin/dpkg-deb", {"-f", deb, "Depends"});
        ASSERT_EQ(field.status, 0) << field;
        const std::string depends = field.out.substr(0, field.out.find('\n'));
        // The packages named, each once.
        std::set<std::string> named;
        for (std::size_t at = 0; at < depends.size();) {
            std::size_t end = depends.find(", ", at);
            if (end == std::string::npos) end = depends.size();
            const std::string relation = depends.substr(at, end - at);
            EXPECT_TRUE(named.insert(relation.substr(0, relation.find(' '))).second) << relation << " twice: " << depends;
            at = end + 2;
        }
        for (const std::string& p : c.needed) EXPECT_TRUE(named.count(p)) << p << " missing: " << depends;
        for (const std::string& p : c.notNeeded) EXPECT_EQ(depends.find(p), std::string::npos) << p << ": " << depends;
    }
}

}  // namespace
}  // namespace jvmtest
