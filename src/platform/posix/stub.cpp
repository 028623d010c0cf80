// STUB seam: replaced by the platform owner.
#include "platform/platform.h"
namespace plat {
// Answers 0 whatever has happened, so a caller that asks for the reason of a failure below gets 0
// as the code; SetLastError drops its argument, and a code stored through it cannot be read back
// here.
uint32_t LastError() { return 0; }
void SetLastError(uint32_t code) {}
// Returns 0 and leaves buf as it was, without even a terminating zero; the other text getters that
// return 0 do the same, so the result has to be checked before buf is read.
uint32_t SystemErrorText(uint32_t code, char* buf, uint32_t cap) { return 0; }
int LoadSettingString(unsigned id, char* buf, int cap) { return 0; }
// On this false neither *data nor *size is written, so both keep what the caller put there.
bool FindArchiveResource(const unsigned char** data, uint32_t* size) { return false; }
uint32_t GetExePath(char* buf, uint32_t cap) { return 0; }
uint32_t GetCurrentDir(char* buf, uint32_t cap) { return 0; }
bool SetCurrentDir(const char* path) { return false; }
uint32_t GetTempDir(char* buf, uint32_t cap) { return 0; }
bool MakeDirectory(const char* path) { return false; }
bool DeletePath(const char* path) { return false; }
bool RemoveDirectoryPath(const char* path) { return false; }
uint32_t FileAttributes(const char* path) { return 0; }
File OpenForRead(const char* path) { return File(); }
File CreateForWrite(const char* path) { return File(); }
bool GetSize(const File& f, uint32_t* size) { return false; }
bool GetWriteTime(const File& f, uint64_t* filetime) { return false; }
bool SetWriteTime(const File& f, uint64_t filetime) { return false; }
bool WriteOnce(const File& f, const void* data, uint32_t size, uint32_t* written) { return false; }
// Any two times compare as equal, so neither file ever counts as the newer one.
int CompareFileTimes(uint64_t a, uint64_t b) { return 0; }
uint32_t GetEnv(const char* name, char* buf, uint32_t cap) { return 0; }
bool SetEnv(const char* name, const char* value) { return false; }
unsigned long CurrentProcessId() { return 0; }
void SetPriorityClass(uint32_t priorityClass) {}
bool PlatformVersionKnown() { return false; }
// Returns at once whatever ms says; a loop that relies on it for its pace runs without pause.
void SleepMs(uint32_t ms) {}
bool StartDetachedSelf(const char* exePath, const char* switchArg, unsigned long pid) { return false; }
void WaitForProcessEnd(unsigned long pid, uint32_t ms) {}
// Unlike most calls here this one reports success: each caller is told that it acquired the name,
// and no lock is taken.
InstanceResult AcquireInstanceMutex(const char* name) { return InstanceResult::Acquired; }
Handle LoadLib(const char* path) { return nullptr; }
void* LibSymbol(Handle lib, const char* name) { return nullptr; }
void FreeLib(Handle lib) {}
// fn is never called, and the null handle is the only sign of it; arg stays with the caller.
Handle StartThread(void (*fn)(void*), void* arg) { return nullptr; }
bool JoinThread(Handle thread, uint32_t ms) { return false; }
void CloseHandleOf(Handle h) {}
Handle CreateAutoResetEvent() { return nullptr; }
void SignalEvent(Handle event) {}
// False comes back at once, without waiting for ms, just as JoinThread does above.
bool WaitEvent(Handle event, uint32_t ms) { return false; }
void AttachNewConsole() {}
void AddConsoleCtrlHandler(bool (*handler)(unsigned long event)) {}
int AnsiToUtf16(const char* text, char16_t* out, int cap) { return 0; }
bool ShellFolderPath(int csidl, char* buf260) { return false; }
void CapturePipeName(char* buf, uint32_t cap, unsigned long pid) {}
Handle CreateCapturePipe(const char* name) { return nullptr; }
// Error is returned without touching buf or *got, so *got must not be read as a length after it.
PipeRead ReadCapturePipe(Handle pipe, Handle finish, char* buf, uint32_t cap, uint32_t* got) { return PipeRead::Error; }
void CloseCapturePipe(Handle pipe) {}
int RegistryReadString(const char* subkey, const char* value, char* buf, uint32_t cap) { return -1; }
Handle RegistryOpenForRead(const char* subkey) { return nullptr; }
bool RegistryEnumSubkey(Handle key, uint32_t index, char* buf, uint32_t cap) { return false; }
void RegistryClose(Handle key) {}
int RegistryCreateKey(const char* subkey) { return -1; }
int RegistryWriteString(const char* subkey, const char* value, const char* text) { return -1; }
int RegistryWriteDword(const char* subkey, const char* value, uint32_t number) { return -1; }
Handle ScmOpen(uint32_t access) { return nullptr; }
Handle ScmOpenService(Handle scm, const char* name, uint32_t access) { return nullptr; }
Handle ScmCreateService(Handle scm, const char* name, uint32_t type, uint32_t start, const char* commandLine, const char* dependencies) { return nullptr; }
bool ScmDeleteService(Handle service) { return false; }
void ScmClose(Handle h) {}
// Returns false without calling serviceMain, so the service body does not run through this path.
bool RunServiceDispatcher(const char* name, void (*serviceMain)()) { return false; }
Handle RegisterServiceHandler(const char* name, void (*handler)(uint32_t control)) { return nullptr; }
void ReportServiceStatus(Handle statusHandle, const ServiceStatus& status) {}
Handle EventSourceOpen(const char* name) { return nullptr; }
void EventSourceClose(Handle source) {}
void EventLogWrite(Handle source, uint16_t type, uint32_t id, const char* text) {}
DirListing::~DirListing() {}
ListStatus DirListing::First(const char*, DirEntry*) { return ListStatus::Error; }
ListStatus DirListing::Next(DirEntry*) { return ListStatus::Error; }
File::~File() {}
// The handle moves over and the source is left with null, so that two File objects do not hold the
// same one.
File& File::operator=(File&& o) noexcept { handle_ = o.handle_; o.handle_ = nullptr; return *this; }
void File::close() {}
Lock::Lock() {}
Lock::~Lock() {}
// Entering neither blocks nor excludes anyone; in this set of functions StartThread starts no
// thread either.
void Lock::enter() {}
void Lock::leave() {}
}  // namespace plat
