// The 32-bit launcher (the product, stubs/win32) under Wine's 32-bit loader,
// with the i686 test runtime (__stdcall entry points and hooks, exported by
// their plain names). Under qemu each run of a 32-bit program takes about
// 45 s, so each test is one or a few runs that show several things: where the
// two builds differ (calling convention, structure layouts, the main thread's
// stack, the 32-bit registry view and program-files folder, the windowed
// stub, a service, the remover, a forwarding launcher's pipe, an MSI of a
// win32 launcher, an application image) and the message
// for a runtime of the other machine.
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

constexpr Millis kRun = 420s;  // one 32-bit program, also on a busy machine

// The runtime folder of a test: a test runtime of the given build at
// `relative` (folders made), its scenario beside it.
void InstallRuntime(const TestDir& dir, const std::string& relative, Arch arch, const std::string& steps) {
    dir.CopyIn(FakeJvmDll(arch), relative);
    dir.Write(relative.substr(0, relative.rfind('/')) + "/fakejvm.scenario", "class com/example/Main\n" + steps);
}

std::string Transcript(const TestDir& dir, const std::string& folder = "JRE/bin/client") {
    return dir.Read(folder + "/fakejvm.transcript");
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the console launcher, end to end -------------------------------------

// Arguments (static and given), VM options with a main-thread stack size,
// properties, standard output on the console, the error stream in its log
// file, the VM's own output on standard error (a console launcher gives the
// VM no hooks), and System.exit's status.
TEST(Win32Console, ArgumentsOptionsPropertiesStreamsAndSystemExit) {
    TestDir dir;
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32,
                   "print-args\nprint-prop kv.option\nprint-prop kelvora.exe.path\nprint-err to the error log\n"
                   "vfprintf from the VM\\n\nexit 7\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe,
                            {"--jvm-options", "-Xss2m \"-Dkv.option=two words\"", "--static-options", "first",
                             "--stderr-mode", "1", "--stderr-log", "err.log"},
                            Arch::Win32));
    RunResult r = RunWine(exe, {"a b", "c"}, {.cwd = dir.path(), .timeout = kRun});
    const std::string transcript = Transcript(dir);
    EXPECT_EQ(r.status, 7) << r << transcript;
    EXPECT_EQ(r.Out(), "argc=3\narg[0]=first\narg[1]=a b\narg[2]=c\nkv.option=two words\nkelvora.exe.path=" +
                           dir.WinPath("app.exe") + "\n")
        << r << transcript;
    EXPECT_EQ(r.Err(), "[12] from the VM\n") << r;
    EXPECT_EQ(NormalizeNewlines(dir.Read("err.log")), "to the error log\n");
    for (const char* line : {"vm option[0] \"-Xss2m\"", "vm stderr \"[12] from the VM\\n\"", "vm exit 7"})
        EXPECT_TRUE(Has(transcript, line)) << line << "\n" << transcript;
    EXPECT_FALSE(Has(transcript, "UNEXPECTED")) << transcript;
    EXPECT_FALSE(Has(transcript, "MISUSE")) << transcript;
}

// Text beyond the ANSI code page (1252 here) in one run: a launcher in a
// folder named in Cyrillic, Greek, CJK and emoji arguments, a settings file
// in UTF-8 without a byte order mark.
// The launcher in a Cyrillic folder deeper than 260 UTF-16 units: it loads
// its runtime from there, publishes its path exactly, and its arguments,
// settings file and class path arrive as on the 64-bit launcher.
TEST(Win32Console, ArgumentsFolderAndSettingsFileBeyondTheCodePageAndThePathLimit) {
    TestDir dir;
    auto units = [](const std::string& utf8) {
        std::size_t n = 0;
        for (unsigned char c : utf8) n += (c & 0xC0) != 0x80 ? 1 + ((c & 0xF8) == 0xF0) : 0;
        return n;
    };
    std::string folder = "Приложение";
    while (units(dir.WinPath(folder + "/app.exe")) < 280) folder += "/папка-с-длинным-именем";
    InstallRuntime(dir, folder + "/JRE/bin/client/jvm.dll", Arch::Win32,
                   "print-args\nprint-prop kv.text\nprint-prop kelvora.exe.path\n"
                   "open-option-paths java.class.path\nopen-option-paths user.dir\n");
    dir.Write(folder + "/lib/библиотека.jar", "jar");
    const std::string exe = dir.Path(folder + "/app.exe");
    ASSERT_TRUE(PackTestApp(exe, {"--settings-file", "app.ini", "--class-path", "lib"}, Arch::Win32));
    dir.Write(folder + "/app.ini", "[Application Configuration]\r\nJvmOptions=-Dkv.text=café\r\n");
    RunResult r = RunWine(exe, {"Ελληνικά", "日本語", "😀"}, {.cwd = dir.path(), .timeout = kRun});
    const std::string transcript = Transcript(dir, folder + "/JRE/bin/client");
    EXPECT_EQ(r.status, 0) << r << transcript;
    // The class path folder and its jar, and user.dir, reach the VM by names
    // the code page holds and that open.
    EXPECT_EQ(r.Out(), "argc=3\narg[0]=Ελληνικά\narg[1]=日本語\narg[2]=😀\nkv.text=café\nkelvora.exe.path=" +
                           dir.WinPath(folder + "/app.exe") +
                           "\njava.class.path[0] exists\njava.class.path[1] exists\nuser.dir[0] exists\n")
        << r << transcript;
    EXPECT_EQ(r.Err(), "") << r;
}

// An exception main does not catch: Java's description on the console's
// error stream, the launcher's message after it, 255; standard output went
// to its log file.
TEST(Win32Console, UncaughtExceptionEndsTheRunWith255) {
    TestDir dir;
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32,
                   "print-out to the log\nthrow java/lang/IllegalStateException broken state\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe, {"--stdout-mode", "1", "--stdout-log", "out.log"}, Arch::Win32));
    RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .timeout = kRun});
    EXPECT_EQ(r.status, 255) << r << Transcript(dir);
    EXPECT_EQ(r.Out(), "") << r;
    EXPECT_EQ(r.Err(),
              "Exception in thread \"main\" java.lang.IllegalStateException: broken state\n"
              "\tat com.example.Main.main(Main.java)\n"
              "Error invoking method: main(java/lang/String[])\n")
        << r;
    EXPECT_EQ(NormalizeNewlines(dir.Read("out.log")), "to the log\n");
}

// ---- finding the runtime ------------------------------------------------------

// A 32-bit launcher reads the 32-bit registry view (Wow6432Node) for the Java
// 1.x keys and for the newer installers' keys, and looks below
// %ProgramFiles(x86)% before the 64-bit folder. One traced run: method 1 tries
// the library the 32-bit view names (missing), method 7 finds a 64-bit
// runtime there (wrong architecture), method 9 takes the 32-bit one in
// Program Files (x86) over a newer 64-bit one in Program Files; main returns,
// the status is 0.
TEST(Win32Discover, ThirtyTwoBitRegistryViewAndProgramFilesX86) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    const std::string jre = "HKLM\\Software\\JavaSoft\\Java Runtime Environment";
    const std::string jre32 = "HKLM\\Software\\Wow6432Node\\JavaSoft\\Java Runtime Environment";
    ASSERT_TRUE(RegAdd(prefix, jre32, "CurrentVersion", "REG_SZ", "1.8"));
    ASSERT_TRUE(RegAdd(prefix, jre32 + "\\1.8", "RuntimeLib", "REG_SZ", dir.WinPath("view32/jvm.dll")));
    ASSERT_TRUE(RegAdd(prefix, jre, "CurrentVersion", "REG_SZ", "1.8"));
    ASSERT_TRUE(RegAdd(prefix, jre + "\\1.8", "RuntimeLib", "REG_SZ", dir.WinPath("view64/jvm.dll")));
    InstallRuntime(dir, "adoptium/bin/server/jvm.dll", Arch::Win64, "print-out wrong one\n");
    dir.Write("adoptium/release", "JAVA_VERSION=\"21.0.5\"\n");
    ASSERT_TRUE(RegAdd(prefix, "HKLM\\Software\\Wow6432Node\\Eclipse Adoptium\\JDK\\21.0.5.11\\hotspot\\MSI", "Path",
                       "REG_SZ", dir.WinPath("adoptium")));

    const std::string x86 = prefix.DriveC() + "/Program Files (x86)/Zulu/zulu-17";
    const std::string x64 = prefix.DriveC() + "/Program Files/Zulu/zulu-21";
    MakeDirs(x86 + "/bin/server");
    MakeDirs(x64 + "/bin/server");
    CopyFile(FakeJvmDll(Arch::Win32), x86 + "/bin/server/jvm.dll");
    WriteFile(x86 + "/bin/server/fakejvm.scenario", "class com/example/Main\nprint-out found in Program Files (x86)\n");
    WriteFile(x86 + "/release", "JAVA_VERSION=\"17.0.9\"\n");
    CopyFile(FakeJvmDll(Arch::Win64), x64 + "/bin/server/jvm.dll");
    WriteFile(x64 + "/release", "JAVA_VERSION=\"21.0.1\"\n");

    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe, {"--search-order", "179"}, Arch::Win32));
    RunResult r = RunWine(exe, {}, {.env = {{"KELVORA_TRACE", "1"}}, .cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
    const std::string err = r.Err();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "found in Program Files (x86)\n") << r;
    EXPECT_TRUE(Has(err, "candidate " + dir.WinPath("view32/jvm.dll") + ": missing")) << err;
    EXPECT_FALSE(Has(err, "view64")) << err;
    EXPECT_TRUE(Has(err, "library " + dir.WinPath("adoptium") + "\\bin\\server\\jvm.dll, version 21: wrong architecture"))
        << err;
    EXPECT_TRUE(Has(err, "C:\\Program Files (x86)\\Zulu\\zulu-17\\bin\\server\\jvm.dll, version 17: accepted")) << err;
    EXPECT_TRUE(Has(err, "C:\\Program Files\\Zulu\\zulu-21\\bin\\server\\jvm.dll, version 21: wrong architecture"))
        << err;
}

// JAVA_HOME naming an unzipped 32-bit JDK (bin\server\jvm.dll and its release
// file, no jre folder): the specified jre\bin\client\jvm.dll is named and
// missing, the JDK's own layout is found and runs.
TEST(Win32Discover, JavaHomeNamingAnUnzippedJdkStartsIt) {
    TestDir dir;
    InstallRuntime(dir, "jdk/bin/server/jvm.dll", Arch::Win32, "print-out found in the JDK\n");
    dir.Write("jdk/release", "JAVA_VERSION=\"17.0.9\"\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe, {"--search-order", "5", "--min-java-feature", "17"}, Arch::Win32));
    RunResult r = RunWine(exe, {}, {.env = {{"JAVA_HOME", dir.WinPath("jdk")}}, .cwd = dir.path(), .timeout = kRun});
    EXPECT_EQ(r.status, 0) << r << Transcript(dir, "jdk/bin/server");
    EXPECT_EQ(r.Out(), "found in the JDK\n") << r;
    EXPECT_EQ(r.Err(), dir.WinPath("jdk") + "\\jre\\bin\\client\\jvm.dll\n") << r;
}

// A 64-bit runtime as the only candidate: the message names it and both
// machines, 255. From the console launcher, the runtime sits where a new
// launcher looks first (jre\bin\server, method 0); from the windowed stub,
// whose failure goes to the redirected standard error as the console
// launcher's does, only the 64-bit registry view names it (the 32-bit
// launcher reads that view to explain why it found nothing).
TEST(Win32Discover, A64BitRuntimeAsTheOnlyCandidateIsNamed) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    InstallRuntime(dir, "jre/bin/server/jvm.dll", Arch::Win64, "print-out loaded\n");
    dir.Write("jre/release", "JAVA_VERSION=\"17.0.2\"\n");
    InstallRuntime(dir, "jdk/bin/server/jvm.dll", Arch::Win64, "print-out loaded\n");
    dir.Write("jdk/release", "JAVA_VERSION=\"21.0.5\"\n");
    ASSERT_TRUE(RegAdd(prefix, "HKLM\\Software\\Eclipse Adoptium\\JDK\\21.0.5.11\\hotspot\\MSI", "Path", "REG_SZ",
                       dir.WinPath("jdk")));
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string library;
        const char* version;
        std::string traced;
    } cases[] = {
        {"console, configured path",
         {"--search-order", "0", "--jvm-path", "jre\\bin\\server\\jvm.dll;jre\\bin\\client\\jvm.dll"},
         "jre\\bin\\server\\jvm.dll", "17",
         "library jre\\bin\\server\\jvm.dll: wrong architecture (64-bit, this launcher is 32-bit)"},
        {"windowed, 64-bit registry view", {"--windowed", "--search-order", "7"},
         dir.WinPath("jdk") + "\\bin\\server\\jvm.dll", "21", "version 21: wrong architecture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exe = dir.Path("app.exe");
        std::vector<std::string> args{"--main-class", "com.example.Main", "--class-path", "app.jar", "--stdout-mode",
                                      "0", "--stderr-mode", "0", "--app-options", ""};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(Pack(exe, args, Arch::Win32));
        RunResult r = RunWine(exe, {},
                              {.env = {{"KELVORA_TRACE", dir.WinPath("trace.txt")}},
                               .cwd = dir.path(),
                               .timeout = kRun,
                               .prefix = &prefix});
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(r.Out(), "") << r;
        EXPECT_EQ(r.Err(), "Found Java " + std::string(c.version) + " at " + c.library +
                               ", but it is 64-bit and this launcher is 32-bit.\n")
            << r;
        EXPECT_TRUE(Has(dir.Read("trace.txt"), c.traced)) << dir.Read("trace.txt");
        std::remove(dir.Path("trace.txt").c_str());
    }
}

// ---- the embedded archive -----------------------------------------------------

// The jars are written to a folder of their content beside the executable,
// listed on the class path, and removed by the remover process once the run
// has ended.
TEST(Win32Archive, EmbeddedJarsAreExtractedUsedAndRemoved) {
    TestDir dir;
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32, "print-prop java.class.path\nprint-prop kelvora.extract.path\n");
    dir.Write("src/a.jar", "alpha");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe,
                            {"--class-path", "", "--embed", dir.Path("src/a.jar") + "=a.jar", "--extract-location", "1",
                             "--remove-after-exit", "1"},
                            Arch::Win32));
    RunResult r = RunWineToFiles(exe, {}, {.env = {{"KELVORA_TEST_REMOVER_WAIT_MS", "200"}}, .cwd = dir.path(), .timeout = kRun});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r;
    const std::string prefixText = "kelvora.extract.path=.\\";
    ASSERT_EQ(lines[1].rfind(prefixText, 0), 0u) << r;
    const std::string stored = lines[1].substr(prefixText.size());
    EXPECT_EQ(lines[0], "java.class.path=" + dir.WinPath(stored) + "\\a.jar") << r;
    // The remover is a 32-bit program too: allow it its start.
    EXPECT_TRUE(WaitUntil([&] { return !dir.Exists(stored + "/a.jar"); }, kRun, 1s)) << stored;
}

// ---- the service ------------------------------------------------------------

// Installed, started by the service manager, its Java output in the capture
// pipe; the VM reports through the vfprintf hook and aborts: the abort hook's
// failure report carries what was captured, the service stops, and the
// launcher removes it.
TEST(Win32Service, CapturedOutputReachesTheFailureReportOfAnAbort) {
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    const Prefix& prefix = log.prefix();
    TestDir dir;
    const std::string name = "KvWin32";
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32,
                   "print-err before the end\nvfprintf 100% sure\\n\nabort\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe, {"--service-name", name, "--stdout-mode", "2", "--stderr-mode", "2"}, Arch::Win32));
    RunResult install = RunWine(exe, {"-install"}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
    ASSERT_EQ(install.Out(), "Service installed: " + name + "\n") << install;
    ServiceConfig config = QueryServiceConfig(prefix, name);
    EXPECT_EQ(config.binaryPath, "\"" + dir.WinPath("app.exe") + "\" -startlauncherinservicemode");

    RunResult start = RunWine("sc", {"start", name}, {.timeout = kRun, .prefix = &prefix});
    EXPECT_EQ(start.status, 0) << start << log.RawLog();
    const auto diagnostics = [&] { return "\n--- event log ---\n" + log.RawLog() + "\n--- transcript ---\n" + Transcript(dir); };
    ASSERT_TRUE(log.WaitFor("has stopped", kRun)) << diagnostics();
    const std::vector<EventLogEntry> entries = log.Entries();
    ASSERT_EQ(entries.size(), 3u) << diagnostics();
    EXPECT_EQ(entries[0], (EventLogEntry{EventKind::Info, "The " + name + " service has started."}));
    EXPECT_EQ(entries[1].kind, EventKind::Error);
    // The pipe's reader and the hook add to the report as the text arrives.
    EXPECT_EQ(entries[1].text.rfind("JVM has aborted due to an internal error.\n\nDetails:\n", 0), 0u) << diagnostics();
    EXPECT_TRUE(Has(entries[1].text, "before the end\r\n")) << diagnostics();
    EXPECT_TRUE(Has(entries[1].text, "[10] 100% sure\r\n")) << diagnostics();
    EXPECT_EQ(entries[2], (EventLogEntry{EventKind::Info, "The " + name + " service has stopped."}));
    EXPECT_TRUE(WaitForServiceState(prefix, name, kServiceStopped, 60s));
    EXPECT_TRUE(Has(Transcript(dir), "vm hook abort")) << diagnostics();

    RunResult remove = RunWine(exe, {"-uninstall"}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
    EXPECT_EQ(remove.Out(), "Service uninstalled: " + name + "\n") << remove;
    EXPECT_EQ(QueryServiceConfig(prefix, name).openError, 1060u);
}

// The 32-bit launcher installs its service under a named account whose
// password comes from the variable it names: the account in the service's
// key and in the install message, the password nowhere in the output or
// the trace.
TEST(Win32Service, NamedAccountWithItsPasswordFromTheEnvironment) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    const std::string name = "KvWin32Account";
    const std::string secret = "Pw-Win32-6620";
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32, "print-out unused\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe,
                            {"--service-name", name, "--service-account", "KVDOM\\orders", "--service-password-env",
                             "KV_SERVICE_PASSWORD"},
                            Arch::Win32));
    RunResult install = RunWine(
        exe, {"-install"},
        {.env = {{"KV_SERVICE_PASSWORD", secret}, {"KELVORA_TRACE", dir.WinPath("trace.txt")}},
         .cwd = dir.path(),
         .timeout = kRun,
         .prefix = &prefix});
    EXPECT_EQ(install.status, 0) << install;
    EXPECT_EQ(install.Out(), "Service installed: " + name + " (account KVDOM\\orders)\n") << install;
    EXPECT_EQ(install.err, "") << install;
    auto objectName = RegQuery(prefix, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name, "ObjectName");
    ASSERT_TRUE(objectName.has_value());
    EXPECT_EQ(objectName->data, "KVDOM\\orders");
    const std::string trace = dir.Read("trace.txt");
    EXPECT_TRUE(Has(trace, "service account: KVDOM\\orders")) << trace;
    EXPECT_TRUE(Has(trace, "service password: from the environment variable KV_SERVICE_PASSWORD")) << trace;
    EXPECT_FALSE(Has(trace, secret)) << trace;
}

// The two tests below run where the kernel runs 32-bit programs itself.
// Under qemu-i386 the service process of either failed in about one run of
// three: killed by the emulator ("qemu: uncaught target signal 11
// (Segmentation fault)" on the services' standard error, no exception
// reported by Wine) or a thread stopped at address 1 ("Unhandled exception
// 0x00000003"), at different points: while the VM was being created, while
// main waited, when the stop control came; with the check point advanced
// by threads of its own and by ServiceMain alike. Natively, and on the
// 64-bit launcher, the same runs pass.
constexpr const char* kEmulatedServiceCrash =
    "32-bit programs run through qemu-i386 here, which kills a 32-bit service process in some runs";

// The 32-bit service with service-start-pending and service-failure-codes:
// a probe that starts it and polls QueryServiceStatusEx sees START_PENDING
// (the check point advancing while the VM is created) before RUNNING; the
// application's System.exit(3) then ends it with 1066 and code 3. Its
// failure actions were requested at installation (Wine keeps none, which
// the install says).
TEST(Win32Service, StartPendingThenRunningAndTheExitStatusAsTheServiceCode) {
    if (ThirtyTwoBitProgramsEmulated()) GTEST_SKIP() << kEmulatedServiceCrash;
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    const Prefix& prefix = log.prefix();
    TestDir dir;
    const std::string name = "KvWin32Exit";
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32, "create-sleep 5000\nprint-out running\nsleep 3000\nexit 3\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe,
                            {"--service-name", name, "--service-failure-codes", "1", "--service-start-pending", "1",
                             "--service-recovery", "restart:30", "--stdout-mode", "1", "--stdout-log",
                             dir.WinPath("out.log")},
                            Arch::Win32));
    RunResult install = RunWine(exe, {"-install"}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
    ASSERT_EQ(install.Out(), "Service installed: " + name + "\n") << install;
    EXPECT_EQ(install.Err(), "The service manager keeps no failure actions; the service is installed without them.\n")
        << install;

    const auto diagnostics = [&] {
        return "\n--- event log ---\n" + log.RawLog() + "\n--- transcript ---\n" + Transcript(dir);
    };
    RunResult watch = RunWine(ProbeExe("service"), {"start-watch", name, "300000"}, {.timeout = kRun, .prefix = &prefix});
    EXPECT_EQ(watch.status, 0) << watch << diagnostics();
    const std::vector<std::string> lines = Lines(watch.out);
    ASSERT_GE(lines.size(), 2u) << watch << diagnostics();
    EXPECT_EQ(lines.front().rfind("state 2 checkpoint ", 0), 0u) << watch;
    EXPECT_EQ(lines.back(), "state 4 checkpoint 0 hint 0") << watch;

    ASSERT_TRUE(log.WaitFor("service has stopped", kRun)) << diagnostics();
    EXPECT_EQ(log.Entries(),
              (std::vector<EventLogEntry>{{EventKind::Info, "The " + name + " service has started."},
                                          {EventKind::Error, "The " + name + " service has stopped with the failure status 3."}}))
        << diagnostics();
    ASSERT_TRUE(WaitForServiceState(prefix, name, kServiceStopped, 60s));
    ServiceStatus status = QueryServiceStatus(prefix, name);
    EXPECT_EQ(status.win32ExitCode, 1066u);
    EXPECT_EQ(status.specificExitCode, 3u);
    EXPECT_TRUE(Has(Transcript(dir), "vm hook exit 3")) << diagnostics();
}

// The 32-bit launcher's operator switches on its own service (under qemu
// each switch is a run of about a minute: the application waits for its stop
// far longer), a stop the application takes 4 s over (inside its 20-second time-out, with the check
// point advancing) and the shutdown hook that runs on that stop: each switch
// says the state and ends with the status a script tests, the service ends
// with 0 and the hook's output is in the application's log.
TEST(Win32Service, OperatorSwitchesAndAStopWithinItsTimeOutRunTheShutdownHook) {
    if (ThirtyTwoBitProgramsEmulated()) GTEST_SKIP() << kEmulatedServiceCrash;
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    const Prefix& prefix = log.prefix();
    TestDir dir;
    const std::string name = "KvWin32Ops";
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32,
                   "shutdown-hook hook ran\nprint-out running\nwait-stop 900000\nsleep 4000\nprint-out main ends\n"
                   "[stop]\nprint-out stop seen\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe,
                            {"--service-name", name, "--service-stop-timeout", "20", "--service-stop-progress", "1",
                             "--service-stop-args", "halt", "--start-switch", "-start", "--stop-switch", "-stop",
                             "--status-switch", "-status", "--stdout-mode", "1", "--stdout-log", dir.WinPath("out.log")},
                            Arch::Win32));
    const auto diagnostics = [&] {
        return "\n--- event log ---\n" + log.RawLog() + "\n--- transcript ---\n" + Transcript(dir);
    };
    struct Step {
        std::string argument;
        int status;
        std::string out;
    } steps[] = {
        {"-install", 0, "Service installed: " + name + "\n"},
        {"-status", 3, "The " + name + " service is stopped.\n"},
        {"-start", 0, "The " + name + " service is running.\n"},
        {"-status", 0, "The " + name + " service is running.\n"},
        {"-stop", 0, "The " + name + " service is stopped.\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.argument);
        RunResult r = RunWine(exe, {step.argument}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
        EXPECT_EQ(r.status, step.status) << r << diagnostics();
        EXPECT_EQ(r.Out(), step.out) << r;
        EXPECT_EQ(r.err, "") << r;
    }
    ASSERT_TRUE(log.WaitFor("has stopped", kRun)) << diagnostics();
    EXPECT_EQ(log.Entries(), (std::vector<EventLogEntry>{{EventKind::Info, "The " + name + " service has started."},
                                                          {EventKind::Info, "The " + name + " service has stopped."}}))
        << diagnostics();
    ServiceStatus status = QueryServiceStatus(prefix, name);
    EXPECT_EQ(status.win32ExitCode, 0u);
    const std::string out = NormalizeNewlines(dir.Read("out.log"));
    for (const char* line : {"running\n", "stop seen\n", "main ends\n", "hook ran\n"})
        EXPECT_TRUE(Has(out, line)) << line << "\n" << out << diagnostics();
    EXPECT_TRUE(Has(Transcript(dir), "vm shutdown hook \"hook ran\"")) << diagnostics();
    RunResult remove = RunWine(exe, {"-uninstall"}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
    EXPECT_EQ(remove.Out(), "Service uninstalled: " + name + "\n") << remove;
}

// Most servers return from main after starting threads of their own, and
// DestroyJavaVM then waits for those. A stop in that wait reaches the VM
// through the stopper thread, attached as a daemon before main through the
// 32-bit invocation table's __stdcall entry, and ends the service at once
// by System.exit with its hook run: no time-out message, status 0.
TEST(Win32Service, AStopAfterMainReturnedReachesTheWaitingVm) {
    if (ThirtyTwoBitProgramsEmulated()) GTEST_SKIP() << kEmulatedServiceCrash;
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    const Prefix& prefix = log.prefix();
    TestDir dir;
    const std::string name = "KvWin32Waiting";
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32,
                   "shutdown-hook hook ran\nthread-until-stop 120000\nprint-out running\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe,
                            {"--service-name", name, "--stop-by-exit", "1", "--start-switch", "-start", "--stop-switch",
                             "-stop", "--stdout-mode", "1", "--stdout-log", dir.WinPath("out.log")},
                            Arch::Win32));
    const auto diagnostics = [&] {
        return "\n--- event log ---\n" + log.RawLog() + "\n--- transcript ---\n" + Transcript(dir);
    };
    for (const char* step : {"-install", "-start"}) {
        RunResult r = RunWine(exe, {step}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
        ASSERT_EQ(r.status, 0) << step << r << diagnostics();
    }
    ASSERT_TRUE(WaitUntil([&] { return Has(Transcript(dir), "vm DestroyJavaVM waiting for 1 application"); }, kRun, 1s))
        << diagnostics();
    RunResult stop = RunWine(exe, {"-stop"}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
    EXPECT_EQ(stop.Out(), "The " + name + " service is stopped.\n") << stop << diagnostics();
    ASSERT_TRUE(log.WaitFor("has stopped", kRun)) << diagnostics();
    EXPECT_EQ(log.Entries(), (std::vector<EventLogEntry>{{EventKind::Info, "The " + name + " service has started."},
                                                          {EventKind::Info, "The " + name + " service has stopped."}}))
        << diagnostics();
    EXPECT_EQ(QueryServiceStatus(prefix, name).win32ExitCode, 0u);
    const std::string transcript = Transcript(dir);
    for (const char* line : {"CallStaticVoidMethod java/lang/System.exit(0)", "vm hook exit 0", "vm shutdown hook \"hook ran\""})
        EXPECT_TRUE(Has(transcript, line)) << line << diagnostics();
    EXPECT_FALSE(Has(transcript, "MISUSE")) << diagnostics();
    EXPECT_TRUE(Has(NormalizeNewlines(dir.Read("out.log")), "hook ran\n")) << diagnostics();
    RunWine(exe, {"-uninstall"}, {.cwd = dir.path(), .timeout = kRun, .prefix = &prefix});
}

// ---- a forwarding launcher ------------------------------------------------

// A later start of a 32-bit forwarding launcher hands its working directory
// and arguments (spaces, non-ASCII, empty) to the running 32-bit instance
// over the named pipe, and ends with 0 saying nothing. The test runtime has
// no org.kelvora.Instance: the running instance writes what it received to
// the trace.
TEST(Win32Forwarding, ALaterStartReachesTheRunningInstance) {
    TestDir dir;
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32, "print-out started\nsleep 600000\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe, {"--multiple-instances", "0", "--forward-arguments", "1"}, Arch::Win32));
    dir.MakeDir("my docs");
    Process first = Start(exe, {"first"}, {.env = {{"KELVORA_TRACE", dir.WinPath("trace.txt")}}, .cwd = dir.path()});
    ASSERT_TRUE(first.WaitForOutput("started", kRun)) << first.ErrSoFar();

    RunResult second = RunWine(exe, {"two words", "caf\xc3\xa9", ""}, {.cwd = dir.Path("my docs"), .timeout = kRun});
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.out, "") << second;
    EXPECT_EQ(second.err, "") << second;
    ASSERT_TRUE(WaitUntil([&] { return Has(dir.Read("trace.txt"), "is not on the class path"); }, 60s))
        << dir.Read("trace.txt");
    const std::string trace = NormalizeNewlines(dir.Read("trace.txt"));
    EXPECT_TRUE(Has(trace, "kelvora-trace: forwarded start: directory " + dir.WinPath("my docs") + ", 3 argument(s)\n"
                           "kelvora-trace: forwarded argument 0: two words\n"
                           "kelvora-trace: forwarded argument 1: caf\xe9\n"
                           "kelvora-trace: forwarded argument 2: \n"))
        << trace;
    const std::string transcript = Transcript(dir);
    EXPECT_TRUE(Has(transcript, "app main#1 [\"first\"]")) << transcript;
    EXPECT_TRUE(first.Running());
    first.Kill();
}

// ---- the installer --------------------------------------------------------------

// An MSI of a win32 launcher goes to the 32-bit program-files folder; the
// installed launcher runs its runtime from there.
TEST(Win32Msi, InstalledIntoProgramFilesX86AndRuns) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    TestDir dir;
    InstallRuntime(dir, "JRE/bin/client/jvm.dll", Arch::Win32, "print-prop kelvora.exe.path\n");
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(PackTestApp(exe, {"--product-name", "Kelvora x86 App", "--company", "Kelvora Tests", "--file-version", "1.0.0"},
                            Arch::Win32));
    const std::string msi = dir.Path("app.msi");
    RunResult pack = RunPack({"msi", "--launcher", exe, "-o", msi, "--add", dir.Path("JRE")});
    ASSERT_EQ(pack.status, 0) << pack;
    RunResult install = RunWine("msiexec", {"/i", WinPath(msi), "/qn"}, {.timeout = 300s, .prefix = &prefix});
    ASSERT_EQ(install.status, 0) << install;
    const std::string folder = "C:\\Program Files (x86)\\Kelvora x86 App";
    const std::string installed = prefix.LinuxPathOf(folder + "\\app.exe");
    ASSERT_TRUE(FileExists(installed));
    EXPECT_TRUE(FileExists(prefix.LinuxPathOf(folder + "\\JRE\\bin\\client\\jvm.dll")));
    EXPECT_FALSE(FileExists(prefix.LinuxPathOf("C:\\Program Files\\Kelvora x86 App\\app.exe")));
    RunResult r = RunWine(installed, {}, {.timeout = kRun, .prefix = &prefix});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "kelvora.exe.path=" + folder + "\\app.exe\n") << r;
}

// ---- an application image ---------------------------------------------------

// `kelvora-pack image` for the 32-bit product: the launcher beside runtime/
// (the i686 test runtime laid out as a JDK's bin\server\jvm.dll with its
// release file) starts that runtime and no other, from any directory.
TEST(Win32Image, ImageRunsOnItsOwnRuntime) {
    TestDir dir;
    InstallRuntime(dir, "rt/bin/server/jvm.dll", Arch::Win32, "print-out hello from the 32-bit image\n");
    dir.Write("rt/release", "IMPLEMENTOR=\"Kelvora Tests\"\nJAVA_VERSION=\"17.0.2\"\nMODULES=\"java.base\"\n");
    RunResult built = RunPack({"image", "--target", "win32", "--runtime", dir.Path("rt"), "--runtime-only", "-o",
                               dir.Path("app"), "--main-class", "com.example.Main", "--class-path", "app.jar",
                               "--app-options", "", "--stdout-mode", "0", "--stderr-mode", "0"});
    ASSERT_EQ(built.status, 0) << built;
    const std::string inspect = Inspect(dir.Path("app"));
    EXPECT_TRUE(Has(inspect, "architecture: Windows 32-bit")) << inspect;
    RunResult r = RunWine(dir.Path("app/app.exe"), {},
                          {.env = {{"JAVA_HOME", "C:\\nowhere"}, {"KELVORA_TRACE", "1"}}, .cwd = "/", .timeout = kRun});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "hello from the 32-bit image\n") << r;
    EXPECT_TRUE(Has(r.err, "runtime: runtime\\bin\\server\\jvm.dll")) << r;
}

}  // namespace
}  // namespace kvtest
