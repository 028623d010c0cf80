// The harness against real Wine (process control, streams, prefixes,
// registry, services, event log), and a first run of the packed launcher.
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// Checks the test harness itself under real Wine by running small probe programs with known
// behaviour and comparing what the harness reports with what they are known to do. The tests go
// from single processes and their streams, through registry changes in a separate prefix, to
// services whose event log entries are read back from Wine's debug output. The last two pack a
// launcher into a fresh folder and run it, first without a Java runtime and then with the test
// runtime. Programs running side by side are coordinated through files such as "go", so those
// tests depend little on timing.
std::string ProcessProbe() { return ProbeExe("process"); }

// ---- running programs ----------------------------------------------------

TEST(HarnessRun, ExitStatusIsTheLowByteAsTheShellSeesIt) {
    // The low byte is what counts: -1 gives 255 and 0x1FF (511) gives 255 too. 256 has a low byte
    // of 0 but is expected as 1, so a failing code can't pass for success.
    struct Case {
        const char* code;
        int status;
    } cases[] = {{"0", 0}, {"3", 3}, {"-1", 255}, {"256", 1}, {"0x1FF", 255}};
    for (const auto& c : cases) {
        RunResult r = RunWine(ProcessProbe(), {"exit", c.code});
        EXPECT_EQ(r.status, c.status) << "exit " << c.code << r;
        EXPECT_FALSE(r.timedOut);
    }
}

TEST(HarnessRun, StandardStreamsArriveSeparatelyInTextMode) {
    RunResult r = RunWine(ProcessProbe(), {"print", "to out", "to err"});
    ASSERT_EQ(r.status, 0) << r;
    // The raw members keep the CRLF that text mode writes; Out() and Err() give the same text with
    // plain newlines, and Lines drops the line ends altogether.
    EXPECT_EQ(r.out, "to out\r\n");
    EXPECT_EQ(r.err, "to err\r\n");
    EXPECT_EQ(r.Out(), "to out\n");
    EXPECT_EQ(r.Err(), "to err\n");
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{"to out"});
}

TEST(HarnessRun, TimeoutKillsTheWholeProcessGroup) {
    Process p = Start(ProcessProbe(), {"sleep", "600000"});
    // The pid is negated below to address a group, so it must be positive: with 0, kill would
    // address the test's own process group.
    ASSERT_GT(p.pid(), 0);
    pid_t group = p.pid();
    RunResult r = p.Wait(300ms);
    EXPECT_TRUE(r.timedOut) << r;
    EXPECT_EQ(r.status, -1);
    // Signal 0 delivers nothing and only asks whether a target exists, so -1 means that no process
    // of the group is left. The group id was saved before Wait for this check.
    EXPECT_EQ(::kill(-group, 0), -1) << "a process of the group is still alive";

    RunResult piped = RunWine(ProcessProbe(), {"sleep", "600000"}, {.timeout = 300ms});
    EXPECT_TRUE(piped.timedOut) << piped;
    EXPECT_EQ(piped.status, -1);
}

TEST(HarnessRun, StartedProgramsRunSideBySide) {
    TestDir dir;
    Process first = Start(ProcessProbe(), {"await", dir.WinPath("go"), dir.WinPath("first")});
    Process second = Start(ProcessProbe(), {"await", dir.WinPath("go"), dir.WinPath("second")});
    // Neither program can have ended yet, because both wait for "go", which is written only after
    // these two checks.
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(second.Running());
    dir.Write("go", "");
    EXPECT_EQ(first.Wait().status, 0);
    EXPECT_EQ(second.Wait().status, 0);
    EXPECT_EQ(NormalizeNewlines(dir.Read("first")), "done\n");
    EXPECT_EQ(NormalizeNewlines(dir.Read("second")), "done\n");
}

// A detached child that inherited the output streams: RunWineToFiles returns
// while it still runs (it cannot end before the test creates "go"); RunWine
// waits for the pipes and so runs into its time-out.
TEST(HarnessRun, DetachedChildHoldingTheStreams) {
    TestDir dir;
    RunResult r = RunWineToFiles(ProcessProbe(), {"detach", dir.WinPath("go"), dir.WinPath("done")},
                                 {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(r.timedOut);
    // "done" can't exist before "go" does, so its absence shows that the call returned while the
    // child was still waiting.
    EXPECT_FALSE(dir.Exists("done"));
    dir.Write("go", "");
    EXPECT_TRUE(WaitUntil([&] { return dir.Exists("done"); }));

    // New file names are needed here: the "go" of the first half still exists and would release
    // this child at once.
    RunResult piped = RunWine(ProcessProbe(), {"detach", dir.WinPath("go2"), dir.WinPath("done2")},
                              {.cwd = dir.path(), .timeout = 1500ms});
    // The two results are independent: the time-out comes from the pipes the child holds open,
    // while the status is still the program's own 0 and not the -1 of a program that was killed.
    EXPECT_TRUE(piped.timedOut) << piped;
    EXPECT_EQ(piped.status, 0) << "the program itself ended in time" << piped;
    dir.Write("go2", "");  // lets the child end if it survived
}

TEST(HarnessRun, EnvironmentAndWorkingDirectoryReachTheProgram) {
    TestDir dir(" with space");
    dir.Write("sub/file.txt", "content\r\n");
    // No space stands before each &, since echo would print it as part of its text. A bare cd
    // prints the current directory, which gives the third expected line.
    RunResult r = RunWine("cmd", {"/c", "echo %KVTEST_VALUE%& type sub\\file.txt& cd"},
                          {.env = {{"KVTEST_VALUE", "from the test"}}, .cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"from the test", "content", dir.WinPath()}));
}

TEST(HarnessRun, WinPathMapsLinuxPathsToDriveZ) {
    EXPECT_EQ(WinPath("/tmp/a b/c.exe"), "Z:\\tmp\\a b\\c.exe");
    EXPECT_EQ(WinPath("/"), "Z:\\");
    // C: leads into the prefix's own drive folder, while Z: is the Linux root; the lower-case z:
    // shows that the drive letter's case doesn't matter.
    EXPECT_EQ(SharedPrefix().LinuxPathOf("C:\\windows\\system32"), SharedPrefix().DriveC() + "/windows/system32");
    EXPECT_EQ(SharedPrefix().LinuxPathOf("z:\\tmp\\x"), "/tmp/x");
}

// ---- prefixes and registry -----------------------------------------------

TEST(HarnessPrefix, IsolatedRegistryChangesStayInTheirPrefix) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    const std::string key = "HKLM\\Software\\KelvoraHarness\\Sub";
    ASSERT_TRUE(RegAdd(prefix, key, "Text", "REG_SZ", "two  words"));
    ASSERT_TRUE(RegAdd(prefix, key, "Number", "REG_DWORD", "7"));
    ASSERT_TRUE(RegAdd(prefix, key, "Expand", "REG_EXPAND_SZ", "%SystemRoot%\\x"));
    // An empty name addresses the key's default value.
    ASSERT_TRUE(RegAdd(prefix, key, "", "REG_SZ", "default"));
    ASSERT_TRUE(RegAdd(prefix, key, "Unicode", "REG_SZ", "Gr\u00fc\u00dfe \u20ac \u65e5\u672c"));

    // The data is expected as the query reports it: the number added as "7" comes back as "0x7",
    // the double space survives, and %SystemRoot% stays unexpanded.
    struct Case {
        const char* name;
        const char* type;
        const char* data;
    } cases[] = {{"Text", "REG_SZ", "two  words"},
                 {"Number", "REG_DWORD", "0x7"},
                 {"Expand", "REG_EXPAND_SZ", "%SystemRoot%\\x"},
                 {"", "REG_SZ", "default"},
                 {"Unicode", "REG_SZ", "Gr\u00fc\u00dfe \u20ac \u65e5\u672c"}};
    for (const auto& c : cases) {
        auto value = RegQuery(prefix, key, c.name);
        ASSERT_TRUE(value.has_value()) << c.name;
        EXPECT_EQ(value->type, c.type) << c.name;
        EXPECT_EQ(value->data, c.data) << c.name;
    }
    EXPECT_FALSE(RegQuery(SharedPrefix(), key, "Text").has_value());
    EXPECT_FALSE(RegQuery(prefix, key, "Missing").has_value());

    // A program in the prefix sees the value too.
    RunResult r = RunWine("reg", {"query", key, "/v", "Text"}, {.prefix = &prefix});
    EXPECT_NE(r.out.find("two  words"), std::string::npos) << r;

    // With a value name only that value goes, so "Number" is still there afterwards; without one
    // the key goes together with its subkeys, here Sub.
    EXPECT_TRUE(RegDelete(prefix, key, std::string("Text")));
    EXPECT_FALSE(RegQuery(prefix, key, "Text").has_value());
    EXPECT_TRUE(RegQuery(prefix, key, "Number").has_value());
    EXPECT_TRUE(RegDelete(prefix, "HKLM\\Software\\KelvoraHarness"));
    EXPECT_FALSE(RegQuery(prefix, key, "Number").has_value());
    EXPECT_TRUE(RegDelete(prefix, "HKLM\\Software\\KelvoraHarness"));  // already gone: fine
}

// ---- services and the event log -------------------------------------------

TEST(HarnessServices, EventLogCaptureReadsAServicesEntries) {
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    // The service has to run in the capture's own prefix, or its entries would not reach this log.
    const Prefix& prefix = log.prefix();
    // The quotes are part of the stored command line and keep a path with spaces apart from the
    // argument "serve"; the configuration must return them unchanged.
    const std::string binary = "\"" + WinPath(ProbeExe("service")) + "\" serve";
    ASSERT_EQ(Sc(prefix, {"create", "kvprobe", "binpath=", binary, "start=", "demand"}).status, 0);

    ServiceConfig config = QueryServiceConfig(prefix, "kvprobe");
    ASSERT_TRUE(config.exists);
    EXPECT_EQ(config.binaryPath, binary);
    // 3 is the demand start requested above; 0x10 is a service that runs in a process of its own.
    EXPECT_EQ(config.startType, 3u);
    EXPECT_EQ(config.type, 0x10u);
    EXPECT_EQ(config.account, "LocalSystem");
    EXPECT_TRUE(config.dependencies.empty());
    EXPECT_EQ(config.description, "");

    RunResult start = Net(prefix, {"start", "kvprobe"});
    ASSERT_EQ(start.status, 0) << start;
    // This is the last entry the service writes, so once it is there the list is complete and can
    // be counted.
    ASSERT_TRUE(log.WaitFor("probe stopping")) << log.RawLog();
    std::vector<EventLogEntry> entries = log.Entries();
    // An assertion, because entries[4] is read and erased below and must exist.
    ASSERT_EQ(entries.size(), 6u) << log.RawLog();
    // Wine cuts long texts (near 300 characters) and marks the cut.
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "0123456789";
    EXPECT_EQ(entries[4].kind, EventKind::Error);
    EXPECT_TRUE(entries[4].truncated);
    EXPECT_GT(entries[4].text.size(), 250u);
    // rfind with position 0 matches only at the start, so this holds when the cut text is a prefix
    // of the 400 digits.
    EXPECT_EQ(longText.rfind(entries[4].text, 0), 0u) << entries[4];
    // The cut entry has been checked by itself; without it the other five can be compared exactly
    // and in order.
    entries.erase(entries.begin() + 4);
    const std::vector<EventLogEntry> expected = {
        {EventKind::Info, "probe started"},
        {EventKind::Error, "back\\slash \"quoted\"\ttab"},
        {EventKind::Warning, "line one\nline two"},
        {EventKind::Info, "caf\u00e9 cr\u00e8me"},
        {EventKind::Info, "probe stopping"},
    };
    EXPECT_EQ(entries, expected) << log.RawLog();
    EXPECT_TRUE(WaitForServiceState(prefix, "kvprobe", kServiceStopped));
    EXPECT_EQ(QueryServiceStatus(prefix, "kvprobe").win32ExitCode, 0u);
}

TEST(HarnessServices, StopAndExitCodeOfAServiceProcess) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    const std::string binary = "\"" + WinPath(ProbeExe("service")) + "\" serve wait";
    ASSERT_EQ(Sc(prefix, {"create", "kvwait", "binpath=", binary}).status, 0);
    // Set up before the service starts, so that the watch can catch the process from its beginning
    // and report its pid and exit code later.
    ServiceExitWatch watch(prefix, "kvwait", 30s);
    ASSERT_EQ(Sc(prefix, {"start", "kvwait"}).status, 0);
    ASSERT_TRUE(WaitForServiceState(prefix, "kvwait", kServiceRunning));
    ServiceStatus running = QueryServiceStatus(prefix, "kvwait");
    EXPECT_NE(running.pid, 0u);
    EXPECT_EQ(Net(prefix, {"start", "kvwait"}).status, 1);  // already running

    RunResult stop = Net(prefix, {"stop", "kvwait"});
    EXPECT_EQ(stop.status, 0) << stop;
    EXPECT_EQ(watch.Wait(), std::optional<long>(0));
    EXPECT_EQ(watch.Pid(), std::optional<uint32_t>(running.pid));
    EXPECT_TRUE(WaitForServiceState(prefix, "kvwait", kServiceStopped));

    ASSERT_EQ(Sc(prefix, {"delete", "kvwait"}).status, 0);
    ServiceStatus gone = QueryServiceStatus(prefix, "kvwait");
    EXPECT_FALSE(gone.exists);
    // 1060 is the Windows error for a service that does not exist.
    EXPECT_EQ(gone.openError, 1060u);
    EXPECT_EQ(QueryServiceConfig(prefix, "kvwait").openError, 1060u);
    RunResult query = Sc(prefix, {"query", "kvwait"});
    EXPECT_EQ(query.status, 1);
    EXPECT_EQ(query.out, "");
}

// Feeds fixed text to the parser, so no Wine program runs. In the surrogate case D83D and DE00
// join to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, one character. An entry without its closing
// quote is dropped, whereas one followed by dots is kept and marked as truncated.
TEST(HarnessEventLog, ParsesWineDebugLines) {
    struct Case {
        const char* name;
        std::string log;
        std::vector<EventLogEntry> expected;
    } cases[] = {
        {"kinds, with and without thread prefix",
         "0140:err:eventlog:ReportEventW L\"a\"\nwarn:eventlog:ReportEventW L\"b\"\n"
         "0030:0140:trace:eventlog:ReportEventW L\"c\"\n",
         {{EventKind::Error, "a"}, {EventKind::Warning, "b"}, {EventKind::Info, "c"}}},
        {"escapes", "err:eventlog:ReportEventW L\"\\\\ \\\" \\n \\r \\t \\00e9 \\20ac\"\n",
         {{EventKind::Error, "\\ \" \n \r \t \u00e9 \u20ac"}}},
        {"surrogate pair", "trace:eventlog:ReportEventW L\"\\d83d\\de00!\"\n",
         {{EventKind::Info, "\U0001F600!"}}},
        {"cut text", "err:eventlog:ReportEventW L\"abc\"...\n", {{EventKind::Error, "abc", true}}},
        {"empty text", "trace:eventlog:ReportEventW L\"\"\n", {{EventKind::Info, ""}}},
        {"other lines ignored",
         "00d4:trace:eventlog:ServiceMain starting Event Log Service\n"
         "trace:eventlog:ReportEventW 0x1,0x0001,0x0000,0x40000001,(nil),0x0001\n"
         "fixme:other:ReportEventW L\"x\"\n"
         "err:eventlog:ReportEventW L\"unterminated\n",
         {}},
        {"CRLF lines", "err:eventlog:ReportEventW L\"x\"\r\n", {{EventKind::Error, "x"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseEventLog(c.log), c.expected) << c.name;
}

// ---- the packed launcher --------------------------------------------------

// The stub with its shipped settings, packed and run in a folder without a
// Java runtime: it ends by itself, without a crash dump, with the
// no-runtime message and status -1.
TEST(Smoke, PackedStubRunsAndEnds) {
    TestDir dir;
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(Pack(exe, {"--main-class", "com.example.Main"}));
    RunResult r = RunWine(exe, {}, {.cwd = dir.path(), .timeout = 30s});
    EXPECT_FALSE(r.timedOut) << r;
    // -1 is the harness's mark for a killed program. The launcher's own -1 arrives as its low
    // byte, 255, which is checked below.
    EXPECT_NE(r.status, -1) << r;
    EXPECT_EQ(r.err.find("Unhandled"), std::string::npos) << r;
    EXPECT_EQ(r.err.find("wine:"), std::string::npos) << r;
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.Err(), "Unable to locate suitable Java Runtime Environment on this machine.\n") << r;
    EXPECT_EQ(r.out, "");
}

// The whole chain: the packed stub finds the test runtime at its shipped
// runtime path, starts the VM and calls main with the command-line
// arguments; the shipped settings send the Java output to app.log.
TEST(Smoke, LauncherRunsMainThroughTheTestRuntime) {
    TestDir dir;
    const std::string exe = dir.Path("app.exe");
    ASSERT_TRUE(Pack(exe, {"--main-class", "com.example.Main"}));
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    // The first line names the class with slashes, as the VM does, for the main class packed with
    // dots. The steps after it run in order and produce the lines expected in app.log.
    dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nprint-args\nprint-out done\n");
    RunResult r = RunWine(exe, {"a", "b c"}, {.cwd = dir.path(), .timeout = 30s});
    EXPECT_EQ(r.status, 0) << r << "\n--- transcript ---\n" << dir.Read("JRE/bin/client/fakejvm.transcript");
    // "b c" must arrive as one argument, hence argc=2 and not 3.
    EXPECT_EQ(NormalizeNewlines(dir.Read("app.log")), "argc=2\narg[0]=a\narg[1]=b c\ndone\n");
}

}  // namespace
}  // namespace kvtest
