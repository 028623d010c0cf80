// The registry under HKEY_LOCAL_MACHINE (reads also under HKEY_CURRENT_USER).
// The Reg functions return their error instead of setting the thread's last error; callers report the last
// error, so every failure here sets it.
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
    HKEY key;
    LONG opened = ::RegOpenKeyExA(RootKey(root), subkey, 0, ReadAccess(view), &key);
    if (opened != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(opened));
        return -1;
    }
    DWORD type = REG_NONE;
    DWORD size = cap;
    LONG rc = ::RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(key);
    if (cap == 0) return 1;
    bool isText = type == REG_SZ || type == REG_EXPAND_SZ;
    if (rc != ERROR_SUCCESS || !isText || size > cap) {
        buf[0] = '\0';
        return 1;
    }
    // A string stored without its terminator is taken as it is when the
    // terminator still fits; otherwise the value is too long.
    if (size == 0 || std::memchr(buf, '\0', size) == nullptr) {
        if (size >= cap) {
            buf[0] = '\0';
            return 1;
        }
        buf[size] = '\0';
    }
    return 0;
}

Handle RegistryOpenForRead(const char* subkey) {
    return RegistryOpenForReadAt(RegistryRoot::LocalMachine, RegistryView::Own, subkey);
}

Handle RegistryOpenForReadAt(RegistryRoot root, RegistryView view, const char* subkey) {
    HKEY key;
    LONG rc = ::RegOpenKeyExA(RootKey(root), subkey, 0, ReadAccess(view), &key);
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    return key;
}

bool RegistryEnumSubkey(Handle key, uint32_t index, char* buf, uint32_t cap) {
    if (!key || cap == 0) return false;
    DWORD size = cap;
    LONG rc = ::RegEnumKeyExA(static_cast<HKEY>(key), index, buf, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        buf[0] = '\0';
        ::SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

void RegistryClose(Handle key) {
    if (key) ::RegCloseKey(static_cast<HKEY>(key));
}

int RegistryCreateKey(const char* subkey) {
    HKEY key;
    // The Reg functions return their error instead of setting the thread's
    // last error; callers report the last error, so it is set here.
    LONG rc = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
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
    HKEY key;
    LONG rc = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, kKeyWrite, &key);
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(static_cast<DWORD>(rc));
        return -1;
    }
    rc = ::RegSetValueExA(key, value, 0, type, data, size);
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
    return WriteValue(subkey, value, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                      static_cast<DWORD>(std::strlen(text) + 1));
}

int RegistryWriteDword(const char* subkey, const char* value, uint32_t number) {
    DWORD data = number;
    return WriteValue(subkey, value, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

}  // namespace plat
