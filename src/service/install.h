// Service installation and removal: the service control manager entry that
// runs this executable with the service start switch, the event-log source
// whose message file is the executable, and the service's description.
//
// Every text that goes into the service command line or a registry key path
// is checked before anything is created: the command line carries the name
// and description between double quotes and may run as LocalSystem, so a name
// or description holding a double quote is refused, and so is a name the
// service manager would reject. Texts that do not fit their buffers are
// refused too, never cut.
#pragma once
#include <cstddef>

namespace kv {

// 1 installed, 0 not installed, -1 unknown; reports nothing. A name that
// cannot name a service answers 0, so that InstallService refuses it with a
// message.
int QueryServiceInstalled(const char* name);
// 0 on success, -1 after a reported failure. Nothing already done is undone.
// The service runs as the service-account setting says; `account` (when not
// nullptr) receives the account it was created with, "" for LocalSystem.
int InstallService(const char* name, const char* description, char* account = nullptr, std::size_t accountCap = 0);
// 0 on success, -1 after a reported failure.
int RemoveService(const char* name);

// HKEY_LOCAL_MACHINE. CreateRegistryKey: 0 or -1. The writers: 0, -1 when the
// key cannot be opened, 1 when the value cannot be set.
int CreateRegistryKey(const char* keyPath);
int WriteRegistryString(const char* keyPath, const char* valueName, const char* text);
int WriteRegistryDword(const char* keyPath, const char* valueName, unsigned long number);

// ---- The pieces of an installation (exposed for tests) ----

// Key paths; the command line besides the launcher's quoted path ("\"" +
// path + "\" ") has as much room, however long the path is.
constexpr std::size_t kServiceTextCapacity = 272;
constexpr std::size_t kExePathCapacity = 4096;
constexpr std::size_t kMaxServiceNameLength = 256;

constexpr const char* kEventSourceKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr const char* kServiceKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\";

// Reported (ReportError, with the offending text) before anything is created.
constexpr const char* kMsgInvalidServiceName = "Invalid service name: %s";
constexpr const char* kMsgInvalidServiceDescription = "Invalid service description: %s";
constexpr const char* kMsgServiceCommandTooLong = "Service command line too long: %s";
constexpr const char* kMsgServiceKeyTooLong = "Service registry key too long: %s";
constexpr const char* kMsgServiceOutOfMemory = "Out of memory: %s";

// Not empty, at most 256 characters, no '/', '\\' or '"'.
bool IsValidServiceName(const char* name);
// No '"' (an empty description is fine).
bool IsValidServiceDescription(const char* description);

// The service command line: "\"exe\" switch", or with service arguments
// "\"exe\" switch \"name\" \"description\" N" where N is 0 for demand start
// and 1 for automatic start. False (out = "") when it does not fit in cap.
bool FormatServiceCommandLine(char* out, std::size_t cap, const char* exePath, const char* serviceSwitch,
                              bool withServiceArguments, const char* name, const char* description,
                              bool manualStart);
// prefix + name; false (out = "") when it does not fit in cap.
bool FormatKeyPath(char* out, std::size_t cap, const char* prefix, const char* name);

// The double-null-terminated dependency list of a ';'-separated text; empty
// entries are skipped. *list becomes a malloc'd block (free()), or nullptr
// when the text names no service. False only when memory runs out.
bool BuildDependencyList(const char* text, char** list);

}  // namespace kv
