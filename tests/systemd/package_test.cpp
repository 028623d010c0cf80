// Debian packages of services under a real systemd 252, handled as an
// administrator does: dpkg -i, dpkg -r, reinstall, upgrade to a newer
// version, dpkg --purge. One booted tree per group; each test uses package
// names of its own.
#include <filesystem>

#include "bed.h"

namespace bedtest {
namespace {

using namespace jvmtest;

class BootedBed : public BootedGroup<BootedBed> {
protected:
    RunResult Dpkg(const std::string& args) const { return bed->Sh("dpkg " + args, 300); }
    RunResult Install(const std::string& deb) const {
        return Dpkg("-i " + bed->Put(deb, std::filesystem::path(deb).filename().string()));
    }
    std::string State(const std::string& unit) const {
        return bed->Sh("systemctl is-enabled " + unit + "; systemctl is-active " + unit).out;
    }
    bool Runs(const std::string& name) const {
        return Eventually(*bed, "systemctl is-active -q " + name + " && grep -q '^main' /var/lib/" + name + "/entries", 60);
    }
    std::string Why(const std::string& name) const {
        return bed->Sh("systemctl status --no-pager " + name + "; journalctl -u " + name + " --no-pager | tail -n 20").out;
    }

    TestDir dir;
};

class RealSystemdPackage : public BootedBed {};

// dpkg -r stops the service and leaves it off; installing the package again
// brings it back enabled and running, as the first install did.
TEST_F(RealSystemdPackage, RemoveThenReinstallComesBackEnabledAndRunning) {
    const std::string name = "kvbed-again";
    const std::string deb = BedPackage(dir, name, "1.0", {"--service-name", name});
    RunResult first = Install(deb);
    ASSERT_EQ(first.status, 0) << first;
    ASSERT_TRUE(Runs(name)) << Why(name);
    EXPECT_EQ(State(name), "enabled\nactive\n");

    RunResult removed = Dpkg("-r " + name);
    ASSERT_EQ(removed.status, 0) << removed;
    EXPECT_NE(bed->Sh("systemctl is-active -q " + name).status, 0) << "still running after dpkg -r";

    RunResult again = Install(deb);
    ASSERT_EQ(again.status, 0) << again;
    EXPECT_TRUE(Runs(name)) << Why(name);
    EXPECT_EQ(State(name), "enabled\nactive\n") << Why(name);
    EXPECT_EQ(Dpkg("--purge " + name).status, 0);
}

// An upgrade restarts the running service on the new version; a later
// version that brings a service the earlier one did not have enables and
// starts it; a service the administrator disabled stays disabled and off
// across an upgrade.
TEST_F(RealSystemdPackage, UpgradesKeepItRunningAndRespectTheAdministrator) {
    const std::string name = "kvbed-up";
    ASSERT_EQ(Install(BedPackage(dir, name, "1.0", {"--service-name", name})).status, 0);
    ASSERT_TRUE(Runs(name)) << Why(name);
    const std::string before = Show(name, "MainPID");
    RunResult upgraded = Install(BedPackage(dir, name, "2.0", {"--service-name", name}));
    ASSERT_EQ(upgraded.status, 0) << upgraded;
    EXPECT_TRUE(Eventually(*bed, "journalctl -u " + name + " --no-pager | grep -q 'bed.main.started 2.0'", 60)) << Why(name);
    EXPECT_EQ(State(name), "enabled\nactive\n") << Why(name);
    EXPECT_NE(Show(name, "MainPID"), before);

    // The administrator's choice.
    ASSERT_EQ(bed->Sh("systemctl disable --now " + name).status, 0);
    ASSERT_EQ(Install(BedPackage(dir, name, "3.0", {"--service-name", name})).status, 0);
    EXPECT_EQ(State(name), "disabled\ninactive\n");
    EXPECT_EQ(Dpkg("--purge " + name).status, 0);

    // Version 1 is a plain application; version 2 runs it as a service.
    const std::string later = "kvbed-later";
    ASSERT_EQ(Install(BedPackage(dir, later, "1.0", {})).status, 0);
    RunResult added = Install(BedPackage(dir, later, "2.0", {"--service-name", later}));
    ASSERT_EQ(added.status, 0) << added;
    EXPECT_TRUE(Runs(later)) << Why(later);
    EXPECT_EQ(State(later), "enabled\nactive\n");
    EXPECT_EQ(Dpkg("--purge " + later).status, 0);
}

// A fleet's machine takes its versions from a signed apt repository
// (kelvora-pack apt-repo): apt-get update with the repository's key and no
// warning, install runs version 1; the repository gets version 2, and
// apt-get upgrade installs it and the service runs version 2.
TEST_F(RealSystemdPackage, AnAptRepositoryDeliversTheUpgradeAndTheServiceRunsIt) {
    const std::string name = "kvbed-repo";
    dir.MakeDir(".gnupg");
    std::filesystem::permissions(dir.Path(".gnupg"), std::filesystem::perms::owner_all);
    const EnvChanges gpg = {{"GNUPGHOME", dir.Path(".gnupg")}};
    ASSERT_EQ(Launch(dir, "/usr/bin/gpg", {"--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                                           "Kelvora Tests <repo@kelvora.invalid>", "ed25519", "sign", "1d"},
                     {.env = gpg})
                  .status,
              0);
    const std::string repo = dir.Path("repo");
    // The repository as a web server would serve it: copied whole into the
    // machine, read there as file:.
    auto publish = [&](const std::string& deb) {
        RunResult r = Launch(dir, KV_JVM_PACK, {"apt-repo", repo, "--add", deb, "--sign-key", "repo@kelvora.invalid",
                                                "--export-key", dir.Path("repo.gpg"), "--origin", "Kelvora Tests"},
                             {.env = gpg});
        EXPECT_EQ(r.status, 0) << r;
        std::error_code ec;
        std::filesystem::remove_all(bed->Host("/srv/kvrepo"), ec);
        std::filesystem::copy(repo, bed->Host("/srv/kvrepo"), std::filesystem::copy_options::recursive, ec);
        std::filesystem::copy_file(dir.Path("repo.gpg"), bed->Host("/srv/kvrepo.gpg"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << ec.message();
    };
    // Only this repository: the machine's other sources stay out of the test.
    const std::string apt = "apt-get -q -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/kvrepo.list -o Dir::Etc::sourceparts=- ";
    ASSERT_EQ(bed->Sh("echo 'deb [signed-by=/srv/kvrepo.gpg] file:/srv/kvrepo stable main' > "
                      "/etc/apt/sources.list.d/kvrepo.list").status,
              0);

    publish(BedPackage(dir, name, "1.0", {"--service-name", name}));
    RunResult update = bed->Sh(apt + "update 2>&1");
    ASSERT_EQ(update.status, 0) << update;
    EXPECT_EQ(update.out.find("W:"), std::string::npos) << update.out;
    EXPECT_EQ(update.out.find("E:"), std::string::npos) << update.out;
    RunResult installed = bed->Sh("DEBIAN_FRONTEND=noninteractive " + apt + "install -y " + name + " 2>&1");
    ASSERT_EQ(installed.status, 0) << installed;
    ASSERT_TRUE(Runs(name)) << Why(name);
    EXPECT_TRUE(Eventually(*bed, "journalctl -u " + name + " --no-pager | grep -q 'bed.main.started 1.0'", 60)) << Why(name);

    publish(BedPackage(dir, name, "2.0", {"--service-name", name}));
    ASSERT_EQ(bed->Sh(apt + "update 2>&1").status, 0);
    RunResult upgraded = bed->Sh("DEBIAN_FRONTEND=noninteractive " + apt + "upgrade -y 2>&1");
    ASSERT_EQ(upgraded.status, 0) << upgraded;
    EXPECT_NE(upgraded.out.find(name), std::string::npos) << upgraded.out;
    EXPECT_EQ(bed->Sh("dpkg-query -W -f '${Version}' " + name).out, "2.0");
    EXPECT_TRUE(Eventually(*bed, "journalctl -u " + name + " --no-pager | grep -q 'bed.main.started 2.0'", 60)) << Why(name);
    EXPECT_EQ(State(name), "enabled\nactive\n") << Why(name);

    // A repository signed by another key is refused: the signature is what apt checks.
    ASSERT_EQ(bed->Sh("echo 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/kvrepo stable main' > "
                      "/etc/apt/sources.list.d/kvrepo.list").status,
              0);
    RunResult refused = bed->Sh(apt + "update 2>&1");
    EXPECT_NE(refused.out.find("NO_PUBKEY"), std::string::npos) << refused.out;
    EXPECT_EQ(bed->Sh("rm -f /etc/apt/sources.list.d/kvrepo.list; dpkg --purge " + name).status, 0);
}

// Purge removes the folders the service's unit made and leaves the ones it
// did not: the system's own (a service named dpkg) and another program's
// folder of the same name, there before the package came. A name the
// builder refuses protects them as well.
class RealSystemdPurge : public BootedBed {};

TEST_F(RealSystemdPurge, PurgeRemovesOnlyWhatTheServiceMade) {
    struct Case {
        const char* service;
        const char* before;  // a folder someone else made before the install ("" none), with a file "theirs"
        bool removed;        // whether /var/lib/SERVICE and /var/cache/SERVICE go
    } cases[] = {
        {"kvbed-own", "", true},
        {"kvbed-theirs", "/var/cache/kvbed-theirs", false},
        {"dpkg", "/var/lib/dpkg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        const std::string package = std::string("kvbed-purge-") + (c.service[0] == 'd' ? "dpkg" : c.service + 6);
        const std::string service = c.service;
        const std::string before = c.before;
        if (!before.empty()) {
            ASSERT_EQ(bed->Sh("mkdir -p " + before + " && echo data > " + before + "/theirs").status, 0);
        }
        RunResult packed;
        const std::string deb = BedPackage(dir, package, "1.0", {"--service-name", service}, {}, &packed);
        if (packed.status != 0) {
            // Refused by the builder: nothing is installed, nothing can be lost.
            EXPECT_FALSE(before.empty()) << packed;
            continue;
        }
        ASSERT_EQ(Install(deb).status, 0);
        if (c.removed) {
            ASSERT_TRUE(Runs(service)) << Why(service);
        }
        bed->Sh("systemctl stop " + service);
        RunResult purged = Dpkg("--purge " + package);
        EXPECT_EQ(purged.status, 0) << purged;
        const std::string left = bed->Sh("for d in /var/lib /var/cache; do if [ -e $d/" + service + " ] || [ -e $d/private/" +
                                         service + " ]; then echo $d; fi; done").out;
        if (c.removed) {
            EXPECT_EQ(left, "") << "left after purge";
        }
        if (!before.empty()) {
            EXPECT_EQ(bed->Sh("cat " + before + "/theirs").out, "data\n") << "someone else's folder " << before << " was removed";
        }
        // dpkg still knows its packages.
        EXPECT_EQ(Dpkg("-s dpkg").status, 0);
    }
}

// Installed where systemd does not run (a chroot, as an image build does):
// the package is enabled all the same, so the service starts when that
// system boots.
TEST(RealSystemdImageBuild, APackageInstalledInAChrootIsEnabled) {
    Bed tree;
    std::string why;
    ASSERT_TRUE(tree.MountOnly(&why)) << why;
    TestDir dir;
    const std::string name = "kvbed-chroot";
    const std::string deb = BedPackage(dir, name, "1.0", {"--service-name", name});
    RunResult r = tree.Sh("dpkg -i " + tree.Put(deb, name + ".deb"));
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(Exists(tree.Host("/etc/systemd/system/multi-user.target.wants/" + name + ".service")))
        << tree.Sh("ls -l /etc/systemd/system/*.wants/").out;
}

}  // namespace
}  // namespace bedtest
