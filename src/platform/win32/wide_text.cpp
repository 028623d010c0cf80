// The launcher's UTF-8 text at the wide calls, and their results back.
#include <cstdlib>
#include <cwchar>

#include "common/secret_text.h"
#include "platform/win32/win32_internal.h"

namespace plat::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

WideText::WideText(const char* utf8) {
    if (utf8 == nullptr) return;
    const std::size_t length = std::strlen(utf8);
    const std::size_t units = kv::Utf8ToUtf16(utf8, length, nullptr, 0);
    if (units < sizeof small_ / sizeof small_[0]) {
        text_ = small_;
    } else {
        heap_ = static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t)));
        if (heap_ == nullptr) {
            ok_ = false;
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return;
        }
        text_ = heap_;
    }
    kv::Utf8ToUtf16(utf8, length, reinterpret_cast<char16_t*>(text_), units);
    text_[units] = L'\0';
    units_ = units;
}

WideText::WideText(const char* utf8, Secret) : WideText(utf8) { secret_ = true; }

WideText::~WideText() {
    if (secret_ && text_ != nullptr) kv::WipeBytes(text_, (units_ + 1) * sizeof(wchar_t));
    std::free(heap_);
}

namespace {

constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

bool HasPrefix(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\...": read the same whatever the current directory.
bool IsFullyQualified(const wchar_t* path) {
    if (IsSlash(path[0])) return IsSlash(path[1]);
    return path[0] != L'\0' && path[1] == L':' && IsSlash(path[2]);
}

}  // namespace

WidePath::WidePath(const char* utf8) : plain_(utf8) {
    ok_ = plain_.ok();
    if (ok_ && plain_.get() != nullptr) Lengthen(plain_.get());
}

WidePath::WidePath(const wchar_t* wide) : plain_(nullptr) {
    if (wide == nullptr) return;
    // The wide text is taken as it is: no UTF-8 round trip.
    const std::size_t units = std::wcslen(wide);
    long_ = static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t)));
    if (long_ == nullptr) {
        ok_ = false;
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    std::wmemcpy(long_, wide, units + 1);
    wchar_t* copy = long_;
    long_ = nullptr;
    Lengthen(copy);
    if (long_ == nullptr) long_ = copy;
    else std::free(copy);
}

WidePath::~WidePath() { std::free(long_); }

void WidePath::Lengthen(const wchar_t* path) {
    if (HasPrefix(path, L"\\\\?\\") || HasPrefix(path, L"\\\\.\\")) return;
    // A short absolute path goes as it is; a relative one is measured as the
    // system will read it, against the current directory, which may be long.
    if (std::wcslen(path) < kPlainPathLimit && IsFullyQualified(path)) return;
    const DWORD needed = ::GetFullPathNameW(path, 0, nullptr, nullptr);
    if (needed == 0) return;  // the call itself will say what is wrong
    if (needed - 1 < kPlainPathLimit) return;
    // Room for "\\?\UNC\" in front of the full path.
    constexpr std::size_t kPrefixRoom = 8;
    auto* text = static_cast<wchar_t*>(std::malloc((needed + kPrefixRoom) * sizeof(wchar_t)));
    if (text == nullptr) {
        ok_ = false;
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    const DWORD n = ::GetFullPathNameW(path, needed, text + kPrefixRoom, nullptr);
    if (n == 0 || n >= needed) {
        std::free(text);
        return;
    }
    wchar_t* full = text + kPrefixRoom;
    wchar_t* start;
    if (full[0] == L'\\' && full[1] == L'\\') {
        // \\server\share\... becomes \\?\UNC\server\share\...
        start = full - 6;
        std::wmemcpy(start, L"\\\\?\\UNC", 7);
    } else {
        start = full - 4;
        std::wmemcpy(start, L"\\\\?\\", 4);
    }
    if (start != text) std::wmemmove(text, start, std::wcslen(start) + 1);
    long_ = text;
}

wchar_t* WithoutLongPathPrefix(wchar_t* text) {
    if (HasPrefix(text, L"\\\\?\\UNC\\")) {
        text[6] = L'\\';
        return text + 6;
    }
    if (HasPrefix(text, L"\\\\?\\")) return text + 4;
    return text;
}

uint32_t Utf8Result(const wchar_t* text, std::size_t units, char* buf, uint32_t cap) {
    const auto* wide = reinterpret_cast<const char16_t*>(text);
    const std::size_t bytes = kv::Utf16ToUtf8(wide, units, nullptr, 0);
    if (buf == nullptr || bytes >= cap) {
        if (buf != nullptr && cap > 0) buf[0] = '\0';
        return static_cast<uint32_t>(bytes + 1);
    }
    kv::Utf16ToUtf8(wide, units, buf, bytes);
    buf[bytes] = '\0';
    return static_cast<uint32_t>(bytes);
}

bool Utf8Into(const wchar_t* text, char* buf, uint32_t cap) {
    const std::size_t units = std::wcslen(text);
    const uint32_t n = Utf8Result(text, units, buf, cap);
    return n < cap && (n > 0 || units == 0);
}

}  // namespace plat::win32
