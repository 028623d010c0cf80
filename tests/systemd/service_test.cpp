// The Linux service mode under a real systemd 252: a packaged service
// started, stopped and restarted with systemctl as an administrator does,
// its journal read with journalctl. One booted tree for the whole group.
#include <chrono>

#include "bed.h"

namespace bedtest {
namespace {

using namespace jvmtest;

class RealSystemdService : public BootedGroup<RealSystemdService> {
protected:
    // Packs, installs (dpkg -i) and checks that the service runs.
    void Install(const std::string& package, const std::vector<std::string>& options) {
        const std::string deb = BedPackage(dir, package, "1.0", options);
        RunResult r = bed->Sh("dpkg -i " + bed->Put(deb, package + ".deb"));
        ASSERT_EQ(r.status, 0) << r;
        ASSERT_TRUE(Eventually(*bed, "grep -qx 'main.*' /var/lib/" + package + "/entries", 60))
            << bed->Sh("systemctl status " + package + "; journalctl -u " + package + " --no-pager | tail -n 30");
    }

    TestDir dir;
};

// A service whose application started a child process stops within its
// stop time-out, ends with the result "success", and takes the child with
// it; main was entered once, by the start (a stop does not start the
// application a second time). The journal holds what the application
// printed and systemctl status shows it running.
TEST_F(RealSystemdService, AServiceWithAChildStopsInTimeWithSuccessAndMainRanOnce) {
    const std::string name = "kvbed-child";
    ASSERT_NO_FATAL_FAILURE(Install(name, {"--service-name", name, "--service-start-args", "child"}));
    ASSERT_TRUE(Eventually(*bed, "grep -q '^child ' /var/lib/" + name + "/entries", 30));
    RunResult status = bed->Sh("systemctl status --no-pager " + name);
    EXPECT_EQ(status.status, 0) << status;
    EXPECT_NE(status.out.find("active (running)"), std::string::npos) << status;
    EXPECT_TRUE(Eventually(*bed, "journalctl -u " + name + " --no-pager | grep -q 'bed.main.started 1.0'", 30))
        << bed->Sh("journalctl -u " + name + " --no-pager");
    const std::string child = bed->Sh("sed -n 's/^child //p' /var/lib/" + name + "/entries").out;

    const auto before = std::chrono::steady_clock::now();
    RunResult stopped = bed->Sh("systemctl stop " + name, 200);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_EQ(stopped.status, 0) << stopped;
    // The unit's stop time-out is the launcher's (30 s by default).
    EXPECT_LT(seconds, 30.0) << "the stop took " << seconds << " s";
    EXPECT_EQ(Show(name, "Result"), "success") << bed->Sh("journalctl -u " + name + " --no-pager | tail -n 20");
    EXPECT_NE(bed->Sh("kill -0 " + child).status, 0) << "the child " << child << " outlived the service";
    RunResult entries = bed->Sh("cat /var/lib/" + name + "/entries");
    EXPECT_EQ(bed->Sh("grep -c '^main' /var/lib/" + name + "/entries").out, "1\n") << entries.out;
    std::printf("bed: the stop of a service with a child took %.1f s\n", seconds);
}

// Four restarts in a row of a service with a recovery list that ends (two
// automatic restarts, then none) each succeed: the start limit that bounds
// the automatic restarts is no day-long window that blocks the
// administrator's own restarts. main runs once per start.
TEST_F(RealSystemdService, FourRestartsInARowSucceed) {
    const std::string name = "kvbed-restart";
    ASSERT_NO_FATAL_FAILURE(Install(name, {"--service-name", name, "--service-recovery", "restart:1;restart:1;none"}));
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE("restart " + std::to_string(i));
        RunResult r = bed->Sh("systemctl restart " + name, 120);
        EXPECT_EQ(r.status, 0) << r << bed->Sh("systemctl status --no-pager " + name).out;
        EXPECT_EQ(Show(name, "ActiveState"), "active");
    }
    EXPECT_EQ(bed->Sh("grep -c '^main' /var/lib/" + name + "/entries").out, "5\n");
}

// Class-data sharing under systemd: the archive is made although systemd
// ends every process of the unit when the service's main process exits; the
// next start uses it.
TEST_F(RealSystemdService, ClassDataSharingMakesItsArchiveUnderSystemd) {
    const std::string name = "kvbed-cds";
    ASSERT_NO_FATAL_FAILURE(Install(name, {"--service-name", name, "--class-data-sharing", "auto"}));
    RunResult stopped = bed->Sh("systemctl stop " + name, 120);
    ASSERT_EQ(stopped.status, 0) << stopped;
    EXPECT_TRUE(Eventually(*bed, "find /var/cache/" + name + "/ -name '*.jsa' | grep -q .", 30))
        << bed->Sh("find /var/cache/" + name + "/ /var/cache/private/" + name + "/ -ls; journalctl -u " + name +
                   " --no-pager | tail -n 20");
    RunResult again = bed->Sh("systemctl start " + name, 120);
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_EQ(Show(name, "ActiveState"), "active");
}

}  // namespace
}  // namespace bedtest
