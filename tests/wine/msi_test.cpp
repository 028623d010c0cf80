// Windows Installer packages written by `kelvora-pack msi`, installed,
// upgraded and removed by Wine's own msiexec. The application is the test
// runtime's scripted one, installed with the package at the runtime path the
// launcher searches beside itself.
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

const std::string kProduct = "Kelvora Test App";
const std::string kService = "KvMsiService";
const std::string kInstallDir = "C:\\Program Files\\" + kProduct;

// A launcher and its runtime folder, packaged as one version.
struct Package {
    TestDir dir;
    std::string msi = dir.Path("app.msi");

    // `scenario`: the test runtime's steps for com.example.Main; `packOptions`
    // give the standard output's mode.
    bool Make(const std::string& version, const std::string& scenario, const std::vector<std::string>& packOptions,
              const std::vector<std::string>& msiOptions) {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\n" + scenario);
        dir.Write("docs/read me.txt", "version " + version + "\n");
        std::vector<std::string> args{"--product-name", kProduct, "--company", "Kelvora Tests", "--file-version", version,
                                      "--search-order", "0", "--main-class", "com.example.Main", "--class-path", "app.jar",
                                      "--app-options", "", "--stderr-mode", "0"};
        args.insert(args.end(), packOptions.begin(), packOptions.end());
        if (!Pack(dir.Path("app.exe"), args)) return false;
        std::vector<std::string> msiArgs{"msi", "--launcher", dir.Path("app.exe"), "-o", msi, "--add", dir.Path("JRE"),
                                         "--add", dir.Path("docs") + "=docs"};
        msiArgs.insert(msiArgs.end(), msiOptions.begin(), msiOptions.end());
        RunResult r = RunPack(msiArgs);
        EXPECT_EQ(r.status, 0) << r;
        return r.status == 0;
    }
};

RunResult Msiexec(const Prefix& prefix, const std::string& action, const std::string& msi) {
    return RunWine("msiexec", {action, WinPath(msi), "/qn"}, {.timeout = 180s, .prefix = &prefix});
}

// The products of the registry's uninstall list whose display name is ours,
// as "name version" texts.
std::vector<std::string> InstalledProducts(const Prefix& prefix) {
    RunResult r = RunWine("reg", {"query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"},
                          {.timeout = 60s, .prefix = &prefix});
    std::vector<std::string> found;
    std::string name;
    for (const std::string& line : Lines(NormalizeNewlines(r.out))) {
        if (line.rfind("HKEY_", 0) == 0) name.clear();
        const auto value = [&](const std::string& key) {
            const std::size_t at = line.find(key + "    REG_SZ    ");
            return at == std::string::npos ? std::string() : line.substr(at + key.size() + 14);
        };
        if (!value("DisplayName").empty()) name = value("DisplayName");
        if (name == kProduct && !value("DisplayVersion").empty()) found.push_back(name + " " + value("DisplayVersion"));
    }
    return found;
}

// Every .lnk file below the prefix's drive C named after the product.
std::vector<std::string> Shortcuts(const Prefix& prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(prefix.DriveC() + "/users", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == kProduct + ".lnk") found.push_back(it->path().string());
    }
    for (auto it = std::filesystem::recursive_directory_iterator(prefix.DriveC() + "/ProgramData", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == kProduct + ".lnk") found.push_back(it->path().string());
    }
    return found;
}

std::string Installed(const Prefix& prefix, const std::string& relative) {
    return prefix.LinuxPathOf(kInstallDir + "\\" + relative);
}

// 1.0.0 installs files and shortcut and its launcher runs; 1.1.0 with the
// service replaces it (one product), registers the service with its path
// quoted and starts it; the service stops; removal takes files, shortcut
// and service.
TEST(Msi, InstallRunUpgradeAndRemoveUnderMsiexec) {
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    const Prefix& prefix = log.prefix();

    Package first;
    ASSERT_TRUE(first.Make("1.0.0", "print-out hello from the package\n", {"--stdout-mode", "0"}, {}));
    RunResult install = Msiexec(prefix, "/i", first.msi);
    ASSERT_EQ(install.status, 0) << install;
    EXPECT_TRUE(FileExists(Installed(prefix, "app.exe")));
    EXPECT_TRUE(FileExists(Installed(prefix, "JRE\\bin\\client\\jvm.dll")));
    EXPECT_EQ(ReadFile(Installed(prefix, "docs\\read me.txt")), "version 1.0.0\n");
    EXPECT_EQ(Shortcuts(prefix).size(), 1u);
    EXPECT_EQ(InstalledProducts(prefix), (std::vector<std::string>{kProduct + " 1.0.0"}));
    RunResult run = RunWine(Installed(prefix, "app.exe"), {}, {.timeout = 60s, .prefix = &prefix});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.Out(), "hello from the package\n") << run;

    Package second;
    ASSERT_TRUE(second.Make("1.1.0", "print-out service running\nwait-stop 60000\n",
                            {"--service-name", kService, "--stop-by-exit", "1", "--stdout-log",
                             second.dir.WinPath("service.log"), "--stdout-mode", "1"},
                            {"--service", "--start-service"}));
    install = Msiexec(prefix, "/i", second.msi);
    ASSERT_EQ(install.status, 0) << install;
    EXPECT_EQ(InstalledProducts(prefix), (std::vector<std::string>{kProduct + " 1.1.0"}));
    EXPECT_EQ(ReadFile(Installed(prefix, "docs\\read me.txt")), "version 1.1.0\n");
    EXPECT_EQ(Shortcuts(prefix).size(), 1u);
    ServiceConfig config = QueryServiceConfig(prefix, kService);
    ASSERT_TRUE(config.exists) << config.openError;
    EXPECT_EQ(config.binaryPath, "\"" + kInstallDir + "\\app.exe\" -startlauncherinservicemode");
    ASSERT_TRUE(WaitForServiceState(prefix, kService, kServiceRunning)) << log.RawLog();
    ASSERT_TRUE(WaitUntil([&] { return second.dir.Read("service.log").find("service running") != std::string::npos; },
                          30s))
        << log.RawLog();

    RunResult stop = Net(prefix, {"stop", kService});
    EXPECT_EQ(stop.status, 0) << stop;
    ASSERT_TRUE(log.WaitFor("has stopped")) << log.RawLog();
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"The " + kService + " service has started.",
                                                     "The " + kService + " service has stopped."}));

    // A running service is stopped by the removal as well.
    ASSERT_EQ(Net(prefix, {"start", kService}).status, 0);
    ASSERT_TRUE(WaitForServiceState(prefix, kService, kServiceRunning));
    RunResult remove = Msiexec(prefix, "/x", second.msi);
    ASSERT_EQ(remove.status, 0) << remove;
    EXPECT_EQ(QueryServiceConfig(prefix, kService).openError, 1060u);
    EXPECT_FALSE(FileExists(Installed(prefix, "app.exe")));
    EXPECT_FALSE(FileExists(Installed(prefix, "docs\\read me.txt")));
    EXPECT_TRUE(Shortcuts(prefix).empty());
    EXPECT_TRUE(InstalledProducts(prefix).empty());
}

// An older package over a newer installed one changes nothing.
TEST(Msi, AnOlderVersionDoesNotReplaceANewerOne) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    Package newer, older;
    ASSERT_TRUE(newer.Make("2.0.0", "print-out two\n", {"--stdout-mode", "0"}, {}));
    ASSERT_TRUE(older.Make("1.5.0", "print-out one\n", {"--stdout-mode", "0"}, {}));
    ASSERT_EQ(Msiexec(prefix, "/i", newer.msi).status, 0);
    RunResult refused = Msiexec(prefix, "/i", older.msi);
    EXPECT_NE(refused.status, 0) << refused;
    EXPECT_EQ(InstalledProducts(prefix), (std::vector<std::string>{kProduct + " 2.0.0"}));
    EXPECT_EQ(ReadFile(Installed(prefix, "docs\\read me.txt")), "version 2.0.0\n");
}

}  // namespace
}  // namespace kvtest
