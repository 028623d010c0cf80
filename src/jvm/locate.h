#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kv {

// The four narrow operations runtime location uses; tests replace them.
struct LocateOps {
    int (*readRegistryString)(const char* subkey, const char* value, char* buf, uint32_t cap);
    plat::Handle (*openKey)(const char* subkey);
    bool (*enumSubkey)(plat::Handle key, uint32_t index, char* buf, uint32_t cap);
    void (*closeKey)(plat::Handle key);
    bool (*probeFile)(const char* path);
    const char* (*getJavaHome)();  // getenv("JAVA_HOME")
};
extern const LocateOps kPlatformLocateOps;
void SetLocateOps(const LocateOps* ops);  // nullptr: the platform's

bool LocateRuntime(char* result, std::size_t capacity);
bool ProbeFile(const char* path);
const char* RecordedJavaHome();
void ResetRuntimeLocation();  // tests

}  // namespace kv
