#include "common/settings_table.h"

#include <climits>
#include <cstdlib>

namespace kv {

const SettingDef kSettings[] = {
#define KV_SETTING(id, name, kind, shipped, summary) {id, name, SettingKind::kind, shipped, summary},
#include "common/settings_table.def"
#undef KV_SETTING
};

const std::size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

int SettingSlot(unsigned id) {
    // 1040 gives slot 1; 1030 is no multiple of 16 and gives -1.
    if (id < kFirstSettingId || id > kLastSettingId || id % 16 != 0) return -1;
    return static_cast<int>((id - kFirstSettingId) / 16);
}

const SettingDef* FindSetting(unsigned id) {
    const int slot = SettingSlot(id);
    if (slot < 0 || static_cast<std::size_t>(slot) >= kSettingCount) return nullptr;
    // Indexing by slot finds an entry only if the definitions stand in identifier order without
    // gaps; a mismatch yields nullptr.
    return kSettings[slot].id == id ? &kSettings[slot] : nullptr;
}

const SettingDef* FindSetting(std::string_view name) {
    for (std::size_t i = 0; i < kSettingCount; ++i)
        if (name == kSettings[i].name) return &kSettings[i];
    return nullptr;
}

bool ParseFlag(const char* text) { return !text || text[0] != '0'; }

int ParseNumber(const char* text) {
    // atoi, without its undefined behaviour for out-of-range numbers: those
    // are held at the limits of int.
    if (!text) return 0;
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace kv
