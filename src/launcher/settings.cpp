// STUB
#include "launcher/settings.h"
namespace kv {
// Answers each settings query with a fixed zero, false, null or empty string and ignores each
// write, so no state is shared and calls may come in any order.
char* LoadSettingText(unsigned) { return nullptr; }
void LoadSettings() {}
bool ParseFlag(const char*) { return false; }
int ParseNumber(const char*) { return 0; }
uint32_t ParseHex(const char*) { return 0; }
uint32_t PriorityClassFor(int) { return 0; }
const char* SettingText(unsigned) { return ""; }
bool SettingFlag(unsigned) { return false; }
int SettingNumber(unsigned) { return 0; }
uint32_t MinJavaVersion() { return 0; }
const char* MainClassStored() { return ""; }
const char* MainClassSlash() { return ""; }
void ReplaceSettingText(unsigned, const char*) {}
// Null, unlike the readable empty string from SettingText, so a caller must test it before writing
// through it.
char* MutableSettingText(unsigned) { return nullptr; }
void SetSettingFlag(unsigned, bool) {}
void SetSettingNumber(unsigned, int) {}
void ApplySettingsFile() {}
void ResetSettings() {}
}  // namespace kv
