// The program's arguments from the UTF-16 command line.
#include <cstdlib>
#include <cwchar>

#include "platform/win32/win32_internal.h"

namespace {
// msvcrt's start-up record; only the new-handler mode is in it.
struct CrtStartupInfo {
    int newMode;
};
}  // namespace

// The wide twin of the call the C runtime makes for main: the same
// splitting, and wildcard expansion with the wide find functions when
// doWildcard is not 0.
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int doWildcard,
                                      CrtStartupInfo* startInfo);

// Whether main expands wildcard arguments (src/launcher/main.cpp).
extern "C" int _dowildcard;

namespace plat {

bool TakeArguments(int* argc, char*** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** env = nullptr;
    CrtStartupInfo info{0};
    if (__wgetmainargs(&count, &wide, &env, _dowildcard, &info) < 0 || wide == nullptr || count < 0) return false;
    auto** out = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
    if (out == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        const auto* units = reinterpret_cast<const char16_t*>(wide[i]);
        const std::size_t length = std::wcslen(wide[i]);
        const std::size_t bytes = kv::Utf16ToUtf8(units, length, nullptr, 0);
        out[i] = static_cast<char*>(std::malloc(bytes + 1));
        if (out[i] == nullptr) {
            for (int j = 0; j < i; ++j) std::free(out[j]);
            std::free(out);
            return false;
        }
        kv::Utf16ToUtf8(units, length, out[i], bytes);
        out[i][bytes] = '\0';
    }
    *argc = count;
    *argv = out;
    return true;
}

}  // namespace plat
