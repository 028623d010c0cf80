#include "jvm/sharing_store.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "jvm/sharing_key.h"
#include "jvm/sharing_state.h"
#include "platform/platform.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

namespace {

// A maker that made no archive keeps later runs from trying again for a
// day; a temporary file or record untouched for an hour belongs to a run or
// maker that died.
constexpr uint64_t kRetryAfter = 24 * kFileTimeHour;
constexpr uint64_t kStaleTemporary = kFileTimeHour;

}  // namespace

bool JoinPath(char* out, std::size_t cap, const char* dir, const char* name) {
    const int n = std::snprintf(out, cap, "%s%s", dir, name);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

// "<dir><key><middle><suffix>" into out.
bool KeyedPath(char* out, std::size_t cap, const char* middle, const char* suffix) {
    const int n = std::snprintf(out, cap, "%s%s%s%s", g_sharing.dir, g_sharing.key, middle, suffix);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

bool ProcessPath(char* out, std::size_t cap, unsigned long pid, const char* suffix) {
    char middle[24];
    std::snprintf(middle, sizeof middle, ".%lu", pid);
    return KeyedPath(out, cap, middle, suffix);
}

// A published archive of this key whose size matches its name: its path.
// Others of this key are damaged and removed.
bool FindArchive(char* path, std::size_t cap) {
    // The newest good one wins (an archive made again beside one still in
    // use elsewhere, which could not be removed then); the others of this
    // key go.
    char best[sizeof(plat::DirEntry::name)] = {};
    uint64_t bestTime = 0;
    for (int pass = 0; pass < 2; ++pass) {
        plat::DirListing listing;
        plat::DirEntry entry;
        for (plat::ListStatus s = listing.First(g_sharing.dir, &entry); s == plat::ListStatus::Ok;
             s = listing.Next(&entry)) {
            uint64_t named = 0;
            if (entry.isDirectory || !ParseArchiveName(entry.name, g_sharing.key, &named, g_sharing.kind->published))
                continue;
            char candidate[plat::kLongPathCapacity];
            if (!JoinPath(candidate, sizeof candidate, g_sharing.dir, entry.name)) continue;
            if (pass == 0) {
                uint64_t actual = 0;
                uint64_t size = 0;
                uint64_t time = 0;
                const bool good = plat::OwnFileSize(candidate, &actual) && actual == named &&
                                  named >= kSmallestArchive && plat::PathStamp(candidate, &size, &time);
                if (good && (best[0] == '\0' || time > bestTime ||
                             (time == bestTime && std::strcmp(entry.name, best) > 0))) {
                    std::memcpy(best, entry.name, sizeof best);
                    bestTime = time;
                }
                continue;
            }
            if (std::strcmp(entry.name, best) == 0) continue;
            uint64_t actual = 0;
            if (plat::OwnFileSize(candidate, &actual) && actual == named && named >= kSmallestArchive) {
                KV_TRACE("class-data sharing: older archive %s removed", candidate);
            } else {
                KV_TRACE("class-data sharing: archive %s damaged or not ours, removed", candidate);
            }
            plat::DeleteCacheFile(candidate);
        }
    }
    return best[0] != '\0' && JoinPath(path, cap, g_sharing.dir, best);
}

// The marker of a maker that made no archive, younger than a day.
bool RecentlyFailed(const char* marker) {
    uint64_t size = 0;
    uint64_t time = 0;
    if (!plat::PathStamp(marker, &size, &time)) return false;
    const uint64_t now = plat::CurrentFileTime();
    return now >= time && now - time < kRetryAfter;
}

// True while a maker of this key is at work: it holds its marker.
bool MakerAtWork() {
    char marker[plat::kLongPathCapacity];
    if (!KeyedPath(marker, sizeof marker, "", ".making")) return false;
    uint64_t size = 0;
    uint64_t time = 0;
    if (!plat::PathStamp(marker, &size, &time)) return false;
    plat::Handle unused = plat::ClaimUnused(marker);
    if (unused == nullptr) return true;
    plat::DropUnusedClaim(unused, marker);  // a maker that ended
    return false;
}

// Keeps only the newest published archive (by time, then name) and removes
// stale temporary files and records: of two makers at once, one archive
// stays, whichever order their steps took.
void RemoveOlderFiles() {
    struct Newest {
        char name[sizeof(plat::DirEntry::name)] = {};
        uint64_t time = 0;
        bool any = false;
    } newest;
    const uint64_t now = plat::CurrentFileTime();
    for (int pass = 0; pass < 2; ++pass) {
        plat::DirListing listing;
        plat::DirEntry entry;
        for (plat::ListStatus s = listing.First(g_sharing.dir, &entry); s == plat::ListStatus::Ok;
             s = listing.Next(&entry)) {
            if (entry.isDirectory) continue;
            char path[plat::kLongPathCapacity];
            if (!JoinPath(path, sizeof path, g_sharing.dir, entry.name)) continue;
            uint64_t size = 0;
            uint64_t time = 0;
            if (!plat::PathStamp(path, &size, &time)) continue;
            if (sharing::EndsWith(entry.name, ".jsa") || sharing::EndsWith(entry.name, ".aot")) {
                const bool newer = !newest.any || time > newest.time ||
                                   (time == newest.time && std::strcmp(entry.name, newest.name) > 0);
                if (pass == 0 && newer) {
                    std::memcpy(newest.name, entry.name, sizeof newest.name);
                    newest.time = time;
                    newest.any = true;
                } else if (pass == 1 && std::strcmp(entry.name, newest.name) != 0 && plat::DeleteCacheFile(path)) {
                    KV_TRACE("class-data sharing: older archive %s removed", path);
                }
            } else if (pass == 1 && sharing::EndsWith(entry.name, ".classes")) {
                // The class count of an archive no longer there goes with it.
                if (newest.any && std::strncmp(entry.name, newest.name, 16) != 0) plat::DeleteCacheFile(path);
            } else if (pass == 1 &&
                       (sharing::EndsWith(entry.name, ".tmp") || sharing::EndsWith(entry.name, ".none") || sharing::EndsWith(entry.name, ".lst") ||
                        sharing::EndsWith(entry.name, ".aotconf") || sharing::EndsWith(entry.name, ".job")) &&
                       now >= time && now - time >= kStaleTemporary) {
                plat::DeleteCacheFile(path);
            }
        }
    }
}

// The runtime's own archive of its class library, beside its library: a VM
// without one (another make, or a runtime built without sharing) cannot
// share the application's classes either.
bool HasBaseArchive(const char* library) {
    char path[plat::kLongPathCapacity];
    const int n = std::snprintf(path, sizeof path, "%s", library);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    char* cut = nullptr;
    for (char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') cut = p;
    }
    if (cut == nullptr) return false;
    for (const char* name : {"classes.jsa", "classes_nocoops.jsa"}) {
        std::snprintf(cut + 1, sizeof path - static_cast<std::size_t>(cut + 1 - path), "%s", name);
        uint64_t size = 0;
        uint64_t time = 0;
        if (plat::PathStamp(path, &size, &time)) return true;
    }
    return false;
}

// The application's cache folder into g_sharing.dir; false (traced) when it
// cannot be had.
bool FindApplicationFolder() {
    char exe[plat::kLongPathCapacity] = {};
    const uint32_t exeLength = plat::GetExePath(exe, sizeof exe);
    if (exeLength == 0 || exeLength >= sizeof exe) {
        KV_TRACE("class-data sharing: off (the executable's path is not known)");
        return false;
    }
    char application[64];
    ApplicationKey(exe, MainClassSlash(), application, sizeof application);
    if (plat::PrivateCacheDir(application, g_sharing.dir, sizeof g_sharing.dir) == 0) {
        KV_TRACE("class-data sharing: off (no private cache folder for %s, error %u)", application,
                 static_cast<unsigned>(plat::LastError()));
        g_sharing.dir[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace kv
