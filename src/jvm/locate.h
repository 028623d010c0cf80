// Runtime location: finds the Java runtime library by the search order of
// setting 1120 (0 configured paths, 1-4 the vendors' registry keys, 5
// JAVA_HOME: the first candidate file that can be opened for reading wins;
// 6-9 the runtimes of Java 9 and later, see jvm/discover.h).
//
// The search reaches the outside world only through LocateOps, so tests run
// it against a fake registry, file system and environment.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kv {

// The four narrow operations runtime location uses; tests replace them.
struct LocateOps {
    // Registry string read under HKEY_LOCAL_MACHINE: -1 the key cannot be
    // opened, 0 a REG_SZ/REG_EXPAND_SZ value was read, 1 anything else.
    int (*readRegistryString)(const char* subkey, const char* value, char* buf, uint32_t cap);
    // Subkey enumeration: open (nullptr when it cannot be opened), the name
    // at an index (false at the end or on any error; buf holds cap bytes),
    // close.
    plat::Handle (*openKey)(const char* subkey);
    bool (*enumSubkey)(plat::Handle key, uint32_t index, char* buf, uint32_t cap);
    void (*closeKey)(plat::Handle key);
    bool (*probeFile)(const char* path);
    const char* (*getJavaHome)();  // getenv("JAVA_HOME")
    // The reads of the newer methods, under a chosen root and view.
    int (*readRegistryStringAt)(plat::RegistryRoot root, plat::RegistryView view, const char* subkey,
                                const char* value, char* buf, uint32_t cap);
    plat::Handle (*openKeyAt)(plat::RegistryRoot root, plat::RegistryView view, const char* subkey);
};
extern const LocateOps kPlatformLocateOps;
void SetLocateOps(const LocateOps* ops);  // nullptr: the platform's
const LocateOps& CurrentLocateOps();

// Capacity of the buffers that hold one path (the recorded Java home, a
// registry value read as a candidate, JAVA_HOME's value): paths past
// MAX_PATH, in UTF-8.
constexpr std::size_t kPathCapacity = plat::kLongPathCapacity;

// Runs the search; true with the path in result (zero-terminated, shorter
// than capacity). A candidate that would not fit is skipped, never cut.
bool LocateRuntime(char* result, std::size_t capacity);
// Reports why LocateRuntime found nothing: the runtime it passed over
// because this launcher cannot load it (setting 1968), else setting 1648
// with the runtime wanted ("Java 17 or later") and the launcher's machine
// ("64-bit") for its "%s".
void ReportNoRuntime();
// Reports that the located library did not load: when its header names
// another machine, which one (setting 1968), else setting 1664 (with the
// system's reason when setting 2032 asks for it).
void ReportLoadFailure(const char* library);
// fopen(path, "r") succeeds and path is not a directory.
bool ProbeFile(const char* path);
// The "JavaHome" value of the version key examined last ("" when none).
const char* RecordedJavaHome();
// Clears the recorded Java home and the JDK relative path and restores the
// platform's operations (tests).
void ResetRuntimeLocation();

}  // namespace kv
