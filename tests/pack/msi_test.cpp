// `kelvora-pack msi`: the package's tables as msitools reads them, the
// derived codes, and input the package could not carry, refused before wixl
// runs or anything is written. (Installing the packages is tested under
// Wine's msiexec in the Wine suite.)
#include <sys/stat.h>

#include <map>

#include "base/digest.h"
#include "installers/msi_package.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// A launcher with the identity an MSI needs, written into `dir`.
fs::path MakeLauncher(const ScratchDir& dir, const std::string& target, const std::vector<std::string>& extra = {},
                      const std::string& name = "") {
    // An empty `name` gives the file its target's name, so "win64" becomes win64.exe and launchers
    // of different targets share a folder without clashing. Tests that keep several launchers of
    // one target side by side pass a name for each, since a second build under the default name
    // would write to the same path.
    const fs::path exe = dir / (name.empty() ? target + ".exe" : name);
    std::vector<std::string> args{"build", "--target", target, "-o", exe.string(), "--main-class", "org.acme.App",
                                  "--product-name", "Acme Orders", "--company", "Acme & Sons", "--file-version", "2.5.7"};
    // The extra options follow the fixed ones. The identity set above (Acme Orders, Acme & Sons,
    // 2.5.7) is what the tests below expect back from the package; the '&' in the company makes
    // them exercise XML escaping as well.
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Pack(args);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so cannot
    // stand in a function that returns a path. After a failed build the caller goes on with a path
    // that may not exist.
    EXPECT_EQ(r.status, 0) << r.err;
    return exe;
}

// Makes the parent folders first, so a nested path such as app/lib/sub/more.jar needs one call;
// folders that are already there are no error.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    WriteText(path, text);
}

// One table exported by msiinfo: its rows (after the three header lines),
// each split at tabs.
std::vector<std::vector<std::string>> Table(const fs::path& msi, const std::string& name) {
    // The export is text with one row per line and a tab between columns. Its header gives the
    // column names, the column types, and the table's name with its key columns.
    RunResult r = RunProgram("/usr/bin/msiinfo", {"export", msi.string(), name});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(r.out);
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < 3) continue;
        // Drops the carriage return of a CRLF line end, which would otherwise stick to the last
        // cell and break every exact comparison of that column.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> row;
        std::size_t start = 0;
        // The loop has no condition of its own: it ends after pushing the cell that no tab
        // follows. Empty cells are kept, so an index into a row is always the column's position.
        // For "ab\t\tc" the tabs are at 2 and 3, which gives "ab", "" and "c".
        for (std::size_t tab = line.find('\t'); ; tab = line.find('\t', start)) {
            row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

// Property name to value. Callers that must tell a missing property from an empty one ask count(),
// because operator[] yields "" for both.
std::map<std::string, std::string> Properties(const fs::path& msi) {
    std::map<std::string, std::string> p;
    for (const auto& row : Table(msi, "Property")) p[row.at(0)] = row.size() > 1 ? row[1] : "";
    return p;
}

TEST(PackMsi, TablesAsMsitoolsReadsThem) {
    ScratchDir dir;
    WriteFile(dir / "app/lib/dep.jar", "dep");
    WriteFile(dir / "app/lib/sub/more.jar", "more");
    WriteFile(dir / "README.txt", "read me");
    // What differs by target: the system folder the product goes below, and whether its components
    // are marked 64-bit. All else is expected to be the same for both.
    struct Case {
        std::string target, programFiles;
        bool win64Components;
    } cases[] = {{"win64", "ProgramFiles64Folder", true}, {"win32", "ProgramFilesFolder", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const fs::path exe = MakeLauncher(dir, c.target, {"--service-name", "AcmeOrders"});
        const fs::path msi = dir / (c.target + ".msi");
        // A folder added without '=' keeps its last name, so the contents of app/lib arrive below
        // lib/. With '=' the text after it is the destination, which here both renames README.txt
        // and puts it into a new folder.
        RunResult r = Pack({"msi", "--launcher", exe.string(), "-o", msi.string(), "--add", (dir / "app/lib").string(),
                            "--add", (dir / "README.txt").string() + "=docs/Read Me.txt", "--service"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Four files: the launcher itself, dep.jar, more.jar and the renamed README.
        EXPECT_EQ(r.out, "kelvora-pack: wrote " + msi.string() + " (Acme Orders 2.5.7, 4 files, service AcmeOrders)\n");

        std::map<std::string, std::string> p = Properties(msi);
        EXPECT_EQ(p["ProductName"], "Acme Orders");
        EXPECT_EQ(p["Manufacturer"], "Acme & Sons");
        EXPECT_EQ(p["ProductVersion"], "2.5.7");
        // The expected code is computed from the same labelled text the package uses, a prefix
        // line and then the product name. Changing either part would give existing products a new
        // upgrade code, and Windows Installer would no longer recognise their older versions.
        EXPECT_EQ(p["UpgradeCode"], "{" + NameBasedGuid("upgrade-code\nAcme Orders") + "}");
        EXPECT_EQ(p["ARPPRODUCTICON"], "launcher.exe");

        std::map<std::string, std::string> dirs;  // id -> parent/name
        // The columns are the directory's id, its parent's id and its name. Joined with '/', they
        // let one map serve both the check of INSTALLDIR and the walk up the tree below.
        for (const auto& row : Table(msi, "Directory")) dirs[row.at(0)] = row.at(1) + "/" + row.at(2);
        EXPECT_EQ(dirs["INSTALLDIR"], c.programFiles + "/Acme Orders");
        // Each file's folder, as names from the product's folder.
        auto folderOf = [&](std::string id) {
            std::string path;
            // Climbs from the component's directory to the product's folder and puts each name in
            // front: for lib/sub the path is "sub" first, then "lib/sub". INSTALLDIR itself gives
            // an empty path. An id without a row makes at() throw, so a chain that leaves the
            // product's folder fails the test.
            while (id != "INSTALLDIR") {
                const std::string& entry = dirs.at(id);
                path = entry.substr(entry.find('/') + 1) + (path.empty() ? "" : "/" + path);
                id = entry.substr(0, entry.find('/'));
            }
            return path;
        };
        std::map<std::string, std::string> componentDir, componentAttributes;
        // Component rows hold id, GUID, directory and attributes. A file names its component and
        // not its folder, so both maps are needed before the File table can be read.
        for (const auto& row : Table(msi, "Component")) {
            componentDir[row.at(0)] = folderOf(row.at(2));
            componentAttributes[row.at(0)] = row.at(3);
        }
        std::vector<std::string> installed;
        for (const auto& row : Table(msi, "File")) {
            const std::string folder = componentDir.at(row.at(1));
            installed.push_back((folder.empty() ? "" : folder + "/") + row.at(2));
            // 256 is Windows Installer's 64-bit component attribute. Without it a component counts
            // as 32-bit, which is right for the win32 package alone.
            EXPECT_EQ(componentAttributes.at(row.at(1)), c.win64Components ? "256" : "0") << row.at(2);
        }
        // Sorted because the order of rows in the table is not part of what is promised; the
        // expected list is in the same byte order.
        std::sort(installed.begin(), installed.end());
        EXPECT_EQ(installed, (std::vector<std::string>{"docs/Read Me.txt", "lib/dep.jar", "lib/sub/more.jar",
                                                       c.target + ".exe"}));

        const auto shortcuts = Table(msi, "Shortcut");
        // ASSERT, since the lines below index the first row.
        ASSERT_EQ(shortcuts.size(), 1u);
        EXPECT_EQ(shortcuts[0].at(1), "ProgramMenuFolder");
        EXPECT_EQ(shortcuts[0].at(2), "Acme Orders");
        EXPECT_EQ(shortcuts[0].at(4), "[#launcher]");

        // The service: the launcher's own switches, run from the installed
        // file; the installer's service table stays empty.
        std::map<std::string, std::string> actions;
        // Type, source and target joined into one text, so that comparing the whole map also fails
        // on an action nobody expected.
        for (const auto& row : Table(msi, "CustomAction")) actions[row.at(0)] = row.at(1) + " " + row.at(2) + " " + row.at(3);
        // The types are sums of Windows Installer's flags. 3090 is 18 (an EXE installed with the
        // product) + 1024 (deferred) + 2048 (not impersonated). 3154 adds 64, which ignores the
        // exit code, so a failing -uninstall does not stop the removal of the product, whereas a
        // failing -install fails the installation.
        EXPECT_EQ(actions, (std::map<std::string, std::string>{{"KvInstallService", "3090 launcher -install"},
                                                               {"KvUninstallService", "3154 launcher -uninstall"}}));
        EXPECT_TRUE(Table(msi, "ServiceInstall").empty());
        // This table starts and stops services by name and does not create them, so it has a row
        // although ServiceInstall is empty.
        const auto control = Table(msi, "ServiceControl");
        ASSERT_EQ(control.size(), 1u);
        EXPECT_EQ(control[0].at(1), "AcmeOrders");
        std::map<std::string, std::string> sequence;
        // The columns are action, condition and sequence number. By the standard numbering 1401
        // comes right after InstallValidate (1400), and 5850 lies between InstallServices (5800)
        // and StartServices (5900).
        for (const auto& row : Table(msi, "InstallExecuteSequence")) sequence[row.at(0)] = row.at(2);
        EXPECT_EQ(sequence["RemoveExistingProducts"], "1401");  // the old version goes first
        EXPECT_EQ(sequence["KvInstallService"], "5850");  // files in place, before the start
        EXPECT_EQ(sequence["InstallFiles"], "4000");
    }
}

// File types, shortcuts and the install's scope as the tables hold them: per
// machine the types go below HKLM\Software\Classes and the files below
// Program Files; per user below HKCU and %LOCALAPPDATA%\Programs, with no
// ALLUSERS and the summary's "no elevation" bit.
TEST(PackMsi, FileAssociationsShortcutsAndScope) {
    // The scope is an option of the package and not of the launcher, so one launcher serves both
    // cases.
    ScratchDir dir;
    const fs::path exe = MakeLauncher(dir, "win64");
    // The expected values are Windows Installer's own codes. Registry root 2 is HKEY_LOCAL_MACHINE
    // and 1 is HKEY_CURRENT_USER. In the summary's word count 2 means compressed files, and 8 more
    // means no elevation is needed, hence 10 per user.
    struct Case {
        bool perUser;
        std::string root, parentOfInstallDir, allUsers, wordCount;
    } cases[] = {{false, "2", "ProgramFiles64Folder", "1", "Source: 2 (2)"},
                 {true, "1", "UserPrograms", "", "Source: 10 (a)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perUser ? "per user" : "per machine");
        const fs::path msi = dir / "assoc.msi";
        // The first type mixes what has to be normalised or escaped: a leading dot, capitals, a
        // '#' at the start of the description, and '&' and '<' that XML reserves. The second has
        // no description and so takes the default one.
        std::vector<std::string> args{"msi", "--launcher", exe.string(), "-o", msi.string(), "--desktop-shortcut",
                                      "--file-association", ".ACME=#1 Acme order & <draft>", "--file-association", "kv-x_2"};
        if (c.perUser) args.push_back("--per-user");
        RunResult r = Pack(args);
        ASSERT_EQ(r.status, 0) << r.err;

        std::map<std::string, std::string> registry;  // root key -> value, each row of the launcher's component
        // Registry rows hold id, root, key, value name, value and component. Each row is checked
        // for its root, its empty value name and its component, then only key and value are kept
        // for the comparison below.
        for (const auto& row : Table(msi, "Registry")) {
            EXPECT_EQ(row.at(1), c.root) << row.at(2);
            EXPECT_EQ(row.at(3), "") << row.at(2);  // the key's default value
            EXPECT_EQ(row.at(5), "c0") << row.at(2);
            registry[row.at(2)] = row.at(4);
        }
        // The whole map is compared, so an additional key fails the test as much as a missing one.
        // Each type needs four: the extension pointing to its ProgID, then the ProgID's
        // description, icon and open command. The command quotes both the launcher and %1, because
        // either path may hold spaces.
        EXPECT_EQ(registry, (std::map<std::string, std::string>{
                                {"Software\\Classes\\.acme", "AcmeOrders.acme"},
                                // A leading '#' would make the value a number: the table escapes it.
                                {"Software\\Classes\\AcmeOrders.acme", "##1 Acme order & <draft>"},
                                {"Software\\Classes\\AcmeOrders.acme\\DefaultIcon", "[#launcher],0"},
                                {"Software\\Classes\\AcmeOrders.acme\\shell\\open\\command", "\"[#launcher]\" \"%1\""},
                                {"Software\\Classes\\.kv-x_2", "AcmeOrders.kv-x_2"},
                                {"Software\\Classes\\AcmeOrders.kv-x_2", "Acme Orders file"},
                                {"Software\\Classes\\AcmeOrders.kv-x_2\\DefaultIcon", "[#launcher],0"},
                                {"Software\\Classes\\AcmeOrders.kv-x_2\\shell\\open\\command", "\"[#launcher]\" \"%1\""},
                            }));
        // "[#launcher]" is the installed launcher's path.
        bool launcherFile = false;
        // A "[#id]" reference is resolved through the File table's key. The commands and shortcuts
        // therefore depend on the launcher's row being called "launcher", whatever the name of the
        // file itself.
        for (const auto& row : Table(msi, "File")) launcherFile |= row.at(0) == "launcher" && row.at(2) == "win64.exe";
        EXPECT_TRUE(launcherFile);

        // Keyed by folder, as both shortcuts have the same name and the same target.
        std::map<std::string, std::string> shortcuts;  // folder -> target
        for (const auto& row : Table(msi, "Shortcut")) {
            EXPECT_EQ(row.at(2), "Acme Orders");
            EXPECT_EQ(row.at(8), "launcher.exe");  // the launcher's icon
            shortcuts[row.at(1)] = row.at(4);
        }
        EXPECT_EQ(shortcuts, (std::map<std::string, std::string>{{"DesktopFolder", "[#launcher]"},
                                                                 {"ProgramMenuFolder", "[#launcher]"}}));

        std::map<std::string, std::string> dirs;  // id -> parent/name
        for (const auto& row : Table(msi, "Directory")) dirs[row.at(0)] = row.at(1) + "/" + row.at(2);
        EXPECT_EQ(dirs["INSTALLDIR"], c.parentOfInstallDir + "/Acme Orders");
        // Asked with count(), because dirs["ProgramFiles64Folder"] would insert the entry it looks
        // for.
        if (c.perUser) {
            EXPECT_EQ(dirs["UserPrograms"], "LocalAppDataFolder/Programs");
            EXPECT_EQ(dirs.count("ProgramFiles64Folder"), 0u);
        }
        // Per user the expected "" matches an ALLUSERS that is absent, since the lookup in the
        // returned map yields an empty string then.
        EXPECT_EQ(Properties(msi)["ALLUSERS"], c.allUsers);
        RunResult summary = RunProgram("/usr/bin/msiinfo", {"suminfo", msi.string()});
        EXPECT_NE(summary.out.find(c.wordCount), std::string::npos) << summary.out;
    }
    // Without the options: no registry rows, no desktop shortcut.
    ASSERT_EQ(Pack({"msi", "--launcher", exe.string(), "-o", (dir / "plain.msi").string()}).status, 0);
    // An empty result means the export had nothing after its header lines.
    EXPECT_TRUE(Table(dir / "plain.msi", "Registry").empty());
    const auto plain = Table(dir / "plain.msi", "Shortcut");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].at(1), "ProgramMenuFolder");
    // A desktop shortcut alone.
    ASSERT_EQ(Pack({"msi", "--launcher", exe.string(), "-o", (dir / "desk.msi").string(), "--no-shortcut",
                    "--desktop-shortcut"})
                  .status,
              0);
    // --no-shortcut takes away the Start menu entry and leaves the one asked for with
    // --desktop-shortcut, so the two options are independent of each other.
    const auto desk = Table(dir / "desk.msi", "Shortcut");
    ASSERT_EQ(desk.size(), 1u);
    EXPECT_EQ(desk[0].at(1), "DesktopFolder");
}

// The ProgID: the product name's letters and digits, a dot and the
// extension; "App" first where the name starts with a digit or has none;
// cut to the 39 characters COM takes.
TEST(PackMsi, ProgIdsFromTheProductName) {
    ScratchDir dir;
    const fs::path exe = MakeLauncher(dir, "win32");
    // The last row shows the cut. Its name has more letters and digits than fit, and ".data" takes
    // 5 of the 39 characters, so 34 are left for the name and it ends at "01234567". The extension
    // is never shortened, as it is what keeps the ProgIDs of one product apart.
    struct Case {
        std::string productName, association, progId;
    } cases[] = {
        {"Acme Orders", ".Acme", "AcmeOrders.acme"},
        {"Acme-Orders (beta) 2", "ord", "AcmeOrdersbeta2.ord"},
        {"7 Seas", "sea", "App7Seas.sea"},
        {"+++", "x", "App.x"},
        {"Abcdefghij Klmnopqrst Uvwxyz0123456789 More", "data", "AbcdefghijKlmnopqrstUvwxyz01234567.data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productName);
        // Calls the planning step directly, so no package is built and the ProgID can be read from
        // the plan. The launcher must still be a real one: it supplies the company and the version
        // that the options leave out.
        MsiOptions o;
        o.launcher = exe.string();
        o.output = (dir / "p.msi").string();
        o.productName = c.productName;
        o.fileAssociations = {c.association};
        MsiPlan plan;
        std::string error;
        ASSERT_TRUE(PlanMsi(o, &plan, &error)) << error;
        ASSERT_EQ(plan.associations.size(), 1u);
        EXPECT_EQ(plan.associations[0].progId, c.progId);
        EXPECT_LE(plan.associations[0].progId.size(), 39u);
        // The default description takes the product name as given, with its spaces and signs and
        // without the ProgID's cut.
        EXPECT_EQ(plan.associations[0].description, c.productName + " file");
    }
}

TEST(PackMsi, ServiceArgumentsAndStartAtInstall) {
    ScratchDir dir;
    // Compared with the first test's launcher this one also carries a description and the two
    // settings at the end. They change the install action from a bare -install to one that passes
    // the service's name and description in quotes, followed by a number.
    const fs::path exe = MakeLauncher(dir, "win64", {"--service-name", "AcmeOrders", "--service-description",
                                                     "Acme orders", "--service-arguments", "1", "--manual-start", "1"});
    const fs::path msi = dir / "a.msi";
    RunResult r = Pack({"msi", "--launcher", exe.string(), "-o", msi.string(), "--service", "--start-service", "--no-shortcut"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> actions;
    for (const auto& row : Table(msi, "CustomAction")) actions[row.at(0)] = row.at(3);
    EXPECT_EQ(actions["KvInstallService"], "-install \"AcmeOrders\" \"Acme orders\" 0");
    const auto control = Table(msi, "ServiceControl");
    ASSERT_EQ(control.size(), 1u);
    // 35 is the sum of three ServiceControl events: 1 (start at install), 2 (stop at install) and
    // 32 (stop at removal).
    EXPECT_EQ(control[0].at(2), "35");  // start at install, stop at install and at removal
    EXPECT_TRUE(Table(msi, "Shortcut").empty());
}

// The service's account: one with a password needs the launcher to name the
// variable that holds it, since the install switch runs where nobody can type
// at its console prompt; the accounts without a password, and any account
// when the package installs no service, need nothing.
TEST(PackMsi, ServiceAccountWithAPasswordNeedsItsVariable) {
    ScratchDir dir;
    // The rows mark where the rule draws its line. Built-in accounts are recognised without regard
    // to case, but need their "NT AUTHORITY\" prefix, apart from LocalSystem. Names below "NT
    // SERVICE\" and names ending in '$' need no password. Any other name needs one, whether its
    // domain is written out or is '.'.
    struct Case {
        std::string account, passwordEnv;
        bool refused;
    } cases[] = {
        {"", "", false},
        {"LocalSystem", "", false},
        {"NT AUTHORITY\\SYSTEM", "", false},
        {"nt authority\\localservice", "", false},
        {"NT AUTHORITY\\NetworkService", "", false},
        {"NT SERVICE\\", "", false},
        {"NT SERVICE\\AcmeOrders", "", false},
        {"ACME\\orders$", "", false},
        {"ACME\\orders", "", true},
        {".\\orders", "", true},
        {"LocalService", "", true},  // not the built-in account: that one is NT AUTHORITY\LocalService
        {"ACME\\orders", "ACME_ORDERS_PASSWORD", false},
    };
    // Numbers the launchers a0.exe, a1.exe and so on, so that each case has its own file.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.account + "\" " + c.passwordEnv);
        std::vector<std::string> extra{"--service-name", "AcmeOrders", "--service-account", c.account};
        // The option is left out when the case names no variable, so the launcher then has none
        // recorded.
        if (!c.passwordEnv.empty()) extra.insert(extra.end(), {"--service-password-env", c.passwordEnv});
        const fs::path exe = MakeLauncher(dir, "win64", extra, "a" + std::to_string(n++) + ".exe");
        // Each launcher is planned with and without the service. An account with a password must
        // be refused in the first case alone, because without the service no install switch runs.
        for (const bool service : {true, false}) {
            MsiOptions o;
            o.launcher = exe.string();
            o.output = (dir / "a.msi").string();
            o.service = service;
            MsiPlan plan;
            std::string error;
            // Starts at 0 so that the 2 expected on a refusal can only have been set by PlanMsi.
            int status = 0;
            const bool planned = PlanMsi(o, &plan, &error, &status);
            if (c.refused && service) {
                EXPECT_FALSE(planned);
                EXPECT_EQ(status, 2);
                EXPECT_NE(error.find("the service runs as " + c.account + ", an account with a password"), std::string::npos)
                    << error;
                // The message must also name the option that resolves the refusal.
                EXPECT_NE(error.find("--service-password-env"), std::string::npos) << error;
            } else {
                EXPECT_TRUE(planned) << error;
            }
        }
    }
    // Through the command: the refusal's status, and no package.
    const fs::path named = MakeLauncher(dir, "win64", {"--service-name", "AcmeOrders", "--service-account", "ACME\\orders"});
    RunResult r = Pack({"msi", "--launcher", named.string(), "-o", (dir / "n.msi").string(), "--service"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(fs::exists(dir / "n.msi"));
}

// A named account's password reaches the install switch through a hidden
// property: the package sets the deferred action's data from it (the
// launcher's path, the variable it reads, its install arguments, the
// password last, '|'-separated) and runs the install switch through the
// shipped DLL action, the only kind that can read that data; the property
// and the data are listed in MsiHiddenProperties and no password is in the
// package. Other accounts keep the plain EXE action.
TEST(PackMsi, ANamedAccountsPasswordGoesThroughAHiddenProperty) {
    ScratchDir dir;
    // Both targets, because the DLL in the package has to match the launcher's machine; the
    // comparison at the end of the loop picks the expected file by target.
    for (const std::string target : {"win64", "win32"}) {
        SCOPED_TRACE(target);
        const fs::path exe = MakeLauncher(dir, target, {"--service-name", "AcmeOrders", "--service-account", "ACME\\orders",
                                                        "--service-password-env", "ACME_ORDERS_PASSWORD"},
                                          "named-" + target + ".exe");
        const fs::path msi = dir / ("named-" + target + ".msi");
        RunResult r = Pack({"msi", "--launcher", exe.string(), "-o", msi.string(), "--service"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::vector<std::string>> actions;
        for (const auto& row : Table(msi, "CustomAction")) actions[row.at(0)] = row;
        // ASSERT on the count first: operator[] would insert an empty row for a missing action,
        // and at(1) on that would throw instead of giving a readable failure.
        ASSERT_EQ(actions.count("KvInstallServiceData"), 1u);
        // A property set from a formatted text (type 51; wixl adds its no-impersonation bit).
        EXPECT_EQ(std::stoi(actions["KvInstallServiceData"].at(1)) & 0x3F, 51);
        // The action sets a property with the deferred action's own name. That is how Windows
        // Installer passes data on: a deferred action cannot read the session's properties and
        // sees just the property of its name, as CustomActionData.
        EXPECT_EQ(actions["KvInstallServiceData"].at(2), "KvInstallService");
        // The text holds references and no values. Windows Installer replaces [#launcher] and
        // [KV_SERVICE_PASSWORD] when the action runs, so the password exists during the
        // installation and not in the package.
        EXPECT_EQ(actions["KvInstallServiceData"].at(3),
                  "[#launcher]|ACME_ORDERS_PASSWORD|-install|[KV_SERVICE_PASSWORD]");
        // A DLL from the Binary table, deferred, not impersonated: 1 + 1024 + 2048.
        EXPECT_EQ(actions["KvInstallService"].at(1), "3073");
        // For a DLL action the source is the row of the Binary table and the target is the
        // function called in it.
        EXPECT_EQ(actions["KvInstallService"].at(2), "KvPasswordAction");
        EXPECT_EQ(actions["KvInstallService"].at(3), "KvInstallServiceWithPassword");
        std::map<std::string, std::string> sequence;
        for (const auto& row : Table(msi, "InstallExecuteSequence")) sequence[row.at(0)] = row.at(2);
        // The data has to be set first, because it is stored with the deferred action when that is
        // scheduled; set later, the DLL would receive an empty text. Compared as numbers, since as
        // text "999" would sort after "1000".
        EXPECT_LT(std::stoi(sequence["KvInstallServiceData"]), std::stoi(sequence["KvInstallService"]));
        std::map<std::string, std::string> p = Properties(msi);
        // Both names are needed: the first hides the property the password is given in, the second
        // the data it is copied to. With one of them missing, a verbose installation log could
        // show the password.
        EXPECT_EQ(p["MsiHiddenProperties"], "KV_SERVICE_PASSWORD;KvInstallService");
        // Not even an empty row. The name is all capitals, which makes it a public property, one
        // that can be set on msiexec's command line.
        EXPECT_EQ(p.count("KV_SERVICE_PASSWORD"), 0u);
        // The action is the shipped DLL of the launcher's machine, byte for byte.
        RunResult stream = RunProgram("/usr/bin/msiinfo", {"extract", msi.string(), "Binary.KvPasswordAction"});
        ASSERT_EQ(stream.status, 0) << stream.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files, as
        // EXPECT_EQ would.
        EXPECT_TRUE(stream.out == ReadText(StubDir() / target / "kelvora-msi-password.dll"));
    }

    // Without a named account nothing of it is there.
    const fs::path plain = MakeLauncher(dir, "win64", {"--service-name", "AcmeOrders"}, "plain.exe");
    RunResult r = Pack({"msi", "--launcher", plain.string(), "-o", (dir / "plain.msi").string(), "--service"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The action KvInstallService exists here too, as a plain EXE action, so the test looks for
    // the data action that only the password needs.
    for (const auto& row : Table(dir / "plain.msi", "CustomAction")) EXPECT_NE(row.at(0), "KvInstallServiceData");
    EXPECT_EQ(Properties(dir / "plain.msi").count("MsiHiddenProperties"), 0u);
}

// Embedded files extracted beside a launcher below Program Files: only
// administrators could write there, and the user is told so.
TEST(PackMsi, ExtractionBesideTheInstalledLauncherIsPointedOut) {
    ScratchDir dir;
    WriteFile(dir / "app.jar", "jar");
    // Of the three locations, "0" and "1" bring the notice and "2" does not.
    for (const char* location : {"0", "1", "2"}) {
        SCOPED_TRACE(location);
        const fs::path exe = MakeLauncher(dir, "win64", {"--embed", (dir / "app.jar").string(), "--extract-location", location});
        RunResult r = Pack({"msi", "--launcher", exe.string(), "-o", (dir / "a.msi").string()});
        // The notice does not refuse anything: the status is 0 for all three locations and the
        // package is written.
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares two truth values, so the test fails both when the notice is missing and when it
        // appears for "2". The location is made a std::string because comparing the char pointers
        // would compare addresses.
        EXPECT_EQ(r.err.find("below Program Files only administrators may write") != std::string::npos,
                  std::string(location) != "2")
            << r.err;
    }
}

// The upgrade code: derived from the product name, the same for every build
// of it; given, it is used as given.
TEST(PackMsi, UpgradeCodeIsStableOrGiven) {
    ScratchDir dir;
    const fs::path exe = MakeLauncher(dir, "win64");
    // Builds the package anew at the same path and reads the code back from its tables, so what is
    // tested is the finished package and not the plan. After each call u.msi holds the package of
    // that call.
    auto upgradeCode = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"msi", "--launcher", exe.string(), "-o", (dir / "u.msi").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = Pack(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return Properties(dir / "u.msi")["UpgradeCode"];
    };
    const std::string first = upgradeCode({});
    // The version must not enter the code. Windows Installer finds the older versions to remove by
    // their upgrade code, so a code that changed with the version would leave them installed side
    // by side.
    EXPECT_EQ(upgradeCode({"--version", "3.0"}), first);
    EXPECT_NE(upgradeCode({"--product-name", "Acme Billing"}), first);
    // Given in lower case, stored in upper case, the form Windows Installer requires of GUIDs in
    // its tables.
    EXPECT_EQ(upgradeCode({"--upgrade-code", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"}),
              "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    // Reads the package of the last call above, which had no --version, so the version comes from
    // the launcher. Another call placed before this line could change what is read here.
    EXPECT_EQ(Properties(dir / "u.msi")["ProductVersion"], "2.5.7");
}

TEST(PackMsi, NameBasedGuidsAndSha1) {
    auto hex = [](const std::array<uint8_t, 20>& d) {
        std::string s;
        // Two hex digits and the terminating NUL.
        char b[3];
        for (uint8_t x : d) std::snprintf(b, sizeof b, "%02x", x), s += b;
        return s;
    };
    // Known SHA-1 test vectors. The empty input is padding alone. The million characters fill
    // exactly 15625 blocks of 64 bytes, which tests many rounds and a padding that needs a block
    // of its own.
    EXPECT_EQ(hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(Sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    const std::string g = NameBasedGuid("x");
    // 32 hex digits and 4 hyphens in groups of 8-4-4-4-12. The version digit therefore stands at
    // index 14 and the variant digit at index 19, each the first of its group.
    EXPECT_EQ(g.size(), 36u);
    EXPECT_EQ(g[14], '5');  // version 5
    EXPECT_NE(std::string("89AB").find(g[19]), std::string::npos);  // RFC 4122 variant
    EXPECT_EQ(NameBasedGuid("x"), g);
    EXPECT_NE(NameBasedGuid("y"), g);
}

// Input the package cannot carry: refused with a message, wixl never run,
// nothing written.
TEST(PackMsi, BadInputIsRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    // A launcher with a complete identity and a service name, so that each row of the first table
    // below fails for its own options and nothing else.
    const fs::path exe = MakeLauncher(dir, "win64", {"--service-name", "AcmeOrders"});
    // No product name, company or version: the rows using it supply these one at a time.
    const fs::path bare = dir / "bare.exe";
    ASSERT_EQ(Pack({"build", "--target", "win64", "-o", bare.string(), "--main-class", "a.B"}).status, 0);
    // Built for win32 so that its default file name does not replace the win64.exe above. Windows
    // Installer reads square brackets in formatted text as a property reference.
    const fs::path bracketed = MakeLauncher(dir, "win32", {"--service-name", "Acme[1]"});
    // WiX would expand these in the service's row and commands.
    const fs::path variableName = MakeLauncher(dir, "win64", {"--service-name", "Acme$(env.USER)"}, "vn.exe");
    const fs::path variableDescription =
        MakeLauncher(dir, "win64", {"--service-name", "Acme", "--service-description", "Orders of $(sys.SOURCEFILEDIR)"},
                     "vd.exe");
    const fs::path linux = dir / "linux";
    ASSERT_EQ(Pack({"build", "--target", "linux", "-o", linux.string(), "--main-class", "a.B"}).status, 0);
    // These two names differ in case alone. On Linux they are two files, but in one Windows folder
    // they would be the same, so adding both to one destination must be refused.
    WriteFile(dir / "a/x.jar", "a");
    WriteFile(dir / "b/X.JAR", "b");
    // A file called lib, and next a folder called lib below c: added to one destination, the same
    // name would have to be both.
    WriteFile(dir / "lib", "a file named lib");
    WriteFile(dir / "c/lib/y.jar", "y");
    WriteFile(dir / "d/ok.jar", "ok");
    // ':' is allowed in a Linux file name and not in a Windows one, so names found while walking a
    // folder need the same check as destinations typed by the user.
    WriteFile(dir / "e/bad:name.jar", "e");
    WriteFile(dir / "f/$(var.x).jar", "f");
    fs::create_directories(dir / "empty");
    // A pipe exists but is no regular file. Opening one for reading waits for a writer, so it has
    // to be refused by its type before it is read.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A wixl that leaves a mark: it must never run for these.
    const fs::path wixl = dir / "wixl";
    WriteText(wixl, "#!/bin/sh\ntouch " + (dir / "wixl-ran").string() + "\nexit 1\n");
    chmod(wixl.c_str(), 0755);

    const std::string e = exe.string();
    // Status 2 goes with values and combinations that cannot be packaged, status 1 with input
    // files that are missing or of the wrong kind. The message is a part of the expected text,
    // chosen to tell one refusal from another.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--version", "256.0.0"}, 2, "--version: \"256.0.0\" is beyond 255.255.65535"},
        {{"--version", "1.0.65536"}, 2, "is beyond 255.255.65535"},
        {{"--version", "1.2.3.4"}, 2, "has a fourth part"},
        {{"--version", "1"}, 2, "not a version of the form major.minor.build"},
        {{"--version", "1.x.3"}, 2, "not a version of the form major.minor.build"},
        {{"--product-name", "Acme: Orders"}, 2, "the product name: \"Acme: Orders\" holds ':'"},
        {{"--product-name", "Acme."}, 2, "ends in a dot or a space"},
        {{"--product-name", "CON"}, 2, "a Windows device name"},
        {{"--product-name", "Caf\xC3\xA9"}, 2, "other than printable ASCII"},
        {{"--product-name", "a$(env.HOME)"}, 2, "which WiX reads as a variable"},
        {{"--manufacturer", "Acme\tSons"}, 2, "the manufacturer"},
        {{"--upgrade-code", "not-a-guid"}, 2, "is not a GUID"},
        {{"--add", (dir / "missing.jar").string()}, 1, "missing.jar does not exist"},
        {{"--add", (dir / "fifo").string()}, 1, "is not a regular file"},
        {{"--add", (dir / "empty").string()}, 2, "the folder holds no file"},
        {{"--add", (dir / "a").string() + "=.", "--add", (dir / "b").string() + "=."}, 2, "two files with one destination"},
        {{"--add", (dir / "d/ok.jar").string() + "=" + exe.filename().string()}, 2, "two files with one destination"},
        {{"--add", (dir / "lib").string(), "--add", (dir / "c").string() + "=."}, 2, "a folder that"},
        {{"--add", (dir / "d/ok.jar").string() + "=../ok.jar"}, 2, "\"..\" is not a name"},
        {{"--add", (dir / "d/ok.jar").string() + "=/abs/ok.jar"}, 2, "must be a relative path"},
        {{"--add", (dir / "d/ok.jar").string() + "=lib/NUL.jar"}, 2, "a Windows device name"},
        {{"--add", (dir / "e").string()}, 2, "holds ':'"},
        {{"--add", (dir / "f").string()}, 2, "which WiX reads as a variable"},
        {{"--start-service"}, 2, "--start-service installs nothing to start without --service"},
        {{"--per-user", "--service"}, 2, "--per-user cannot be used with --service: a service is installed for the whole machine"},
        // File types: one extension, as the registry and the package take it.
        {{"--file-association", ""}, 2, "--file-association \"\": no extension given"},
        {{"--file-association", ".=Acme"}, 2, "no extension given"},
        {{"--file-association", "tar.gz"}, 2, "\"tar.gz\" holds a dot; an extension is the part after the last dot, give that alone (gz)"},
        {{"--file-association", "..acme"}, 2, "holds a dot"},
        {{"--file-association", "a/b"}, 2, "the extension holds '/'; it takes letters, digits, '_' and '-' only"},
        {{"--file-association", "a\\b"}, 2, "the extension holds '\\'"},
        {{"--file-association", "a b=x"}, 2, "the extension holds ' '"},
        {{"--file-association", "a*"}, 2, "the extension holds '*'"},
        {{"--file-association", "caf\xC3\xA9"}, 2, "holds a character other than printable ASCII"},
        {{"--file-association", std::string(33, 'x')}, 2, "the extension is longer than 32 characters"},
        {{"--file-association", "EXE"}, 2, ".exe files are run by Windows itself"},
        {{"--file-association", ".lnk=Links"}, 2, ".lnk files are run by Windows itself"},
        {{"--file-association", "acme="}, 2, "the description after '=' is empty"},
        {{"--file-association", "acme=Order [1]"}, 2, "Windows Installer would read as a property reference"},
        {{"--file-association", "acme=Order {x}"}, 2, "Windows Installer would read as a property reference"},
        {{"--file-association", "acme=Order $(var.Kind)"}, 2, "which WiX reads as a variable"},
        {{"--file-association", "acme=Caf\xC3\xA9 order"}, 2, "other than printable ASCII"},
        {{"--file-association", "acme=" + std::string(256, 'd')}, 2, "the description is longer than 255 characters"},
        {{"--file-association", "acme", "--file-association", ".ACME=Again"}, 2, "\".ACME=Again\": .acme is given twice"},
    };
    for (const Case& c : cases) {
        // Every run gets the marking wixl and the same output path, so one check of each after the
        // loops covers all the cases.
        std::vector<std::string> args{"msi", "--launcher", e, "-o", (dir / "out.msi").string(), "--wixl", wixl.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The last argument is usually the value at fault, which is enough to find the row.
        SCOPED_TRACE(args.back());
        RunResult r = Pack(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The line naming the written package goes to standard output, so that has to stay empty
        // on a refusal.
        EXPECT_EQ(r.out, "");
    }
    // The rows for `bare` add one missing detail at a time, and each gets past the message before
    // it: product name, then company, then version, then service name. They also fix the order in
    // which these are asked for.
    struct LauncherCase {
        fs::path launcher;
        std::vector<std::string> args;
        int status;
        std::string message;
    } launchers[] = {
        {bare, {}, 2, "has no ProductName: build it with --product-name, or give --product-name here"},
        {bare, {"--product-name", "X"}, 2, "has no CompanyName: build it with --company, or give --manufacturer here"},
        {bare, {"--product-name", "X", "--manufacturer", "Y"}, 2, "has no product version"},
        {bare, {"--product-name", "X", "--manufacturer", "Y", "--version", "1.0.0", "--service"}, 2, "has no service name"},
        {bracketed, {"--service"}, 2, "Windows Installer would read as a property reference"},
        {variableName, {"--service"}, 2, "the service name: \"Acme$(env.USER)\" holds \"$(\""},
        {variableDescription, {"--service"}, 2, "the service description: \"Orders of $(sys.SOURCEFILEDIR)\" holds"},
        {linux, {}, 1, "a Linux launcher"},
        {dir / "a/x.jar", {}, 1, "x.jar"},
        {dir / "nothing.exe", {}, 1, "nothing.exe"},
    };
    for (const LauncherCase& c : launchers) {
        SCOPED_TRACE(c.launcher.string());
        std::vector<std::string> args{"msi", "--launcher", c.launcher.string(), "-o", (dir / "out.msi").string(), "--wixl",
                                      wixl.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Pack(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Must stay before the run below, which does start this wixl and leaves the mark.
    EXPECT_FALSE(fs::exists(dir / "wixl-ran"));
    EXPECT_FALSE(fs::exists(dir / "out.msi"));

    // wixl failing: its status is reported, nothing is left behind.
    RunResult failed = Pack({"msi", "--launcher", e, "-o", (dir / "out.msi").string(), "--wixl", wixl.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("wixl failed (exit status 1); nothing was written"), std::string::npos) << failed.err;
    EXPECT_TRUE(fs::exists(dir / "wixl-ran"));
    // Searches for the output's name anywhere in each path, so a temporary file named after
    // out.msi is found as well as the package itself.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find("out.msi"), std::string::npos) << entry.path();
}

TEST(PackMsi, WixlMissingNamesItsPackageAndKeepWxsKeepsTheSource) {
    ScratchDir dir;
    const fs::path exe = MakeLauncher(dir, "win64");
    // Run with a PATH that leads nowhere, so wixl cannot be found even where it is installed.
    RunResult missing = RunProgram(ToolPath(), {"msi", "--launcher", exe.string(), "-o", (dir / "a.msi").string()}, {},
                                   {{"PATH", "/nonexistent"}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("wixl not found on PATH: install the Debian package wixl"), std::string::npos) << missing.err;
    RunResult notProgram = Pack({"msi", "--launcher", exe.string(), "-o", (dir / "a.msi").string(), "--wixl",
                                 (dir / "none").string()});
    // A program named with --wixl is not looked up on PATH, so the message speaks of the given
    // file and not of a package to install.
    EXPECT_EQ(notProgram.status, 1);
    EXPECT_NE(notProgram.err.find("not an executable program"), std::string::npos) << notProgram.err;

    RunResult kept = Pack({"msi", "--launcher", exe.string(), "-o", (dir / "a.msi").string(), "--keep-wxs"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    // The source takes the package's path with the extension changed: a.msi gives a.wxs.
    EXPECT_NE(kept.out.find("kept the WiX source " + (dir / "a.wxs").string()), std::string::npos) << kept.out;
    const std::string wxs = ReadText(dir / "a.wxs");
    // The company's '&' has to be escaped, or the source would not be well-formed XML.
    EXPECT_NE(wxs.find("Manufacturer=\"Acme &amp; Sons\""), std::string::npos) << wxs;
    // The kept source compiles by hand into the same tables.
    RunResult again = RunProgram("/usr/bin/wixl", {"-a", "x64", "-o", (dir / "b.msi").string(), (dir / "a.wxs").string()}, "/");
    ASSERT_EQ(again.status, 0) << again.err;
    // The File tables are compared as rows, not the two packages as bytes.
    EXPECT_EQ(Table(dir / "b.msi", "File"), Table(dir / "a.msi", "File"));
    // Kept again unchanged: the same source is written over itself.
    ASSERT_EQ(Pack({"msi", "--launcher", exe.string(), "-o", (dir / "a.msi").string(), "--keep-wxs"}).status, 0);
    // Edited by hand: not replaced unless forced.
    const std::string edited = wxs + "<!-- edited -->\n";
    WriteText(dir / "a.wxs", edited);
    // Taken before the refused run, to show that the package is left alone too: the check of the
    // source has to come before the package is replaced.
    const Bytes package = ReadBytes(dir / "a.msi");
    RunResult refused = Pack({"msi", "--launcher", exe.string(), "-o", (dir / "a.msi").string(), "--keep-wxs"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("differs from the WiX source of this package"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(dir / "a.wxs"), edited);
    EXPECT_EQ(ReadBytes(dir / "a.msi"), package);
    ASSERT_EQ(Pack({"msi", "--launcher", exe.string(), "-o", (dir / "a.msi").string(), "--keep-wxs", "--force"}).status, 0);
    // --force brings back exactly the first source, so the same input generates the same text. The
    // unforced second run above relies on this too, as any difference would have been refused.
    EXPECT_EQ(ReadText(dir / "a.wxs"), wxs);
    // Without --keep-wxs nothing but the package remains.
    fs::remove(dir / "a.wxs");
    // a.wxs was removed first, so a .wxs file found below could only come from this run.
    ASSERT_EQ(Pack({"msi", "--launcher", exe.string(), "-o", (dir / "c.msi").string()}).status, 0);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".wxs") << entry.path();
}

}  // namespace
}  // namespace kv::pack::test
