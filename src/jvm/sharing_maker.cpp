// The maker of class-data sharing: a copy of the launcher started after a
// recording run ends, at idle priority, that reads the run's job, dumps the
// archive (or cache) from its record in a VM of its own and publishes it
// under a name that records its size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/list_token.h"
#include "jvm/class_data_sharing.h"
#include "jvm/runtime.h"
#include "jvm/sharing_state.h"
#include "jvm/sharing_store.h"
#include "jvm/startup.h"
#include "platform/platform.h"
#include "report/trace.h"

namespace kv {

namespace {

constexpr const char* kDumpSwitch = "-Xshare:dump";
constexpr const char* kDumpFromOption = "-XX:SharedClassListFile=";
constexpr const char* kDumpToOption = "-XX:SharedArchiveFile=";
// How long the maker waits for the recording run to end.
constexpr uint32_t kRecorderWaitMs = 60000;
// A job file is a few lines; anything larger is not ours.
constexpr uint32_t kJobCapacity = 1u << 20;
// IDLE_PRIORITY_CLASS (posix: nice 19).
constexpr uint32_t kIdlePriority = 0x40;

// The job of the recording run recorderId: its key into g_sharing.key and its
// path into out. False when there is none.
bool FindJob(unsigned long recorderId, char* out, std::size_t cap) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%lu.job", recorderId);
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(g_sharing.dir, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        if (entry.isDirectory || std::strlen(entry.name) != 16 + std::strlen(suffix) || !sharing::IsHex(entry.name, 16) ||
            std::strcmp(entry.name + 16, suffix) != 0)
            continue;
        std::memcpy(g_sharing.key, entry.name, 16);
        g_sharing.key[16] = '\0';
        return JoinPath(out, cap, g_sharing.dir, entry.name);
    }
    return false;
}

// The job's text, whole; nullptr when it cannot be read or is too large.
char* ReadJob(const char* path) {
    uint64_t size = 0;
    if (!plat::OwnFileSize(path, &size) || size == 0 || size >= kJobCapacity) return nullptr;
    plat::File file = plat::OpenForRead(path);
    if (!file.valid()) return nullptr;
    char* text = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1));
    if (!text) std::abort();
    std::size_t have = 0;
    for (;;) {
        uint32_t got = 0;
        if (!plat::ReadOnce(file, text + have, static_cast<uint32_t>(size - have), &got)) break;
        if (got == 0) break;
        have += got;
        if (have == size) break;
    }
    if (have != size) {
        std::free(text);
        return nullptr;
    }
    return text;
}

}  // namespace

// The maker's end: the file its VM wrote is published under its size, or a
// marker keeps later runs from trying again today. Runs once, when the VM
// returns and at the exit the VM ends the process with.
// The maker's marker, let go and removed once it is done (a maker that
// died leaves it to the next start, which removes it the same way; one held
// by another maker stays).
static void RemoveMakingMarker() {
    char marker[plat::kLongPathCapacity];
    if (!KeyedPath(marker, sizeof marker, "", ".making")) return;
    plat::DropInUseClaims();
    if (plat::Handle unused = plat::ClaimUnused(marker)) plat::DropUnusedClaim(unused, marker);
}

static void PublishMadeFile();

void PublishMadeArchive() {
    SharingMode expected = SharingMode::Make;
    if (!g_sharing.mode.compare_exchange_strong(expected, SharingMode::Done)) return;
    PublishMadeFile();
    RemoveMakingMarker();
}

static void PublishMadeFile() {
    const SharingKind& kind = *g_sharing.kind;
    plat::DeleteCacheFile(g_sharing.record);
    uint64_t size = 0;
    if (!plat::OwnFileSize(g_sharing.temporary, &size) || size < kSmallestArchive) {
        plat::DeleteCacheFile(g_sharing.temporary);
        char marker[plat::kLongPathCapacity];
        if (KeyedPath(marker, sizeof marker, "", ".none")) plat::CreateForWrite(marker);
        KV_TRACE("class-data sharing: the runtime made no %s", kind.name);
        return;
    }
    char middle[32];
    std::snprintf(middle, sizeof middle, ".%llu", static_cast<unsigned long long>(size));
    char archive[plat::kLongPathCapacity];
    if (!KeyedPath(archive, sizeof archive, middle, kind.published) ||
        !plat::RenameReplacing(g_sharing.temporary, archive)) {
        plat::DeleteCacheFile(g_sharing.temporary);
        KV_TRACE("class-data sharing: the %s could not be put in place", kind.name);
        return;
    }
    KV_TRACE("class-data sharing: %s %s made", kind.name, archive);
    RemoveOlderFiles();
}

bool RunDumpingVm(const char* library, const ArgVector& options) {
    PrepareLibrarySearch(library, library);
    plat::Handle handle = plat::LoadLib(library);
    const auto create =
        handle ? reinterpret_cast<CreateJavaVMFn>(plat::LibSymbol(handle, "JNI_CreateJavaVM")) : nullptr;
    if (!create) {
        KV_TRACE("class-data sharing: %s cannot be loaded", library);
        return false;
    }
    auto* vmOptions =
        static_cast<JavaVMOption*>(std::calloc(static_cast<std::size_t>(options.count), sizeof(JavaVMOption)));
    if (!vmOptions) std::abort();
    // In the platform encoding, as the VM reads them.
    for (int i = 0; i < options.count; ++i) {
        vmOptions[i].optionString = plat::ToPlatformEncoding(options.items[i]);
        if (!vmOptions[i].optionString) std::abort();
    }
    JavaVMInitArgs init{};
    init.version = JNI_VERSION_1_2;
    init.nOptions = options.count;
    init.options = vmOptions;
    init.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    const jint created = create(&vm, reinterpret_cast<void**>(&env), &init);
    KV_TRACE("class-data sharing: the VM that dumps returned %d", static_cast<int>(created));
    if (created == JNI_OK && vm) vm->DestroyJavaVM();
    for (int i = 0; i < options.count; ++i) std::free(vmOptions[i].optionString);
    std::free(vmOptions);
    return created == JNI_OK;
}

void RunSharingMaker(unsigned long recorderId, bool waitForRecorder) {
    ResetClassDataSharing();
    plat::SetPriorityClass(kIdlePriority);
    if (recorderId == 0 || !FindApplicationFolder()) return;
    char job[plat::kLongPathCapacity];
    if (!FindJob(recorderId, job, sizeof job)) {
        KV_TRACE("class-data sharing maker: no job of process %lu", recorderId);
        return;
    }
    // Held until this process ends: starts meanwhile go without sharing.
    char marker[plat::kLongPathCapacity];
    if (!KeyedPath(marker, sizeof marker, "", ".making") || !plat::ClaimInUse(marker)) {
        KV_TRACE("class-data sharing maker: the marker of %s cannot be held", g_sharing.key);
        return;
    }
    if (waitForRecorder) plat::WaitForProcessEnd(recorderId, kRecorderWaitMs);
    char* text = ReadJob(job);
    plat::DeleteCacheFile(job);
    if (text == nullptr) {
        KV_TRACE("class-data sharing maker: the job %s cannot be read", job);
        RemoveMakingMarker();
        return;
    }
    // "header\nkind K\nlibrary L\n" then the options, one a line.
    ArgVector options{};
    char* cursor = nullptr;
    const char* header = NextListToken(text, "\n", &cursor);
    const char* kindLine = NextListToken(nullptr, "\n", &cursor);
    const char* libraryLine = NextListToken(nullptr, "\n", &cursor);
    bool good = header && kindLine && libraryLine && std::strcmp(header, kSharingJobHeader) == 0 &&
                sharing::StartsWith(libraryLine, "library ");
    if (good && std::strcmp(kindLine, "kind cache") == 0) {
        g_sharing.kind = &kAotCacheSharing;
    } else if (good && std::strcmp(kindLine, "kind archive") == 0) {
        g_sharing.kind = &kClassListSharing;
    } else {
        good = false;
    }
    const SharingKind& kind = *g_sharing.kind;
    uint64_t recorded = 0;
    good = good && ProcessPath(g_sharing.record, sizeof g_sharing.record, recorderId, kSharingRecorded) &&
           plat::OwnFileSize(g_sharing.record, &recorded) && recorded > 0 &&
           ProcessPath(g_sharing.temporary, sizeof g_sharing.temporary, plat::CurrentProcessId(), ".tmp");
    if (!good) {
        KV_TRACE("class-data sharing maker: the job %s or its record is not usable", job);
        plat::DeleteCacheFile(g_sharing.record);
        std::free(text);
        RemoveMakingMarker();
        return;
    }
    std::snprintf(g_sharing.library, sizeof g_sharing.library, "%s", libraryLine + 8);
    sharing::AppendArgument(options, kDumpSwitch);
    sharing::AppendArgumentWithPath(options, kDumpFromOption, g_sharing.record);
    sharing::AppendArgumentWithPath(options, kDumpToOption, g_sharing.temporary);
    if (kind.linkOption) sharing::AppendArgument(options, kind.linkOption);
    sharing::AppendQuietOptions(options, kind);
    while (const char* option = NextListToken(nullptr, "\n", &cursor)) sharing::AppendArgument(options, option);
    std::free(text);
    for (int i = 0; TraceOn() && i < options.count; ++i) TraceLine("class-data sharing maker: VM option %s", options.items[i]);

    // The VM ends the process once it has written the file; the exit hook
    // publishes it then.
    g_sharing.mode = SharingMode::Make;
    static bool registered = false;
    if (!registered) registered = std::atexit(FinishSharingAtProcessExit) == 0;
    RunDumpingVm(g_sharing.library, options);
    PublishMadeArchive();
    FreeArguments(options);
}

}  // namespace kv
