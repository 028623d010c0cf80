// Errors, the executable's own resources, the environment, the console, the
// process priority and version, text conversion and shell folders.
#include <atomic>
#include <cstdio>

#include "platform/win32/win32_internal.h"

namespace plat {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

uint32_t LastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

uint32_t SystemErrorText(uint32_t code, char* buf, uint32_t cap) {
    if (cap == 0) return 0;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                               LANG_USER_DEFAULT, buf, cap, nullptr);
    if (n == 0) buf[0] = '\0';
    return n;
}

// The string table is read straight from the RT_STRING block, as LoadStringA
// would, so that the launcher needs KERNEL32 only: loading USER32 for this
// one call costs more start-up time than everything else it does.
int LoadSettingString(unsigned id, char* buf, int cap) {
    if (cap <= 0) return 0;
    buf[0] = '\0';
    if (id > 0xFFFFu) return 0;
    HRSRC res = ::FindResourceA(nullptr, MAKEINTRESOURCEA((id >> 4) + 1), MAKEINTRESOURCEA(6) /* RT_STRING */);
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
    const auto* text = reinterpret_cast<const WCHAR*>(words + at + 1);

    int n = ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), buf, cap - 1, nullptr, nullptr);
    if (n <= 0) {
        // Longer than the buffer: convert whole, keep what fits (LoadStringA
        // cuts the same way).
        const int whole = ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (whole <= 0) return 0;
        char* all = static_cast<char*>(::HeapAlloc(::GetProcessHeap(), 0, static_cast<SIZE_T>(whole)));
        if (!all) return 0;
        n = ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), all, whole, nullptr, nullptr);
        if (n > cap - 1) n = cap - 1;
        if (n > 0) ::CopyMemory(buf, all, static_cast<SIZE_T>(n));
        ::HeapFree(::GetProcessHeap(), 0, all);
        if (n <= 0) return 0;
    }
    buf[n] = '\0';
    return n;
}

bool FindArchiveResource(const unsigned char** data, uint32_t* size) {
    HRSRC res = ::FindResourceA(nullptr, MAKEINTRESOURCEA(16000), MAKEINTRESOURCEA(10) /* RT_RCDATA */);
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
    DWORD n = ::GetModuleFileNameA(nullptr, buf, cap);
    // A path cut to fit comes back as cap (older systems leave it
    // unterminated); callers treat length >= cap as failure.
    if (n == 0) buf[0] = '\0';
    else if (n >= cap) buf[cap - 1] = '\0';
    return n;
}

uint32_t GetEnv(const char* name, char* buf, uint32_t cap) {
    return ::GetEnvironmentVariableA(name, buf, cap);
}

bool SetEnv(const char* name, const char* value) { return ::SetEnvironmentVariableA(name, value) != FALSE; }

unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }

bool RandomBytes(void* out, uint32_t size) {
    using GenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static const GenRandom generate = [] {
        HMODULE advapi = ::LoadLibraryA("advapi32.dll");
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

int ReadSecretLine(char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return -1;
    buf[0] = '\0';
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(in, &mode) != FALSE;
    if (console) ::SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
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

int AnsiToUtf16(const char* text, char16_t* out, int cap) {
    if (cap < 0) return 0;
    return ::MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<wchar_t*>(out), cap);
}

bool ShellFolderPath(int csidl, char* buf260) {
    buf260[0] = '\0';
    using GetFolderFn = BOOL(WINAPI*)(HWND, LPSTR, int, BOOL);
    // Kept loaded for the rest of the run.
    HMODULE shell = ::LoadLibraryA("SHELL32.DLL");
    if (!shell) return false;
    FARPROC proc = ::GetProcAddress(shell, "SHGetSpecialFolderPathA");
    if (!proc) return false;
    GetFolderFn getFolder = reinterpret_cast<GetFolderFn>(reinterpret_cast<void*>(proc));
    if (!getFolder(nullptr, buf260, csidl, FALSE)) {
        buf260[0] = '\0';
        return false;
    }
    buf260[MAX_PATH - 1] = '\0';
    return true;
}

}  // namespace plat
