// The launcher's UTF-8 text at the wide calls, and their results back.
#include <cstdlib>
#include <cwchar>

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
}

WideText::~WideText() { std::free(heap_); }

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
