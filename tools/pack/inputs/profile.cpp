#include "profile.h"

#include "common/settings_table.h"

namespace kv::pack {

namespace {

constexpr const char* kNewNoRuntimeMessage =
    "Unable to locate a suitable Java runtime: this launcher needs %s, %s. Run it with KELVORA_TRACE=1 to see "
    "where it looked.";

struct ProfileRow {
    unsigned id;
    const char* windows;
    const char* linux;
};

// Only what differs from the shipped table. Everything else (the service
// switches and messages, the extraction location, the working-directory
// steps outside service mode, the Java version rules) keeps the shipped value.
constexpr ProfileRow kProfile[] = {
    // A runtime shipped beside the launcher, as jlink or an unpacked JDK lays it out.
    // None: a new launcher is given its main class (or its main jar's).
    {kMainClass, "", ""},
    {kRuntimePath, "jre\\bin\\server\\jvm.dll;jre\\bin\\client\\jvm.dll", "jre/lib/server/libjvm.so"},
    {kJvmOptions, "", ""},
    // Only what is given (and the embedded files, which the launcher adds).
    {kClassPath, "", ""},
    // Configured paths, then JAVA_HOME (a user's explicit choice), the Java 9+
    // registry keys, vendor keys, per-user keys, well-known folders.
    {kSearchOrder, "056789", "056789"},
    {kAppOptions, "", ""},
    // Java's streams stay on the console.
    {kStdOutMode, "0", "0"},
    {kStdErrMode, "0", "0"},
    // Outside 0..5: the priority the process was started with is kept.
    {kPriority, "-1", "-1"},
    // Later starts take about half the time of `java -cp`; the first run of
    // each runtime and class path writes the archive.
    {kClassDataSharing, "auto", "auto"},
    // The runtime the system chose before other installed ones; messages that
    // say what is missing and why, the JAVA_HOME candidate in the trace only.
    {kSystemJavaFirst, "1", "1"},
    {kQuietJavaHome, "1", "1"},
    {kLoadFailureReason, "1", "1"},
    {kMsgNoRuntime, kNewNoRuntimeMessage, kNewNoRuntimeMessage},
    // A service of its own virtual account (NT SERVICE\<name>): only the
    // rights granted to it, instead of every right LocalSystem has.
    {kServiceAccount, "NT SERVICE\\", "NT SERVICE\\"},
    // A failed run (System.exit with a non-zero status, an exception in main)
    // is a failure the service manager sees, and it restarts the service
    // twice before it gives up until the next day.
    {kServiceFailureCodes, "1", "1"},
    {kServiceRecovery, "restart:10;restart:60;none", "restart:10;restart:60;none"},
    {kServiceRecoveryOnExit, "1", "1"},
    // A stop ends the application the Java way, System.exit(0) and its
    // shutdown hooks, instead of calling main a second time (the builder
    // takes the stop invocation back when stop arguments are given).
    {kStopByExit, "1", "1"},
    // The operator starts, stops and asks about the service through the
    // launcher itself (only a launcher with a service name takes them).
    {kStartSwitch, "-start", "-start"},
    {kStopSwitch, "-stop", "-stop"},
    {kRestartSwitch, "-restart", "-restart"},
    {kStatusSwitch, "-status", "-status"},
    // A service reports itself starting until main is called: a service that
    // cannot start (no runtime) is seen stopping, not running, by -start and
    // the manager.
    {kServiceStartPending, "1", "1"},
    // A service runs in the executable's folder (or --working-dir), not in
    // the system folder the service manager starts it in.
    {kServiceInExeDir, "1", "1"},
    // A main that fails ends the run with 1, as java does.
    {kMainFailureStatus, "1", "1"},
};

}  // namespace

std::optional<std::string> ProfileValue(unsigned id, LauncherKind kind) {
    for (const ProfileRow& row : kProfile)
        if (row.id == id) return std::string(kind == LauncherKind::LinuxElf ? row.linux : row.windows);
    return std::nullopt;
}

std::string StubValue(unsigned id, LauncherKind kind) {
    if (id == kRuntimePath && kind == LauncherKind::LinuxElf) return kLinuxStubRuntimePath;
    const SettingDef* def = FindSetting(id);
    return def ? def->shipped : "";
}

std::string NewLauncherValue(unsigned id, LauncherKind kind) {
    if (std::optional<std::string> p = ProfileValue(id, kind)) return *p;
    return StubValue(id, kind);
}

bool IsUnconfiguredStub(const LauncherInfo& info) {
    if (info.kind == LauncherKind::LinuxElf) return info.builtInTable;
    const ByteView archive = info.ArchiveBytes();
    if (archive.size() > 1 || (archive.size() == 1 && archive[0] != 0)) return false;
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const auto it = info.settings.find(kSettings[i].id);
        if (it == info.settings.end() || it->second != kSettings[i].shipped) return false;
    }
    return true;
}

}  // namespace kv::pack
