// The platform seam: every operating-system operation the launcher's logic
// needs, as plain functions. src/platform/win32 implements them with the
// Win32 calls named beside each one; src/platform/posix implements them on
// Linux, and answers "not available" (false, null, -1, kErrorNotSupported)
// where Windows has something POSIX has no meaning for (registry, services,
// event log). Only the win32 implementation includes <windows.h>.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace plat {

using Handle = void*;  // opaque; nullptr means none

// ---- Error codes the logic tests for (Win32 values on every platform) ----
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorPipeBusy = 231;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceSpecific = 1066;

uint32_t LastError();                 // GetLastError
void SetLastError(uint32_t code);     // SetLastError
// FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
// NULL, code, LANG_USER_DEFAULT, ...) given as UTF-8 in buf. Returns the text
// length, 0 (and buf = "") when the system has no text or it does not fit.
uint32_t SystemErrorText(uint32_t code, char* buf, uint32_t cap);

// ---- The launcher's own executable ----
// What LoadStringW(NULL, id, ...) gives, read from the RT_STRING block
// without USER32, as UTF-8: bytes copied (at most cap - 1, cut at a whole
// character, text zero-terminated), 0 for an absent or empty string. posix: the settings
// table of the payload appended to the executable, with the same rules.
int LoadSettingString(unsigned id, char* buf, int cap);
// FindResourceW(NULL, MAKEINTRESOURCE(16000), RT_RCDATA), SizeofResource,
// LoadResource, LockResource. False when missing or not loadable. posix: the
// payload's archive blob.
bool FindArchiveResource(const unsigned char** data, uint32_t* size);
// GetModuleFileNameW(NULL, ...) as UTF-8, whatever its length (no "\\?\"
// prefix): the length; cap or more when its UTF-8 form does not fit (buf
// then holds ""), 0 on failure.
uint32_t GetExePath(char* buf, uint32_t cap);

// Room for a path with its terminator: the executable's own, the start
// directory, the extraction and cache folders and what lies in them. The
// system's limit on Linux (PATH_MAX); the same on Windows, where a path may
// pass MAX_PATH units (the file calls take it in the "\\?\" form).
constexpr uint32_t kLongPathCapacity = 4096;

// ---- Directories ----
constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
// Cuts a file path to its directory at the last separator (kPathSeparator or
// '/'), keeping the separator of a root ("/", "C:\\"). False when there is none.
bool CutToDirectory(char* path);
uint32_t GetCurrentDir(char* buf, uint32_t cap);  // GetCurrentDirectoryW
bool SetCurrentDir(const char* path);              // SetCurrentDirectoryW
// The absolute form of path against the current directory, without touching
// the file system (GetFullPathNameW; posix: joined to the current directory
// when relative, the text otherwise unchanged). Length written; 0 on failure
// or when it does not fit (the buffer then holds "").
uint32_t AbsolutePath(const char* path, char* buf, uint32_t cap);
// The form the current directory would have after SetCurrentDir(path):
// GetFullPathNameW; posix: realpath (links resolved, as getcwd reports them;
// the directory must exist). Length written; 0 on failure or when it does
// not fit.
uint32_t ResolvedDirectory(const char* path, char* buf, uint32_t cap);
// GetTempPathW(cap, buf): with its trailing separator; 0 on failure. posix:
// kelvora/ in the user's cache folder (mode 0700, owner checked), never a
// name in the shared /tmp another user could make first (a user without a
// usable home gets kelvora-<uid>/ there, made private and judged) nor the
// RAM-backed $XDG_RUNTIME_DIR; on failure buf names the folder that could
// not be used.
uint32_t GetTempDir(char* buf, uint32_t cap);
bool MakeDirectory(const char* path);       // CreateDirectoryW(path, NULL)
bool DeletePath(const char* path);          // DeleteFileW
bool RemoveDirectoryPath(const char* path); // RemoveDirectoryW
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
constexpr uint32_t kAttributeDirectory = 0x10;
uint32_t FileAttributes(const char* path);  // GetFileAttributesW

// ---- Private folders ----
// What decides whether a folder that is already there may hold files the
// launcher runs. win32: FILE_ATTRIBUTE_REPARSE_POINT and
// GetNamedSecurityInfoA (owner and DACL); posix: lstat.
struct FolderFacts {
    bool isLink;          // a reparse point (junction, symbolic link); posix: a symbolic link
    bool isDirectory;     // a directory (a link is judged by isLink alone)
    bool ownerTrusted;    // owned by the current user, SYSTEM or the Administrators; posix: this user or root
    bool othersMayWrite;  // no DACL, or an allowing entry gives a right to write, delete or change
                          // the security to any other account; posix: a group or other write bit
};
// A folder judged and used through one handle. win32: CreateFileW with
// FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS (a junction is
// opened itself, never followed) and without FILE_SHARE_DELETE, so that
// while it is held nobody can rename or delete the folder and put a
// junction in its place; the facts come from GetFileInformationByHandle and
// GetSecurityInfo on that handle. posix: lstat, then an O_NOFOLLOW
// descriptor of the directory, which must be the one lstat saw (others
// cannot swap a folder in the user's private parent).
class HeldFolder {
public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    // Judges path, holding it when it is a directory and no link (a link
    // or a file is described, not held). False (LastError kept) when it
    // cannot be examined; missing: kErrorFileNotFound or 3 (path not found).
    bool Open(const char* path, FolderFacts* facts);
    bool held() const { return handle_ != nullptr; }
    void Release();
    // The folder stays held until the process ends.
    void KeepUntilExit() { handle_ = nullptr; }

private:
    Handle handle_ = nullptr;
};
// CreateDirectoryW with a protected DACL that gives full access to the
// current user, SYSTEM and the Administrators and to nobody else (what is
// created inside inherits it); posix: mkdir with mode 0700. False when it
// fails; kErrorAlreadyExists when something of that name is there.
bool MakePrivateDirectory(const char* path);

// Directory listing: FindFirstFileW / FindNextFileW / FindClose. The pattern
// is "*.*" when dir is exactly ".", else dir + "\*.*". posix lists sorted by
// name so that results are the same on every machine.
struct DirEntry {
    char name[3 * 260];  // UTF-8; a Windows name has at most 255 UTF-16 units
    bool isDirectory;
};
enum class ListStatus { Ok, NoMore, Error };
class DirListing {
public:
    DirListing() = default;
    ~DirListing();
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    // NoMore when FindFirstFileW fails with ERROR_NO_MORE_FILES or
    // ERROR_FILE_NOT_FOUND; Error for any other failure (LastError kept).
    ListStatus First(const char* dir, DirEntry* entry);
    // NoMore at ERROR_NO_MORE_FILES; Error otherwise.
    ListStatus Next(DirEntry* entry);

private:
    Handle handle_ = nullptr;
    void* state_ = nullptr;  // posix: the sorted listing
};

// Which directory a path names, whatever way it is reached: the volume and
// file index of GetFileInformationByHandle (a handle opened with
// FILE_FLAG_BACKUP_SEMANTICS); posix: st_dev and st_ino. False when the path
// cannot be opened.
struct DirectoryId {
    uint64_t volume;
    uint64_t index;
};
bool IdentifyDirectory(const char* path, DirectoryId* id);

// ---- Files ----
// Writes the launcher's text (UTF-8) to a standard stream for a person or a
// program to read. win32: on a console as UTF-16 (WriteConsoleW, after the
// stream is flushed), so every character shows; to a file or a pipe in the
// ANSI code page (a character it cannot hold as '?'), as earlier launchers
// wrote. posix: the bytes unchanged.
void PrintText(std::FILE* stream, const char* text);
// The C library's stream on a file: win32 _wfopen (the path in UTF-8),
// posix fopen.
std::FILE* OpenStdioFile(const char* path, const char* mode);
// A new file every user may read (a systemd unit): refused when something
// is there already (a link too), written whole or removed again. posix:
// O_EXCL | O_NOFOLLOW, then mode 0644 whatever the umask; win32: _wfopen "wx".
bool WriteNewPublicFile(const char* path, const void* data, std::size_t size);
// Owns a file handle; closes it (CloseHandle) when it goes.
class File {
public:
    File() = default;
    explicit File(Handle h) : handle_(h) {}
    ~File();
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool valid() const { return handle_ != nullptr; }
    Handle get() const { return handle_; }
    void close();

private:
    Handle handle_ = nullptr;
};
// CreateFileW(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)
File OpenForRead(const char* path);
// CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL)
File CreateForWrite(const char* path);
bool GetSize(const File& f, uint32_t* size);          // GetFileSize != INVALID_FILE_SIZE
bool GetWriteTime(const File& f, uint64_t* filetime); // GetFileTime (last write), FILETIME units
bool SetWriteTime(const File& f, uint64_t filetime);  // SetFileTime(h, NULL, NULL, &t)
// One WriteFile call; false when it fails; *written gets the count written.
bool WriteOnce(const File& f, const void* data, uint32_t size, uint32_t* written);
// One ReadFile call; false when it fails; *got gets the count read (0 at the end).
bool ReadOnce(const File& f, void* data, uint32_t size, uint32_t* got);
// Writes size bytes of the embedded archive that start at data (a pointer
// FindArchiveResource gave) to f. posix: copied from the executable file by
// the kernel (copy_file_range, else pread into a buffer and write), so the
// archive's pages are never faulted into this process; win32: WriteFile from
// the resource. False when not every byte was written.
bool WriteArchiveBytes(const File& f, const unsigned char* data, uint32_t size);
// CompareFileTime semantics: -1, 0, 1.
int CompareFileTimes(uint64_t a, uint64_t b);

// ---- The per-user cache ----
// The folder <name> in the user's private cache, with a trailing separator:
// win32 %LOCALAPPDATA%\Kelvora\<name>, each missing level made private
// (MakePrivateDirectory), every level judged through a HeldFolder as a
// private folder is (a directory, no reparse point, a trusted owner, no
// one else allowed to write; else ERROR_ACCESS_DENIED) and then held until
// the process ends; posix
// $XDG_CACHE_HOME/kelvora/<name>, else ~/.cache/kelvora/<name>, each missing
// level made with mode 0700, and every level must be a directory (not a
// link) owned by the user that group and others cannot write into. Length
// written; 0 when there is no such folder or it does not fit.
uint32_t PrivateCacheDir(const char* name, char* buf, uint32_t cap);
// Size and last-write time (FILETIME units) of what path names, links
// followed (GetFileAttributesExW; posix stat). False when it is not there.
bool PathStamp(const char* path, uint64_t* size, uint64_t* writeTime);
// The size of a regular file of our own: not a link or a reparse point;
// posix: owned by the user (lstat). False otherwise.
bool OwnFileSize(const char* path, uint64_t* size);
// The size of a regular file installed with the application (a trained
// archive): not a link or a reparse point; posix: owned by root or the user,
// and neither group nor others may write it (lstat). False otherwise.
bool InstalledFileSize(const char* path, uint64_t* size);
// MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING); posix rename: one step,
// an existing `to` is replaced.
bool RenameReplacing(const char* from, const char* to);
// Deletes a file of the cache, read-only or not: win32 SetFileAttributesW
// (FILE_ATTRIBUTE_NORMAL), then DeleteFileW (the VM writes its archives
// read-only); posix unlink.
bool DeleteCacheFile(const char* path);
// GetSystemTimeAsFileTime; posix: the wall clock in the same units.
uint64_t CurrentFileTime();
// The bytes this user may still write on the volume of dir
// (GetDiskFreeSpaceExW; posix statvfs, f_bavail * f_frsize).
bool FreeSpace(const char* dir, uint64_t* bytes);

// ---- The machine ----
// The processors and the memory a Java VM started in this process counts
// (what its ergonomic choices, such as the default collector, follow).
struct MachineSize {
    uint32_t processors = 1;
    uint64_t memory = 0;  // bytes; 0 when unknown
};
// win32: the processors of the process's affinity mask (GetProcessAffinityMask;
// GetSystemInfo when it has none) and GlobalMemoryStatusEx's ullTotalPhys.
// posix: the processors of the CPU affinity (sched_getaffinity) and the
// physical memory (sysconf); with containerLimits, each lowered by the
// limits of the process's control group (/proc/self/cgroup and
// /proc/self/mountinfo; v1 cpu.cfs_quota_us over cpu.cfs_period_us and
// memory.limit_in_bytes, v2 cpu.max and memory.max; a quota rounded up to
// whole processors; "max", -1 or a missing file: no limit), the lowest
// along the group's path up to the top of its hierarchy. root: "" for this
// system, or a folder that stands for "/" (tests).
MachineSize ProcessMachineSize(bool containerLimits, const char* root = "");

// ---- Settings file (INI) ----
// The value of key in section of the INI file at path, with the rules of the
// Windows reader (common/profile_text.h): the bytes copied (at most cap - 1,
// zero-terminated), 0 when the key is missing or empty. win32: the file is
// UTF-8 (a byte order mark skipped), UTF-16 with its mark, or text in the
// ANSI code page when it is not valid UTF-8; the value is given as UTF-8,
// cut at a whole character. posix: the bytes as they are.
// With key nullptr: the section's keys, each zero-terminated, a zero after
// the last (as the Windows call lists them); the bytes before that zero.
uint32_t ReadProfileString(const char* section, const char* key, char* buf, uint32_t cap, const char* path);

// ---- Environment ----
// GetEnvironmentVariableW as UTF-8: the length copied, the size needed
// (terminator included) when cap is too small, 0 when unset.
uint32_t GetEnv(const char* name, char* buf, uint32_t cap);
bool SetEnv(const char* name, const char* value);  // SetEnvironmentVariableW
// The variable's value as a heap copy (the caller frees it), "" for an empty
// one; nullptr when it is unset (or memory ran out). win32:
// GetEnvironmentVariableW as UTF-8; posix: getenv.
char* GetEnvCopy(const char* name);
// A secret's variable (a service account's password): GetEnv into buf,
// every copy on the way wiped, then the variable taken out of this
// process's environment (win32: its value overwritten, then removed from
// the process's block and from the C runtime's copy; posix: the value
// overwritten in place, then unsetenv), so nothing the process starts
// inherits it. Answers as GetEnv; on any answer but a fitting value buf
// holds no byte of it.
uint32_t TakeSecretEnv(const char* name, char* buf, uint32_t cap);

// ---- Process ----
// The program's arguments as UTF-8. win32: the UTF-16 command line
// (GetCommandLineW) split by the C runtime's own rules, wildcard arguments
// expanded with the wide find functions (msvcrt's __wgetmainargs, as for a
// wmain program), each argument converted to UTF-8; argv[0] is the program
// as started. The arrays live until the process ends. False (argc and argv
// unchanged) when they cannot be had. posix: argc and argv are already the
// program's bytes; true, unchanged.
bool TakeArguments(int* argc, char*** argv);
unsigned long CurrentProcessId();                   // GetCurrentProcessId
// Bytes nobody can guess, for names another account must not foresee:
// RtlGenRandom (ADVAPI32's SystemFunction036); posix getrandom. False when
// none can be had.
bool RandomBytes(void* out, uint32_t size);
void SetPriorityClass(uint32_t priorityClass);      // SetPriorityClass(GetCurrentProcess(), c); posix: nice value
// GetVersionExA with sizeof(OSVERSIONINFOEXA) (156), then sizeof(OSVERSIONINFOA) (148).
bool PlatformVersionKnown();
void SleepMs(uint32_t ms);                          // Sleep
// CreateProcessW(exe, "\"exe\" <switchArg> <pid>", NULL, NULL, FALSE (no handle inherited),
// DETACHED_PROCESS | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW, NULL, NULL,
// zeroed STARTUPINFOW, &pi); the command line holds at most 255 characters. posix:
// a detached child (own session) running exe with the two arguments.
bool StartDetachedSelf(const char* exePath, const char* switchArg, unsigned long pid);
// Whether a service's detached copies end with it: systemd stops what is
// left in the unit's control group once its main process has exited, so a
// service does that work itself before it ends (RunSelf, DropInUseClaims).
constexpr bool kServiceEndsDetachedCopies =
#ifdef _WIN32
    false;
#else
    true;
#endif
// Runs "<exe> <switch> <pid>" as a child of this process (standard streams
// on the null device, the same environment) and waits for it up to ms; one
// still running then is ended. True when it ran and ended with status 0.
bool RunSelf(const char* exePath, const char* switchArg, unsigned long pid, uint32_t ms);
// OpenProcess(SYNCHRONIZE, FALSE, pid); when opened, WaitForSingleObject(h, ms)
// and CloseHandle. Returns at once when the process cannot be opened.
void WaitForProcessEnd(unsigned long pid, uint32_t ms);

// ---- Single-instance mutex ----
enum class InstanceResult { Acquired, AlreadyRunning };
// OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name): when it opens, close it and
// answer AlreadyRunning; ERROR_ACCESS_DENIED (a mutex of another user) too.
// Otherwise CreateMutexW(NULL, TRUE, name), kept until the process ends;
// ERROR_ALREADY_EXISTS or ERROR_ACCESS_DENIED from it also answers AlreadyRunning,
// which makes the test and the creation one atomic step. posix: a lock file
// per name in the user's runtime directory, held with a lock until exit.
InstanceResult AcquireInstanceMutex(const char* name);

// ---- Extraction folders in use ----
// A running launcher's claim on its extraction folder, through a marker file
// in it, held until the process ends. posix: a shared flock on the marker
// (created, mode 0600; not followed when a link), refused when the marker was
// deleted meanwhile; win32: CreateFileW(path, GENERIC_READ, FILE_SHARE_READ |
// FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, ...), never closed. False when it
// cannot be had now (the caller may retry).
bool ClaimInUse(const char* markerPath);
// The claim of a cleaner, granted only while no process holds ClaimInUse on
// the marker: posix flock(LOCK_EX | LOCK_NB); win32 CreateFileW(path, DELETE,
// 0 (no sharing), NULL, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE). nullptr when
// the marker is held or missing. DropUnusedClaim deletes the marker and lets
// the claim go.
Handle ClaimUnused(const char* markerPath);
void DropUnusedClaim(Handle claim, const char* markerPath);
// Lets go of every ClaimInUse this process holds, so that it can clean its
// own folders before it ends (a service whose remover would not outlive it).
void DropInUseClaims();

// ---- Dynamic libraries ----
// Puts `folder` in the current directory's place in the search for
// libraries loaded by name, for the rest of the process:
// SetDllDirectoryW(folder). The application's folder, the system folders
// and "PATH" are still searched (a runtime's own libraries rely on "PATH");
// the current directory, which may be any folder, no longer is.
// (SetDllDirectoryW("") would do the same on Windows, but Wine keeps
// searching the current directory then; SetDefaultDllDirectories drops
// "PATH" too.) False when the call fails or the system has none. posix:
// nothing to do (dlopen never searches the current directory for a bare
// name), true.
bool SetLibraryDirectory(const char* folder);
Handle LoadLib(const char* path);                // LoadLibraryW / dlopen
void* LibSymbol(Handle lib, const char* name);   // GetProcAddress / dlsym
void FreeLib(Handle lib);                        // FreeLibrary / dlclose

// ---- Threads, events, the lock ----
// CreateThread(NULL, 0, trampoline, ..., 0, NULL); nullptr on failure. With
// stackBytes, the thread's stack is that large (CreateThread with
// STACK_SIZE_PARAM_IS_A_RESERVATION; posix: pthread_attr_setstacksize).
Handle StartThread(void (*fn)(void*), void* arg, std::size_t stackBytes = 0);
// WaitForSingleObject on the thread: true when it ended within ms (~0u: INFINITE).
bool JoinThread(Handle thread, uint32_t ms);
void CloseHandleOf(Handle h);                    // CloseHandle
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
Handle CreateAutoResetEvent();                   // CreateEventW(NULL, FALSE, FALSE, NULL)
void SignalEvent(Handle event);                  // SetEvent; nullptr: nothing
bool WaitEvent(Handle event, uint32_t ms);       // WaitForSingleObject == WAIT_OBJECT_0

// A critical section (InitializeCriticalSection / Enter / Leave).
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void enter();
    void leave();

private:
    alignas(8) unsigned char storage_[64];
};
class LockGuard {
public:
    explicit LockGuard(Lock& l) : lock_(l) { lock_.enter(); }
    ~LockGuard() { lock_.leave(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

// ---- Console ----
// AllocConsole, then freopen("CONIN$", "r", stdin), ("CONOUT$", "a", stdout)
// and stderr; results ignored.
void AttachNewConsole();
// SetConsoleCtrlHandler(trampoline, TRUE); the trampoline returns what the
// handler returns for the control event.
void AddConsoleCtrlHandler(bool (*handler)(unsigned long event));
// One line of standard input, not echoed when it is a console (win32: the
// console mode without ENABLE_ECHO_INPUT; posix: termios without ECHO; the
// mode restored after), read byte by byte so nothing after the line is
// taken; the line end ("\n" or "\r\n") is dropped. The length, or -1 when
// nothing came (end of input, an error) or the line does not fit in cap - 1
// (then the buffer is wiped). win32: a console is read as UTF-16
// (ReadConsoleW: the console's code page would garble what it cannot
// show), a file or pipe as the UTF-8 bytes it holds.
int ReadSecretLine(char* buf, uint32_t cap);
// A line read from the console as `units` UTF-16 units, its end ("\n",
// "\r\n") dropped, into buf as UTF-8 (unpaired surrogates become U+FFFD):
// the length, or -1 when it does not fit in cap - 1 bytes (buf then
// wiped). Shared by both sides so the conversion is tested on the host.
int SecretLineFromUtf16(const char16_t* units, std::size_t count, char* buf, uint32_t cap);

// ---- The windowed launcher: its kind, its streams, message boxes ----
// Whether this executable is linked for the windows subsystem: the Subsystem
// field of its own image's optional header is IMAGE_SUBSYSTEM_WINDOWS_GUI
// (so a launcher re-packed from the windowed stub is one too). posix: false.
bool IsWindowedProgram();
// Where a standard stream leads (1 output, 2 error): GetFileType of
// GetStdHandle. FileOrPipe for a disk file or a pipe (a script or a test
// reads it), Device for a console or another character device (NUL), None
// when the process has no such handle. posix: fstat of the descriptor.
enum class StreamKind { None, FileOrPipe, Device };
StreamKind StandardStreamKind(int stream);
// Whether a window this process shows can be seen by anyone: the process's
// window station is visible (GetUserObjectInformationW(UOI_FLAGS),
// WSF_VISIBLE) and has a desktop window. A service's or a task's
// non-interactive station is not. posix: false.
bool DesktopVisible();
// MessageBoxW(NULL, text, title, MB_OK | MB_SETFOREGROUND | MB_ICONERROR or
// MB_ICONINFORMATION) through USER32, loaded from the system folder on first
// use (a program that never shows a box never loads it). Returns when the box
// is closed; false when USER32 or the call is not there. posix: false.
bool ShowMessageBox(const char16_t* title, const char16_t* text, bool error);
// FindResourceW(NULL, MAKEINTRESOURCE(1), RT_VERSION), SizeofResource,
// LoadResource, LockResource. posix: false (an ELF file has no resources).
bool FindVersionResource(const unsigned char** data, uint32_t* size);
// AllocConsole, then the standard handles (SetStdHandle) and the C runtime's
// stdin, stdout and stderr on the new console's CONIN$ / CONOUT$, so that
// what the runtime created afterwards prints appears there. False when no
// console could be made. posix: false.
bool OpenOwnConsole();

// ---- Text and shell folders ----
// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD): bytes written with the
// terminator; 0 (and out = "") when it does not fit.
int Utf16ToUtf8(const char16_t* text, char* out, int cap);
// UTF-8 to UTF-16 (an invalid sequence becomes U+FFFD): with cap 0 the number
// of UTF-16 units needed, terminator included; 0 when it does not fit.
int Utf8ToUtf16(const char* text, char16_t* out, int cap);
// A text the VM or its libraries read in the platform encoding (option
// strings, the splash image's path), as a heap copy the caller frees or
// keeps: win32 the ANSI code page, a character it cannot hold as '?'
// (WideCharToMultiByte with WC_NO_BEST_FIT_CHARS); posix the bytes
// unchanged. nullptr when memory ran out.
char* ToPlatformEncoding(const char* utf8);
// Whether the platform encoding holds every character of the UTF-8 text
// (win32: the ANSI code page without a best-fit lookalike; posix: always).
bool FitsPlatformEncoding(const char* utf8);
// A path to be read by the VM from an option string, as a heap copy (UTF-8)
// the caller frees: the path itself when the platform encoding holds it;
// else (win32) its short 8.3 form (GetShortPathNameW; the path must exist)
// when the code page holds that. nullptr when neither, or memory ran out.
char* PathForPlatformEncoding(const char* utf8);
// LoadLibraryW("SHELL32.DLL") + GetProcAddress("SHGetSpecialFolderPathW"),
// then (NULL, path, csidl, FALSE), given as UTF-8 in buf of cap bytes. False
// when the library, the function or the folder is not there, or its UTF-8
// form does not fit. posix: the XDG directories.
bool ShellFolderPath(int csidl, char* buf, uint32_t cap);

// ---- Capture pipe ----
// "\\.\pipe\<pid>" (posix: a FIFO path in the user's runtime directory).
void CapturePipeName(char* buf, uint32_t cap, unsigned long pid);
// CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
// FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
// PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0, a protected DACL that
// lets only the current user in): the one instance of that name, which no
// other process can have created first or open later without being this
// user. nullptr on failure; a name another process holds gives
// kErrorAccessDenied or kErrorPipeBusy. (Systems before Vista, which know
// no PIPE_REJECT_REMOTE_CLIENTS, get the call without it.)
Handle CreateCapturePipe(const char* name);
enum class PipeRead { Data, Closed, Finished, Error };
// Reads what is there, waiting until data arrives, the writer goes (Closed),
// or `finish` is signalled (Finished: the pending read is cancelled after
// what is already available has been returned by earlier calls). Never
// blocks once `finish` is signalled.
PipeRead ReadCapturePipe(Handle pipe, Handle finish, char* buf, uint32_t cap, uint32_t* got);
void CloseCapturePipe(Handle pipe);  // CloseHandle

// ---- Instance channel ----
// The channel through which a later start of a forwarding launcher reaches
// the running instance; only the same user can open it. `name` is the
// single-instance name (the main class). win32: a named pipe
// "\\.\pipe\kelvora-instance-<digest of the user's SID and the name>",
// each instance made by CreateNamedPipeW(PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE |
// PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, a DACL
// for the current user alone), the first with FILE_FLAG_FIRST_PIPE_INSTANCE;
// the client takes only a pipe owned by its own user. posix: a Unix stream
// socket "<name>-<hash>.sock" in the user's private runtime folder (mode
// 0700), both ends checking the peer's uid with SO_PEERCRED.
// The listening end; nullptr when it cannot be made (a name another
// process holds: kErrorAccessDenied or kErrorAlreadyExists).
Handle OpenInstanceChannel(const char* name);
// Waits for the next client of the same user and returns its connection;
// a client of another user is turned away and the wait goes on. nullptr
// when the channel fails.
Handle AcceptInstanceClient(Handle channel);
// The client's connection, tried until `ms` have passed; nullptr when no
// instance of this user listens.
Handle ConnectInstanceChannel(const char* name, uint32_t ms);
// Writes all of data; false when the connection fails.
bool ChannelWrite(Handle connection, const void* data, uint32_t size);
// Reads exactly size bytes, waiting at most `ms` in all; false when the
// peer goes or the time passes first.
bool ChannelRead(Handle connection, void* data, uint32_t size, uint32_t ms);
void CloseChannel(Handle connection);
void CloseInstanceChannel(Handle channel);  // the listening end

// ---- Registry (HKEY_LOCAL_MACHINE; posix: not available) ----
// ReadRegistryString: -1 the key cannot be opened; 0 a REG_SZ/REG_EXPAND_SZ
// value was read (unexpanded); 1 anything else.
int RegistryReadString(const char* subkey, const char* value, char* buf, uint32_t cap);
Handle RegistryOpenForRead(const char* subkey);     // RegOpenKeyExW(HKLM, subkey, 0, KEY_READ)
// RegEnumKeyExW(key, index, buf, &size=cap, ...): false at the end or on error.
bool RegistryEnumSubkey(Handle key, uint32_t index, char* buf, uint32_t cap);
void RegistryClose(Handle key);                     // RegCloseKey
int RegistryCreateKey(const char* subkey);          // 0 / -1
int RegistryWriteString(const char* subkey, const char* value, const char* text);  // 0 / -1 / 1, REG_EXPAND_SZ
int RegistryWriteDword(const char* subkey, const char* value, uint32_t number);     // 0 / -1 / 1

// The same reads under a chosen root and registry view. Own: the view of
// this program (a 32-bit program on 64-bit Windows sees the 32-bit view);
// Wide64: the 64-bit view (KEY_WOW64_64KEY), which a 32-bit program reads
// only to explain why a runtime it cannot load was not taken.
enum class RegistryRoot { LocalMachine, CurrentUser };
enum class RegistryView { Own, Wide64 };
int RegistryReadStringAt(RegistryRoot root, RegistryView view, const char* subkey, const char* value, char* buf,
                         uint32_t cap);
Handle RegistryOpenForReadAt(RegistryRoot root, RegistryView view, const char* subkey);

// ---- Service control manager (posix: the administration not available; the
// service's own side speaks to systemd, see posix/service.cpp) ----
Handle ScmOpen(uint32_t access);                                   // OpenSCManagerW(NULL, NULL, access)
Handle ScmOpenService(Handle scm, const char* name, uint32_t access);  // OpenServiceW
// CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, type, start,
// SERVICE_ERROR_NORMAL, commandLine, NULL, NULL, dependencies (double-null
// list or nullptr), account, password); account nullptr: LocalSystem.
Handle ScmCreateService(Handle scm, const char* name, uint32_t type, uint32_t start, const char* commandLine,
                        const char* dependencies, const char* account, const char* password);
bool ScmDeleteService(Handle service);                             // DeleteService

// Configuration the service manager may or may not keep: each is set with
// ChangeServiceConfig2A and read back with QueryServiceConfig2A. Kept: read
// back as set; NotKept: accepted but not kept (the read-back answers
// ERROR_INVALID_LEVEL or differs); Failed: refused (the last error says why).
enum class ScmConfigResult { Kept, NotKept, Failed };
struct ScmFailureActions {
    uint32_t resetSeconds;
    uint32_t count;        // at most 3
    uint32_t types[3];     // SC_ACTION_NONE 0, SC_ACTION_RESTART 1
    uint32_t delaysMs[3];
};
// SERVICE_CONFIG_FAILURE_ACTIONS: the actions and reset period, no reboot
// message, no command.
ScmConfigResult ScmSetFailureActions(Handle service, const ScmFailureActions& actions);
// SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: the actions also follow a stop with a
// failure code.
ScmConfigResult ScmSetFailureActionsFlag(Handle service, bool nonCrashFailures);
// SERVICE_CONFIG_DELAYED_AUTO_START_INFO.
ScmConfigResult ScmSetDelayedAutoStart(Handle service, bool delayed);
// SERVICE_CONFIG_PRESHUTDOWN_INFO.
ScmConfigResult ScmSetPreshutdownTimeout(Handle service, uint32_t timeoutMs);
bool ScmStartService(Handle service);                   // StartServiceW(service, 0, NULL)
bool ScmControlService(Handle service, uint32_t control);  // ControlService (the status it returns unused)
void ScmClose(Handle h);                                           // CloseServiceHandle
constexpr uint32_t kScManagerCreateService = 0x0002;
constexpr uint32_t kScManagerAllAccess = 0xF003F;
constexpr uint32_t kServiceQueryConfig = 0x0001;
constexpr uint32_t kScManagerConnect = 0x0001;
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;
constexpr uint32_t kServiceStop = 0x0020;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kDeleteAccess = 0x10000;

struct ServiceStatus {
    uint32_t serviceType, currentState, controlsAccepted, win32ExitCode, serviceSpecificExitCode, checkPoint,
        waitHint;
};
// StartServiceCtrlDispatcherW with { {name, trampoline to serviceMain}, {NULL, NULL} }.
bool RunServiceDispatcher(const char* name, void (*serviceMain)());
// RegisterServiceCtrlHandlerExW(name, trampoline to handler, NULL); the
// trampoline answers NO_ERROR.
Handle RegisterServiceHandler(const char* name, void (*handler)(uint32_t control));
void ReportServiceStatus(Handle statusHandle, const ServiceStatus& status);  // SetServiceStatus
// QueryServiceStatusEx(SC_STATUS_PROCESS_INFO) into the seam's record.
bool ScmQueryStatus(Handle service, ServiceStatus* status);
// The service manager's notification channel. Linux: the datagram socket
// $NOTIFY_SOCKET names (a path, or "@" and an abstract name), opened before
// the dispatcher runs; the status reports then become notifications, READY=1
// once running has been reported and ServiceMainCalled has come. None: no
// channel was asked for; Unusable: the variable names none that can be used
// (LastError says why; the service runs without notifications). Windows: None.
enum class ServiceNotifierResult { None, Open, Unusable };
ServiceNotifierResult OpenServiceNotifier();
// The service's main is about to be called (Windows: nothing).
void ServiceMainCalled();

// ---- systemd's administration (Linux; Windows: false / -1, not supported) ----
// Whether systemd manages this machine: /run/systemd/system is a directory.
bool SystemdRunning();
// Whether the process has root's powers (effective user 0).
bool RunningAsRoot();
// Runs `argv[0]`, looked up in PATH, with the arguments of the null-ended
// argv, its standard input /dev/null, and waits for it: its exit status,
// 128 + the signal that ended it, or -1 when it could not be run.
int RunProgram(const char* const* argv);

// ---- The first process of a PID namespace (a container's entrypoint) ----
// PID 1 has duties the kernel gives no other process: the orphans of the
// namespace become its children and must be reaped, and a signal reaches it
// only when it has a handler for it. NotInit: this process is not PID 1
// (win32: never), nothing done. Child: it was; the run goes on in this
// process, a child of PID 1 with the signal mask and dispositions it was
// started with, while PID 1 forwards SIGTERM, SIGINT, SIGHUP, SIGQUIT,
// SIGUSR1 and SIGUSR2 to it (not those a terminal sends its whole process
// group, which this process gets itself), reaps every process that ends,
// and once this one has ended ends with its status (128 + the signal that
// ended it). Unavailable: the child could not be made (LastError); the run
// goes on in PID 1 without the duties.
enum class InitRole { NotInit, Child, Unavailable };
InitRole TakeInitDuties();

// ---- Event log (posix: the standard error) ----
Handle EventSourceOpen(const char* name);   // RegisterEventSourceW(NULL, name)
void EventSourceClose(Handle source);       // DeregisterEventSource
// ReportEventW(source, type, 0, id, NULL, 1, 0, &text, NULL).
void EventLogWrite(Handle source, uint16_t type, uint32_t id, const char* text);

}  // namespace plat
