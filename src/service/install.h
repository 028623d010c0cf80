#pragma once

namespace kv {

int QueryServiceInstalled(const char* name);
int InstallService(const char* name, const char* description);
int RemoveService(const char* name);

int CreateRegistryKey(const char* keyPath);
int WriteRegistryString(const char* keyPath, const char* valueName, const char* text);
int WriteRegistryDword(const char* keyPath, const char* valueName, unsigned long number);

}  // namespace kv
