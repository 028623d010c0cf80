// The settings record: every setting of the executable's settings table in
// parsed form, loaded once by LoadSettings and read by every module after.
//
// Texts are heap copies owned by the record for the life of the process; a
// replacement releases the old text. Flags and numbers keep only their parsed
// value. The record is indexed by the table slot of an identifier.
#include "state/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/scramble.h"
#include "platform/platform.h"
#include "state/run.h"

namespace kv {
namespace {

struct Record {
    char* text[kSettingSlots] = {};
    bool flag[kSettingSlots] = {};
    int number[kSettingSlots] = {};
    uint32_t minJavaVersion = 0;
    char* mainClassSlash = nullptr;
};
Record g_record;

// A string resource is at most 65535 UTF-16 units; a source that keeps
// answering "full" past this size is taken as it stands instead of growing
// without end.
constexpr int kLoadLimit = 1 << 20;

char* CopyText(const char* text) {
    if (!text) text = "";
    const std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) std::abort();
    std::memcpy(copy, text, length + 1);
    return copy;
}

void StoreText(int slot, char* owned) {
    std::free(g_record.text[slot]);
    g_record.text[slot] = owned;
}

void LoadText(unsigned id) {
    const int slot = SettingSlot(id);
    if (slot >= 0) StoreText(slot, LoadSettingText(id));
}

void LoadFlag(unsigned id) {
    char* text = LoadSettingText(id);
    SetSettingFlag(id, ParseFlag(text));
    std::free(text);
}

int LoadNumber(unsigned id) {
    char* text = LoadSettingText(id);
    const int value = ParseNumber(text);
    std::free(text);
    SetSettingNumber(id, value);
    return value;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* kSection = "Application Configuration";

// The keys of the settings file and the settings they replace.
struct Key {
    const char* key;
    unsigned id;
    unsigned modeId;  // 0: none
};
constexpr Key kKeys[] = {{"JvmOptions", kJvmOptions, 0},
                         {"AppOptions", kAppOptions, 0},
                         {"StaticOptions", kStaticOptions, 0},
                         {"StdOutFile", kStdOutLog, kStdOutMode},
                         {"StdErrFile", kStdErrLog, kStdErrMode}};
constexpr const char* kShowConsoleKey = "ShowConsole";

}  // namespace

char* LoadSettingText(unsigned id) {
    int capacity = 1024;
    char* buffer = static_cast<char*>(std::malloc(capacity));
    if (!buffer) std::abort();
    for (;;) {
        buffer[0] = '\0';
        int count = plat::LoadSettingString(id, buffer, capacity);
        if (count < 0) count = 0;
        if (count > capacity - 1) count = capacity - 1;
        buffer[count] = '\0';
        // A count that reaches capacity - 1 may mean the text was cut.
        if (count < capacity - 1 || capacity >= kLoadLimit) break;
        capacity += 1024;
        char* bigger = static_cast<char*>(std::realloc(buffer, capacity));
        if (!bigger) std::abort();
        buffer = bigger;
    }
    char* text = CopyText(buffer);
    std::free(buffer);
    return text;
}

uint32_t ParseHex(const char* text) {
    // What sscanf "%x" reads: blanks, an optional sign, an optional "0x" or
    // "0X", then hexadecimal digits, kept modulo 2^32. No digits gives 0.
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexValue(p[2]) >= 0) p += 2;
    uint32_t value = 0;
    bool digits = false;
    for (int d; (d = HexValue(*p)) >= 0; ++p) {
        value = value * 16u + static_cast<uint32_t>(d);
        digits = true;
    }
    if (!digits) return 0;
    return negative ? 0u - value : value;
}

uint32_t PriorityClassFor(int value) {
    static const uint32_t kClasses[6] = {0x100, 0x80, 0x8000, 0x20, 0x4000, 0x40};
    const unsigned index = static_cast<unsigned>(value);
    return index <= 5 ? kClasses[index] : 0;
}

void LoadSettings() {
    // 1. The main class, as stored and unscrambled.
    LoadText(kMainClass);
    std::free(g_record.mainClassSlash);
    g_record.mainClassSlash = CopyText(Unscramble(SettingText(kMainClass)));

    // 2. Texts.
    static const unsigned kTexts[] = {kRuntimePath,     kClassPath,         kJvmOptions,        kInstallSwitch,
                                      kUninstallSwitch, kServiceSwitch,     kServiceName,       kServiceDescription,
                                      kWorkingDirectory, kAppOptions,       kStaticOptions,     kServiceStartArgs,
                                      kServiceStopArgs, kServiceDependencies, kStdOutLog,       kStdErrLog,
                                      kSettingsFile,    kSearchOrder,       kClassDataSharing, kSplashImage,
                                      kServiceAccount,  kServicePasswordEnv, kServiceRecovery, kStartSwitch,
                                      kStopSwitch,      kRestartSwitch,     kStatusSwitch,      kTrainedArchive};
    for (unsigned id : kTexts) LoadText(id);

    // 3. Flags.
    static const unsigned kFlags[] = {kEarlyWorkingDir, kMultipleInstances, kManualStart,     kStopByExit,
                                      kReturnToStartDir, kInteractiveService, kRemoveAfterExit, kServiceArguments,
                                      kSystemJavaFirst,  kQuietJavaHome,   kLoadFailureReason, kForwardArguments,
                                      kServiceFailureCodes, kServiceRecoveryOnExit, kServiceDelayedStart,
                                      kServiceStartPending, kServiceStopProgress, kServiceLowPorts, kServiceInExeDir};
    for (unsigned id : kFlags) LoadFlag(id);

    // 4. Numbers; the priority applies as soon as it is known.
    LoadNumber(kExtractLocation);
    const int priority = LoadNumber(kPriority);
    if (static_cast<unsigned>(priority) <= 5) plat::SetPriorityClass(PriorityClassFor(priority));
    LoadNumber(kStdOutMode);
    LoadNumber(kStdErrMode);
    LoadNumber(kMinJavaFeature);
    LoadNumber(kMaxJavaFeature);
    LoadNumber(kServiceRecoveryReset);
    LoadNumber(kServiceStopTimeout);
    LoadNumber(kServicePreshutdownTimeout);
    LoadNumber(kMainFailureStatus);

    // 5. The service-only flag.
    LoadFlag(kServiceOnly);

    // 6. The minimum Java version, text and number.
    LoadText(kMinJavaVersion);
    g_record.minJavaVersion = ParseHex(SettingText(kMinJavaVersion));

    // 7. The slash form of the main class.
    for (char* p = g_record.mainClassSlash; *p; ++p)
        if (*p == '.') *p = '/';

    // 8. Messages (1616 was loaded by the launch sequence at its start).
    static const unsigned kMessages[] = {
        kMsgAlreadyRunning, kMsgFileWrite,    kMsgServiceStarted, kMsgServiceStopped, kMsgServiceFailed,
        kMsgServiceTimeout, kMsgServiceExists, kMsgServiceInstalled, kMsgServiceUninstalled, kMsgNoRuntime,
        kMsgLoadJvm,        kMsgJniInterfaces, kMsgCreateJvm,     kMsgAttachThread,   kMsgLocateClass,
        kMsgLocateMethod,   kMsgInstantiate,  kMsgAssignArgument, kMsgInvokeMethod,   kMsgServiceOnly,
        kMsgWrongArchitecture, kMsgSplashImage, kMsgServiceInstalledAs, kMsgServicePassword,
        kMsgServiceExitStatus, kMsgServiceUnsupported, kMsgServiceState, kMsgOptionCodePage};
    for (unsigned id : kMessages) LoadText(id);

    // 9. The settings file.
    ApplySettingsFile();
}

void ApplySettingsFile() {
    const char* name = SettingText(kSettingsFile);
    if (!*name) return;
    std::FILE* probe = plat::OpenStdioFile(name, "r");
    if (!probe) return;
    std::fclose(probe);

    // The current directory (the executable's), a separator and the name, in
    // at most kLongPathCapacity + 10 characters; a path that would not fit is
    // not read at all.
    char directory[plat::kLongPathCapacity];
    const uint32_t dirLength = plat::GetCurrentDir(directory, sizeof directory);
    if (dirLength == 0 || dirLength >= sizeof directory) return;
    char path[plat::kLongPathCapacity + 11];
    const std::size_t nameLength = std::strlen(name);
    if (dirLength + 1 + nameLength > sizeof path - 1) return;
    std::memcpy(path, directory, dirLength);
    path[dirLength] = plat::kPathSeparator;
    std::memcpy(path + dirLength + 1, name, nameLength + 1);

    char value[1024];
    for (const Key& key : kKeys) {
        if (plat::ReadProfileString(kSection, key.key, value, sizeof value, path) == 0) continue;
        ReplaceSettingText(key.id, value);
        if (key.modeId) SetSettingNumber(key.modeId, 1);
    }
    // Last, so that it cancels a file redirection asked for above.
    if (plat::ReadProfileString(kSection, kShowConsoleKey, value, sizeof value, path) != 0 &&
        std::strcmp(value, "1") == 0) {
        SetSettingNumber(kStdOutMode, 0);
        SetSettingNumber(kStdErrMode, 0);
        SetConsoleRequested(true);
    }
}

const char* SettingsFileSection() { return kSection; }

bool IsSettingsFileKey(const char* key) {
    auto same = [](const char* a, const char* b) {
        for (; *a && *b; ++a, ++b) {
            const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
            const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
            if (x != y) return false;
        }
        return *a == *b;
    };
    if (same(key, kShowConsoleKey)) return true;
    for (const Key& k : kKeys)
        if (same(key, k.key)) return true;
    return false;
}

const char* SettingText(unsigned id) {
    const int slot = SettingSlot(id);
    if (slot < 0 || !g_record.text[slot]) return "";
    return g_record.text[slot];
}

bool SettingFlag(unsigned id) {
    const int slot = SettingSlot(id);
    return slot >= 0 && g_record.flag[slot];
}

int SettingNumber(unsigned id) {
    const int slot = SettingSlot(id);
    return slot >= 0 ? g_record.number[slot] : 0;
}

uint32_t MinJavaVersion() { return g_record.minJavaVersion; }

const char* MainClassStored() { return SettingText(kMainClass); }

const char* MainClassSlash() { return g_record.mainClassSlash ? g_record.mainClassSlash : ""; }

void ReplaceSettingText(unsigned id, const char* text) {
    const int slot = SettingSlot(id);
    if (slot < 0) return;
    // Copy first: the new text may be part of the old one.
    char* copy = CopyText(text);
    StoreText(slot, copy);
    if (id == kMinJavaVersion) g_record.minJavaVersion = ParseHex(copy);
    if (id == kMainClass) {
        char* slash = CopyText(Unscramble(copy));
        for (char* p = slash; *p; ++p)
            if (*p == '.') *p = '/';
        std::free(g_record.mainClassSlash);
        g_record.mainClassSlash = slash;
    }
}

char* MutableSettingText(unsigned id) {
    const int slot = SettingSlot(id);
    if (slot < 0) return nullptr;
    if (!g_record.text[slot]) g_record.text[slot] = CopyText("");
    return g_record.text[slot];
}

void SetSettingFlag(unsigned id, bool value) {
    const int slot = SettingSlot(id);
    if (slot >= 0) g_record.flag[slot] = value;
}

void SetSettingNumber(unsigned id, int value) {
    const int slot = SettingSlot(id);
    if (slot >= 0) g_record.number[slot] = value;
}

void ResetSettings() {
    for (std::size_t i = 0; i < kSettingSlots; ++i) {
        std::free(g_record.text[i]);
        g_record.text[i] = nullptr;
        g_record.flag[i] = false;
        g_record.number[i] = 0;
    }
    std::free(g_record.mainClassSlash);
    g_record.mainClassSlash = nullptr;
    g_record.minJavaVersion = 0;
    SetConsoleRequested(false);
}

}  // namespace kv
