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

}  // namespace
}  // namespace jvmtest
