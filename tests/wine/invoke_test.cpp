// Application invocation, end to end: the packed win64 launcher under Wine
// runs the test runtime's scripted application. Arguments, system
// properties, log files, failures and the end of the run are checked through
// the launcher's output, its exit status and the runtime's transcript.
#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// A launcher with the test runtime at the shipped runtime path
// (JRE\bin\client\jvm.dll beside it).
struct App {
    TestDir dir;
    // Declared after dir on purpose: members are initialised in declaration order, and this
    // initialiser already calls dir.Path.
    std::string exe = dir.Path("app.exe");
    // Replaced by each Run, so Has, Starting and IndexOf answer for the latest run only.
    std::vector<std::string> transcript;

    // Packs the launcher: the scenario's main class, streams on the console
    // unless the options (pairs of option and value) say otherwise.
    bool Pack(const std::vector<std::string>& options) {
        // The runtime has to lie where the packed launcher looks for it. A test that does not pack
        // through this method must copy it there itself.
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        return PackTestApp(exe, options);
    }
    // Plays one scenario: writes the script, points the test runtime at it through the
    // environment, runs the launcher and then loads the transcript. The options are taken by value
    // because the two variables and a default directory are added to them.
    RunResult Run(const std::string& scenario, const std::vector<std::string>& args = {},
                  RunOptions options = {}) {
        // Each scenario gets the main class line in front, so the tests spell out only what the
        // application does. The file is overwritten by the next run.
        dir.Write("scenario.txt", "class com/example/Main\n" + scenario);
        // The counter gives each run a file of its own (transcript-0.txt, then transcript-1.txt),
        // so a second run of the same App never reads lines left by the first.
        std::string transcriptPath = dir.Path("transcript-" + std::to_string(runs++) + ".txt");
        options.env.push_back({"KELVORA_FAKEJVM_SCENARIO", dir.Path("scenario.txt")});
        options.env.push_back({"KELVORA_FAKEJVM_TRANSCRIPT", transcriptPath});
        // Log names given without a folder, such as both.log, are then found in the test
        // directory, where the tests read them back.
        if (options.cwd.empty()) options.cwd = dir.path();
        RunResult r = RunWine(exe, args, options);
        transcript = Lines(ReadFile(transcriptPath));
        return r;
    }
    // Compares whole lines; a test that knows only the beginning of a line uses Starting or
    // IndexOf.
    bool Has(const std::string& line) const {
        return std::find(transcript.begin(), transcript.end(), line) != transcript.end();
    }
    // The transcript lines that start with `prefix`, in order.
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : transcript)
            if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        return out;
    }
    // Position of the first line starting with the prefix, or -1. As -1 is less than any real
    // position, a missing line on the left of EXPECT_LT would count as "earlier". The tests that
    // chain several positions therefore assert first that the earliest one exists; a later line
    // that is missing then fails its own comparison.
    long IndexOf(const std::string& prefix) const {
        for (std::size_t i = 0; i < transcript.size(); ++i)
            if (transcript[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
        return -1;
    }
    // Joined into one text for the failure messages, where it shows how far the launcher came.
    std::string Transcript() const {
        std::string all;
        for (const std::string& line : transcript) all += line + "\n";
        return all;
    }
    int runs = 0;
};

// The array main receives is the static options followed by the command line, or by the app
// options when the command line is empty. With "--s1 --s2" static and "-debug" as app option, the
// argument x gives --s1, --s2, x, and -debug is dropped.
TEST(Invoke, ArgumentArrayFromStaticOptionsCommandLineAndAppOptions) {
    struct Case {
        const char* name;
        std::string staticOptions, appOptions;
        std::vector<std::string> commandLine;
        std::vector<std::string> expected;  // print-args output
    };
    const Case cases[] = {
        {"nothing at all", "", "", {}, {"argc=0"}},
        {"app options when no arguments", "", "-debug \"two words\"", {}, {"argc=2", "arg[0]=-debug", "arg[1]=two words"}},
        {"arguments replace app options", "", "-debug", {"a", "b c"}, {"argc=2", "arg[0]=a", "arg[1]=b c"}},
        {"static options always first", "--s1 --s2", "-debug", {"x"}, {"argc=3", "arg[0]=--s1", "arg[1]=--s2", "arg[2]=x"}},
        {"static options before app options", "--s1", "-debug", {}, {"argc=2", "arg[0]=--s1", "arg[1]=-debug"}},
        {"percent and non-ASCII text", "", "", {"100%s", "caf\xc3\xa9"}, {"argc=2", "arg[0]=100%s", "arg[1]=caf\xc3\xa9"}},
    };
    // A fresh App per case: the options under test are packed into the launcher, so they cannot be
    // changed between runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        ASSERT_TRUE(app.Pack({"--static-options", c.staticOptions, "--app-options", c.appOptions}));
        RunResult r = app.Run("print-args\n", c.commandLine);
        EXPECT_EQ(r.status, 0) << r << app.Transcript();
        // The whole output is compared, so a surplus argument or a stray line fails the case as
        // well.
        EXPECT_EQ(Lines(r.out), c.expected) << r;
    }
}

// Checks the properties from both sides: the application prints the values it sees, and the
// transcript shows which setProperty calls were made and in what order.
TEST(Invoke, SystemPropertiesAreSetInOrderBeforeTheMainClassIsLookedUp) {
    App app;
    ASSERT_TRUE(app.Pack({}));
    RunResult r = app.Run(
        "print-prop user.dir\nprint-prop kelvora.exe.path\nprint-prop kelvora.csidl.appdata\n"
        "print-prop kelvora.csidl.local.appdata\nprint-prop kelvora.csidl.personal\n"
        "print-prop kelvora.extract.path\nprint-prop kelvora.service.name\n");
    ASSERT_EQ(r.status, 0) << r << app.Transcript();
    std::vector<std::string> lines = Lines(r.out);
    // One line for each of the seven print-prop commands. It must be an ASSERT, since the checks
    // below index the vector up to 6.
    ASSERT_EQ(lines.size(), 7u) << r;
    // The shipped settings return to the start directory: the test's cwd.
    EXPECT_EQ(lines[0], "user.dir=" + app.dir.WinPath()) << r;
    EXPECT_EQ(lines[1], "kelvora.exe.path=" + WinPath(app.exe)) << r;
    // The user's folder name depends on the Wine prefix, so only the text on either side of it is
    // checked.
    EXPECT_NE(lines[2].find("kelvora.csidl.appdata=C:\\users\\"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\\AppData\\Roaming"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("\\AppData\\Local"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("kelvora.csidl.personal=C:\\users\\"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "kelvora.extract.path unset");  // no embedded archive
    EXPECT_EQ(lines[6], "kelvora.service.name unset");  // not a service run

    std::vector<std::string> names;
    for (const std::string& line : app.Starting("env1 CallStaticObjectMethod java/lang/System.setProperty(\"")) {
        // Takes the text between the first pair of quotes: the search finds the bracket and the
        // quote, +2 steps over both, and the next quote ends the name. A call beginning
        // setProperty("user.dir" yields user.dir.
        std::size_t start = line.find("(\"") + 2;
        names.push_back(line.substr(start, line.find('"', start) - start));
    }
    // Comparing the full list pins the order and also shows that the two properties printed as
    // unset were never passed to setProperty.
    EXPECT_EQ(names, (std::vector<std::string>{"user.dir", "kelvora.exe.path", "kelvora.csidl.appdata",
                                               "kelvora.csidl.local.appdata", "kelvora.csidl.personal"}));
    // Properties come before the main class is looked up.
    EXPECT_LT(app.IndexOf("env1 CallStaticObjectMethod java/lang/System.setProperty(\"kelvora.csidl.personal"),
              app.IndexOf("env1 FindClass \"com/example/Main\""));
}

TEST(Invoke, LogFilesAreTruncatedAndSharedWhenBothStreamsNameTheSameFile) {
    {
        SCOPED_TRACE("one file for both streams");
        App app;
        // Mode 1 sends a stream to its log file; both streams get the same name here.
        ASSERT_TRUE(app.Pack({"--stdout-mode", "1", "--stderr-mode", "1", "--stdout-log", "both.log",
                              "--stderr-log", "both.log"}));
        // Written before the run, so that the exact comparison below fails if the launcher appends
        // to the file instead of truncating it.
        app.dir.Write("both.log", "old content that must go away\n");
        RunResult r = app.Run("print-out to out\nprint-err to err\n");
        ASSERT_EQ(r.status, 0) << r << app.Transcript();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(NormalizeNewlines(app.dir.Read("both.log")), "to out\nto err\n");
        // The two counts work together: the first shows that only one stream was opened at all,
        // the second that it was opened on both.log with the append argument false. Two separate
        // streams on one file would each keep a position and could overwrite each other's output.
        EXPECT_EQ(app.Starting("env1 NewObject java/io/FileOutputStream.<init>").size(), 1u) << app.Transcript();
        EXPECT_EQ(app.Starting("env1 NewObject java/io/FileOutputStream.<init>(\"both.log\", false)").size(), 1u);
    }
    {
        SCOPED_TRACE("two files");
        App app;
        ASSERT_TRUE(app.Pack({"--stdout-mode", "1", "--stderr-mode", "1", "--stdout-log", "out.log",
                              "--stderr-log", "err.log"}));
        RunResult r = app.Run("print-out to out\nprint-err to err\n");
        ASSERT_EQ(r.status, 0) << r << app.Transcript();
        EXPECT_EQ(NormalizeNewlines(app.dir.Read("out.log")), "to out\n");
        EXPECT_EQ(NormalizeNewlines(app.dir.Read("err.log")), "to err\n");
        EXPECT_EQ(app.Starting("env1 NewObject java/io/FileOutputStream.<init>").size(), 2u) << app.Transcript();
    }
    {
        SCOPED_TRACE("only the error stream; capture mode means nothing on the console");
        App app;
        // Mode 2 is capture. Outside a service run it leaves stdout alone, so the line still
        // reaches the console and System.setOut is not called, while stderr goes to its log as
        // usual.
        ASSERT_TRUE(app.Pack({"--stdout-mode", "2", "--stderr-mode", "1", "--stderr-log", "err.log"}));
        RunResult r = app.Run("print-out to out\nprint-err to err\n");
        ASSERT_EQ(r.status, 0) << r << app.Transcript();
        EXPECT_EQ(r.Out(), "to out\n");
        EXPECT_EQ(NormalizeNewlines(app.dir.Read("err.log")), "to err\n");
        EXPECT_EQ(app.Starting("env1 CallStaticVoidMethod java/lang/System.setOut").size(), 0u);
        EXPECT_EQ(app.Starting("env1 CallStaticVoidMethod java/lang/System.setErr").size(), 1u);
    }
}

// Makes start-up fail at one step after another and checks that the launcher names the step in its
// last error line, ends with 255 and makes no further use of the VM.
TEST(Invoke, EachFailureIsReportedAndEndsTheRunWithMinusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string scenario;
        std::string lastErrLine;  // the launcher's message, after the Java error output
        std::string javaErr;      // a line the Java error stream shows first ("" : none)
    };
    // The failures come from a wrong option, from what the scripted main does, or from "fail" and
    // "deny-prop" lines that make the runtime refuse one operation. A fail line can single out one
    // call: with the arguments "one two", "fail NewString two" lets the first string through and
    // refuses the second.
    const Case cases[] = {
        {"main class missing", {"--main-class", "com.example.Missing"}, "", "Error locating class: com/example/Missing",
         "Exception in thread \"main\" java.lang.NoClassDefFoundError: com/example/Missing"},
        {"no main method", {}, "nomain\n", "Error locating method: main(java/lang/String[])",
         "Exception in thread \"main\" java.lang.NoSuchMethodError: main"},
        {"main throws", {}, "print-out started\nthrow java/lang/IllegalStateException broken state\n",
         "Error invoking method: main(java/lang/String[])",
         "Exception in thread \"main\" java.lang.IllegalStateException: broken state"},
        // (A log file that cannot be opened is reported and the console kept:
        // the real-Java suite shows it.)
        {"the log stream cannot be made", {"--stdout-mode", "1"}, "fail NewObject java/io/FileOutputStream\n",
         "Error instantiating object: java/io/FileOutputStream", ""},
        {"a property refused", {}, "deny-prop kelvora.exe.path\n", "Error invoking method: setProperty", ""},
        {"argument array refused", {"--app-options", "one"}, "fail NewObjectArray java/lang/String\n",
         "Error instantiating object: java/lang/String[]", ""},
        {"argument string refused", {"--app-options", "one two"}, "fail NewString two\n",
         "Error instantiating object: java/lang/String", ""},
        {"argument not stored", {"--app-options", "one two"}, "fail SetObjectArrayElement 1\n",
         "Error assigning string argument: two", ""},
        {"no System class for the streams", {"--stdout-mode", "1"}, "fail FindClass java/lang/System\n",
         "Error locating class: java/lang/System", ""},
        {"setErr missing", {"--stderr-mode", "1"}, "fail GetStaticMethodID setErr\n",
         "Error locating method: setErr", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        ASSERT_TRUE(app.Pack(c.options));
        RunResult r = app.Run(c.scenario);
        // The launcher ends with -1, of which the host keeps only the low eight bits: 255.
        EXPECT_EQ(r.status, 255) << r << app.Transcript();
        std::vector<std::string> err = Lines(r.err);
        // Stops here when nothing was reported, because front() and back() on an empty vector are
        // undefined.
        ASSERT_FALSE(err.empty()) << r;
        EXPECT_EQ(err.back(), c.lastErrLine) << r;
        if (!c.javaErr.empty()) {
            // The Java error output has to come first and the launcher's own message last, so the
            // two ends of the same output are checked.
            EXPECT_EQ(err.front(), c.javaErr) << r;
        }
        // The run ends at once: the VM is not destroyed, no JNI call is left
        // with an exception pending (the runtime would have aborted).
        EXPECT_FALSE(app.Has("vm DestroyJavaVM")) << app.Transcript();
        EXPECT_TRUE(app.Starting("env1 MISUSE").empty()) << app.Transcript();
    }
}

// A main that throws ends the run with setting 2464: -1 (255) in the shipped
// table, 1 in a new launcher (as java ends), or the status configured.
TEST(Invoke, AFailedMainEndsWithTheConfiguredStatus) {
    // The status column holds what the host sees. A configured 0 gives 255 rather than 0, so a
    // main that throws cannot pass for a success.
    struct Case {
        const char* what;
        bool asNew;
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {"shipped table", false, {}, 255},
        {"new launcher", true, {}, 1},
        {"shipped table, status 3", false, {"--main-failure-status", "3"}, 3},
        {"new launcher, status 0 is no failure status", true, {"--main-failure-status", "0"}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        App app;
        if (c.asNew) {
            // This branch does not go through App::Pack, which would otherwise copy the runtime.
            app.dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
            // A launcher made with "build" is told explicitly where the runtime lies; the path has
            // to match the copy made above.
            std::vector<std::string> args{"build",         "--target",   "win64", "-o", app.exe, "--main-class",
                                          "com.example.Main", "--class-path", "app.jar", "--jvm-path",
                                          "JRE\\bin\\client\\jvm.dll", "--search-order", "0"};
            // The case's options follow the common ones, so a case without options tests the
            // default of a new launcher.
            args.insert(args.end(), c.options.begin(), c.options.end());
            RunResult packed = RunPack(args);
            ASSERT_EQ(packed.status, 0) << packed;
        } else {
            ASSERT_TRUE(app.Pack(c.options));
        }
        RunResult r = app.Run("print-out started\nthrow java/lang/IllegalStateException broken state\n");
        EXPECT_EQ(r.status, c.status) << r << app.Transcript();
        // Shows that main really ran before it threw, so the status belongs to a failed main and
        // not to a failed start.
        EXPECT_EQ(r.Out(), "started\n") << r;
        EXPECT_EQ(Lines(r.err).back(), "Error invoking method: main(java/lang/String[])") << r;
    }
}

// The counterpart to the refused kelvora.exe.path above, which ends the run with 255: a refused
// kelvora.extract.path is only reported, and main still runs to status 0.
TEST(Invoke, ARefusedExtractionPathIsReportedAndTheApplicationStillRuns) {
    App app;
    app.dir.Write("payload.jar", "not really a jar");
    // An embedded file and an extraction location are needed here: without an embedded archive the
    // launcher does not set kelvora.extract.path, and there would be nothing to refuse.
    ASSERT_TRUE(app.Pack({"--embed", app.dir.Path("payload.jar"), "--extract-location", "1"}));
    RunResult r = app.Run("deny-prop kelvora.extract.path\nprint-out still running\n");
    EXPECT_EQ(r.status, 0) << r << app.Transcript();
    EXPECT_EQ(r.Out(), "still running\n");
    EXPECT_NE(r.Err().find("Error invoking method: setProperty\n"), std::string::npos) << r;
}

// The scripted application leaves a thread running when main returns. DestroyJavaVM waits for such
// threads, so "thread done" must still be printed, after "main returns", and the process must not
// end before that.
TEST(Invoke, TheRunEndsAfterTheApplicationsThreadsAndReleasesTheRuntime) {
    App app;
    ASSERT_TRUE(app.Pack({}));
    RunResult r = app.Run("thread 300\nprint-out main returns\n");
    ASSERT_EQ(r.status, 0) << r << app.Transcript();
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"main returns", "thread done"}));
    long mainReturns = app.IndexOf("app main#1 returns");
    long detach = app.IndexOf("vm DetachCurrentThread env1");
    long destroyed = app.IndexOf("vm DestroyJavaVM -> 0");
    long unloaded = app.IndexOf("vm unloaded");
    // Anchors the chain below: once this position is known to exist, a missing later line (-1)
    // fails its comparison.
    ASSERT_GE(mainReturns, 0) << app.Transcript();
    EXPECT_LT(mainReturns, detach);
    EXPECT_LT(detach, destroyed);
    EXPECT_LT(destroyed, unloaded);
    EXPECT_GT(app.IndexOf("app thread#1 done"), mainReturns);
}

// The exit happens inside main, so control never returns to the launcher: the status 7 passes
// through unchanged and the VM is not destroyed by the launcher.
TEST(Invoke, AnApplicationExitEndsTheRunWithItsStatus) {
    App app;
    ASSERT_TRUE(app.Pack({}));
    RunResult r = app.Run("print-out bye\nexit 7\n");
    EXPECT_EQ(r.status, 7) << r << app.Transcript();
    EXPECT_EQ(r.Out(), "bye\n");
    EXPECT_FALSE(app.Has("vm DestroyJavaVM"));
}

// ---- Stop work against a running application (the stop probe drives the
// launcher's code as the service does: main on a worker thread, the stop on
// another) ----

struct StopRun {
    RunResult result;
    std::vector<std::string> transcript;
    // Follows the same rule as App::IndexOf: the first match, or -1.
    long IndexOf(const std::string& prefix) const {
        for (std::size_t i = 0; i < transcript.size(); ++i)
            if (transcript[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
        return -1;
    }
    bool AnyStarting(const std::string& prefix) const { return IndexOf(prefix) >= 0; }
};
// Lets a failed check print the probe's output together with the transcript, which is needed to
// see how the two threads interleaved.
std::ostream& operator<<(std::ostream& os, const StopRun& run) {
    os << run.result << "\n--- transcript ---\n";
    for (const std::string& line : run.transcript) os << line << "\n";
    return os;
}

// Runs the stop probe instead of a packed launcher: the mode picks the sequence it plays, and the
// runtime is handed over as a path. The transcript is copied into the result because the directory
// is local to this call.
StopRun RunStopProbe(const std::string& mode, const std::string& scenario) {
    TestDir dir;
    dir.CopyIn(FakeJvmDll(), "jvm.dll");
    dir.Write("scenario.txt", "class com/example/Main\n" + scenario);
    StopRun run;
    run.result = RunWine(ProbeExe("stop"), {mode, dir.WinPath("jvm.dll")},
                         {.env = {{"KELVORA_FAKEJVM_SCENARIO", dir.Path("scenario.txt")},
                                  {"KELVORA_FAKEJVM_TRANSCRIPT", dir.Path("transcript.txt")}},
                          .cwd = dir.path()});
    run.transcript = Lines(dir.Read("transcript.txt"));
    return run;
}

TEST(StopWork, TheStopInvocationCallsMainAgainOnAnAttachedThreadAndTheReleaseWaitsForIt) {
    // The lines after [stop] script the second call of main. Its sleep keeps the stopper thread
    // busy after the first main has been told to stop, so a release that did not wait would
    // destroy the VM before "stop work done".
    StopRun run = RunStopProbe("invocation",
                               "print-out started\nwait-stop 20000\n[stop]\nsleep 500\nprint-out stop work done\n");
    ASSERT_EQ(run.result.status, 0) << run;
    std::vector<std::string> out = Lines(run.result.out);
    // The first main and the stopper run on different threads, so the order of these three lines
    // is not fixed and each is only searched for. "released" must come last.
    EXPECT_NE(std::find(out.begin(), out.end(), "stopped by stop now"), out.end()) << run;
    EXPECT_NE(std::find(out.begin(), out.end(), "stop invocation returned true"), out.end()) << run;
    EXPECT_NE(std::find(out.begin(), out.end(), "main returned true"), out.end()) << run;
    EXPECT_EQ(out.back(), "released") << run;

    // Attached under its name, its own JNIEnv, and detached before the VM
    // goes. The minimum version 0x00010003 is no JNI version, so the stopper
    // attaches with JNI_VERSION_1_2 (HotSpot would ignore the name otherwise).
    long attach = run.IndexOf(
        "vm AttachCurrentThread version=0x00010002 name=\"Kelvora stopper thread\" group=null -> 0 env2");
    long secondMain = run.IndexOf("env2 CallStaticVoidMethod com/example/Main.main([\"stop\", \"now\"])");
    long stopperDetach = run.IndexOf("vm DetachCurrentThread env2 -> 0");
    long destroyed = run.IndexOf("vm DestroyJavaVM -> 0");
    ASSERT_GE(attach, 0) << run;
    EXPECT_LT(attach, secondMain) << run;
    EXPECT_LT(secondMain, stopperDetach) << run;
    EXPECT_LT(stopperDetach, destroyed) << run;
    // The order of calls alone would not show that the stop work was finished; this line does.
    EXPECT_LT(run.IndexOf("app print-out \"stop work done\""), destroyed) << run;
    // The attached form sets the properties again but leaves the streams.
    EXPECT_TRUE(run.AnyStarting("env2 CallStaticObjectMethod java/lang/System.setProperty(\"user.dir\"")) << run;
    EXPECT_FALSE(run.AnyStarting("env2 CallStaticVoidMethod java/lang/System.set")) << run;
    EXPECT_FALSE(run.AnyStarting("env1 MISUSE") || run.AnyStarting("env2 MISUSE")) << run;
}

// The stopper, seen as env2, calls System.exit(0) while main is still waiting. The process ends
// there, so "never" is not printed and the status is the 0 passed to exit.
TEST(StopWork, StopByExitEndsTheProcessWithZeroWhileMainRuns) {
    StopRun run = RunStopProbe("exit", "print-out started\nwait-stop 60000\nprint-out never\n");
    EXPECT_EQ(run.result.status, 0) << run;
    EXPECT_EQ(run.result.Out(), "started\n") << run;
    EXPECT_GE(run.IndexOf("env2 CallStaticVoidMethod java/lang/System.exit(0)"), 0) << run;
    EXPECT_GE(run.IndexOf("vm exit 0"), 0) << run;
}

TEST(StopWork, AStopBeforeTheVmExistsOrAfterItsReleaseNeverTouchesIt) {
    StopRun run = RunStopProbe("after", "print-out ran\n");
    ASSERT_EQ(run.result.status, 0) << run;
    // All three stop attempts answer false: one before the VM is created, two after it is
    // released. The exact list also shows that the normal run in between is not disturbed.
    EXPECT_EQ(Lines(run.result.out),
              (std::vector<std::string>{"stop before the VM: false", "ran", "main returned true", "released",
                                        "stop after the release: false",
                                        "stop invocation after the release: false"}))
        << run;
    EXPECT_EQ(run.result.err, "") << run;  // refused silently
    // An attach line would mean that a stop had reached for the VM although it was not there to be
    // used.
    EXPECT_FALSE(run.AnyStarting("vm AttachCurrentThread")) << run;
    EXPECT_FALSE(run.AnyStarting("vm MISUSE")) << run;
}

// ---- Service mode: capture and the failure report with details ----
// The stop probe runs start-up and invocation in service mode with an event
// source of its own; Wine writes each event to the probe's stderr.

struct ServiceRun {
    StopRun run;
    std::vector<EventLogEntry> events;
};

// Like RunStopProbe, but in service mode. The two modes apply to stdout and stderr: "2" captures a
// stream, "0" leaves it on the console.
ServiceRun RunServiceProbe(const std::string& outMode, const std::string& errMode, const std::string& scenario) {
    TestDir dir;
    dir.CopyIn(FakeJvmDll(), "jvm.dll");
    dir.Write("scenario.txt", "class com/example/Main\n" + scenario);
    ServiceRun s;
    // The debug setting silences Wine's other channels and keeps the event log, because the events
    // are parsed from the same stderr.
    s.run.result = RunWine(ProbeExe("stop"), {"service", dir.WinPath("jvm.dll"), outMode, errMode},
                           {.env = {{"KELVORA_FAKEJVM_SCENARIO", dir.Path("scenario.txt")},
                                    {"KELVORA_FAKEJVM_TRANSCRIPT", dir.Path("transcript.txt")}},
                            .cwd = dir.path(),
                            .winedebug = "-all,+eventlog"});
    s.run.transcript = Lines(dir.Read("transcript.txt"));
    s.events = ParseEventLog(s.run.result.err);
    return s;
}

std::ostream& operator<<(std::ostream& os, const ServiceRun& s) {
    os << s.run << "--- events ---\n";
    for (const EventLogEntry& e : s.events) os << e << "\n";
    return os;
}

// The captured output of both streams is attached to the first failure report. The "50%s" must
// come back unchanged, which shows that captured text is not used as a format string.
TEST(ServiceCapture, AFailureReportCarriesTheCapturedOutputOnceAsDetails) {
    ServiceRun s = RunServiceProbe("2", "2",
                                   "print-out out 50%s\nprint-err err line\n"
                                   "print-prop kelvora.service.name\nprint-prop kelvora.service.starttype\n"
                                   "throw java/lang/IllegalStateException boom\n");
    EXPECT_EQ(s.run.result.status, 4) << s;
    const std::string details =
        "out 50%s\r\nerr line\r\nkelvora.service.name=Probe Service\r\nkelvora.service.starttype=0\r\n"
        "Exception in thread \"main\" java.lang.IllegalStateException: boom\r\n"
        "\tat com.example.Main.main(Main.java)\r\n";
    // Must be an ASSERT: the checks below index both events.
    ASSERT_EQ(s.events.size(), 2u) << s;
    EXPECT_EQ(s.events[0],
              (EventLogEntry{EventKind::Error, "Error invoking method: main(java/lang/String[])\n\nDetails:\n" + details}))
        << s;
    // The buffer was emptied by the first report: the second has no details.
    EXPECT_EQ(s.events[1], (EventLogEntry{EventKind::Error, "second report"})) << s;
    // Both streams share one PrintStream on the pipe.
    std::vector<std::string> opened;
    // rfind with position 0 only tries a match at the start of the line, so this selects the lines
    // beginning with the prefix.
    for (const std::string& line : s.run.transcript)
        if (line.rfind("env1 NewObject java/io/FileOutputStream.<init>(", 0) == 0) opened.push_back(line);
    ASSERT_EQ(opened.size(), 1u) << s;
    // Without the C++ escapes the text is \\.\pipe\, the Windows namespace for named pipes: Java
    // opens the capture pipe by name like a file.
    EXPECT_NE(opened[0].find("(\"\\\\.\\pipe\\"), std::string::npos) << s;
}

TEST(ServiceCapture, NothingCapturedMeansTheReaderSaysSoAndThePlainReportFollows) {
    // Only stdout is captured; the exception goes to the (console) error stream.
    ServiceRun s = RunServiceProbe("2", "0", "throw java/lang/IllegalStateException quiet\n");
    EXPECT_EQ(s.run.result.status, 4) << s;
    ASSERT_EQ(s.events.size(), 3u) << s;
    // Only the beginning is fixed; the reason that follows is left out of the comparison.
    EXPECT_EQ(s.events[0].text.rfind("Internal error RC0000050\n\nReason: ", 0), 0u) << s;
    // With nothing captured the report ends after its message, without a "Details:" part.
    EXPECT_EQ(s.events[1], (EventLogEntry{EventKind::Error, "Error invoking method: main(java/lang/String[])"})) << s;
    EXPECT_EQ(s.events[2], (EventLogEntry{EventKind::Error, "second report"})) << s;
}

// The same refused FileOutputStream ends the run when a log file was asked for (mode 1). For
// capture it only costs the details: main still runs, and its own failure is what gets reported.
TEST(ServiceCapture, APipeJavaCannotOpenTurnsCaptureOffSilently) {
    ServiceRun s = RunServiceProbe("2", "2",
                                   "fail NewObject java/io/FileOutputStream\n"
                                   "throw java/lang/IllegalStateException late\n");
    EXPECT_EQ(s.run.result.status, 4) << s;
    // No message about the failed redirection, no capture, no details.
    ASSERT_EQ(s.events.size(), 2u) << s;
    EXPECT_EQ(s.events[0], (EventLogEntry{EventKind::Error, "Error invoking method: main(java/lang/String[])"})) << s;
    EXPECT_EQ(s.events[1], (EventLogEntry{EventKind::Error, "second report"})) << s;
    // The refusal comes before the main class is looked up, so the lookup shows that the launcher
    // carried on after it.
    EXPECT_LT(s.run.IndexOf("env1 injected failure NewObject"), s.run.IndexOf("env1 FindClass \"com/example/Main\"")) << s;
}

}  // namespace
}  // namespace kvtest
