// The processors and memory a VM counts for the process: the machine's own
// lowered by the limits of the control group, read from a folder that
// stands for "/" (its proc/self/cgroup, proc/self/mountinfo and cgroup
// files), as a container would show them.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace {

// Checks how many processors and how much memory a process is counted to have when control groups
// limit it. Each table case writes the proc and cgroup files of an imagined container below a
// scratch folder, passes that folder to ProcessMachineSize as the root, and expects the lower of
// the case's limit and the real machine's value. A second test runs against the real root, where
// limits are unknown and only bounds can be checked.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kNone = 0;  // the case expects no limit

// Counts the processors in this process's affinity mask instead of those installed, so the
// expected values also hold when the tests are pinned to a few of them.
uint32_t HostProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return static_cast<uint32_t>(CPU_COUNT(&set));
}

uint64_t HostMemory() {
    // Both factors are widened to 64 bits before they are multiplied, so the product cannot
    // overflow a narrower type.
    return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Lines of mountinfo as a container shows them.
constexpr const char* kUnifiedMount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n"
    "33 25 0:29 / /sys/fs/cgroup/cpuset rw,nosuid - cgroup cgroup rw,cpuset\n";

struct Case {
    const char* what;
    // A null pointer means that neither proc file is written, which is how the last case runs
    // without them.
    const char* groups;                                  // proc/self/cgroup
    std::string mounts;                                  // proc/self/mountinfo
    std::vector<std::pair<std::string, std::string>> files;  // below the root
    uint64_t processors;                                 // the limit (kNone: none)
    uint64_t memory;
    bool containerLimits = true;
};

TEST(MachineSize, TheControlGroupsLimitsLowerTheMachinesProcessorsAndMemory) {
    const std::string v2 = "/sys/fs/cgroup";
    const std::string cpu = "/sys/fs/cgroup/cpu,cpuacct";
    const std::string mem = "/sys/fs/cgroup/memory";
    // A quota is divided by its period and rounded up: 150000 / 100000 gives 1.5 and counts as 2,
    // and 50000 / 100000 gives 0.5 and counts as 1. "max", a v1 quota of -1 and the huge v1 memory
    // value mean no limit. Where both a group and its parent have a limit, the lower one counts: 4
    // GiB above 1.5 GiB gives 1536 MiB.
    const Case cases[] = {
        {"v2 without limits", "0::/\n", kUnifiedMount, {{v2 + "/cpu.max", "max 100000\n"}, {v2 + "/memory.max", "max\n"}},
         kNone, kNone},
        {"v2 quota of 1.5 processors and 1 GiB", "0::/\n", kUnifiedMount,
         {{v2 + "/cpu.max", "150000 100000\n"}, {v2 + "/memory.max", "1073741824\n"}}, 2, 1024 * kMiB},
        {"v2 half a processor", "0::/\n", kUnifiedMount, {{v2 + "/cpu.max", "50000 100000\n"}}, 1, kNone},
        {"v2 limits of a parent group count", "0::/app.slice/a.service\n", kUnifiedMount,
         {{v2 + "/app.slice/cpu.max", "100000 100000\n"},
          {v2 + "/app.slice/memory.max", "536870912\n"},
          {v2 + "/app.slice/a.service/cpu.max", "max 100000\n"},
          {v2 + "/app.slice/a.service/memory.max", "max\n"}},
         1, 512 * kMiB},
        {"v2 the lower of group and parent", "0::/app.slice/a.service\n", kUnifiedMount,
         {{v2 + "/app.slice/memory.max", "4294967296\n"}, {v2 + "/app.slice/a.service/memory.max", "1610612736\n"}},
         kNone, 1536 * kMiB},
        {"v2 files missing", "0::/\n", kUnifiedMount, {}, kNone, kNone},
        {"v2 not mounted", "0::/\n", "", {{v2 + "/cpu.max", "100000 100000\n"}}, kNone, kNone},
        {"v2 a group below a namespace's root", "0::/pod/c1\n",
         "30 25 0:26 /pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {{v2 + "/c1/memory.max", "268435456\n"}}, kNone,
         256 * kMiB},
        {"v1 quota of 2 processors, no memory limit", "12:memory:/docker/c1\n4:cpu,cpuacct:/docker/c1\n0::/\n",
         kV1Mounts,
         {{cpu + "/docker/c1/cpu.cfs_quota_us", "200000\n"},
          {cpu + "/docker/c1/cpu.cfs_period_us", "100000\n"},
          {mem + "/docker/c1/memory.limit_in_bytes", "9223372036854771712\n"}},
         2, kNone},
        {"v1 quota -1 and 1 GiB", "12:memory:/docker/c1\n4:cpu,cpuacct:/docker/c1\n", kV1Mounts,
         {{cpu + "/docker/c1/cpu.cfs_quota_us", "-1\n"},
          {cpu + "/docker/c1/cpu.cfs_period_us", "100000\n"},
          {mem + "/docker/c1/memory.limit_in_bytes", "1073741824\n"}},
         kNone, 1024 * kMiB},
        {"v1 hierarchy mounted at the group (the container's own view)", "12:memory:/docker/c1\n4:cpu,cpuacct:/docker/c1\n",
         "31 25 0:27 /docker/c1 /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
         "32 25 0:28 /docker/c1 /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         {{cpu + "/cpu.cfs_quota_us", "300000\n"},
          {cpu + "/cpu.cfs_period_us", "100000\n"},
          {mem + "/memory.limit_in_bytes", "2147483648\n"}},
         3, 2048 * kMiB},
        {"hybrid: v1 memory, the unified tree without controllers", "4:memory:/m\n0::/u\n",
         "32 25 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
         "46 25 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         {{mem + "/m/memory.limit_in_bytes", "805306368\n"}, {"/sys/fs/cgroup/unified/u/memory.max", "1048576\n"}}, kNone,
         768 * kMiB},
        {"a mount point with a space", "0::/\n", "30 25 0:26 / /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup x/cpu.max", "100000 100000\n"}}, 1, kNone},
        {"limits not counted (-XX:-UseContainerSupport)", "0::/\n", kUnifiedMount,
         {{v2 + "/cpu.max", "100000 100000\n"}, {v2 + "/memory.max", "1048576\n"}}, kNone, kNone, false},
        {"no proc files", nullptr, "", {}, kNone, kNone},
    };
    const uint32_t hostProcessors = HostProcessors();
    const uint64_t hostMemory = HostMemory();
    for (const Case& c : cases) {
        char dir[] = "/tmp/kvmachine-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string root = dir;
        auto write = [&](const std::string& path, const std::string& text) {
            // The folder is everything before the last slash. The quotes keep the mount point with
            // a space in one piece for the shell.
            const std::string whole = root + path;
            // A failed ASSERT leaves only this lambda, so the case goes on and then fails in its
            // comparisons.
            ASSERT_EQ(system(("mkdir -p '" + whole.substr(0, whole.rfind('/')) + "'").c_str()), 0);
            std::ofstream(whole) << text;
        };
        if (c.groups) {
            write("/proc/self/cgroup", c.groups);
            // An ordinary root mount comes first, so the reader has to pick the cgroup mounts by
            // type and cannot rely on the first line.
            write("/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + c.mounts);
        }
        for (const auto& [path, text] : c.files) write(path, text);
        const MachineSize size = ProcessMachineSize(c.containerLimits, root.c_str());
        // A limit can only lower the machine's value. On a machine with one processor the case
        // with a quota of 2 therefore expects 1, and the table holds on hosts of different sizes.
        const uint64_t processors = c.processors == kNone ? hostProcessors : std::min<uint64_t>(c.processors, hostProcessors);
        const uint64_t memory = c.memory == kNone ? hostMemory : std::min(c.memory, hostMemory);
        EXPECT_EQ(size.processors, processors) << c.what;
        EXPECT_EQ(size.memory, memory) << c.what;
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
}

TEST(MachineSize, ThisProcessCountsItsOwnAffinityAndMemory) {
    // The tests may themselves run in a limited container, so with limits counted the values may
    // be lower than the host's. With false they must equal them.
    const MachineSize size = ProcessMachineSize(true);
    EXPECT_GE(size.processors, 1u);
    EXPECT_LE(size.processors, HostProcessors());
    EXPECT_GT(size.memory, 0u);
    EXPECT_LE(size.memory, HostMemory());
    const MachineSize machine = ProcessMachineSize(false);
    EXPECT_EQ(machine.processors, HostProcessors());
    EXPECT_EQ(machine.memory, HostMemory());
}

}  // namespace
}  // namespace plat
