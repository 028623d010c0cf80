// The Wine test harness: runs the win64 launcher (and small probe programs)
// under Wine from GoogleTest tests on the host.
//
// One Wine prefix is made per test run (wineboot in a fresh temporary folder,
// then a persistent wineserver and one warm-up run), so a typical RunWine
// costs about 0.1 s. Tests that change the registry or services take an
// IsolatedPrefix (a copy of the pristine prefix with its own wineserver).
// Everything is removed at the end, also when the run crashes or is killed:
// a small guardian process kills the wineservers and deletes the folder once
// the test binary is gone.
//
// Typical test:
//
//   #include "harness.h"
//   using namespace kvtest;
//
//   TEST(Launch, PrintsNoRuntimeMessage) {
//       TestDir dir;                                   // unique, removed after
//       std::string exe = dir.Path("app.exe");
//       ASSERT_TRUE(Pack(exe, {"--jvm-path", "nowhere\\jvm.dll", "--search-order", "0"}));
//       RunResult r = RunWine(exe, {"a", "b"}, {.cwd = dir.path()});
//       EXPECT_EQ(r.status, 255) << r;                 // -1 as the shell sees it
//       EXPECT_EQ(r.Err(), "Unable to locate ...\n") << r;
//   }
//
// Registry / services (isolated prefix, its own wineserver):
//
//   IsolatedPrefix prefix;
//   ASSERT_TRUE(RegAdd(prefix, "HKLM\\Software\\JavaSoft\\...", "JavaHome", "REG_SZ", home));
//   RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .prefix = &prefix});
//
//   EventLogCapture log;                              // isolated prefix + event log
//   RunWine(exe, {"-install"}, {.prefix = &log.prefix()});
//   Net(log.prefix(), {"start", "MyService"});
//   ASSERT_TRUE(log.WaitFor("has stopped"));
//   EXPECT_EQ(log.Entries()[0], (EventLogEntry{EventKind::Info, "The X service has started."}));
//
// Environment variables:
//   KELVORA_BUILD_DIR   the build tree (default <source>/build): dist/kelvora-pack,
//                       dist/stubs/win64/kelvora.exe, win64/tests/fakejvm/jvm.dll,
//                       win64/tests/wine/probes/*.exe
//   KELVORA_WINE        the wine64 loader (default /usr/lib/wine/wine64); the
//                       wineserver is looked up beside it
//   KELVORA_WINE_KEEP   when "1", the run's temporary folder is left in place
//                       (its path is printed) for debugging; servers are still killed
//   TMPDIR              where the run's folder is made (default /tmp)
//
// When Wine is missing or the prefix cannot be made, every test fails with
// the reason (nothing is skipped silently).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------- paths ---
std::string SourceDir();    // the source tree (compiled in)
std::string BuildDir();     // $KELVORA_BUILD_DIR or <source>/build
std::string PackTool();     // <build>/dist/kelvora-pack
// The two Windows builds. A prefix serves both: an i686 program (a PE file
// for machine i386) is run with the 32-bit loader, everything else with the
// 64-bit one. The 32-bit loader is an i386 Linux program; where the kernel
// runs none, qemu-i386 runs it (scripts/setup.sh), about 45 s per program.
enum class Arch { Win64, Win32 };
// Whether i386 programs run through qemu-i386 (its binfmt_misc entry is
// enabled) rather than on the kernel itself.
bool ThirtyTwoBitProgramsEmulated();
const char* TargetName(Arch arch);             // "win64", "win32"
std::string StubExe(Arch arch = Arch::Win64);     // <build>/dist/stubs/<target>/kelvora.exe
std::string FakeJvmDll(Arch arch = Arch::Win64);  // <build>/<target>/tests/fakejvm/jvm.dll
// <build>/win64/tests/wine/probes/kelvora_probe_<name>.exe
std::string ProbeExe(const std::string& name);
std::string WineLoader();   // $KELVORA_WINE or /usr/lib/wine/wine64
std::string Wine32Loader(); // $KELVORA_WINE32 or /usr/lib/wine/wine
// The loader that runs `exe`: Wine32Loader() for an i686 program file.
std::string LoaderFor(const std::string& exe);
std::string WineServer();   // wineserver beside the loader
std::string RunDir();       // this run's temporary folder

// "/tmp/x/a b.exe" -> "Z:\tmp\x\a b.exe" (relative paths are made absolute
// against the current directory first).
std::string WinPath(const std::string& linuxPath);

// Small file helpers; they fail the current test (ADD_FAILURE) on errors.
std::string ReadFile(const std::string& path);              // "" when missing
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
void CopyFile(const std::string& from, const std::string& to);  // keeps the mode
void MakeDirs(const std::string& path);                          // mkdir -p

// "\r\n" -> "\n" (text-mode output of Windows programs).
std::string NormalizeNewlines(const std::string& text);
// Splits at "\n" after normalising; no empty last line for a final newline.
std::vector<std::string> Lines(const std::string& text);

// Polls cond every `tick` until it holds (true) or `timeout` passes (false).
bool WaitUntil(const std::function<bool()>& cond, Millis timeout = 10s, Millis tick = 20ms);

// --------------------------------------------------------------- prefix ---
// A Wine prefix with a running persistent wineserver.
class Prefix {
public:
    virtual ~Prefix() = default;
    const std::string& path() const { return path_; }     // WINEPREFIX
    std::string DriveC() const { return path_ + "/drive_c"; }
    // Linux path of a "C:\..." path inside this prefix.
    std::string LinuxPathOf(const std::string& windowsPath) const;

protected:
    Prefix() = default;
    std::string path_;
};

// The run's shared prefix. Tests that run on it must not change the
// registry or services (use an IsolatedPrefix). Fails the current test when
// Wine is not usable.
const Prefix& SharedPrefix();

// A private copy of the pristine prefix (cp -a, about 1.5 s) with its own
// wineserver; killed and deleted when the object goes. With
// captureServices, the standard output and error of every service started
// in it (Wine hands them the first process's streams) go to the files
// ServiceStdoutPath/ServiceStderrPath, with WINEDEBUG=-all,+eventlog.
class IsolatedPrefix : public Prefix {
public:
    explicit IsolatedPrefix(bool captureServices = false);
    ~IsolatedPrefix() override;
    IsolatedPrefix(const IsolatedPrefix&) = delete;
    IsolatedPrefix& operator=(const IsolatedPrefix&) = delete;
    bool ok() const { return ok_; }  // false: the test has already been failed
    std::string ServiceStdoutPath() const { return path_ + ".service-stdout.log"; }
    std::string ServiceStderrPath() const { return path_ + ".service-stderr.log"; }

private:
    bool ok_ = false;
};

// ------------------------------------------------------------- test dir ---
// A fresh directory for the current test under the run folder, named after
// the test (plus a counter), removed when the object goes.
class TestDir {
public:
    // `suffix` is appended to the directory name (e.g. " with space").
    explicit TestDir(const std::string& suffix = "");
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string Path(const std::string& relative) const;     // path + "/" + relative
    std::string WinPath() const;                              // "Z:\..."
    std::string WinPath(const std::string& relative) const;  // '/' in relative becomes '\'
    void Write(const std::string& relative, const std::string& content) const;  // makes parents
    std::string Read(const std::string& relative) const;     // "" when missing
    bool Exists(const std::string& relative) const;
    void MakeDir(const std::string& relative) const;          // with parents
    // Copies a file in (parents made), keeping its mode; returns the new path.
    std::string CopyIn(const std::string& source, const std::string& relative) const;

private:
    std::string path_;
};

// A Linux file's modification time in whole seconds (whole seconds are
// exact in a FILETIME too): set (a test failure when it cannot be), and read
// (-1 when the file is missing).
void SetMtime(const std::string& path, long seconds);
long Mtime(const std::string& path);

// ------------------------------------------------------------- running ---
struct RunOptions {
    // Variables set for the program (added to or replacing the inherited ones).
    // A Wine run inherits the test binary's environment without WINE*,
    // JAVA_HOME, CLASSPATH and KELVORA_FAKEJVM_*, with WINEPREFIX, WINEARCH,
    // WINEDEBUG and LC_ALL=C.UTF-8 set (Wine itself passes no Linux PATH).
    std::vector<std::pair<std::string, std::string>> env{};
    std::vector<std::string> unsetEnv{};  // inherited variables to remove
    std::string cwd{};                    // Linux directory; empty: the test binary's
    Millis timeout = 60s;                // then the whole process group is killed
    std::string winedebug = "-all";      // WINEDEBUG for this run
    const Prefix* prefix = nullptr;      // nullptr: SharedPrefix()
};

struct RunResult {
    // Exit status as the shell sees it: the low 8 bits of the Windows exit
    // code (a non-zero code with low byte 0 shows as 1; -1 shows as 255).
    // -1 when the program did not exit by itself (killed, timed out, or it
    // could not be started; see `error`).
    int status = -1;
    std::string out;        // standard output, raw bytes
    std::string err;        // standard error, raw bytes
    // The time-out passed. With RunWine the program may have ended in time
    // (status set) while another process still held its output streams.
    bool timedOut = false;
    int signal = 0;         // the signal that ended the program, if any
    std::string error;      // why it could not be started, if so

    std::string Out() const { return NormalizeNewlines(out); }
    std::string Err() const { return NormalizeNewlines(err); }
};
// For failure messages: EXPECT_EQ(r.status, 0) << r;
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// Runs a host program (argv[0] is a path) with stdout/stderr through pipes
// and waits until it has ended and both pipes are closed (so it waits for
// children that inherited them too), at most options.timeout. Wine
// settings of options are ignored.
RunResult RunHost(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs `wine64 exe args...` in the prefix. `exe` is a Linux path or a
// Windows program name ("cmd", "reg", ...). Wine builds the Windows command
// line from the arguments, quoting those with spaces, tabs or quotes.
// Output through pipes: returns once the program and every process holding
// its output streams have ended. A program that leaves a detached child
// behind with inherited handles would be waited for: use RunWineToFiles.
RunResult RunWine(const std::string& exe, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// Like RunWine but output goes through files and only the program itself is
// waited for; processes it leaves behind keep running (poll for their effect
// with WaitUntil).
RunResult RunWineToFiles(const std::string& exe, const std::vector<std::string>& args,
                         const RunOptions& options = {});

// A program started without waiting (output through files). Destroying a
// running Process kills its process group.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    // Waits for the program (not for processes it left behind); on timeout
    // kills its process group and returns with timedOut set.
    RunResult Wait(Millis timeout = 60s);
    // Output written so far.
    std::string OutSoFar() const;
    std::string ErrSoFar() const;
    // Polls stdout (or stderr) until it contains `needle`.
    bool WaitForOutput(const std::string& needle, Millis timeout = 30s, bool inStderr = false);
    void Kill();  // SIGKILL to the process group, then reaps

private:
    friend Process StartHost(const std::vector<std::string>&, const RunOptions&);
    friend Process Start(const std::string&, const std::vector<std::string>&, const RunOptions&);
    static Process Launch(const std::vector<std::string>& argv, const RunOptions& options,
                          const Prefix* prefix);
    void Reap(bool block);
    pid_t pid_ = -1;
    std::string outPath_, errPath_, error_;
    bool exited_ = false;
    int waitStatus_ = 0;
};

Process StartHost(const std::vector<std::string>& argv, const RunOptions& options = {});
// Starts `wine64 exe args...` in the prefix.
Process Start(const std::string& exe, const std::vector<std::string>& args,
              const RunOptions& options = {});

// ---------------------------------------------------------------- tools ---
// kelvora-pack build --target win64 (or win32) -o outPath args...; fails the
// test with the tool's output and returns false on a non-zero status.
bool Pack(const std::string& outPath, const std::vector<std::string>& args, Arch arch = Arch::Win64);
// Pack for the test runtime's application: main class com.example.Main,
// class path app.jar, search order 0, both Java streams on the console and
// no application options, each replaced by the same option in `options`
// (pairs of option and value), which may add others.
bool PackTestApp(const std::string& outPath, const std::vector<std::string>& options, Arch arch = Arch::Win64);
// kelvora-pack with any arguments, unchecked.
RunResult RunPack(const std::vector<std::string>& args);
// kelvora-pack inspect exe: its standard output; fails the test on error.
std::string Inspect(const std::string& exe);

// ------------------------------------------------------------- registry ---
// wine64 reg add KEY /v NAME (or /ve for an empty name) /t TYPE /d DATA /f.
// TYPE: "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD" (data in decimal or 0x..).
// Fail the test and return false when reg fails.
bool RegAdd(const Prefix& prefix, const std::string& key, const std::string& valueName,
            const std::string& type, const std::string& data);
// Deletes a whole key (with its subkeys), or one value when valueName is
// given. A missing key or value is not an error (returns true).
bool RegDelete(const Prefix& prefix, const std::string& key,
               const std::optional<std::string>& valueName = std::nullopt);
struct RegValue {
    std::string type;   // "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_MULTI_SZ", ...
    // As `reg query` shows it, but texts in UTF-8: REG_SZ / REG_EXPAND_SZ as
    // stored (unexpanded), REG_DWORD "0x7", REG_MULTI_SZ "a\0b" (a backslash
    // and a zero between items), REG_BINARY upper-case hex.
    std::string data;
};
// Reads one value (valueName "": the default value) of KEY ("HKLM\...",
// "HKCU\...", long root names too) in the 64-bit view, through the
// registry probe (RegQueryValueExW). std::nullopt when the key or value
// does not exist.
std::optional<RegValue> RegQuery(const Prefix& prefix, const std::string& key,
                                 const std::string& valueName);

// ------------------------------------------------------------- services ---
// wine64 sc ARGS / wine64 net ARGS in the prefix. Wine's sc knows create,
// delete, start, stop, query, description, failure (no qc: use
// QueryServiceConfig). `sc query` of a missing service prints nothing, status 1.
RunResult Sc(const Prefix& prefix, const std::vector<std::string>& args);
RunResult Net(const Prefix& prefix, const std::vector<std::string>& args);

enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};
struct ServiceStatus {
    bool exists = false;
    uint32_t openError = 0;       // why it could not be opened (1060: no such service)
    uint32_t state = 0;           // ServiceState
    uint32_t win32ExitCode = 0;   // e.g. 1066 (service-specific) or 0
    uint32_t specificExitCode = 0;
    uint32_t pid = 0;
};
// QueryServiceStatusEx through the service probe.
ServiceStatus QueryServiceStatus(const Prefix& prefix, const std::string& name);
// Polls until the service reaches `state`.
bool WaitForServiceState(const Prefix& prefix, const std::string& name, uint32_t state,
                         Millis timeout = 30s);

struct ServiceConfig {
    bool exists = false;
    uint32_t openError = 0;
    uint32_t type = 0;            // 0x10 own process, 0x110 interactive
    uint32_t startType = 0;       // 2 automatic, 3 demand
    uint32_t errorControl = 0;
    std::string binaryPath;       // the command line the manager runs
    std::vector<std::string> dependencies;
    std::string account;          // "LocalSystem"
    std::string displayName;
    std::string description;      // "" when none
};
// QueryServiceConfigA + QueryServiceConfig2A (description) through the probe.
ServiceConfig QueryServiceConfig(const Prefix& prefix, const std::string& name);

// Watches a service's process from outside: start it before the service
// starts (or while it runs); Wait returns the process's exit code (signed,
// so -1 reads -1) or nothing when no process appeared or it did not end in
// time.
class ServiceExitWatch {
public:
    ServiceExitWatch(const Prefix& prefix, const std::string& name, Millis timeout = 60s);
    std::optional<long> Wait();
    std::optional<uint32_t> Pid();  // once seen

private:
    Process process_;
    Millis timeout_;
};

// ------------------------------------------------------------ event log ---
// Wine keeps no event log; with +eventlog each insertion string of
// ReportEvent becomes a stderr line of the reporting process:
//   0140:err:eventlog:ReportEventW L"text"       (error)
//   0140:warn:eventlog:ReportEventW L"text"      (warning)
//   0140:trace:eventlog:ReportEventW L"text"     (information and others)
// with \\ \" \n \r \t and \XXXX (a UTF-16 unit) escaped, and texts cut near
// 290 characters followed by "...".
enum class EventKind { Error, Warning, Info };
struct EventLogEntry {
    EventKind kind;
    std::string text;       // unescaped, UTF-8
    bool truncated = false; // Wine cut the text ("..." after the quote)
    bool operator==(const EventLogEntry& o) const {
        return kind == o.kind && text == o.text && truncated == o.truncated;
    }
};
std::ostream& operator<<(std::ostream& os, const EventLogEntry& e);
// Parses the ReportEventW lines of a Wine debug log, in order; other lines
// are ignored.
std::vector<EventLogEntry> ParseEventLog(const std::string& log);

// An isolated prefix whose services' event-log entries are captured.
class EventLogCapture {
public:
    EventLogCapture() : prefix_(true) {}
    IsolatedPrefix& prefix() { return prefix_; }
    bool ok() const { return prefix_.ok(); }
    std::vector<EventLogEntry> Entries() const;
    std::vector<std::string> Texts() const;  // just the texts
    // Polls until an entry whose text contains `needle` has been written.
    bool WaitFor(const std::string& needle, Millis timeout = 30s) const;
    std::string RawLog() const;          // the whole stderr log of the services
    std::string ServiceStdout() const;   // the services' standard output

private:
    IsolatedPrefix prefix_;
};

// ---------------------------------------------------------------- setup ---
// Registers the environment that makes the shared prefix (called by main).
// With Arch::Win32 the prefix is made by the 32-bit loader (a WoW64 prefix,
// about 2 minutes under qemu); both loaders run in it either way.
void InstallWineEnvironment(Arch bootLoader = Arch::Win64);

}  // namespace kvtest
