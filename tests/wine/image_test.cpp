// Application images for Windows: the launcher beside runtime/ holding the
// test runtime (laid out as a JDK's bin\server\jvm.dll, with a release file),
// run under Wine and installed by Wine's msiexec from `msi --image`.
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// A runtime folder made of the test runtime, as an unpacked Windows JDK or a
// jlink image lays it out.
void MakeTestRuntime(const TestDir& dir, const std::string& folder, const std::string& scenario) {
    dir.CopyIn(FakeJvmDll(), folder + "/bin/server/jvm.dll");
    dir.Write(folder + "/bin/server/fakejvm.scenario", "class com/example/Main\n" + scenario);
    dir.Write(folder + "/release", "IMPLEMENTOR=\"Kelvora Tests\"\nJAVA_VERSION=\"17.0.2\"\nMODULES=\"java.base\"\n");
}

RunResult Image(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"image", "--main-class", "com.example.Main", "--class-path", "app.jar",
                                     "--app-options", "", "--stdout-mode", "0", "--stderr-mode", "0"};
    args.insert(args.end(), options.begin(), options.end());
    return RunPack(args);
}

TEST(Image, Win64ImageRunsOnItsOwnRuntime) {
    TestDir dir;
    MakeTestRuntime(dir, "rt", "print-out hello from the image's runtime\n");
    const RunResult built = Image({"--target", "win64", "--runtime", dir.Path("rt"), "--runtime-only", "-o", dir.Path("app")});
    ASSERT_EQ(built.status, 0) << built;
    EXPECT_TRUE(dir.Exists("app/runtime/bin/server/jvm.dll"));
    // Started from elsewhere, with a Java installed as far as JAVA_HOME
    // says: the image's runtime is the only one looked at.
    const RunResult run = RunWine(dir.Path("app/app.exe"), {},
                                  {.env = {{"JAVA_HOME", "C:\\nowhere"}, {"KELVORA_TRACE", "1"}}, .cwd = "/"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.Out(), "hello from the image's runtime\n") << run;
    EXPECT_NE(run.err.find("runtime: runtime\\bin\\server\\jvm.dll"), std::string::npos) << run;
    const std::string inspect = Inspect(dir.Path("app"));
    EXPECT_NE(inspect.find("version: 17.0.2"), std::string::npos) << inspect;
    EXPECT_NE(inspect.find("vendor: Kelvora Tests"), std::string::npos) << inspect;
    EXPECT_NE(inspect.find("architecture: Windows 64-bit"), std::string::npos) << inspect;
}

TEST(Image, TheOtherArchitectureIsRefused) {
    TestDir dir;
    MakeTestRuntime(dir, "rt", "print-out never\n");
    const RunResult r = Image({"--target", "win32", "--runtime", dir.Path("rt"), "-o", dir.Path("app")});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("the runtime is Windows 64-bit (bin/server/jvm.dll), a win32 launcher needs a Windows 32-bit runtime"),
              std::string::npos)
        << r;
    EXPECT_FALSE(dir.Exists("app"));
}

TEST(Image, MsiOfAnImageInstallsAndStartsThePrivateRuntime) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    MakeTestRuntime(dir, "rt", "print-out installed with its runtime\n");
    ASSERT_EQ(Image({"--target", "win64", "--runtime", dir.Path("rt"), "--runtime-only", "--product-name", "Kelvora Image App",
                     "--company", "Kelvora Tests", "--file-version", "1.2.3", "-o", dir.Path("app")})
                  .status,
              0);
    const RunResult msi = RunPack({"msi", "--image", dir.Path("app"), "-o", dir.Path("app.msi")});
    ASSERT_EQ(msi.status, 0) << msi;
    const RunResult install = RunWine("msiexec", {"/i", dir.WinPath("app.msi"), "/qn"}, {.timeout = 180s, .prefix = &prefix});
    ASSERT_EQ(install.status, 0) << install;
    const std::string installed = "C:\\Program Files\\Kelvora Image App\\";
    EXPECT_TRUE(FileExists(prefix.LinuxPathOf(installed + "runtime\\bin\\server\\jvm.dll")));
    EXPECT_TRUE(FileExists(prefix.LinuxPathOf(installed + "runtime\\release")));
    EXPECT_FALSE(FileExists(prefix.LinuxPathOf(installed + ".kelvora-image")));
    const RunResult run = RunWine(prefix.LinuxPathOf(installed + "app.exe"), {}, {.timeout = 60s, .prefix = &prefix});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.Out(), "installed with its runtime\n") << run;
}

}  // namespace
}  // namespace kvtest
