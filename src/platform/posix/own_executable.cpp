// The launcher's own executable: the settings table and archive appended to
// it, and its path.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/payload.h"
#include "common/settings_table.h"
#include "platform/posix/posix_internal.h"

namespace plat {
namespace {

// The Linux stub looks for the runtime library where a bundled JRE keeps it.
constexpr const char* kLinuxRuntimePath = "jre/lib/server/libjvm.so";

// The parsed payload of /proc/self/exe, made once. The file stays mapped for
// the life of the process so that the archive can point into it; mapping reads
// only the pages the parser touches (the trailer and the payload).
struct OwnPayload {
    kv::PayloadStatus status = kv::PayloadStatus::Absent;
    kv::PayloadView view;
};
OwnPayload* g_payload = nullptr;
// The mapping the payload points into, and a descriptor of the same file
// kept open for copies made by the kernel.
const unsigned char* g_mapBase = nullptr;
std::size_t g_mapSize = 0;
int g_ownFd = -1;
pthread_once_t g_payloadOnce = PTHREAD_ONCE_INIT;

void LoadOwnPayload() {
    // Built in static storage and never destroyed: threads may still ask for
    // settings while the process exits.
    alignas(OwnPayload) static unsigned char storage[sizeof(OwnPayload)];
    OwnPayload& payload = *new (storage) OwnPayload();
    g_payload = &payload;
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "kelvora: cannot read this executable: %s\n", std::strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "kelvora: cannot read this executable: %s\n", std::strerror(errno));
        close(fd);
        return;
    }
    payload.status = kv::ParsePayload(static_cast<const unsigned char*>(map), size, &payload.view);
    if (payload.status == kv::PayloadStatus::Corrupt)
        std::fprintf(stderr, "kelvora: the settings payload of this executable is damaged\n");
    // Bytes appended after the payload hide its trailer: say so instead of
    // running with the built-in settings in silence.
    if (payload.status == kv::PayloadStatus::Absent &&
        kv::HasBytesAfterElfImage(static_cast<const unsigned char*>(map), size))
        std::fprintf(stderr,
                     "kelvora: the settings of this executable could not be found: bytes were appended after "
                     "them\n");
    if (payload.status != kv::PayloadStatus::Ok) {
        munmap(map, size);
        close(fd);
        return;
    }
    g_mapBase = static_cast<const unsigned char*>(map);
    g_mapSize = size;
    g_ownFd = fd;
}

const OwnPayload& Payload() {
    pthread_once(&g_payloadOnce, LoadOwnPayload);
    return *g_payload;
}

const char* ShippedText(unsigned id) {
    if (id == kv::kRuntimePath) return kLinuxRuntimePath;
    const kv::SettingDef* def = kv::FindSetting(id);
    return def != nullptr ? def->shipped : nullptr;
}

}  // namespace

bool posix::OwnFileOffset(const unsigned char* data, uint64_t size, int* fd, uint64_t* offset) {
    if (g_payload == nullptr || g_ownFd < 0 || data < g_mapBase) return false;
    const uint64_t at = static_cast<uint64_t>(data - g_mapBase);
    if (at > g_mapSize || size > g_mapSize - at) return false;
    *fd = g_ownFd;
    *offset = at;
    return true;
}

int LoadSettingString(unsigned id, char* buf, int cap) {
    if (buf == nullptr || cap <= 0) return 0;
    buf[0] = '\0';
    const OwnPayload& payload = Payload();
    const char* text = nullptr;
    std::size_t length = 0;
    if (payload.status == kv::PayloadStatus::Ok) {
        const auto it = payload.view.settings.find(id);
        if (it == payload.view.settings.end()) return 0;
        text = it->second.data();
        length = it->second.size();
    } else {
        // No payload (the bare stub), or a damaged one: the shipped table.
        text = ShippedText(id);
        if (text == nullptr) return 0;
        length = std::strlen(text);
    }
    if (length > static_cast<std::size_t>(cap - 1)) length = static_cast<std::size_t>(cap - 1);
    std::memcpy(buf, text, length);
    buf[length] = '\0';
    return static_cast<int>(length);
}

bool FindArchiveResource(const unsigned char** data, uint32_t* size) {
    const OwnPayload& payload = Payload();
    if (payload.status != kv::PayloadStatus::Ok || payload.view.archiveSize <= 1) return false;
    if (payload.view.archiveSize > 0xFFFFFFFFu) return false;
    *data = payload.view.archive;
    *size = static_cast<uint32_t>(payload.view.archiveSize);
    return true;
}

uint32_t GetExePath(char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return 0;
    buf[0] = '\0';
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n < 0) {
        posix::SetErrnoError(errno);
        return 0;
    }
    // A cut path would name another file: refuse instead.
    if (static_cast<std::size_t>(n) >= sizeof path || static_cast<uint32_t>(n) >= cap) {
        SetLastError(posix::kErrorInsufficientBuffer);
        return 0;
    }
    std::memcpy(buf, path, static_cast<std::size_t>(n));
    buf[n] = '\0';
    return static_cast<uint32_t>(n);
}

}  // namespace plat
