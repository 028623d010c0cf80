// The processors and memory the VM counts for this process: the CPU
// affinity and the physical memory, each lowered by the limits of the
// process's control group (cgroup v1 or v2), the lowest along the group's
// path up to where its hierarchy is mounted.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat {

namespace {

constexpr std::size_t kLine = 4096;

// One controller's place: its group's path in /proc/self/cgroup and where
// its hierarchy is mounted (mount point and the hierarchy's root there).
struct Place {
    char path[kLine] = {};
    char mountPoint[kLine] = {};
    char mountRoot[kLine] = {};
    bool havePath = false;
    bool haveMount = false;
};

struct Places {
    Place cpuV1;
    Place memoryV1;
    Place unified;
};

bool Joined(char* out, std::size_t cap, const char* a, const char* b) {
    const int n = std::snprintf(out, cap, "%s%s", a, b);
    return n >= 0 && static_cast<std::size_t>(n) < cap;
}

// Reads path's lines into handle(line) (the line without its end); a line
// longer than the buffer is passed over.
template <typename Handle>
void EachLine(const char* path, Handle handle) {
    std::FILE* file = std::fopen(path, "re");
    if (!file) return;
    char line[kLine];
    bool skipping = false;
    while (std::fgets(line, sizeof line, file)) {
        const std::size_t n = std::strlen(line);
        const bool whole = n > 0 && line[n - 1] == '\n';
        if (whole) line[n - 1] = '\0';
        if (!skipping && (whole || std::feof(file))) handle(line);
        skipping = !whole && !std::feof(file);
    }
    std::fclose(file);
}

// True when word is one of list's comma-separated words.
bool HasWord(const char* list, const char* word) {
    const std::size_t n = std::strlen(word);
    for (const char* p = list; p && *p;) {
        const char* end = std::strchr(p, ',');
        const std::size_t length = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (length == n && std::strncmp(p, word, n) == 0) return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

// A mountinfo field with its octal escapes ("\040" for a space) undone.
void Unescape(const char* field, std::size_t length, char* out, std::size_t cap) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < length && o + 1 < cap; ++i) {
        if (field[i] == '\\' && i + 3 < length && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out[o++] = static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out[o++] = field[i];
        }
    }
    out[o] = '\0';
}

// /proc/self/cgroup: "ID:CONTROLLERS:PATH" (v2: "0::PATH").
void ReadGroups(const char* root, Places* places) {
    char file[kLine];
    if (!Joined(file, sizeof file, root, "/proc/self/cgroup")) return;
    EachLine(file, [&](char* line) {
        char* first = std::strchr(line, ':');
        char* second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second) return;
        *second = '\0';
        const char* controllers = first + 1;
        const char* path = second + 1;
        auto take = [&](Place& place) {
            if (place.havePath) return;
            std::snprintf(place.path, sizeof place.path, "%s", path);
            place.havePath = true;
        };
        if (*controllers == '\0') {
            if (first == line + 1 && line[0] == '0') take(places->unified);
            return;
        }
        if (HasWord(controllers, "cpu")) take(places->cpuV1);
        if (HasWord(controllers, "memory")) take(places->memoryV1);
    });
}

// /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT MOUNT OPTIONS [TAGS...] - TYPE SOURCE SUPER".
void ReadMounts(const char* root, Places* places) {
    char file[kLine];
    if (!Joined(file, sizeof file, root, "/proc/self/mountinfo")) return;
    EachLine(file, [&](char* line) {
        const char* fields[6] = {};
        std::size_t lengths[6] = {};
        const char* p = line;
        for (int f = 0; f < 6 && *p; ++f) {
            while (*p == ' ') ++p;
            fields[f] = p;
            while (*p && *p != ' ') ++p;
            lengths[f] = static_cast<std::size_t>(p - fields[f]);
        }
        const char* dash = std::strstr(p, " - ");
        if (!fields[5] || !dash) return;
        char type[64] = {};
        char super[kLine] = {};
        if (std::sscanf(dash + 3, "%63s %*s %4095s", type, super) < 1) return;
        auto take = [&](Place& place) {
            if (place.haveMount) return;
            Unescape(fields[3], lengths[3], place.mountRoot, sizeof place.mountRoot);
            Unescape(fields[4], lengths[4], place.mountPoint, sizeof place.mountPoint);
            place.haveMount = true;
        };
        if (std::strcmp(type, "cgroup2") == 0) take(places->unified);
        if (std::strcmp(type, "cgroup") == 0) {
            if (HasWord(super, "cpu")) take(places->cpuV1);
            if (HasWord(super, "memory")) take(places->memoryV1);
        }
    });
}

// The group's folder (below root) and the hierarchy's top one; false when the
// controller is not there.
bool GroupFolders(const char* root, const Place& place, char* folder, char* top, std::size_t cap) {
    if (!place.havePath || !place.haveMount) return false;
    if (!Joined(top, cap, root, place.mountPoint)) return false;
    // A path below the mounted root is found below the mount point; a group
    // outside it (another namespace's) is read at the mount point itself.
    const char* below = "";
    const std::size_t n = std::strlen(place.mountRoot);
    if (std::strcmp(place.mountRoot, "/") == 0) {
        below = place.path;
    } else if (std::strncmp(place.path, place.mountRoot, n) == 0 && place.path[n] == '/') {
        below = place.path + n;
    }
    if (!Joined(folder, cap, top, std::strcmp(below, "/") == 0 ? "" : below)) return false;
    std::size_t length = std::strlen(folder);
    while (length > 1 && folder[length - 1] == '/') folder[--length] = '\0';
    length = std::strlen(top);
    while (length > 1 && top[length - 1] == '/') top[--length] = '\0';
    return true;
}

// The first line of folder/name; false when it cannot be read.
bool ReadValue(const char* folder, const char* name, char* out, std::size_t cap) {
    char path[kLine];
    const int n = std::snprintf(path, sizeof path, "%s/%s", folder, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    std::FILE* file = std::fopen(path, "re");
    if (!file) return false;
    const bool got = std::fgets(out, static_cast<int>(cap), file) != nullptr;
    std::fclose(file);
    if (!got) return false;
    out[std::strcspn(out, "\n")] = '\0';
    return true;
}

// A decimal number that is the whole text; false for anything else ("max",
// "-1", empty).
bool WholeNumber(const char* text, uint64_t* value) {
    if (*text < '0' || *text > '9') return false;
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(*text - '0');
    }
    *value = v;
    return *text == '\0' || *text == ' ';
}

// Each level's limit from the group's folder up to the hierarchy's top, the
// lowest kept: limit(folder, &value) true when the level has one.
template <typename Limit>
bool LowestAlongPath(char* folder, const char* top, uint64_t* lowest, Limit limit) {
    bool any = false;
    for (;;) {
        uint64_t value = 0;
        if (limit(folder, &value) && (!any || value < *lowest)) {
            *lowest = value;
            any = true;
        }
        if (std::strcmp(folder, top) == 0 || std::strlen(folder) <= std::strlen(top)) break;
        char* cut = std::strrchr(folder, '/');
        if (!cut) break;
        *cut = '\0';
    }
    return any;
}

// The processors a CPU quota allows: quota over period, rounded up.
uint64_t QuotaProcessors(uint64_t quota, uint64_t period) { return (quota + period - 1) / period; }

bool CpuLimit(const char* root, const Places& places, uint64_t* processors) {
    char folder[kLine];
    char top[kLine];
    if (GroupFolders(root, places.cpuV1, folder, top, sizeof folder)) {
        return LowestAlongPath(folder, top, processors, [](const char* at, uint64_t* value) {
            char quota[64];
            char period[64];
            uint64_t q = 0;
            uint64_t p = 0;
            if (!ReadValue(at, "cpu.cfs_quota_us", quota, sizeof quota) ||
                !ReadValue(at, "cpu.cfs_period_us", period, sizeof period) || !WholeNumber(quota, &q) ||
                !WholeNumber(period, &p) || q == 0 || p == 0)
                return false;
            *value = QuotaProcessors(q, p);
            return true;
        });
    }
    if (GroupFolders(root, places.unified, folder, top, sizeof folder)) {
        return LowestAlongPath(folder, top, processors, [](const char* at, uint64_t* value) {
            char text[128];
            uint64_t q = 0;
            uint64_t p = 0;
            if (!ReadValue(at, "cpu.max", text, sizeof text) || !WholeNumber(text, &q)) return false;
            const char* space = std::strchr(text, ' ');
            if (!space || !WholeNumber(space + 1, &p) || q == 0 || p == 0) return false;
            *value = QuotaProcessors(q, p);
            return true;
        });
    }
    return false;
}

bool MemoryLimit(const char* root, const Places& places, uint64_t* bytes) {
    char folder[kLine];
    char top[kLine];
    const Place* place = nullptr;
    const char* file = nullptr;
    if (GroupFolders(root, places.memoryV1, folder, top, sizeof folder)) {
        place = &places.memoryV1;
        file = "memory.limit_in_bytes";
    } else if (GroupFolders(root, places.unified, folder, top, sizeof folder)) {
        place = &places.unified;
        file = "memory.max";
    }
    if (!place) return false;
    return LowestAlongPath(folder, top, bytes, [file](const char* at, uint64_t* value) {
        char text[64];
        return ReadValue(at, file, text, sizeof text) && WholeNumber(text, value);
    });
}

uint32_t AffinityProcessors() {
    for (int count = 1024; count <= 65536; count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? static_cast<uint32_t>(n) : 1;
        }
        CPU_FREE(set);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
}

}  // namespace

MachineSize ProcessMachineSize(bool containerLimits, const char* root) {
    MachineSize size;
    size.processors = AffinityProcessors();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    size.memory = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    if (!containerLimits) return size;
    Places places;
    ReadGroups(root, &places);
    ReadMounts(root, &places);
    uint64_t processors = 0;
    if (CpuLimit(root, places, &processors) && processors < size.processors)
        size.processors = static_cast<uint32_t>(processors);
    uint64_t memory = 0;
    if (MemoryLimit(root, places, &memory) && memory < size.memory) size.memory = memory;
    return size;
}

}  // namespace plat
