// The real-systemd bed: the cached Debian 12 tree (testbed.sh) booted with
// systemd-nspawn on an overlay of its own, so that tests never change the
// cache. Commands run inside with nsenter into the container's systemd; files
// for it go into its /root (its /tmp is a tmpfs of its own).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jvm_harness.h"

namespace bedtest {

using jvmtest::RunResult;

class Bed {
public:
    // Makes the cache when needed, mounts an overlay of it and boots it;
    // false with the reason in *why (the test group then skips or fails).
    bool Boot(std::string* why);
    // Powers the tree off (SIGTERM to nspawn), unmounts and removes the overlay.
    void Stop();
    ~Bed() { Stop(); }
    bool booted() const { return leader_ > 0; }

    // `sh -c SCRIPT` inside the booted tree, as root, with a plain PATH.
    RunResult Sh(const std::string& script, int timeoutSeconds = 300) const;
    // The tree as the host sees it: a path inside maps to Host(path).
    std::string Host(const std::string& inside) const { return merged_ + inside; }
    // Copies a host file into the tree (below /root); returns its path inside.
    std::string Put(const std::string& hostFile, const std::string& name) const;

    // The same tree not booted (an image build or a chroot): mounted, never
    // started. Sh() then runs `chroot`.
    bool MountOnly(std::string* why);

private:
    bool Mount(std::string* why);
    std::string work_, merged_;
    int nspawn_ = -1;
    int leader_ = -1;
    bool mounted_ = false;
};

// A Linux launcher of the bed's application (a new launcher: the builder's
// profile) and its Debian package; returns the package's host path.
// Options go to `kelvora-pack build`; debOptions to `kelvora-pack deb`.
// With `packed` given, a refusal of `deb` is the caller's to judge (its run
// goes there); otherwise it fails the test.
std::string BedPackage(const jvmtest::TestDir& dir, const std::string& package, const std::string& version,
                       const std::vector<std::string>& options, const std::vector<std::string>& debOptions = {},
                       jvmtest::RunResult* packed = nullptr);

// Polls `sh -c CONDITION` inside the bed until it succeeds (up to the seconds given).
bool Eventually(const Bed& bed, const std::string& condition, int seconds);

// A group of tests on one booted tree, booted before the group's first test
// and shut down after its last; Group keeps the groups' trees apart.
template <class Group>
class BootedGroup : public ::testing::Test {
protected:
    static inline Bed* bed = nullptr;
    static inline std::string skipped;

    static void SetUpTestSuite() {
        bed = new Bed;
        if (!bed->Boot(&skipped) && skipped.empty()) skipped = "the bed did not boot";
    }
    static void TearDownTestSuite() {
        delete bed;
        bed = nullptr;
    }
    void SetUp() override {
        if (!bed->booted()) FAIL() << skipped;
    }
    // A property of a unit as systemctl shows it, without its line end.
    std::string Show(const std::string& unit, const std::string& property) const {
        std::string value = bed->Sh("systemctl show -p " + property + " --value " + unit).out;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
};

}  // namespace bedtest
