// STUB
#include "service/install.h"
namespace kv {
int QueryServiceInstalled(const char*) { return -1; }
int InstallService(const char*, const char*) { return -1; }
int RemoveService(const char*) { return -1; }
int CreateRegistryKey(const char*) { return -1; }
int WriteRegistryString(const char*, const char*, const char*) { return -1; }
int WriteRegistryDword(const char*, const char*, unsigned long) { return -1; }
}  // namespace kv
