// Processes, the instance mutex, libraries, threads, events and the lock.
#include <cstdlib>
#include <cwchar>

#include "platform/win32/win32_internal.h"

namespace plat {

namespace {
// CreateProcessW's limit, the terminator included.
constexpr std::size_t kMaxCommandLineUnits = 32767;
constexpr std::size_t kSelfCommandCapacity = kLongPathCapacity + 64;

// A copy's command line, "\"<exe>\" <switch> <pid>": the executable's path
// may be as long as the launcher holds one (4095 bytes). A line that does
// not fit would start the wrong program or lose the process id, so it is
// refused (ERROR_FILENAME_EXCED_RANGE) and nothing starts.
bool SelfCommandLine(const char* exePath, const char* switchArg, unsigned long pid, char (&line)[kSelfCommandCapacity]) {
    win32::TextOut out(line, sizeof line);
    out.Add("\"").Add(exePath).Add("\" ").Add(switchArg).Add(" ").AddUnsigned(pid);
    if (!out.ok) ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return out.ok;
}

// CreateProcessW takes a line of up to 32,767 units.
bool FitsCommandLine(const win32::WideText& line) {
    if (std::wcslen(line.get()) < kMaxCommandLineUnits) return true;
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}
}  // namespace

bool StartDetachedSelf(const char* exePath, const char* switchArg, unsigned long pid) {
    char commandLine[kSelfCommandCapacity];
    if (!SelfCommandLine(exePath, switchArg, pid, commandLine)) return false;
    win32::WideText wideExe(exePath), wideLine(commandLine);
    if (!wideExe.ok() || !wideLine.ok() || !FitsCommandLine(wideLine)) return false;
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    const DWORD flags = DETACHED_PROCESS | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW;
    static_assert(flags == 0x0C000008, "detached, default error mode, no window");
    // The copy inherits none of our handles: it outlives us and must not keep
    // our files, pipes or the caller's console streams open.
    if (!::CreateProcessW(wideExe.get(), wideLine.mutableText(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

bool RunSelf(const char* exePath, const char* switchArg, unsigned long pid, uint32_t ms) {
    char commandLine[kSelfCommandCapacity];
    if (!SelfCommandLine(exePath, switchArg, pid, commandLine)) return false;
    win32::WideText wideExe(exePath), wideLine(commandLine);
    if (!wideExe.ok() || !wideLine.ok() || !FitsCommandLine(wideLine)) return false;
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    const DWORD flags = CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE;
    if (!::CreateProcessW(wideExe.get(), wideLine.mutableText(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    bool ended = ::WaitForSingleObject(info.hProcess, ms) == WAIT_OBJECT_0;
    DWORD code = 1;
    if (!ended) {
        ::TerminateProcess(info.hProcess, 1);
        ::WaitForSingleObject(info.hProcess, 5000);
        ::SetLastError(WAIT_TIMEOUT);
    } else if (!::GetExitCodeProcess(info.hProcess, &code)) {
        code = 1;
    }
    ::CloseHandle(info.hProcess);
    return ended && code == 0;
}

void WaitForProcessEnd(unsigned long pid, uint32_t ms) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return;
    ::WaitForSingleObject(process, ms);
    ::CloseHandle(process);
}

InstanceResult AcquireInstanceMutex(const char* name) {
    win32::WideText wideName(name);
    if (!wideName.ok()) return InstanceResult::Acquired;
    HANDLE existing = ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, wideName.get());
    if (existing) {
        ::CloseHandle(existing);
        return InstanceResult::AlreadyRunning;
    }
    // A mutex that exists but may not be opened (another user's) is held by
    // a running instance all the same.
    if (::GetLastError() == ERROR_ACCESS_DENIED) return InstanceResult::AlreadyRunning;
    HANDLE mine = ::CreateMutexW(nullptr, TRUE, wideName.get());
    if (mine && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mine);
        return InstanceResult::AlreadyRunning;
    }
    if (!mine && ::GetLastError() == ERROR_ACCESS_DENIED) return InstanceResult::AlreadyRunning;
    // Kept (never closed) until the process ends. A mutex that cannot be made
    // at all does not keep the application from running.
    return InstanceResult::Acquired;
}

namespace {
// The handles of this process's claims, for DropInUseClaims (claims past
// this many are held until the process ends).
constexpr int kHeldClaimCapacity = 16;
HANDLE g_heldClaims[kHeldClaimCapacity];
int g_heldClaimCount = 0;
}  // namespace

bool ClaimInUse(const char* markerPath) {
    win32::WidePath w(markerPath);
    if (!w.ok()) return false;
    HANDLE marker = ::CreateFileW(w.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    // Kept until the process ends (or DropInUseClaims): no cleaner can open it.
    if (marker == INVALID_HANDLE_VALUE) return false;
    if (g_heldClaimCount < kHeldClaimCapacity) g_heldClaims[g_heldClaimCount++] = marker;
    return true;
}

void DropInUseClaims() {
    while (g_heldClaimCount > 0) ::CloseHandle(g_heldClaims[--g_heldClaimCount]);
}

Handle ClaimUnused(const char* markerPath) {
    win32::WidePath w(markerPath);
    if (!w.ok()) return nullptr;
    HANDLE marker = ::CreateFileW(w.get(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return marker == INVALID_HANDLE_VALUE ? nullptr : marker;
}

void DropUnusedClaim(Handle claim, const char*) {
    if (claim) ::CloseHandle(static_cast<HANDLE>(claim));  // deletes the marker
}

Handle LoadLib(const char* path) {
    win32::WideText w(path);
    return w.ok() ? ::LoadLibraryW(w.get()) : nullptr;
}

void* LibSymbol(Handle lib, const char* name) {
    if (!lib) return nullptr;
    FARPROC proc = ::GetProcAddress(static_cast<HMODULE>(lib), name);
    return reinterpret_cast<void*>(proc);
}

void FreeLib(Handle lib) {
    if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

// ---- Threads ----

namespace {
struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

DWORD WINAPI ThreadTrampoline(LPVOID param) {
    ThreadStart start = *static_cast<ThreadStart*>(param);
    std::free(param);
    start.fn(start.arg);
    return 0;
}
}  // namespace

Handle StartThread(void (*fn)(void*), void* arg, std::size_t stackBytes) {
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (!start) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    start->fn = fn;
    start->arg = arg;
    HANDLE thread = ::CreateThread(nullptr, stackBytes, ThreadTrampoline, start,
                                   stackBytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (!thread) {
        DWORD err = ::GetLastError();
        std::free(start);  // the thread never ran, so the record is still ours
        ::SetLastError(err);
        return nullptr;
    }
    return thread;
}

bool JoinThread(Handle thread, uint32_t ms) {
    if (!thread) return false;
    return ::WaitForSingleObject(static_cast<HANDLE>(thread), ms == kInfinite ? INFINITE : ms) == WAIT_OBJECT_0;
}

void CloseHandleOf(Handle h) {
    if (h) ::CloseHandle(static_cast<HANDLE>(h));
}

Handle CreateAutoResetEvent() { return ::CreateEventW(nullptr, FALSE, FALSE, nullptr); }

void SignalEvent(Handle event) {
    if (event) ::SetEvent(static_cast<HANDLE>(event));
}

bool WaitEvent(Handle event, uint32_t ms) {
    if (!event) return false;
    return ::WaitForSingleObject(static_cast<HANDLE>(event), ms == kInfinite ? INFINITE : ms) == WAIT_OBJECT_0;
}

// ---- The lock ----

Lock::Lock() {
    static_assert(sizeof(storage_) >= sizeof(CRITICAL_SECTION), "Lock storage holds a CRITICAL_SECTION");
    static_assert(alignof(CRITICAL_SECTION) <= 8, "Lock storage is aligned for a CRITICAL_SECTION");
    ::InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}

Lock::~Lock() { ::DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void Lock::enter() { ::EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void Lock::leave() { ::LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

}  // namespace plat
