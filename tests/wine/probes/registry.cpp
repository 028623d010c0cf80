// kelvora_probe_registry KEY NAME
//
// Reads one registry value (an empty NAME: the key's default value) with
// RegQueryValueExW in the 64-bit view and prints, in binary mode:
//   type <REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_MULTI_SZ|REG_BINARY|REG_QWORD|...>
//   data <value>
// the data in the form `reg query` shows, but texts in UTF-8 whatever their
// characters: REG_SZ / REG_EXPAND_SZ as stored (unexpanded), REG_DWORD and
// REG_QWORD as 0x<hex>, REG_MULTI_SZ as the items joined with "\0",
// REG_BINARY as upper-case hex digits. "missing key N" or "missing value N"
// and status 1 when it is not there.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns the text without its terminator. The length -1 makes the count include it: "HKLM" gives
// n = 5, and the resize cuts the string back to 4. When the conversion fails n is 0, and the
// one-character buffer yields an empty string.
std::wstring Widen(const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

// Converts exactly `count` units, so the text needs no terminator and the result gets none counted
// in. Zero is answered first because WideCharToMultiByte treats a zero length as an error.
std::string Narrow(const wchar_t* text, size_t count) {
    if (count == 0) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), out.data(), n, nullptr, nullptr);
    return out;
}

// Matches the short or long root name in any letter case. Null for an unknown name makes main
// report a missing key with ERROR_INVALID_PARAMETER.
HKEY RootOf(const std::wstring& name) {
    struct Root {
        const wchar_t* shortName;
        const wchar_t* longName;
        HKEY key;
    } roots[] = {{L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                 {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                 {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                 {L"HKU", L"HKEY_USERS", HKEY_USERS}};
    for (const auto& r : roots)
        if (_wcsicmp(name.c_str(), r.shortName) == 0 || _wcsicmp(name.c_str(), r.longName) == 0) return r.key;
    return nullptr;
}

// Types not listed here share one name, but main still prints their bytes as hex.
const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_QWORD: return "REG_QWORD";
        case REG_NONE: return "REG_NONE";
        default: return "REG_UNKNOWN";
    }
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kelvora_probe_registry KEY NAME\n");
        return 2;
    }
    std::wstring path = Widen(argv[1]);
    size_t slash = path.find(L'\\');
    // "HKLM\Software\X" splits into "HKLM" and "Software\X". Without a backslash `slash` is npos,
    // so the whole text is the root name and the empty subkey opens the root itself.
    HKEY root = RootOf(path.substr(0, slash));
    std::wstring sub = slash == std::wstring::npos ? L"" : path.substr(slash + 1);
    HKEY key = nullptr;
    // KEY_WOW64_64KEY selects the 64-bit view even when the probe is built as a 32-bit program.
    LONG rc = root ? RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key)
                   : ERROR_INVALID_PARAMETER;
    if (rc != ERROR_SUCCESS) {
        std::printf("missing key %ld\n", rc);
        return 1;
    }
    std::wstring name = Widen(argv[2]);
    DWORD type = 0, size = 0;
    // The first call only learns the size in bytes. The second passes it back as the buffer's
    // capacity, so a value that has grown in between fails and is reported as missing.
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    // The four spare zero bytes keep the REG_DWORD copy below inside the buffer even when fewer
    // than four bytes are stored.
    std::vector<BYTE> data(size + 4, 0);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    // Closed before the result is checked, so both the failure return and the normal path release
    // the key.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        std::printf("missing value %ld\n", rc);
        return 1;
    }
    std::string shown;
    const auto* wide = reinterpret_cast<const wchar_t*>(data.data());
    size_t units = size / sizeof(wchar_t);
    char number[32];
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            // Registry texts may be stored without a terminator. wcsnlen stops at the first NUL or
            // at the end of the stored data, whichever comes first.
            shown = Narrow(wide, wcsnlen(wide, units));
            break;
        case REG_MULTI_SZ:
            // Items end with a NUL and an empty item ends the list. For a, NUL, b, NUL, NUL the
            // index goes 0, 2, 4 and stops there. The separator added is a visible backslash and
            // zero, not a NUL character.
            for (size_t i = 0; i < units && wide[i];) {
                size_t len = wcsnlen(wide + i, units - i);
                if (!shown.empty()) shown += "\\0";
                shown += Narrow(wide + i, len);
                i += len + 1;
            }
            break;
        case REG_DWORD: {
            DWORD value = 0;
            std::memcpy(&value, data.data(), sizeof value);
            std::snprintf(number, sizeof number, "0x%lx", value);
            shown = number;
            break;
        }
        case REG_QWORD: {
            unsigned long long value = 0;
            std::memcpy(&value, data.data(), sizeof value);
            std::snprintf(number, sizeof number, "0x%llx", value);
            shown = number;
            break;
        }
        default:
            // REG_BINARY, REG_NONE and unknown types all come here. An empty value leaves `shown`
            // empty, so the data line has nothing after "data ".
            for (DWORD i = 0; i < size; ++i) {
                std::snprintf(number, sizeof number, "%02X", data[i]);
                shown += number;
            }
    }
    std::printf("type %s\ndata ", TypeName(type));
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::printf("\n");
    return 0;
}
