// The test runtime (tests/fakejvm) under Wine, driven by its small JNI host:
// it must do what the launcher relies on and refuse what a real runtime
// refuses, loudly for calls the launcher must never make.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

std::string HostExe() { return BuildDir() + "/win64/tests/fakejvm/host/fakejvm_host.exe"; }

// Couples what the process printed and returned with the call log that the test runtime wrote, so
// a test can check both sides of one run.
struct FakeRun {
    RunResult result;
    std::vector<std::string> transcript;
    // Compares whole lines, so a line that holds a process id, an object number or anything else
    // that varies has to be looked up with Find instead.
    bool Has(const std::string& line) const {
        return std::find(transcript.begin(), transcript.end(), line) != transcript.end();
    }
    // Index of the first line starting with `prefix`, or -1.
    long Find(const std::string& prefix) const {
        // A line shorter than the prefix compares as different and does not throw, because
        // position 0 is valid even in an empty string.
        for (size_t i = 0; i < transcript.size(); ++i)
            if (transcript[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
        // -1 sorts before any real index, so a check that one line comes before another also needs
        // proof that the first line is there at all.
        return -1;
    }
};

// Lets a failed check append `<< run` and show the process result together with the transcript,
// which usually tells at which call the run went wrong.
std::ostream& operator<<(std::ostream& os, const FakeRun& run) {
    os << run.result << "\n--- transcript ---\n";
    for (const std::string& line : run.transcript) os << line << "\n";
    return os;
}

// Runs the host on a copy of jvm.dll in `dir`, with the scenario beside it
// and the transcript in its default place.
FakeRun RunHost(const TestDir& dir, const std::string& scenario, const std::vector<std::string>& hostArgs,
                const RunOptions& options = {}) {
    if (!dir.Exists("jvm.dll")) dir.CopyIn(FakeJvmDll(), "jvm.dll");
    // The scenario is rewritten and the old transcript deleted before the start, so lines read
    // afterwards can come from this run alone. The result of the delete is ignored, since on a
    // first run there is nothing to delete.
    dir.Write("fakejvm.scenario", scenario);
    ::unlink(dir.Path("fakejvm.transcript").c_str());
    // The host takes the DLL as its first argument, in Windows form; the caller's arguments follow
    // in their given order.
    std::vector<std::string> args{dir.WinPath("jvm.dll")};
    args.insert(args.end(), hostArgs.begin(), hostArgs.end());
    RunOptions o = options;
    // Relative names in host arguments, such as both.log, then land in the test directory, where
    // the test can read them back. A caller that sets its own cwd keeps it.
    if (o.cwd.empty()) o.cwd = dir.path();
    FakeRun run;
    run.result = RunWine(HostExe(), args, o);
    // Read after RunWine has returned, when the log is complete. A run that sends its transcript
    // elsewhere is expected to give an empty list here.
    run.transcript = Lines(dir.Read("fakejvm.transcript"));
    return run;
}

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(FakeJvm, RunsTheScenarioAndRecordsEveryCall) {
    TestDir dir;
    // The scenario mixes a comment, one CRLF line end and an escaped tab to exercise the parser.
    // In the arguments, -X and -D become VM options, --prop becomes a System.setProperty call, and
    // what follows -- goes to main. The value v=w shows that a property is split at its first
    // equals sign.
    FakeRun run = RunHost(dir,
                          "# comment\n"
                          "class com/example/Main\r\n"
                          "print-args\n"
                          "print-prop from.option\n"
                          "print-prop from.call\n"
                          "print-prop never.set\n"
                          "write-out no line end|\n"
                          "print-err to\\tthe error stream\n",
                          {"-Xmx192m", "-Dfrom.option=caf\xc3\xa9", "--prop", "from.call=v=w", "--", "one",
                           "two words", "\xc3\xa9t\xc3\xa9"});
    ASSERT_EQ(run.result.status, 0) << run;
    // write-out adds no line end, so the host's next message continues the same line after the
    // bar.
    EXPECT_EQ(Lines(run.result.out),
              (std::vector<std::string>{"argc=3", "arg[0]=one", "arg[1]=two words", "arg[2]=\xc3\xa9t\xc3\xa9",
                                        "from.option=caf\xc3\xa9", "from.call=v=w", "never.set unset",
                                        "no line end|host: main finished with 0", "host: done"}));
    EXPECT_EQ(run.result.Err(), "to\tthe error stream\n");

    // Two options are counted because --prop is not one of them. The last argument is five bytes
    // in UTF-8 but three UTF-16 units, hence NewString length=3.
    for (const char* line : {
             "vm JNI_CreateJavaVM version=0x00010002 nOptions=2 ignoreUnrecognized=false",
             "vm option[0] \"-Xmx192m\"",
             "vm option[1] \"-Dfrom.option=caf\xc3\xa9\"",
             "vm JNI_CreateJavaVM -> 0 env1",
             "env1 CallStaticObjectMethod java/lang/System.setProperty(\"from.call\", \"v=w\") -> null",
             "env1 FindClass \"com/example/Main\" -> com/example/Main",
             "env1 NewString length=3 -> \"\xc3\xa9t\xc3\xa9\"",
             "env1 CallStaticVoidMethod com/example/Main.main([\"one\", \"two words\", \"\xc3\xa9t\xc3\xa9\"])",
             "app main#1 returns",
             "vm DetachCurrentThread env1 -> 0",
             "vm DestroyJavaVM -> 0",
             "vm unloaded",
         })
        EXPECT_TRUE(run.Has(line)) << line << "\n" << run;
    // The loop above has already shown that both lines exist; without that, a missing
    // DestroyJavaVM line would give -1 and pass.
    EXPECT_LT(run.Find("vm DestroyJavaVM -> 0"), run.Find("vm unloaded")) << run;
}

// What the launcher does wrong must fail the way a real runtime fails.
TEST(FakeJvm, RefusesWhatARealRuntimeRefuses) {
    struct Case {
        const char* what;
        const char* scenario;
        std::vector<std::string> args;
        // The number tells how far the host came: 11 for creating the VM, 12 for finding the
        // class, 13 for finding main, and 15 for a failure while preparing properties, streams or
        // the argument array.
        int status;          // the host's status for the failed step
        const char* output;  // expected in stdout + stderr
        // In the hook case the logged result is the length of the message: "fake VM refuses" has
        // 15 characters and the line end makes 16.
        const char* line;    // expected transcript line
    } cases[] = {
        {"unknown option", "class a/B\n", {"-Xbogus"}, 11, "Unrecognized option: -Xbogus",
         "vm JNI_CreateJavaVM -> -1"},
        {"bad heap size", "class a/B\n", {"-Xmx12q"}, 11, "Invalid maximum heap size: -Xmx12q",
         "vm JNI_CreateJavaVM -> -6"},
        {"refusing VM, message through the hook", "class a/B\ncreate-fail\n", {"--hooks"}, 11,
         "host vfprintf: fake VM refuses", "vm hook vfprintf \"fake VM refuses\\n\" -> 16"},
        {"dotted class name", "class a/B\n", {"--class", "a.B"}, 12,
         "Exception in thread \"main\" java.lang.NoClassDefFoundError: a.B",
         "env1 pending java.lang.NoClassDefFoundError: a.B"},
        {"class not in the scenario", "class a/B\n", {"--class", "a/C"}, 12,
         "java.lang.NoClassDefFoundError: a/C", "env1 FindClass \"a/C\" -> null"},
        {"wrong main signature", "class a/B\n", {"--class", "a/B", "--method", "main", "(Ljava/lang/String;)V"}, 13,
         "Exception in thread \"main\" java.lang.NoSuchMethodError: main",
         "env1 GetStaticMethodID a/B \"main\" \"(Ljava/lang/String;)V\" -> null"},
        {"no main method", "class a/B\nnomain\n", {"--class", "a/B"}, 13, "java.lang.NoSuchMethodError: main",
         "env1 pending java.lang.NoSuchMethodError: main"},
        {"log file in a missing directory", "class a/B\n", {"--class", "a/B", "--out", "no\\such\\dir\\a.log"}, 15,
         "java.io.FileNotFoundException: no\\such\\dir\\a.log (",
         "env1 NewObject java/io/FileOutputStream.<init>(\"no\\such\\dir\\a.log\", false) -> null (error 3)"},
        {"property refused", "class a/B\ndeny-prop kelvora.x\n", {"--class", "a/B", "--prop", "kelvora.x=1"}, 15,
         "java.security.AccessControlException: access denied (\"java.util.PropertyPermission\" \"kelvora.x\" "
         "\"write\")",
         "env1 CallStaticObjectMethod java/lang/System.setProperty(\"kelvora.x\", \"1\") -> null"},
        {"injected array failure", "class a/B\nfail SetObjectArrayElement 1\n", {"--class", "a/B", "--", "x", "y"},
         15, "java.lang.ArrayStoreException: injected failure", "env1 injected failure SetObjectArrayElement \"1\""},
    };
    for (const Case& c : cases) {
        TestDir dir;
        FakeRun run = RunHost(dir, c.scenario, c.args);
        EXPECT_EQ(run.result.status, c.status) << c.what << "\n" << run;
        // Both streams are joined because the text arrives by different ways: exception reports go
        // to the error stream, while a hook message is printed by the host.
        EXPECT_TRUE(Contains(run.result.Out() + run.result.Err(), c.output)) << c.what << "\n" << run;
        EXPECT_TRUE(run.Has(c.line)) << c.what << "\n" << run;
        // A complete run ends with this line, so its absence shows that the host stopped at the
        // failed step.
        EXPECT_FALSE(Contains(run.result.Out(), "host: done")) << c.what;
    }
}

// A call the launcher must never make ends the process at once.
TEST(FakeJvm, AbortsOnCallsTheLauncherMustNotMake) {
    struct Case {
        std::vector<std::string> args;
        // Expected twice: as the final transcript line, and on the error stream behind the prefix
        // "fakejvm: ".
        const char* line;
    } cases[] = {
        {{"--unexpected", "GetVersion"}, "env1 UNEXPECTED GetVersion"},
        {{"--unexpected", "NewStringUTF"}, "env1 UNEXPECTED NewStringUTF"},
        {{"--unexpected", "ExceptionOccurred"}, "env1 UNEXPECTED ExceptionOccurred"},
        {{"--skip-check"},
         "env1 MISUSE FindClass: called while an exception is pending (java.lang.NoClassDefFoundError)"},
    };
    for (const Case& c : cases) {
        TestDir dir;
        FakeRun run = RunHost(dir, "class com/example/Main\n", c.args);
        EXPECT_EQ(run.result.status, 3) << c.line << "\n" << run;  // abort()
        EXPECT_TRUE(Contains(run.result.Err(), std::string("fakejvm: ") + c.line)) << run;
        // The test for an empty transcript comes first because back() on an empty vector is
        // undefined; an empty one then fails as a plain mismatch.
        EXPECT_EQ(run.transcript.empty() ? "" : run.transcript.back(), c.line) << run;
        // The process has to end inside the forbidden call, so control must not come back to the
        // host.
        EXPECT_FALSE(Contains(run.result.Out(), "returned")) << run;
    }
}

TEST(FakeJvm, ExitEndsTheProcessThroughTheHookWhenThereIsOne) {
    struct Case {
        const char* scenario;
        bool hooks;
        // Only the low eight bits of an exit code reach the test, so exit -1 is seen as 255. With
        // deny-exit the call throws instead, and 14 is the host's status for an exception out of
        // main.
        int status;
        const char* lastLine;
    } cases[] = {
        {"class a/B\nprint-out before\nexit 7\nprint-out after\n", false, 7, "vm exit 7"},
        {"class a/B\nprint-out before\nexit 7\nprint-out after\n", true, 7, "vm hook exit 7"},
        {"class a/B\nprint-out before\nexit -1\n", false, 255, "vm exit -1"},
        {"class a/B\nprint-out before\ndeny-exit\nexit 7\nprint-out after\n", false, 14, "vm unloaded"},
    };
    for (const Case& c : cases) {
        TestDir dir;
        std::vector<std::string> args{"--class", "a/B"};
        if (c.hooks) args.push_back("--hooks");
        FakeRun run = RunHost(dir, c.scenario, args);
        EXPECT_EQ(run.result.status, c.status) << c.scenario << run;
        // Text printed before the exit must still arrive, so ending the process may not lose
        // buffered output.
        EXPECT_EQ(Lines(run.result.out).front(), "before") << run;
        EXPECT_FALSE(Contains(run.result.out, "after")) << run;
        // Comparing two booleans checks both directions: the hook must run when it was passed, and
        // its message must not appear when it was not.
        EXPECT_EQ(Contains(run.result.out, "host exit hook 7"), c.hooks) << run;
        // A denied exit leaves the process alive and the exception ends main, so here the report
        // on the error stream is what counts. In the other cases the exit itself has to be the
        // last thing logged.
        if (c.status == 14) {
            EXPECT_TRUE(Contains(run.result.Err(),
                                 "Exception in thread \"main\" java.lang.SecurityException: System.exit(7) denied\n"
                                 "\tat a.B.main(B.java)\n"))
                << run;
        } else {
            EXPECT_EQ(run.transcript.back(), c.lastLine) << run;
        }
    }
}

TEST(FakeJvm, DestroyWaitsForNonDaemonThreadsOnly) {
    TestDir dir;
    // The daemon's time is far longer than the other thread's, so it is still running when the
    // thread ends; if DestroyJavaVM waited for it too, the run would take that much longer.
    FakeRun run = RunHost(dir, "class a/B\nthread 300\ndaemon 60000\nprint-out main ends\n", {"--class", "a/B"});
    ASSERT_EQ(run.result.status, 0) << run;
    // "thread done" after the host's message shows that main had already returned while the thread
    // was running, and "host: done" after it shows that the host was held until the thread ended.
    EXPECT_EQ(Lines(run.result.out), (std::vector<std::string>{"main ends", "host: main finished with 0",
                                                                "thread done", "host: done"}));
    long waiting = run.Find("vm DestroyJavaVM waiting for 1 application thread(s)");
    long done = run.Find("app thread#1 done");
    long destroyed = run.Find("vm DestroyJavaVM -> 0");
    // Testing the first index against 0 is enough: the strict order then forces the other two to
    // be found as well.
    EXPECT_TRUE(waiting >= 0 && waiting < done && done < destroyed) << run;
    // Threads and daemons share one numbering, so the daemon started second is #2.
    EXPECT_TRUE(run.Has("app daemon#2 ended by DestroyJavaVM")) << run;
}

// The stop invocation: a second thread attaches and calls main again while
// the first call waits. The attach version decides whether the name is used,
// as in HotSpot.
TEST(FakeJvm, StopCallFromAnAttachedThread) {
    struct Case {
        const char* version;
        const char* javaName;
    } cases[] = {{"0x00010002", "Kelvora stopper thread"}, {"0x00010003", "Thread-0"}};
    for (const Case& c : cases) {
        TestDir dir;
        // The steps under [stop] belong to the second call of main, made by the attached thread;
        // the steps above them belong to the first call, which waits for it.
        FakeRun run = RunHost(dir,
                              "class a/B\nwait-stop 30000\nprint-out main ends\n"
                              "[stop]\nthrow java/lang/IllegalStateException stop refused\n",
                              {"--class", "a/B", "--stop", "halt now", "--attach-version", c.version});
        // The stopper's exception does not decide the process status: its 14 is reported in a line
        // of its own, while the first main ends normally.
        ASSERT_EQ(run.result.status, 0) << run;
        std::vector<std::string> out = Lines(run.result.out);
        // The two threads print independently, so the lines are searched for and no order between
        // them is assumed.
        EXPECT_NE(std::find(out.begin(), out.end(), "stopped by halt now"), out.end()) << run;
        EXPECT_NE(std::find(out.begin(), out.end(), "host: stopper finished with 14"), out.end()) << run;
        EXPECT_EQ(run.result.Err(), std::string("Exception in thread \"") + c.javaName +
                                        "\" java.lang.IllegalStateException: stop refused\n\tat a.B.main(B.java)\n");
        // The name passed is the same in both cases and only the resulting thread name differs:
        // version 0x00010002 keeps it, 0x00010003 yields Thread-0.
        EXPECT_TRUE(run.Has(std::string("vm AttachCurrentThread version=") + c.version +
                            " name=\"Kelvora stopper thread\" group=null -> 0 env2 thread=\"" + c.javaName + "\""))
            << run;
        // The single host argument "halt now" reaches main as two strings, split at the blank.
        EXPECT_TRUE(run.Has("app main#2 [\"halt\", \"now\"]")) << run;
        EXPECT_TRUE(run.Has("vm DetachCurrentThread env2 -> 0")) << run;
    }
}

TEST(FakeJvm, ExitFromTheStopperThreadEndsTheProcessWhileMainRuns) {
    TestDir dir;
    FakeRun run = RunHost(dir, "class a/B\nwait-stop 30000\nprint-out never\n", {"--class", "a/B", "--hooks",
                                                                                  "--exit-from-stopper"});
    EXPECT_EQ(run.result.status, 0) << run;
    // The whole output must be this one line: "never" would mean that main woke up, and a host
    // message would mean that the exit call had returned. Status 0 alone could not tell this from
    // a normal end.
    EXPECT_EQ(Lines(run.result.out), std::vector<std::string>{"host exit hook 0"}) << run;
    EXPECT_TRUE(run.Has("env2 CallStaticVoidMethod java/lang/System.exit(0)")) << run;
    EXPECT_EQ(run.transcript.back(), "vm hook exit 0") << run;
}

TEST(FakeJvm, OneFileForBothStreamsAndPathsFromTheEnvironment) {
    TestDir dir;
    dir.Write("elsewhere/s.scenario", "class a/B\nprint-out to out\nprint-err to err\nthrow a/Boom\n");
    // The scenario path is given in Linux form and the transcript path in Windows form, so both
    // kinds are exercised. The scenario beside the DLL holds no valid step, so using it by mistake
    // would show.
    FakeRun run = RunHost(dir, "this file is not used\n", {"--class", "a/B", "--out", "both.log", "--err", "both.log"},
                          {.env = {{"KELVORA_FAKEJVM_SCENARIO", dir.Path("elsewhere/s.scenario")},
                                   {"KELVORA_FAKEJVM_TRANSCRIPT", dir.WinPath("elsewhere/t.log")}}});
    EXPECT_EQ(run.result.status, 14) << run;
    EXPECT_TRUE(run.transcript.empty()) << "the default transcript was written";
    // Read as raw bytes, so the CRLF line ends are visible. The uncaught exception's report goes
    // to the same file, after the lines that main printed.
    EXPECT_EQ(dir.Read("both.log"),
              "to out\r\nto err\r\nException in thread \"main\" a.Boom\r\n\tat a.B.main(B.java)\r\n");
    std::vector<std::string> transcript = Lines(dir.Read("elsewhere/t.log"));
    // The number after @ differs between runs, so the line is matched by a part of it.
    long opened = std::count_if(transcript.begin(), transcript.end(), [](const std::string& l) {
        return l.find("NewObject java/io/FileOutputStream.<init>(\"both.log\", false) -> FileOutputStream@") !=
               std::string::npos;
    });
    // One name for both streams has to give one open file. Two separate ones, each opened without
    // append, would keep their own positions and write over each other.
    EXPECT_EQ(opened, 1);
    EXPECT_NE(std::find(transcript.begin(), transcript.end(), "vm scenario \"" + dir.WinPath("elsewhere/s.scenario") + "\""),
              transcript.end());
}

// The capture pipe's client end: a pipe name opens the existing pipe; after
// close-out the reader sees the end and later writes are dropped.
TEST(FakeJvm, StreamIntoANamedPipe) {
    TestDir dir;
    FakeRun run = RunHost(dir, "class a/B\nprint-out line one\nwrite-out partial\nclose-out\nprint-out dropped\n",
                          {"--class", "a/B", "--pipe-out"});
    ASSERT_EQ(run.result.status, 0) << run;
    // What main prints goes into the pipe and not to the host's own output, so it shows up only in
    // the host's quoted report. print-out adds CRLF and write-out adds nothing, which gives "line
    // one\r\npartial".
    EXPECT_EQ(Lines(run.result.out), (std::vector<std::string>{"host: main finished with 0",
                                                                "pipe: \"line one\\r\\npartial\"", "host: done"}));
    EXPECT_TRUE(run.Has("app System.out write dropped: closed")) << run;
    // The pipe name ends in a part that varies, so only its fixed beginning is looked up.
    long opened = run.Find("env1 NewObject java/io/FileOutputStream.<init>(\"\\\\.\\pipe\\fakejvm-host-");
    EXPECT_GE(opened, 0) << run;
}

TEST(FakeJvm, ABadScenarioStopsTheRunWithItsLine) {
    TestDir dir;
    FakeRun run = RunHost(dir, "class a/B\nprint-out ok\nfrobnicate\n", {"--class", "a/B"});
    EXPECT_EQ(run.result.status, 3) << run;
    EXPECT_TRUE(Contains(run.result.Err(), "fakejvm.scenario:3: unknown step 'frobnicate'")) << run;
}

}  // namespace
}  // namespace kvtest
