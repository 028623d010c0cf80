// The settings record: every setting of the table in parsed form.
#pragma once
#include <cstdint>

#include "common/settings_table.h"

namespace kv {

// A heap copy (free()) of the setting's text; "" when absent.
char* LoadSettingText(unsigned id);
// Loads the whole record in the documented order, applies the priority and
// the settings file.
void LoadSettings();

uint32_t ParseHex(const char* text);  // sscanf "%x", 0 without digits
// Priority table: value 0..5 -> Win32 priority class; 0 for any other value.
uint32_t PriorityClassFor(int value);

// Readers; a text is never null ("" when empty).
const char* SettingText(unsigned id);
bool SettingFlag(unsigned id);
int SettingNumber(unsigned id);
uint32_t MinJavaVersion();           // setting 1024 parsed as hexadecimal
const char* MainClassStored();       // setting 1200 as stored
const char* MainClassSlash();        // unscrambled, '.' -> '/'

// Writers (the old text is released, a copy stored).
void ReplaceSettingText(unsigned id, const char* text);
char* MutableSettingText(unsigned id);  // for in-place tokenizing
void SetSettingFlag(unsigned id, bool value);
void SetSettingNumber(unsigned id, int value);

// Applies the settings file (called by LoadSettings; exposed for tests).
void ApplySettingsFile();
// The settings file's section, and whether a key of it is one the launcher
// reads (names compared without regard to ASCII case, as the file's are).
const char* SettingsFileSection();
bool IsSettingsFileKey(const char* key);
// Empties the record (tests).
void ResetSettings();

}  // namespace kv
