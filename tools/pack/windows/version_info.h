// The version resource (RT_VERSION 1): VS_VERSIONINFO with its fixed file
// information, one string table (US English, Unicode) and the translation
// list, written and read back.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace kv::pack {

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kVersionLanguage = 0x0409;  // US English
constexpr uint32_t kVersionCodePage = 0x04B0;  // Unicode
// A version text is short; the whole block must fit its 16-bit length.
constexpr std::size_t kMaxVersionText = 1024;

using VersionNumber = std::array<uint16_t, 4>;

struct VersionInfo {
    VersionNumber fileVersion{};
    VersionNumber productVersion{};
    // Name and value (UTF-8) of the string table, in the order written.
    std::vector<std::pair<std::string, std::string>> strings;
    // The string table's key as read ("040904B0" when written here).
    std::string table;
    uint32_t fileFlags = 0;
    uint32_t fileType = 0;

    const std::string* Find(const std::string& name) const;
    void Set(const std::string& name, const std::string& value);
};

// "1", "1.2", "1.2.3" or "1.2.3.4", each part a decimal number up to 65535;
// missing parts are 0. Fails with a message for anything else.
bool ParseVersionNumber(const std::string& text, VersionNumber* out, std::string* error);
std::string FormatVersionNumber(const VersionNumber& v);

// The names written, in this order, when they have a value.
extern const char* const kVersionStringNames[8];

// Lays the resource out. Fails when it would not fit its 16-bit length or a
// value is not valid UTF-8.
bool EncodeVersionInfo(const VersionInfo& info, Bytes* out, std::string* error);

// Reads a version resource: the fixed information and the first string
// table. Fails on a block that reaches outside its parent or the data.
bool DecodeVersionInfo(ByteView data, VersionInfo* out, std::string* error);

}  // namespace kv::pack
