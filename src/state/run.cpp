#include "state/run.h"

#include <cstdio>
#include <new>

namespace kv {

namespace {
const char* g_firstArgument = nullptr;
char g_startDirectory[kStartDirectoryCapacity] = "";
bool g_startDirectoryKnown = false;
char g_extractionDirectory[plat::kLongPathCapacity] = "";
bool g_extractionPresent = false;
int g_extractedFileCount = 0;
bool g_extractionFailed = false;
bool g_consoleRequested = false;
}  // namespace

void SetFirstArgument(const char* argument) { g_firstArgument = argument; }
const char* FirstArgument() { return g_firstArgument; }

void SetStartDirectory(const char* directory, bool known) {
    // Callers give a text that fits; a longer one is never cut into a
    // different directory.
    const int n = std::snprintf(g_startDirectory, sizeof g_startDirectory, "%s", directory ? directory : "");
    g_startDirectoryKnown = known && n >= 0 && static_cast<std::size_t>(n) < sizeof g_startDirectory;
    if (!g_startDirectoryKnown) g_startDirectory[0] = '\0';
}
const char* StartDirectory() { return g_startDirectory; }
bool StartDirectoryKnown() { return g_startDirectoryKnown; }

void SetExtraction(const char* directory, int fileCount) {
    g_extractedFileCount = fileCount;
    g_extractionPresent = false;
    g_extractionDirectory[0] = '\0';
    if (directory == nullptr) return;
    const int n = std::snprintf(g_extractionDirectory, sizeof g_extractionDirectory, "%s", directory);
    g_extractionPresent = n >= 0 && static_cast<std::size_t>(n) < sizeof g_extractionDirectory;
    if (!g_extractionPresent) g_extractionDirectory[0] = '\0';
}
const char* ExtractionDirectory() { return g_extractionPresent ? g_extractionDirectory : nullptr; }
int ExtractedFileCount() { return g_extractedFileCount; }

void SetExtractionFailed(bool failed) { g_extractionFailed = failed; }
bool ExtractionFailed() { return g_extractionFailed; }

void SetConsoleRequested(bool requested) { g_consoleRequested = requested; }
bool ConsoleRequested() { return g_consoleRequested; }

std::atomic<bool> g_serviceMode{false};
std::atomic<bool> g_runSuccess{false};
std::atomic<bool> g_serviceFinished{false};
std::atomic<int> g_javaExitStatus{kNoJavaExitStatus};

namespace {
std::atomic<plat::Handle> g_stopEvent{nullptr};

// Signalling and taking the event are kept apart, so a signal never reaches
// a handle that has been taken (and may be closed or reused). Built on first
// use and never destroyed: a VM thread may signal while the process exits.
plat::Lock& StopEventLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}
}  // namespace

void SetStopEvent(plat::Handle event) {
    plat::LockGuard guard(StopEventLock());
    g_stopEvent.store(event);
}

void SignalStopEvent() {
    plat::LockGuard guard(StopEventLock());
    plat::Handle event = g_stopEvent.load();
    if (event) plat::SignalEvent(event);
}

plat::Handle TakeStopEvent() {
    plat::LockGuard guard(StopEventLock());
    return g_stopEvent.exchange(nullptr);
}

}  // namespace kv
