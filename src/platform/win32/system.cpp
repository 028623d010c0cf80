// Errors, the executable's own resources, the environment, the console, the
// process priority and version, text conversion and shell folders.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "common/secret_text.h"
#include "platform/win32/win32_internal.h"

namespace plat {

uint32_t LastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

uint32_t SystemErrorText(uint32_t code, char* buf, uint32_t cap) {
    if (cap == 0) return 0;
    buf[0] = '\0';
    wchar_t text[1024];
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                     LANG_USER_DEFAULT, text, sizeof text / sizeof text[0], nullptr);
    if (n == 0) return 0;
    const uint32_t bytes = win32::Utf8Result(text, n, buf, cap);
    return bytes < cap ? bytes : 0;
}

// The string table is read straight from the RT_STRING block, as LoadStringW
// would, and given as UTF-8, so that the launcher needs KERNEL32 only: loading USER32 for this
// one call costs more start-up time than everything else it does.
int LoadSettingString(unsigned id, char* buf, int cap) {
    if (cap <= 0) return 0;
    buf[0] = '\0';
    if (id > 0xFFFFu) return 0;
    HRSRC res = ::FindResourceW(nullptr, MAKEINTRESOURCEW((id >> 4) + 1), MAKEINTRESOURCEW(6) /* RT_STRING */);
    if (!res) return 0;
    const DWORD bytes = ::SizeofResource(nullptr, res);
    HGLOBAL loaded = ::LoadResource(nullptr, res);
    const auto* words = loaded ? static_cast<const WORD*>(::LockResource(loaded)) : nullptr;
    if (!words) return 0;
    // Sixteen counted UTF-16 strings; a block cut short holds no more.
    const DWORD count = bytes / sizeof(WORD);
    DWORD at = 0;
    for (unsigned i = 0; i < (id & 15u); ++i) {
        if (at >= count) return 0;
        at += 1u + words[at];
    }
    if (at >= count) return 0;
    DWORD length = words[at];
    if (length > count - at - 1) length = count - at - 1;
    if (length == 0) return 0;
    const auto* text = reinterpret_cast<const char16_t*>(words + at + 1);

    const std::size_t whole = kv::Utf16ToUtf8(text, length, nullptr, 0);
    if (whole < static_cast<std::size_t>(cap)) {
        kv::Utf16ToUtf8(text, length, buf, whole);
        buf[whole] = '\0';
        return static_cast<int>(whole);
    }
    // Longer than the buffer: what fits, cut between characters (a pair of
    // surrogates and a character's UTF-8 bytes are kept whole).
    std::size_t taken = 0, written = 0;
    while (taken < length) {
        const bool pair = text[taken] >= 0xD800 && text[taken] <= 0xDBFF && taken + 1 < length &&
                          text[taken + 1] >= 0xDC00 && text[taken + 1] <= 0xDFFF;
        const std::size_t units = pair ? 2 : 1;
        const std::size_t more = kv::Utf16ToUtf8(text + taken, units, nullptr, 0);
        if (written + more > static_cast<std::size_t>(cap - 1)) break;
        kv::Utf16ToUtf8(text + taken, units, buf + written, more);
        written += more;
        taken += units;
    }
    buf[written] = '\0';
    return static_cast<int>(written);
}

bool FindArchiveResource(const unsigned char** data, uint32_t* size) {
    HRSRC res = ::FindResourceW(nullptr, MAKEINTRESOURCEW(16000), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!res) return false;
    DWORD bytes = ::SizeofResource(nullptr, res);
    HGLOBAL loaded = ::LoadResource(nullptr, res);
    if (!loaded) return false;
    const void* p = ::LockResource(loaded);
    if (!p) return false;
    *data = static_cast<const unsigned char*>(p);
    *size = bytes;
    return true;
}

uint32_t GetExePath(char* buf, uint32_t cap) {
    if (cap == 0) return 0;
    buf[0] = '\0';
    // GetModuleFileNameW answers the room given when the path was cut: asked
    // again with more room, up to the longest path the system takes.
    constexpr DWORD kLongestPath = 32768;
    wchar_t small[MAX_PATH + 1];
    DWORD room = MAX_PATH + 1;
    wchar_t* path = small;
    uint32_t result = 0;
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path, room);
        if (n == 0) break;
        if (n < room) {
            // A path whose UTF-8 form does not fit answers cap or more.
            wchar_t* plain = win32::WithoutLongPathPrefix(path);
            result = win32::Utf8Result(plain, std::wcslen(plain), buf, cap);
            break;
        }
        if (room >= kLongestPath) break;
        room = room * 4 < kLongestPath ? room * 4 : kLongestPath;
        if (path != small) std::free(path);
        path = static_cast<wchar_t*>(std::malloc(room * sizeof(wchar_t)));
        if (path == nullptr) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
    }
    if (path != small) std::free(path);
    return result;
}

// GetEnvironmentVariableW: the value in UTF-8 when it fits, else the bytes
// it needs with the terminator (and buf ""); 0 when unset.
uint32_t GetEnv(const char* name, char* buf, uint32_t cap) {
    win32::WideText wideName(name);
    if (!wideName.ok()) return 0;
    return win32::WideCallToUtf8(
        [&](wchar_t* out, DWORD room) { return ::GetEnvironmentVariableW(wideName.get(), out, room); }, buf, cap);
}

bool SetEnv(const char* name, const char* value) {
    win32::WideText wideName(name), wideValue(value);
    return wideName.ok() && wideValue.ok() && ::SetEnvironmentVariableW(wideName.get(), wideValue.get()) != FALSE;
}

uint32_t TakeSecretEnv(const char* name, char* buf, uint32_t cap) {
    if (buf != nullptr && cap > 0) buf[0] = '\0';
    win32::WideText wideName(name);
    if (!wideName.ok() || wideName.get() == nullptr) return 0;
    uint32_t result = 0;
    const DWORD need = ::GetEnvironmentVariableW(wideName.get(), nullptr, 0);
    const DWORD err = ::GetLastError();
    if (need > 0) {
        auto* wide = static_cast<wchar_t*>(::HeapAlloc(::GetProcessHeap(), 0, need * sizeof(wchar_t)));
        if (wide != nullptr) {
            const DWORD n = ::GetEnvironmentVariableW(wideName.get(), wide, need);
            if (n > 0 && n < need) {
                result = win32::Utf8Result(wide, n, buf, cap);
                // A value of the same length first, so that the block's
                // bytes of the password are written over where they lie,
                // then the variable is removed.
                for (DWORD i = 0; i < n; ++i) wide[i] = L'*';
                ::SetEnvironmentVariableW(wideName.get(), wide);
            }
            kv::WipeBytes(wide, need * sizeof(wchar_t));
            ::HeapFree(::GetProcessHeap(), 0, wide);
        }
    }
    ::SetEnvironmentVariableW(wideName.get(), nullptr);
    // The C runtime's copies, made at start-up: written over where they
    // lie, then taken out.
    const std::size_t nameLength = std::strlen(name);
    for (char** entry = _environ; entry != nullptr && *entry != nullptr; ++entry)
        if (_strnicmp(*entry, name, nameLength) == 0 && (*entry)[nameLength] == '=')
            kv::WipeBytes(*entry + nameLength + 1, std::strlen(*entry + nameLength + 1));
    const std::size_t wideLength = std::wcslen(wideName.get());
    for (wchar_t** entry = _wenviron; entry != nullptr && *entry != nullptr; ++entry)
        if (_wcsnicmp(*entry, wideName.get(), wideLength) == 0 && (*entry)[wideLength] == L'=')
            kv::WipeBytes(*entry + wideLength + 1, std::wcslen(*entry + wideLength + 1) * sizeof(wchar_t));
    char* removal = static_cast<char*>(std::malloc(nameLength + 2));
    if (removal != nullptr) {
        std::memcpy(removal, name, nameLength);
        removal[nameLength] = '=';
        removal[nameLength + 1] = '\0';
        _putenv(removal);
        std::free(removal);
    }
    if (need == 0) ::SetLastError(err);
    if (result >= cap && buf != nullptr) kv::WipeBytes(buf, cap);
    return result;
}

char* GetEnvCopy(const char* name) {
    win32::WideText wideName(name);
    if (!wideName.ok()) return nullptr;
    ::SetLastError(NO_ERROR);
    const DWORD need = ::GetEnvironmentVariableW(wideName.get(), nullptr, 0);
    if (need == 0) {
        // An empty value answers 0 too, without ERROR_ENVVAR_NOT_FOUND.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
        char* empty = static_cast<char*>(std::malloc(1));
        if (empty) empty[0] = '\0';
        return empty;
    }
    auto* wide = static_cast<wchar_t*>(std::malloc(need * sizeof(wchar_t)));
    if (wide == nullptr) return nullptr;
    const DWORD n = ::GetEnvironmentVariableW(wideName.get(), wide, need);
    char* text = nullptr;
    if (n < need) {
        const auto* units = reinterpret_cast<const char16_t*>(wide);
        const std::size_t bytes = kv::Utf16ToUtf8(units, n, nullptr, 0);
        text = static_cast<char*>(std::malloc(bytes + 1));
        if (text) {
            kv::Utf16ToUtf8(units, n, text, bytes);
            text[bytes] = '\0';
        }
    }
    std::free(wide);
    return text;
}

unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }

bool RandomBytes(void* out, uint32_t size) {
    using GenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static const GenRandom generate = [] {
        HMODULE advapi = ::LoadLibraryW(L"advapi32.dll");
        return advapi ? reinterpret_cast<GenRandom>(reinterpret_cast<void*>(::GetProcAddress(advapi, "SystemFunction036")))
                      : nullptr;
    }();
    return generate != nullptr && generate(out, size) != FALSE;
}

void SetPriorityClass(uint32_t priorityClass) { ::SetPriorityClass(::GetCurrentProcess(), priorityClass); }

bool PlatformVersionKnown() {
    OSVERSIONINFOEXA info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return true;
    // Systems before NT 4 SP6 only know the short record.
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    return ::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)) != FALSE;
#pragma GCC diagnostic pop
}

void SleepMs(uint32_t ms) { ::Sleep(ms); }

MachineSize ProcessMachineSize(bool, const char*) {
    MachineSize size;
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    unsigned processors = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
        for (DWORD_PTR m = process; m != 0; m &= m - 1) ++processors;
    if (processors == 0) {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        processors = info.dwNumberOfProcessors;
    }
    size.processors = processors > 0 ? processors : 1;
    // GlobalMemoryStatusEx is there from Windows 2000 on; the older call
    // counts at most 4 GiB, which is past what the VM's choice looks at.
    using MemoryStatusEx = BOOL(WINAPI*)(LPMEMORYSTATUSEX);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? ::GetProcAddress(kernel, "GlobalMemoryStatusEx") : nullptr;
    MEMORYSTATUSEX status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    if (proc && reinterpret_cast<MemoryStatusEx>(reinterpret_cast<void*>(proc))(&status)) {
        size.memory = status.ullTotalPhys;
    } else {
        MEMORYSTATUS old;
        std::memset(&old, 0, sizeof old);
        old.dwLength = sizeof old;
        ::GlobalMemoryStatus(&old);
        size.memory = old.dwTotalPhys;
    }
    return size;
}

namespace {

// One line from the console as UTF-16, a unit at a time so that nothing
// after the line is taken; the units are wiped once converted.
int ReadConsoleSecret(HANDLE in, char* buf, uint32_t cap) {
    // A line that fits in cap - 1 UTF-8 bytes has at most as many units.
    const std::size_t room = cap;
    auto* units = static_cast<char16_t*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, room * sizeof(char16_t)));
    if (units == nullptr) return -1;
    std::size_t length = 0;
    bool any = false, fits = true;
    for (;;) {
        wchar_t c = 0;
        DWORD got = 0;
        if (!::ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) break;
        any = true;
        if (c == L'\n') break;
        if (length < room)
            units[length++] = static_cast<char16_t>(c);
        else
            fits = false;
    }
    int n = -1;
    if (any && fits) n = SecretLineFromUtf16(units, length, buf, cap);
    else kv::WipeBytes(buf, cap);
    kv::WipeBytes(units, room * sizeof(char16_t));
    ::HeapFree(::GetProcessHeap(), 0, units);
    return n;
}

}  // namespace

int ReadSecretLine(char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return -1;
    buf[0] = '\0';
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(in, &mode) != FALSE;
    if (console) ::SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    if (console) {
        const int n = ReadConsoleSecret(in, buf, cap);
        ::SetConsoleMode(in, mode);
        return n;
    }
    uint32_t length = 0;
    bool any = false, fits = true;
    for (;;) {
        char c = 0;
        DWORD got = 0;
        if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
        any = true;
        if (c == '\n') break;
        if (length + 1 < cap)
            buf[length++] = c;
        else
            fits = false;
    }
    if (console) ::SetConsoleMode(in, mode);
    if (length > 0 && buf[length - 1] == '\r') --length;
    buf[length] = '\0';
    if (!any || !fits) {
        volatile char* p = buf;
        for (uint32_t i = 0; i < cap; ++i) p[i] = '\0';
        return -1;
    }
    return static_cast<int>(length);
}

void AttachNewConsole() {
    ::AllocConsole();
    (void)std::freopen("CONIN$", "r", stdin);
    (void)std::freopen("CONOUT$", "a", stdout);
    (void)std::freopen("CONOUT$", "a", stderr);
}

namespace {
std::atomic<bool (*)(unsigned long)> g_consoleHandler{nullptr};
std::atomic<bool> g_consoleHandlerAdded{false};

BOOL WINAPI ConsoleCtrlTrampoline(DWORD event) {
    bool (*handler)(unsigned long) = g_consoleHandler.load();
    return handler && handler(event) ? TRUE : FALSE;
}
}  // namespace

// The process has one console handler slot: a later call replaces the
// handler, the trampoline is registered with the system once.
void AddConsoleCtrlHandler(bool (*handler)(unsigned long event)) {
    g_consoleHandler.store(handler);
    if (!g_consoleHandlerAdded.exchange(true)) {
        if (!::SetConsoleCtrlHandler(ConsoleCtrlTrampoline, TRUE)) g_consoleHandlerAdded.store(false);
    }
}

char* ToPlatformEncoding(const char* utf8) {
    win32::WideText wide(utf8 ? utf8 : "");
    if (!wide.ok()) return nullptr;
    const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.get(), -1, nullptr, 0, "?", nullptr);
    char* text = static_cast<char*>(std::malloc(bytes > 0 ? static_cast<std::size_t>(bytes) : 1u));
    if (text == nullptr) return nullptr;
    text[0] = '\0';
    if (bytes > 0) ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.get(), -1, text, bytes, "?", nullptr);
    return text;
}

namespace {

// Whether the ANSI code page holds the wide text exactly: no character
// replaced and none mapped to a lookalike.
bool FitsCodePage(const wchar_t* text) {
    BOOL usedDefault = FALSE;
    const int bytes =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, &usedDefault);
    return bytes > 0 && !usedDefault;
}

char* HeapUtf8(const wchar_t* text) {
    const std::size_t units = std::wcslen(text);
    const std::size_t bytes = kv::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), units, nullptr, 0);
    char* out = static_cast<char*>(std::malloc(bytes + 1));
    if (out == nullptr) return nullptr;
    kv::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), units, out, bytes);
    out[bytes] = '\0';
    return out;
}

}  // namespace

bool FitsPlatformEncoding(const char* utf8) {
    win32::WideText wide(utf8 ? utf8 : "");
    return wide.ok() && FitsCodePage(wide.get());
}

char* PathForPlatformEncoding(const char* utf8) {
    win32::WideText wide(utf8 ? utf8 : "");
    if (!wide.ok()) return nullptr;
    if (FitsCodePage(wide.get())) return HeapUtf8(wide.get());
    // The short name: each component the code page cannot hold has an
    // 8.3 alias on volumes that keep them (an ASCII name), the others stay.
    win32::WidePath path(wide.get());
    if (!path.ok()) return nullptr;
    const DWORD needed = ::GetShortPathNameW(path.get(), nullptr, 0);
    if (needed == 0) return nullptr;
    auto* shortPath = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(needed) * sizeof(wchar_t)));
    if (shortPath == nullptr) return nullptr;
    const DWORD n = ::GetShortPathNameW(path.get(), shortPath, needed);
    char* result = nullptr;
    if (n > 0 && n < needed) {
        const wchar_t* plain = win32::WithoutLongPathPrefix(shortPath);
        if (FitsCodePage(plain)) result = HeapUtf8(plain);
        else ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    }
    std::free(shortPath);
    return result;
}

bool ShellFolderPath(int csidl, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return false;
    buf[0] = '\0';
    using GetFolderFn = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
    // Kept loaded for the rest of the run.
    HMODULE shell = ::LoadLibraryW(L"SHELL32.DLL");
    if (!shell) return false;
    FARPROC proc = ::GetProcAddress(shell, "SHGetSpecialFolderPathW");
    if (!proc) return false;
    GetFolderFn getFolder = reinterpret_cast<GetFolderFn>(reinterpret_cast<void*>(proc));
    // The call writes at most MAX_PATH units.
    wchar_t path[MAX_PATH + 1];
    path[0] = L'\0';
    if (!getFolder(nullptr, path, csidl, FALSE)) return false;
    path[MAX_PATH] = L'\0';
    // A folder whose UTF-8 form does not fit is treated as one that is not
    // there, never cut.
    return win32::Utf8Into(path, buf, cap);
}

}  // namespace plat
