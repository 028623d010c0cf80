// rpm packages installed for real into a private root (rpm --root, no
// scriptlets: the pack suite runs those), and the installed launcher run
// from there with the real Java runtime: it finds its jar relative to where
// rpm put it.
#include <unistd.h>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

TEST(RpmPackage, InstalledLauncherRunsFromThePrivateRoot) {
    if (!Exists("/usr/bin/rpmbuild")) GTEST_SKIP() << "rpm is not installed (scripts/setup.sh installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "rpm --root needs root";
    TestDir dir;
    dir.Copy(Jar("probe.jar"), "probe.jar");
    PackAsNew(dir, dir.Path("probe"), {"--main-class", "kvtest.Probe", "--class-path", "lib/probe.jar"});
    const std::string rpm = dir.Path("probe.rpm");
    RunResult packed = Launch(dir, KV_JVM_PACK, {"rpm", "--launcher", dir.Path("probe"), "-o", rpm, "--name", "kvtest-probe",
                                                 "--version", "1.0", "--license", "MIT", "--packager",
                                                 "Kelvora Tests <tests@kelvora.invalid>", "--add",
                                                 dir.Path("probe.jar") + "=lib/probe.jar"});
    ASSERT_EQ(packed.status, 0) << packed;
    const std::string root = dir.Path("root");
    ASSERT_EQ(Launch(dir, "/usr/bin/rpm", {"--root", root, "--initdb"}).status, 0);
    RunResult installed = Launch(dir, "/usr/bin/rpm", {"--root", root, "--nodeps", "--noscripts", "-i", rpm});
    ASSERT_EQ(installed.status, 0) << installed;

    RunResult run = Launch(dir, root + "/usr/bin/kvtest-probe", {"from-rpm"},
                           {.env = {{"JAVA_HOME", JdkHome()}, {"KVTEST_MODE", std::string("report")}}});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.Value("arg.0"), "from-rpm") << run;
    EXPECT_NE(run.Value("prop.java.class.path").value_or("").find(RealPath(root) + "/opt/kvtest-probe/lib/probe.jar"),
              std::string::npos)
        << run;
}

// Erases the package when the test ends (its own rpm database).
class RpmInstalled {
public:
    RpmInstalled(const TestDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    ~RpmInstalled() { Launch(dir_, "/usr/bin/rpm", {"--dbpath", dir_.Path("rpmdb"), "--noscripts", "-e", name_}); }

private:
    const TestDir& dir_;
    std::string name_;
};

// The rpm of an image trained at build time (Java 17, whose archive names
// the paths it was made at) carries an archive trained again at
// /opt/NAME: installed there for real (rpm with a database of its own, no
// scriptlets), its launcher maps that archive with an empty cache; the
// package's SBOM gives the digest of that archive, not of the image's.
TEST(RpmPackage, ATrainedImageInstalledUnderOptUsesItsArchive) {
    if (!Exists("/usr/bin/rpmbuild")) GTEST_SKIP() << "rpm is not installed (scripts/setup.sh installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "installing below /opt needs root";
    TestDir dir;
    const std::string name = "kvtest-rpm-trained-" + std::to_string(::getpid());
    dir.MakeDir(".stubs/linux");
    dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
    dir.Copy(Jar("probe.jar"), "probe.jar");
    const EnvChanges env = {{"SOURCE_DATE_EPOCH", std::string("1700000000")}, {"KELVORA_STUB_DIR", dir.Path(".stubs")}};
    RunResult image = Launch(dir, KV_JVM_PACK,
                             {"image", "--target", "linux", "--jlink", "--add-modules", "java.management", "--runtime-only",
                              "--jars", "lib", "--class-path", dir.Path("probe.jar"), "--main-class", "kvtest.Probe",
                              "--class-data-sharing", "auto", "-o", dir.Path("app"), "--train", "x"},
                             {.env = env, .timeoutSeconds = 300});
    ASSERT_EQ(image.status, 0) << image;
    const std::string rpm = dir.Path("app.rpm");
    RunResult packed = Launch(dir, KV_JVM_PACK, {"rpm", "--image", dir.Path("app"), "-o", rpm, "--name", name, "--version",
                                                 "1.0", "--license", "MIT", "--packager", "Kelvora Tests <tests@kelvora.invalid>",
                                                 "--sbom", dir.Path("app.cdx.json")},
                              {.env = env, .timeoutSeconds = 300});
    ASSERT_EQ(packed.status, 0) << packed;
    EXPECT_NE(packed.out.find("training the image again at /opt/" + name), std::string::npos) << packed;
    ASSERT_EQ(Launch(dir, "/usr/bin/rpm", {"--dbpath", dir.Path("rpmdb"), "--initdb"}).status, 0);
    RpmInstalled installed(dir, name);
    RunResult put = Launch(dir, "/usr/bin/rpm", {"--dbpath", dir.Path("rpmdb"), "--nodeps", "--noscripts", "-i", rpm});
    ASSERT_EQ(put.status, 0) << put;
    const std::string archive = "/opt/" + name + "/lib/kelvora-trained.jsa";
    RunResult run = Launch(dir, "/opt/" + name + "/app", {},
                           {.env = {{"JAVA_HOME", std::nullopt}, {"XDG_CACHE_HOME", dir.Path("cache")},
                                    {"KVTEST_MODE", std::string("sharing")}, {"KELVORA_TRACE", std::string("1")}}});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_NE(run.err.find("class-data sharing: using the trained archive " + archive), std::string::npos) << run;
    EXPECT_TRUE(run.HasLine("mapped=" + archive)) << run;
    EXPECT_FALSE(Exists(dir.Path("cache/kelvora"))) << "nothing recorded per user";
    const auto sha256 = [&](const std::string& path) { return Launch(dir, "/usr/bin/sha256sum", {path}).out.substr(0, 64); };
    const std::string trained = sha256(archive);
    EXPECT_NE(trained, sha256(dir.Path("app/lib/kelvora-trained.jsa")));
    const std::string sbom = ReadFile(dir.Path("app.cdx.json"));
    EXPECT_NE(sbom.find("\"name\": \"" + archive + "\",\n      \"hashes\": [{\"alg\": \"SHA-256\", \"content\": \"" + trained),
              std::string::npos)
        << sbom;
}

}  // namespace
}  // namespace jvmtest
