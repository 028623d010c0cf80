/*
 * Derives the application's title and folder name from the running executable. The title is the
 * version resource's ProductName or, failing that, the executable's base name; the folder name is
 * that title in UTF-8, then edited in place to meet Windows' naming rules. Each step passes a
 * length of 0 on as failure, so callers need to test only the final result.
 */
#include "state/product.h"

#include <cstring>

#include "common/archive_format.h"
#include "common/ascii_text.h"
#include "common/version_text.h"
#include "platform/platform.h"

namespace kv {
namespace {

constexpr std::size_t kTitleCapacity = 512;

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
    // More than four characters are required, so a file named just ".exe" keeps its name;
    // "Demo.EXE" becomes "Demo".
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
    // The conversion takes an int, and a larger capacity could turn negative in the cast.
    if (cap > 0x7FFFFFFF) cap = 0x7FFFFFFF;
    const int units = plat::Utf8ToUtf16(name, out, static_cast<int>(cap));
    if (units <= 0) {
        out[0] = u'\0';
        return 0;
    }
    // The converter's count includes the terminator, which the returned length leaves out.
    return static_cast<std::size_t>(units - 1);
}

std::size_t MakeFolderName(char* name, std::size_t cap) {
    std::size_t n = 0;
    for (char* p = name; *p; ++p, ++n) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) *p = '_';
    }
    while (n > 0 && (name[n - 1] == '.' || name[n - 1] == ' ')) name[--n] = '\0';
    // Tested after the trimming, since "CON." becomes "CON" only there.
    if (n > 0 && IsDevicePart(name, n)) {
        // The mark goes right after the device's name, before any extension
        // or spaces: "AUX.log_" would still be the device before Windows 11.
        if (n + 1 >= cap) return 0;
        // For "AUX.log" base is 3: five bytes, ".log" and its terminator, move up one and the
        // result is "AUX_.log". "CON .txt" steps back over the space and gives "CON_ .txt".
        std::size_t base = 0;
        while (base < n && name[base] != '.') ++base;
        while (base > 0 && name[base - 1] == ' ') --base;
        std::memmove(name + base + 1, name + base, n - base + 1);
        name[base] = '_';
        ++n;
    }
    return n;
}

std::size_t ProductFolderName(char* out, std::size_t cap) {
    if (out == nullptr || cap == 0) return 0;
    out[0] = '\0';
    char16_t title[kTitleCapacity];
    if (ProductTitle(title, kTitleCapacity) == 0) return 0;
    if (cap > 0x7FFFFFFF) cap = 0x7FFFFFFF;
    if (plat::Utf16ToUtf8(title, out, static_cast<int>(cap)) <= 0) {
        out[0] = '\0';
        return 0;
    }
    return MakeFolderName(out, cap);
}

}  // namespace kv
