// The one description of every setting in a launcher's settings table.
// The launcher's loader, the builder (kelvora-pack) and `inspect` all read it.
#pragma once
#include <cstddef>
#include <string_view>

namespace kv {

// How a setting's text is parsed.
enum class SettingKind {
    Text,       // used as loaded
    Flag,       // true unless the first character is '0'
    Number,     // atoi
    Hex,        // sscanf "%x" (the text is kept too)
    Scrambled,  // the main class: hexadecimal digits, unscrambled at load
    Message,    // a printf-style message text with "%s" placeholders
    Reserved,   // carried in the table, not used by the launcher
};

// Identifiers of every setting. Each is a multiple of 16.
enum SettingId : unsigned {
    kMinJavaVersion = 1024,
    kRuntimePath = 1040,
    kJvmOptions = 1056,
    kClassPath = 1072,
    kRemoveAfterExit = 1088,
    kExtractLocation = 1104,
    kSearchOrder = 1120,
    kInstallSwitch = 1136,
    kUninstallSwitch = 1152,
    kServiceSwitch = 1168,
    kWorkingDirectory = 1184,
    kMainClass = 1200,
    kAppOptions = 1216,
    kSettingsFile = 1232,
    kReturnToStartDir = 1248,
    kEarlyWorkingDir = 1264,
    kServiceName = 1280,
    kServiceDescription = 1296,
    kServiceStartArgs = 1312,
    kServiceStopArgs = 1328,
    kStopByExit = 1344,
    kManualStart = 1360,
    kInteractiveService = 1376,
    kMultipleInstances = 1392,
    kStdOutMode = 1408,
    kStdErrMode = 1424,
    kStdOutLog = 1440,
    kStdErrLog = 1456,
    kReserved1472 = 1472,
    kReserved1488 = 1488,
    kReserved1504 = 1504,
    kPriority = 1520,
    kServiceDependencies = 1536,
    kServiceOnly = 1552,
    kStaticOptions = 1568,
    kServiceArguments = 1584,
    // Messages.
    kMsgAlreadyRunning = 1600,
    kMsgFileAccess = 1616,
    kMsgFileWrite = 1632,
    kMsgNoRuntime = 1648,
    kMsgLoadJvm = 1664,
    kMsgJniInterfaces = 1680,
    kMsgCreateJvm = 1696,
    kMsgAttachThread = 1712,
    kMsgLocateClass = 1728,
    kMsgLocateMethod = 1744,
    kMsgInstantiate = 1760,
    kMsgAssignArgument = 1776,
    kMsgInvokeMethod = 1792,
    kMsgServiceInstalled = 1808,
    kMsgServiceUninstalled = 1824,
    kMsgServiceExists = 1840,
    kMsgServiceStarted = 1856,
    kMsgServiceStopped = 1872,
    kMsgServiceFailed = 1888,
    kMsgServiceTimeout = 1904,
    kMsgServiceOnly = 1920,
    // Runtimes of Java 9 and later.
    kMinJavaFeature = 1936,
    kMaxJavaFeature = 1952,
    kMsgWrongArchitecture = 1968,
    // Start-up.
    kClassDataSharing = 1984,
    // Runtime choice and its messages.
    kSystemJavaFirst = 2000,
    kQuietJavaHome = 2016,
    kLoadFailureReason = 2032,
    // Desktop applications.
    kForwardArguments = 2048,
    kSplashImage = 2064,
    kMsgSplashImage = 2080,
    // The service's account and how the service manager treats it.
    kServiceAccount = 2096,
    kServicePasswordEnv = 2112,
    kMsgServiceInstalledAs = 2128,
    kMsgServicePassword = 2144,
    kServiceFailureCodes = 2160,
    kServiceRecovery = 2176,
    kServiceRecoveryReset = 2192,
    kServiceRecoveryOnExit = 2208,
    kServiceDelayedStart = 2224,
    kMsgServiceExitStatus = 2240,
    kMsgServiceUnsupported = 2256,
    // The operator's switches.
    kStartSwitch = 2272,
    kStopSwitch = 2288,
    kRestartSwitch = 2304,
    kStatusSwitch = 2320,
    kMsgServiceState = 2336,
    kServiceStartPending = 2352,
    kServiceStopTimeout = 2368,
    kServiceStopProgress = 2384,
    kServicePreshutdownTimeout = 2400,
    // Text the VM reads in the code page.
    kMsgOptionCodePage = 2416,
    // The Linux service's unit.
    kServiceLowPorts = 2432,
    // Where a service runs, and the status of a failed main.
    kServiceInExeDir = 2448,
    kMainFailureStatus = 2464,
    // Start-up: the archive trained when the image was built.
    kTrainedArchive = 2480,
};

constexpr unsigned kFirstSettingId = 1024;
constexpr unsigned kLastSettingId = 2480;
constexpr std::size_t kSettingSlots = (kLastSettingId - kFirstSettingId) / 16 + 1;

struct SettingDef {
    unsigned id;
    const char* name;     // option name of the builder, e.g. "jvm-options"
    SettingKind kind;
    const char* shipped;  // the stub's shipped stored text (the main class scrambled)
    const char* summary;  // one line for `kelvora-pack --help` and `inspect`
};

extern const SettingDef kSettings[];
extern const std::size_t kSettingCount;

// Slot of an identifier in arrays of kSettingSlots entries; -1 when the id is
// not a multiple of 16 or outside kFirstSettingId..kLastSettingId.
int SettingSlot(unsigned id);
const SettingDef* FindSetting(unsigned id);
const SettingDef* FindSetting(std::string_view name);

// The dotted main class the stub ships with (the table stores it scrambled).
constexpr const char* kShippedMainClass = "com.example.Main";

// The rules of the Flag and Number kinds, for the launcher's record and for
// a builder that reads a launcher's stored texts.
bool ParseFlag(const char* text);     // true unless it begins with '0'
int ParseNumber(const char* text);    // atoi

}  // namespace kv
