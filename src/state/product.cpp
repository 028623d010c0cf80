#include "state/product.h"

#include <cstring>

#include "common/version_text.h"
#include "platform/platform.h"

namespace kv {
namespace {

constexpr std::size_t kTitleCapacity = 512;

bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}

// Windows opens a device for these names, also with an extension ("nul.txt").
bool IsDeviceName(const char* name) {
    static const char* const kDevices[] = {"con", "prn", "aux", "nul"};
    std::size_t stem = 0;
    while (name[stem] && name[stem] != '.') ++stem;
    char lower[5] = {};
    if (stem < 3 || stem > 4) return false;
    for (std::size_t i = 0; i < stem; ++i) {
        char c = name[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (stem == 3) {
        for (const char* device : kDevices)
            if (std::strcmp(lower, device) == 0) return true;
        return false;
    }
    return (std::strncmp(lower, "com", 3) == 0 || std::strncmp(lower, "lpt", 3) == 0) && lower[3] >= '1' &&
           lower[3] <= '9';
}

}  // namespace

std::size_t ExecutableBaseName(char* out, std::size_t cap) {
    if (out == nullptr || cap == 0) return 0;
    out[0] = '\0';
    char path[plat::kLongPathCapacity];
    const uint32_t length = plat::GetExePath(path, sizeof path);
    if (length == 0 || length >= sizeof path) return 0;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    std::size_t n = std::strlen(name);
    if (n > 4 && EqualsIgnoringCase(name + n - 4, ".exe")) n -= 4;
    if (n == 0 || n >= cap) return 0;
    std::memcpy(out, name, n);
    out[n] = '\0';
    return n;
}

std::size_t ProductTitle(char16_t* out, std::size_t cap) {
    if (out == nullptr || cap == 0) return 0;
    out[0] = u'\0';
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    if (plat::FindVersionResource(&data, &size)) {
        const std::size_t n = FindVersionText(data, size, u"ProductName", out, cap);
        if (n > 0) return n;
    }
    char name[plat::kLongPathCapacity];
    if (ExecutableBaseName(name, sizeof name) == 0) return 0;
    if (cap > 0x7FFFFFFF) cap = 0x7FFFFFFF;
    const int units = plat::AnsiToUtf16(name, out, static_cast<int>(cap));
    if (units <= 0) {
        out[0] = u'\0';
        return 0;
    }
    return static_cast<std::size_t>(units - 1);
}

std::size_t MakeFolderName(char* name, std::size_t cap) {
    std::size_t n = 0;
    for (char* p = name; *p; ++p, ++n) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) *p = '_';
    }
    while (n > 0 && (name[n - 1] == '.' || name[n - 1] == ' ')) name[--n] = '\0';
    if (n > 0 && IsDeviceName(name)) {
        if (n + 1 >= cap) return 0;
        name[n++] = '_';
        name[n] = '\0';
    }
    return n;
}

std::size_t ProductFolderName(char* out, std::size_t cap) {
    if (out == nullptr || cap == 0) return 0;
    out[0] = '\0';
    char16_t title[kTitleCapacity];
    if (ProductTitle(title, kTitleCapacity) == 0) return 0;
    if (cap > 0x7FFFFFFF) cap = 0x7FFFFFFF;
    if (plat::Utf16ToAnsi(title, out, static_cast<int>(cap)) <= 0) {
        out[0] = '\0';
        return 0;
    }
    return MakeFolderName(out, cap);
}

}  // namespace kv
