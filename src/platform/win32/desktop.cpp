// The windowed launcher's operations: the program's own subsystem, where the
// standard streams lead, whether a window can be seen, the message box, the
// version resource and a console of its own.
//
// USER32 is loaded only when a box is to be shown (from the system folder,
// never by a bare name): the console launcher never needs it, and loading it
// costs more start-up time than everything else the launcher does.
#include <cstdio>

#include "platform/win32/win32_internal.h"

namespace plat {
namespace {

HMODULE User32() {
    static HMODULE module = [] {
        wchar_t path[MAX_PATH + 16];
        const UINT n = ::GetSystemDirectoryW(path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return HMODULE{nullptr};
        std::memcpy(path + n, L"\\user32.dll", sizeof L"\\user32.dll");
        return ::LoadLibraryW(path);
    }();
    return module;
}

template <typename Fn>
Fn User32Function(const char* name) {
    HMODULE user32 = User32();
    FARPROC proc = user32 ? ::GetProcAddress(user32, name) : nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

}  // namespace

bool IsWindowedProgram() {
    static const bool windowed = [] {
        const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
        if (!base) return false;
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
    }();
    return windowed;
}

StreamKind StandardStreamKind(int stream) {
    if (stream != 1 && stream != 2) return StreamKind::None;
    HANDLE h = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return StreamKind::None;
    switch (::GetFileType(h)) {
        case FILE_TYPE_DISK:
        case FILE_TYPE_PIPE:
            return StreamKind::FileOrPipe;
        case FILE_TYPE_CHAR:
            return StreamKind::Device;
        default:
            return StreamKind::None;  // not a handle of this process
    }
}

bool DesktopVisible() {
    using GetStationFn = HWINSTA(WINAPI*)();
    using GetInfoFn = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
    using GetDesktopFn = HWND(WINAPI*)();
    auto getStation = User32Function<GetStationFn>("GetProcessWindowStation");
    auto getInfo = User32Function<GetInfoFn>("GetUserObjectInformationW");
    auto getDesktop = User32Function<GetDesktopFn>("GetDesktopWindow");
    if (!getStation || !getInfo || !getDesktop) return false;
    HWINSTA station = getStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!station || !getInfo(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0 && getDesktop() != nullptr;
}

bool ShowMessageBox(const char16_t* title, const char16_t* text, bool error) {
    using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto messageBox = User32Function<MessageBoxFn>("MessageBoxW");
    if (!messageBox) return false;
    const UINT style = MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION);
    // IDOK when closed; 0 (Wine without a display: -1) when it could not be shown.
    return messageBox(nullptr, reinterpret_cast<LPCWSTR>(text), reinterpret_cast<LPCWSTR>(title), style) > 0;
}

bool FindVersionResource(const unsigned char** data, uint32_t* size) {
    HRSRC res = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16) /* RT_VERSION */);
    if (!res) return false;
    const DWORD bytes = ::SizeofResource(nullptr, res);
    HGLOBAL loaded = ::LoadResource(nullptr, res);
    const void* p = loaded ? ::LockResource(loaded) : nullptr;
    if (!p) return false;
    *data = static_cast<const unsigned char*>(p);
    *size = bytes;
    return true;
}

bool OpenOwnConsole() {
    if (!::AllocConsole()) return false;
    // The C runtime's streams first (each takes its own descriptor again,
    // stdin 0, stdout 1, stderr 2), then the process's handles, which a
    // runtime reads when it starts.
    (void)std::freopen("CONIN$", "r", stdin);
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in != INVALID_HANDLE_VALUE) ::SetStdHandle(STD_INPUT_HANDLE, in);
    if (out == INVALID_HANDLE_VALUE) return false;
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, out);
    return true;
}

}  // namespace plat
