// The registry under HKEY_LOCAL_MACHINE (reads also under HKEY_CURRENT_USER).
// The Reg functions return their error instead of setting the thread's last error; callers report the last
// error, so every failure here sets it.
#include <cwchar>

#include "platform/win32/win32_internal.h"

namespace plat {

namespace {
constexpr REGSAM kKeyWrite = KEY_WRITE;
static_assert(KEY_WRITE == 0x20006, "KEY_WRITE");

HKEY RootKey(RegistryRoot root) { return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
REGSAM ReadAccess(RegistryView view) { return view == RegistryView::Wide64 ? KEY_READ | KEY_WOW64_64KEY : KEY_READ; }
}  // namespace

int RegistryReadString(const char* subkey, const char* value, char* buf, uint32_t cap) {
    return RegistryReadStringAt(RegistryRoot::LocalMachine, RegistryView::Own, subkey, value, buf, cap);
}

int RegistryReadStringAt(RegistryRoot root, RegistryView view, const char* subkey, const char* value, char* buf,
                         uint32_t cap) {
    // Callers use the buffer whatever the answer is, so it always ends up
    // holding a terminated text: the value read, or the empty text.
    if (cap > 0) buf[0] = '\0';
    win32::WideText wideKey(subkey), wideValue(value);
    if (!wideKey.ok() || !wideValue.ok()) return -1;
    HKEY key;
    LONG opened = ::RegOpenKeyExW(RootKey(root), wideKey.get(), 0, ReadAccess(view), &key);
    if (opened != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(opened));
        return -1;
    }
    if (cap == 0) {
        ::RegCloseKey(key);
        return 1;
    }
    // A value whose UTF-8 form fits in cap bytes has fewer than cap UTF-16
    // units; one more unit lets a value stored without its terminator be
    // told from a longer one.
    const DWORD room = (cap + 1) * static_cast<DWORD>(sizeof(wchar_t));
    auto* wide = static_cast<wchar_t*>(::HeapAlloc(::GetProcessHeap(), 0, room));
    if (wide == nullptr) {
        ::RegCloseKey(key);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 1;
    }
    DWORD type = REG_NONE;
    DWORD size = room - sizeof(wchar_t);
    LONG rc = ::RegQueryValueExW(key, wideValue.get(), nullptr, &type, reinterpret_cast<BYTE*>(wide), &size);
    ::RegCloseKey(key);
    const bool isText = type == REG_SZ || type == REG_EXPAND_SZ;
    int result = 1;
    if (rc == ERROR_SUCCESS && isText) {
        // A string stored without its terminator is taken as it is; one
        // stored with it ends there.
        std::size_t units = size / sizeof(wchar_t);
        wide[units] = L'\0';
        units = std::wcslen(wide);
        const uint32_t n = win32::Utf8Result(wide, units, buf, cap);
        if (n < cap && (n > 0 || units == 0)) result = 0;
    }
    ::HeapFree(::GetProcessHeap(), 0, wide);
    if (result != 0) buf[0] = '\0';
    return result;
}

Handle RegistryOpenForRead(const char* subkey) {
    return RegistryOpenForReadAt(RegistryRoot::LocalMachine, RegistryView::Own, subkey);
}

Handle RegistryOpenForReadAt(RegistryRoot root, RegistryView view, const char* subkey) {
    win32::WideText wideKey(subkey);
    if (!wideKey.ok()) return nullptr;
    HKEY key;
    LONG rc = ::RegOpenKeyExW(RootKey(root), wideKey.get(), 0, ReadAccess(view), &key);
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    return key;
}

bool RegistryEnumSubkey(Handle key, uint32_t index, char* buf, uint32_t cap) {
    if (!key || cap == 0) return false;
    wchar_t name[256];  // a key's name has at most 255 units
    DWORD size = sizeof name / sizeof name[0];
    LONG rc = ::RegEnumKeyExW(static_cast<HKEY>(key), index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        buf[0] = '\0';
        ::SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    const uint32_t n = win32::Utf8Result(name, size, buf, cap);
    if (n >= cap || (n == 0 && size != 0)) {
        buf[0] = '\0';
        ::SetLastError(ERROR_MORE_DATA);
        return false;
    }
    return true;
}

void RegistryClose(Handle key) {
    if (key) ::RegCloseKey(static_cast<HKEY>(key));
}

int RegistryCreateKey(const char* subkey) {
    win32::WideText wideKey(subkey);
    if (!wideKey.ok()) return -1;
    HKEY key;
    // The Reg functions return their error instead of setting the thread's
    // last error; callers report the last error, so it is set here.
    LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wideKey.get(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(rc));
        return -1;
    }
    ::RegCloseKey(key);
    return 0;
}

namespace {
int WriteValue(const char* subkey, const char* value, DWORD type, const BYTE* data, DWORD size) {
    win32::WideText wideKey(subkey), wideValue(value);
    if (!wideKey.ok() || !wideValue.ok()) return -1;
    HKEY key;
    LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wideKey.get(), 0, kKeyWrite, &key);
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(rc));
        return -1;
    }
    rc = ::RegSetValueExW(key, wideValue.get(), 0, type, data, size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(rc));
        return 1;
    }
    return 0;
}
}  // namespace

int RegistryWriteString(const char* subkey, const char* value, const char* text) {
    // The terminating null is part of the data.
    win32::WideText wide(text);
    if (!wide.ok()) return 1;
    return WriteValue(subkey, value, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(wide.get()),
                      static_cast<DWORD>((std::wcslen(wide.get()) + 1) * sizeof(wchar_t)));
}

int RegistryWriteDword(const char* subkey, const char* value, uint32_t number) {
    DWORD data = number;
    return WriteValue(subkey, value, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

}  // namespace plat
