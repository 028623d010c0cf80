// The windowed launcher (the stub linked for the windows subsystem) under
// Wine: messages go to a redirected standard error as the console launcher
// writes them, or else into one message box at the end of the run; Java's
// output without a console goes to the per-user log; ShowConsole=1 gives it a
// console of its own.
//
// Measured with Wine 8 and no X display: the process's window station is
// "WinSta0" with WSF_VISIBLE set and GetDesktopWindow is not null, so the
// launcher's visibility check lets the box through; MessageBoxW then returns
// -1 at once (error 1400) after Wine's dialog code has parsed the message box
// template, which WINEDEBUG=+dialog shows as one "Using message box font"
// line per box. A windows-subsystem program started from the shell gets the
// Linux descriptors as standard handles (a file as a disk file, a pipe as a
// pipe, /dev/null and a terminal as character devices); the process probe's
// "bare" command starts one with none, as Explorer does. AllocConsole returns
// TRUE and makes the standard handles character devices, but without a
// display the console has no renderer: writing to CONOUT$ fails (error 6), so
// nothing printed there can be read back.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;


// A windowed launcher (or, with windowed false, the console launcher packed
// the same way) of the test runtime's application.
struct Windowed {
    TestDir dir;
    std::string exe = dir.Path("app.exe");
    std::string transcriptPath = dir.Path("transcript.txt");
    std::string tracePath = dir.Path("trace.txt");

    bool Pack(const std::vector<std::string>& options, bool windowed = true, const std::string& name = "app.exe") {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        // The test application's settings (as PackTestApp gives them), each
        // replaced by the same option in `options` (pairs of option and value).
        std::vector<std::pair<std::string, std::string>> settings{
            {"--main-class", "com.example.Main"}, {"--class-path", "app.jar"}, {"--search-order", "0"},
            {"--stdout-mode", "0"}, {"--stderr-mode", "0"}, {"--app-options", ""}};
        for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
            bool replaced = false;
            for (auto& setting : settings)
                if (setting.first == options[i]) {
                    setting.second = options[i + 1];
                    replaced = true;
                }
            if (!replaced) settings.emplace_back(options[i], options[i + 1]);
        }
        std::vector<std::string> args;
        if (windowed) args.push_back("--windowed");
        for (const auto& [option, value] : settings) {
            args.push_back(option);
            args.push_back(value);
        }
        return kvtest::Pack(dir.Path(name), args);
    }
    RunOptions Options(const std::string& scenario, std::string winedebug = "-all") {
        dir.Write("scenario.txt", "class com/example/Main\n" + scenario);
        RunOptions o;
        o.cwd = dir.path();
        o.timeout = 60s;
        o.winedebug = winedebug;
        o.env = {{"KELVORA_FAKEJVM_SCENARIO", dir.Path("scenario.txt")},
                 {"KELVORA_FAKEJVM_TRANSCRIPT", transcriptPath},
                 {"KELVORA_TRACE", WinPath(tracePath)}};
        return o;
    }
    // Standard streams through pipes (redirected).
    RunResult Run(const std::string& scenario, const std::string& name = "app.exe") {
        return RunWine(dir.Path(name), {}, Options(scenario));
    }
    // Started as Explorer starts it: no standard handles at all. Wine's own
    // messages of the launcher still reach the probe's standard error.
    RunResult RunBare(const std::string& scenario, const std::string& winedebug = "-all") {
        return RunWine(ProbeExe("process"), {"bare", WinPath(exe)}, Options(scenario, winedebug));
    }
    std::string Trace() const { return NormalizeNewlines(ReadFile(tracePath)); }
};

int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The per-user log folder of a product in the shared prefix.
std::string UserLogFolder(const std::string& product) {
    for (const auto& user : fs::directory_iterator(SharedPrefix().DriveC() + "/users")) {
        const fs::path local = user.path() / "AppData" / "Local";
        if (fs::is_directory(local)) return (local / product / "logs").string();
    }
    return "";
}

// A failing run says the same, with the same status, from either launcher
// when standard error is redirected; no box is attempted.
TEST(Windowed, FailuresGoToARedirectedStandardErrorAsFromTheConsoleLauncher) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string scenario;
        std::string settingsFile;
    } cases[] = {
        {"no runtime", {"--jvm-path", "nowhere\\jvm.dll"}, "", ""},
        {"two messages: a log file that cannot be opened, then no main class",
         {"--stdout-mode", "1", "--stdout-log", "missing\\out.log"}, "nomain\n", ""},
        {"main throws", {}, "throw java/lang/IllegalStateException broken\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Windowed w;
        ASSERT_TRUE(w.Pack(c.options, true, "app.exe"));
        ASSERT_TRUE(w.Pack(c.options, false, "console.exe"));
        const RunResult windowed = w.Run(c.scenario, "app.exe");
        const std::string trace = w.Trace();
        const RunResult console = w.Run(c.scenario, "console.exe");
        EXPECT_FALSE(windowed.timedOut) << windowed;
        EXPECT_EQ(windowed.status, 255) << windowed;
        EXPECT_EQ(windowed.status, console.status) << windowed << console;
        EXPECT_EQ(windowed.Err(), console.Err()) << windowed << console;
        EXPECT_EQ(windowed.Out(), console.Out());
        EXPECT_FALSE(windowed.Err().empty());
        EXPECT_EQ(trace.find("message box"), std::string::npos) << trace;
    }
}

// Without standard handles the messages of a run are collected and shown in
// one box at the end, titled with the product name (else the executable's
// name), with the error icon; Wine without a display does not hold the run.
TEST(Windowed, WithoutStandardHandlesMessagesMakeOneBoxAndTheRunEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string title;
    } cases[] = {
        {"product name", {"--product-name", "Acme Orders"}, "Acme Orders"},
        {"executable name", {}, "app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Windowed w;
        std::vector<std::string> options = {"--stdout-mode", "1", "--stdout-log", "missing\\out.log"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(w.Pack(options));
        // A log file that cannot be opened, then a main class without main.
        const RunResult r = w.RunBare("nomain\n", "-all,+dialog");
        EXPECT_FALSE(r.timedOut) << r;  // a box nobody can press would hold the run here
        EXPECT_EQ(r.status, 255) << r;
        // One message box, not one per message.
        EXPECT_EQ(Count(r.err, "Using message box font"), 1) << r;
        const std::string trace = w.Trace();
        const std::string box = "message box \"" + c.title + "\" (error icon):\n";
        const std::size_t at = trace.find(box);
        ASSERT_NE(at, std::string::npos) << trace;
        const std::string body = trace.substr(at + box.size());
        const std::size_t log = body.find("  Error writing to file/directory: missing\\out.log\n");
        const std::size_t method = body.find("  Error locating method: main(java/lang/String[])");
        EXPECT_NE(log, std::string::npos) << body;
        EXPECT_NE(method, std::string::npos) << body;
        EXPECT_LT(log, method) << body;
        fs::remove_all(fs::path(UserLogFolder(c.title)).parent_path());
        EXPECT_EQ(Count(trace, "message box \""), 1) << trace;
    }
}

// Java's output without a console: each stream not sent to its log file and
// not redirected goes to %LOCALAPPDATA%\<product>\logs\<executable>.log,
// appended to, kept whole across runs; a log grown past 10 MiB is kept as
// <executable>.old.log and a new one begun.
TEST(Windowed, JavaOutputGoesToThePerUserLogUnlessRedirected) {
    const std::string product = "Kelvora Windowed Log Test";
    const std::string folder = UserLogFolder(product);
    ASSERT_FALSE(folder.empty());
    fs::remove_all(fs::path(folder).parent_path());
    const std::string scenario = "print-out hello out\nprint-err hello err\n";

    Windowed w;
    ASSERT_TRUE(w.Pack({"--product-name", product}));
    RunResult r = w.RunBare(scenario);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(NormalizeNewlines(ReadFile(folder + "/app.log")), "hello out\nhello err\n");
    r = w.RunBare(scenario);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(NormalizeNewlines(ReadFile(folder + "/app.log")), "hello out\nhello err\nhello out\nhello err\n");

    // Redirected streams stay where a script sent them.
    r = w.Run(scenario);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "hello out\n");
    EXPECT_EQ(r.Err(), "hello err\n");
    EXPECT_EQ(NormalizeNewlines(ReadFile(folder + "/app.log")), "hello out\nhello err\nhello out\nhello err\n");

    // Rotation.
    {
        std::string big(10 * 1024 * 1024 + 1, 'x');
        WriteFile(folder + "/app.log", big);
    }
    r = w.RunBare(scenario);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(fs::file_size(folder + "/app.old.log"), 10u * 1024 * 1024 + 1);
    EXPECT_EQ(NormalizeNewlines(ReadFile(folder + "/app.log")), "hello out\nhello err\n");

    // Stream mode 1 keeps its configured file; only the other stream goes to the user log.
    Windowed mixed;
    ASSERT_TRUE(mixed.Pack({"--product-name", product, "--stdout-mode", "1", "--stdout-log", "out.log"}, true,
                           "mixed.exe"));
    mixed.exe = mixed.dir.Path("mixed.exe");
    r = mixed.RunBare(scenario);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(NormalizeNewlines(mixed.dir.Read("out.log")), "hello out\n");
    EXPECT_EQ(NormalizeNewlines(ReadFile(folder + "/mixed.log")), "hello err\n");
    fs::remove_all(fs::path(folder).parent_path());
}

// ShowConsole=1: the launcher opens a console and the Java streams leave the
// redirection and the user log for it. (Wine without a display gives the
// console no renderer, so what reaches it cannot be read back; see above.)
TEST(Windowed, ShowConsoleOpensAConsoleForTheJavaStreams) {
    const std::string product = "Kelvora Windowed Console Test";
    const std::string folder = UserLogFolder(product);
    Windowed w;
    ASSERT_TRUE(w.Pack({"--product-name", product, "--settings-file", "app.ini"}));
    w.dir.Write("app.ini", "[Application Configuration]\nShowConsole=1\n");
    const RunResult r = w.Run("print-out to the console\nprint-err also there\n");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "");
    EXPECT_EQ(r.Err(), "");
    EXPECT_NE(w.Trace().find("console: opened for the Java streams"), std::string::npos) << w.Trace();
    EXPECT_FALSE(fs::exists(folder + "/app.log"));

    // Without the switch the same run prints on the redirected streams.
    w.dir.Write("app.ini", "[Application Configuration]\nShowConsole=0\n");
    const RunResult plain = w.Run("print-out to the console\nprint-err also there\n");
    EXPECT_EQ(plain.Out(), "to the console\n");
    EXPECT_EQ(plain.Err(), "also there\n");
}

// A windowed launcher installed as a service: its messages go to the event
// log as the console launcher's do (a service's window station is not one a
// person sees), and the service commands answer on redirected streams.
TEST(Windowed, AsAServiceMessagesGoToTheEventLog) {
    EventLogCapture log;
    ASSERT_TRUE(log.ok());
    Windowed w;
    ASSERT_TRUE(w.Pack({"--service-name", "KvWindowed", "--jvm-path", "nowhere\\jvm.dll", "--stdout-log",
                        w.dir.WinPath("out.log"), "--stderr-log", w.dir.WinPath("err.log")}));
    const RunResult installed = RunWine(w.exe, {"-install"}, {.cwd = w.dir.path(), .timeout = 60s, .prefix = &log.prefix()});
    ASSERT_EQ(installed.Out(), "Service installed: KvWindowed\n") << installed;

    ServiceExitWatch watch(log.prefix(), "KvWindowed", 30s);
    const RunResult start = Net(log.prefix(), {"start", "KvWindowed"});
    EXPECT_EQ(start.status, 0) << start;
    ASSERT_TRUE(log.WaitFor("failed to start")) << log.RawLog();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << log.RawLog();
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"The KvWindowed service has started.",
                                                     "Unable to locate suitable Java Runtime Environment on this machine.",
                                                     "The KvWindowed service failed to start."}))
        << log.RawLog();
    const RunResult removed = RunWine(w.exe, {"-uninstall"}, {.cwd = w.dir.path(), .timeout = 60s, .prefix = &log.prefix()});
    EXPECT_EQ(removed.Out(), "Service uninstalled: KvWindowed\n") << removed;
}

// The sample application's configuration as a windowed launcher: it runs
// (here with the test runtime as its Java) and keeps every line it prints.
TEST(Windowed, TheSampleRunsFromAWindowedLauncher) {
    TestDir dir;
    dir.CopyIn(FakeJvmDll(), "jre/bin/server/jvm.dll");
    const std::string exe = dir.Path("hello.exe");
    const RunResult packed = RunPack({"build", "--target", "win64", "--windowed", "--config",
                                      SourceDir() + "/examples/hello/kelvora.ini", "--product-name",
                                      "Kelvora Windowed Sample", "-o", exe});
    ASSERT_EQ(packed.status, 0) << packed;
    EXPECT_NE(Inspect(exe).find(", windowed (Windows launcher)"), std::string::npos);
    dir.Write("scenario.txt", "class com/example/hello/Hello\nprint-args\nprint-out Hello from a Java application started by Kelvora.\n");
    RunOptions o;
    o.cwd = dir.path();
    o.env = {{"KELVORA_FAKEJVM_SCENARIO", dir.Path("scenario.txt")},
             {"KELVORA_FAKEJVM_TRANSCRIPT", dir.Path("transcript.txt")}};
    const RunResult r = RunWine(ProbeExe("process"), {"bare", WinPath(exe), "first-arg"}, o);
    ASSERT_EQ(r.status, 0) << r << ReadFile(dir.Path("transcript.txt"));
    const std::string folder = UserLogFolder("Kelvora Windowed Sample");
    EXPECT_EQ(NormalizeNewlines(ReadFile(folder + "/hello.log")),
              "argc=2\narg[0]=--static-first\narg[1]=first-arg\nHello from a Java application started by Kelvora.\n");
    fs::remove_all(fs::path(folder).parent_path());
}

}  // namespace
}  // namespace kvtest
