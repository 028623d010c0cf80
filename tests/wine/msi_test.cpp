// Windows Installer packages written by `kelvora-pack msi`, installed,
// upgraded and removed by Wine's own msiexec. The application is the test
// runtime's scripted one, installed with the package at the runtime path the
// launcher searches beside itself.
#include <algorithm>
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

// winemenubuilder is kept from running: it would turn each shortcut into a
// menu entry or desktop file in the Linux user's home.
RunResult Msiexec(const Prefix& prefix, const std::string& action, const std::string& msi) {
    return RunWine("msiexec", {action, WinPath(msi), "/qn"},
                   {.env = {{"WINEDLLOVERRIDES", "winemenubuilder.exe=d"}}, .timeout = 180s, .prefix = &prefix});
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

// A prefix's user folders (Desktop, Documents, ...) are links to the Linux
// home: the user's desktop becomes a folder of the prefix, so that a desktop
// shortcut lands there.
void KeepTheDesktopInThePrefix(const Prefix& prefix) {
    std::error_code ec;
    for (const auto& user : std::filesystem::directory_iterator(prefix.DriveC() + "/users", ec)) {
        const std::filesystem::path desktop = user.path() / "Desktop";
        if (std::filesystem::is_symlink(desktop, ec)) {
            std::filesystem::remove(desktop, ec);
            std::filesystem::create_directory(desktop, ec);
        }
    }
}

// The .lnk files named after the product, as paths below drive C with the
// user's own folder shown as "USER" ("Public" stays).
std::vector<std::string> ShortcutPlaces(const Prefix& prefix) {
    std::vector<std::string> found;
    const std::string users = prefix.DriveC() + "/users/";
    for (std::string path : Shortcuts(prefix)) {
        path.erase(0, prefix.DriveC().size() + 1);
        if (path.rfind("users/", 0) == 0 && path.rfind("users/Public/", 0) != 0)
            path = "users/USER" + path.substr(path.find('/', 6));
        found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// What the installed launcher received when Windows opened `document` the
// way Explorer does (start.exe: ShellExecuteEx with the "open" verb): the
// launcher's output log, written by the test application's print-args.
std::string OpenDocument(const Prefix& prefix, const TestDir& dir, const std::string& document) {
    RunResult start = RunWine("start", {"/wait", "/unix", document}, {.timeout = 60s, .prefix = &prefix});
    EXPECT_EQ(start.status, 0) << start;
    return NormalizeNewlines(dir.Read("opened.log"));
}

const std::string kDocumentKey = "Software\\Classes\\KelvoraTestApp.kvdoc";

// A package with a file type and a desktop shortcut, per machine: the
// extension names the ProgID, whose open command is the installed launcher's
// path and the document's, both quoted; opening a document starts the
// launcher with the document's path; removal takes every entry and both
// shortcuts.
TEST(Msi, FileAssociationAndDesktopShortcutPerMachine) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    Package package;
    ASSERT_TRUE(package.Make("1.0.0", "print-args\n",
                             {"--stdout-mode", "1", "--stdout-log", package.dir.WinPath("opened.log")},
                             {"--file-association", ".KVDOC=Kelvora test document", "--desktop-shortcut"}));
    KeepTheDesktopInThePrefix(prefix);
    ASSERT_EQ(Msiexec(prefix, "/i", package.msi).status, 0);

    const std::string launcher = kInstallDir + "\\app.exe";
    for (const std::string root : {"HKLM\\", "HKCR\\"}) {
        SCOPED_TRACE(root);
        const std::string classes = root == "HKCR\\" ? "" : "Software\\Classes\\";
        EXPECT_EQ(RegQuery(prefix, root + classes + ".kvdoc", "").value_or(RegValue{}).data, "KelvoraTestApp.kvdoc");
        EXPECT_EQ(RegQuery(prefix, root + classes + "KelvoraTestApp.kvdoc", "").value_or(RegValue{}).data,
                  "Kelvora test document");
    }
    const auto command = RegQuery(prefix, "HKLM\\" + kDocumentKey + "\\shell\\open\\command", "");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, "REG_SZ");
    EXPECT_EQ(command->data, "\"" + launcher + "\" \"%1\"");
    EXPECT_EQ(RegQuery(prefix, "HKLM\\" + kDocumentKey + "\\DefaultIcon", "").value_or(RegValue{}).data, launcher + ",0");
    EXPECT_FALSE(RegQuery(prefix, "HKCU\\Software\\Classes\\.kvdoc", ""));
    // Wine's msiexec puts a per-machine package's shortcuts into the
    // installing user's Start Menu and desktop (Windows: the common ones).
    EXPECT_EQ(ShortcutPlaces(prefix),
              (std::vector<std::string>{"users/USER/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/" + kProduct + ".lnk",
                                        "users/USER/Desktop/" + kProduct + ".lnk"}));

    // A document whose path has spaces arrives as one argument.
    package.dir.Write("my files/order 1.kvdoc", "order\n");
    EXPECT_EQ(OpenDocument(prefix, package.dir, package.dir.Path("my files/order 1.kvdoc")),
              "argc=1\narg[0]=" + package.dir.WinPath("my files/order 1.kvdoc") + "\n");

    ASSERT_EQ(Msiexec(prefix, "/x", package.msi).status, 0);
    EXPECT_FALSE(FileExists(Installed(prefix, "app.exe")));
    EXPECT_FALSE(RegQuery(prefix, "HKLM\\Software\\Classes\\.kvdoc", ""));
    EXPECT_FALSE(RegQuery(prefix, "HKLM\\" + kDocumentKey + "\\shell\\open\\command", ""));
    EXPECT_TRUE(Shortcuts(prefix).empty());
    EXPECT_TRUE(InstalledProducts(prefix).empty());
}

// --per-user: the files below the user's %LOCALAPPDATA%\Programs, the file
// type below HKCU (nothing below HKLM), the shortcuts in the user's own
// folders, the product not in the machine's list; the launcher runs from
// there; removal takes it all. (Wine runs every program with administrator
// rights, so that the package asks for none is shown by its tables, not
// here: see tests/wine/README.md.)
TEST(Msi, PerUserInstallGoesBelowTheUsersFolders) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    Package package;
    ASSERT_TRUE(package.Make("1.0.0", "print-args\n",
                             {"--stdout-mode", "1", "--stdout-log", package.dir.WinPath("opened.log")},
                             {"--per-user", "--file-association", "kvdoc", "--desktop-shortcut"}));
    RunResult where = RunWine("cmd", {"/c", "echo", "%LOCALAPPDATA%"}, {.prefix = &prefix});
    ASSERT_EQ(where.status, 0) << where;
    const std::string localAppData = Lines(where.Out()).at(0);
    ASSERT_NE(localAppData.find("\\AppData\\Local"), std::string::npos) << localAppData;
    const std::string installDir = localAppData + "\\Programs\\" + kProduct;

    KeepTheDesktopInThePrefix(prefix);
    ASSERT_EQ(Msiexec(prefix, "/i", package.msi).status, 0);
    EXPECT_TRUE(FileExists(prefix.LinuxPathOf(installDir + "\\app.exe")));
    EXPECT_TRUE(FileExists(prefix.LinuxPathOf(installDir + "\\JRE\\bin\\client\\jvm.dll")));
    EXPECT_FALSE(FileExists(Installed(prefix, "app.exe")));

    const std::string launcher = installDir + "\\app.exe";
    EXPECT_EQ(RegQuery(prefix, "HKCU\\Software\\Classes\\.kvdoc", "").value_or(RegValue{}).data, "KelvoraTestApp.kvdoc");
    EXPECT_EQ(RegQuery(prefix, "HKCU\\" + kDocumentKey, "").value_or(RegValue{}).data, kProduct + " file");
    EXPECT_EQ(RegQuery(prefix, "HKCU\\" + kDocumentKey + "\\shell\\open\\command", "").value_or(RegValue{}).data,
              "\"" + launcher + "\" \"%1\"");
    EXPECT_FALSE(RegQuery(prefix, "HKLM\\Software\\Classes\\.kvdoc", ""));
    EXPECT_EQ(ShortcutPlaces(prefix),
              (std::vector<std::string>{"users/USER/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/" + kProduct + ".lnk",
                                        "users/USER/Desktop/" + kProduct + ".lnk"}));

    // Wine's HKEY_CLASSES_ROOT shows HKLM's classes alone, so its shell
    // finds no per-user type: the command is run as the shell would.
    EXPECT_FALSE(RegQuery(prefix, "HKCR\\.kvdoc", ""));
    package.dir.Write("doc.kvdoc", "x\n");
    RunResult opened = RunWine(prefix.LinuxPathOf(launcher), {package.dir.WinPath("doc.kvdoc")}, {.prefix = &prefix});
    EXPECT_EQ(opened.status, 0) << opened;
    EXPECT_EQ(NormalizeNewlines(package.dir.Read("opened.log")), "argc=1\narg[0]=" + package.dir.WinPath("doc.kvdoc") + "\n");

    ASSERT_EQ(Msiexec(prefix, "/x", package.msi).status, 0);
    EXPECT_FALSE(FileExists(prefix.LinuxPathOf(launcher)));
    EXPECT_FALSE(RegQuery(prefix, "HKCU\\Software\\Classes\\.kvdoc", ""));
    EXPECT_FALSE(RegQuery(prefix, "HKCU\\" + kDocumentKey + "\\shell\\open\\command", ""));
    EXPECT_TRUE(Shortcuts(prefix).empty());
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

// A service of a named account: the password is the msiexec property
// KV_SERVICE_PASSWORD, which the package's deferred action hands to the
// install switch in the variable the launcher names. Without the property
// the install switch finds the variable empty and the install fails, with
// nothing left behind; with it the service is registered for the account.
// The launcher's trace (its variable passed through msiexec) says where the
// password came from and never holds it. (Wine's msiexec writes hidden
// properties into a verbose log all the same, measured: that part of
// MsiHiddenProperties is Windows's; tests/pack/msi_test.cpp reads the
// table.)
TEST(Msi, ANamedAccountsPasswordComesFromTheHiddenProperty) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    Package package;
    ASSERT_TRUE(package.Make("1.0.0", "print-out hello\n",
                             {"--service-name", kService, "--service-account", ".\\kvorders", "--service-password-env",
                              "KV_ORDERS_PASSWORD", "--manual-start", "1"},
                             {"--service"}));
    const std::string trace = package.dir.Path("trace.txt");
    const std::string secret = "Pw-\xc3\xa4|[x]-7f3a";
    auto msiexec = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"/i", WinPath(package.msi), "/qn"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunWine("msiexec", args,
                       {.env = {{"WINEDLLOVERRIDES", "winemenubuilder.exe=d"}, {"KELVORA_TRACE", WinPath(trace)}},
                        .timeout = 180s, .prefix = &prefix});
    };
    RunResult refused = msiexec({});
    EXPECT_NE(refused.status, 0) << refused;
    EXPECT_EQ(QueryServiceConfig(prefix, kService).openError, 1060u);
    EXPECT_TRUE(InstalledProducts(prefix).empty());
    // The launcher ran (the action started it) and refused before the manager.
    EXPECT_NE(ReadFile(trace).find("kelvora-trace:"), std::string::npos);
    EXPECT_EQ(ReadFile(trace).find("service account:"), std::string::npos) << ReadFile(trace);

    std::filesystem::remove(trace);
    RunResult install = msiexec({"KV_SERVICE_PASSWORD=" + secret});
    ASSERT_EQ(install.status, 0) << install;
    ServiceConfig config = QueryServiceConfig(prefix, kService);
    ASSERT_TRUE(config.exists) << config.openError;
    EXPECT_EQ(config.account, ".\\kvorders");
    EXPECT_EQ(config.binaryPath, "\"" + kInstallDir + "\\app.exe\" -startlauncherinservicemode");
    const std::string traced = ReadFile(trace);
    EXPECT_NE(traced.find("service password: from the environment variable KV_ORDERS_PASSWORD"), std::string::npos)
        << traced;
    EXPECT_EQ(traced.find(secret), std::string::npos) << traced;
    EXPECT_EQ(install.out.find(secret), std::string::npos);
    EXPECT_EQ(install.err.find(secret), std::string::npos);

    RunResult remove = RunWine("msiexec", {"/x", WinPath(package.msi), "/qn"}, {.timeout = 180s, .prefix = &prefix});
    ASSERT_EQ(remove.status, 0) << remove;
    EXPECT_EQ(QueryServiceConfig(prefix, kService).openError, 1060u);
}

}  // namespace
}  // namespace kvtest
