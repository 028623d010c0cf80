// The launch sequence under Wine: settings read back from real string
// resources, the settings file beside the executable, the kinds of run the
// command line selects, the service-only and single-instance rules and the
// working-directory step. The test runtime stands in for Java.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// A packed launcher in its own folder, with the test runtime at the shipped
// runtime path and the Java streams on the console unless options say else.
struct CoreApp {
    TestDir dir;
    std::string exe = dir.Path("app.exe");

    bool Pack(const std::vector<std::string>& options, bool withRuntime = true) {
        if (withRuntime) dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        return PackTestApp(exe, options);
    }
    void Scenario(const std::string& steps) const {
        dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\n" + steps);
    }
    RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = dir.path();
        return RunWine(exe, args, options);
    }
    bool VmCreated() const {
        return dir.Read("JRE/bin/client/fakejvm.transcript").find("JNI_CreateJavaVM") != std::string::npos;
    }
};

// A string resource read with a 1024-character buffer comes back whole at
// every length around the buffer's growth steps.
TEST(WineLaunch, LongSettingTextsArriveWhole) {
    for (std::size_t length : {1022u, 1023u, 1024u, 1025u, 2047u, 2048u, 5000u}) {
        std::string message;
        for (std::size_t i = 0; message.size() < length; ++i) message += static_cast<char>('a' + i % 26);
        message.back() = '!';
        CoreApp app;
        ASSERT_TRUE(app.Pack({"--jvm-path", "nowhere\\jvm.dll", "--msg-no-runtime", message}, false));
        RunResult r = app.Run({});
        EXPECT_EQ(r.status, 255) << length << r;
        EXPECT_EQ(r.Err(), message + "\n") << length;
    }
    // A long option reaches the VM whole too.
    CoreApp app;
    const std::string value(1500, 'v');
    ASSERT_TRUE(app.Pack({"--jvm-options", "-Dkv.long=" + value + "end"}));
    app.Scenario("print-prop kv.long\n");
    RunResult r = app.Run({});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "kv.long=" + value + "end\n");
}

// The settings file is read beside the executable whatever the start
// directory; ShowConsole=1 comes last and cancels the log files.
TEST(WineLaunch, SettingsFileBesideTheExecutable) {
    CoreApp app;
    ASSERT_TRUE(app.Pack({"--settings-file", "app.ini", "--jvm-options", "-Dkv.src=table", "--app-options",
                          "from-table"}));
    app.Scenario("print-prop kv.src\nprint-args\n");
    app.dir.MakeDir("elsewhere");
    struct Case {
        const char* what;
        std::string ini;
        std::string out;     // console
        std::string logged;  // elsewhere/out.log
    } cases[] = {
        {"no file", "", "kv.src=table\nargc=1\narg[0]=from-table\n", ""},
        {"options",
         "[Application Configuration]\r\nJvmOptions = -Dkv.src=file\r\nAppOptions=\"from file\"\r\n",
         "kv.src=file\nargc=2\narg[0]=from\narg[1]=file\n", ""},
        {"empty value keeps the table's", "[application configuration]\nJvmOptions=\nappoptions=lower\n",
         "kv.src=table\nargc=1\narg[0]=lower\n", ""},
        {"log file", "[Application Configuration]\nStdOutFile=out.log\n", "",
         "kv.src=table\r\nargc=1\r\narg[0]=from-table\r\n"},
        {"ShowConsole cancels it", "[Application Configuration]\nShowConsole=1\nStdOutFile=out.log\n",
         "kv.src=table\nargc=1\narg[0]=from-table\n", ""},
        {"ShowConsole other than 1", "[Application Configuration]\nShowConsole=yes\nStdOutFile=out.log\n", "",
         "kv.src=table\r\nargc=1\r\narg[0]=from-table\r\n"},
    };
    for (const auto& c : cases) {
        if (c.ini.empty()) {
            std::remove(app.dir.Path("app.ini").c_str());
        } else {
            app.dir.Write("app.ini", c.ini);
        }
        std::remove(app.dir.Path("elsewhere/out.log").c_str());
        RunResult r = app.Run({}, {.cwd = app.dir.Path("elsewhere")});
        EXPECT_EQ(r.status, 0) << c.what << r;
        EXPECT_EQ(r.Out(), c.out) << c.what;
        EXPECT_EQ(app.dir.Read("elsewhere/out.log"), c.logged) << c.what;
    }
}

TEST(WineLaunch, ServiceOnlyRefusesAnOrdinaryRun) {
    CoreApp app;
    ASSERT_TRUE(app.Pack({"--service-name", "Demo", "--set", "1552=1"}));
    app.Scenario("print-out ran\n");
    RunResult r = app.Run({"arg"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "This program can only be run as a service.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(app.VmCreated());
}

TEST(WineLaunch, SecondInstanceOfTheSameMainClassIsRefused) {
    CoreApp app;
    ASSERT_TRUE(app.Pack({"--set", "1392=0"}));
    app.Scenario("print-out started\nsleep 30000\n");
    Process first = Start(app.exe, {}, {.cwd = app.dir.path()});
    ASSERT_TRUE(first.WaitForOutput("started")) << first.ErrSoFar();
    RunResult second = app.Run({});
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.Err(), "An instance of this program is already running.\n");
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(first.Running());
    first.Kill();

    // With the first one gone the name is free again.
    app.Scenario("print-out alone\n");
    RunResult third = app.Run({});
    EXPECT_EQ(third.status, 0) << third;
    EXPECT_EQ(third.Out(), "alone\n");
}

// A launcher whose own path passes 260 characters enters its folder, finds
// its runtime there, loads it and publishes its whole path. (Wine itself
// cannot start a program in a working directory that long, so the run starts
// in the test's folder, to which the launcher returns.)
TEST(WineLaunch, ALauncherDeeperThanThePathLimitStarts) {
    TestDir dir;
    std::string deep = "d";
    while (dir.WinPath(deep + "/app.exe").size() < 300) deep += "/" + std::string(30, 'd');
    dir.MakeDir(deep);
    dir.CopyIn(FakeJvmDll(), deep + "/JRE/bin/client/jvm.dll");
    dir.Write(deep + "/JRE/bin/client/fakejvm.scenario",
              "class com/example/Main\nprint-prop kelvora.exe.path\nprint-prop user.dir\nprint-args\n");
    const std::string exe = dir.Path(deep + "/app.exe");
    ASSERT_TRUE(PackTestApp(exe, {}));
    RunResult r = RunWine(exe, {"one"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "kelvora.exe.path=" + dir.WinPath(deep + "/app.exe") + "\nuser.dir=" + dir.WinPath() +
                           "\nargc=1\narg[0]=one\n")
        << r;
    EXPECT_EQ(r.Err(), "") << r;
}

TEST(WineLaunch, RemoverModeNeedsExactlyTheSwitchAndAProcessId) {
    CoreApp app;
    ASSERT_TRUE(app.Pack({}));
    app.Scenario("print-args\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;  // "" : remover mode, nothing runs
    } cases[] = {
        {{"-kvremovetemporaryjarfiles", "0"}, ""},
        {{"-kvremovetemporaryjarfiles", "not-a-number"}, ""},
        {{"-kvremovetemporaryjarfiles"}, "argc=1\narg[0]=-kvremovetemporaryjarfiles\n"},
        {{"-kvremovetemporaryjarfiles", "0", "x"}, "argc=3\narg[0]=-kvremovetemporaryjarfiles\narg[1]=0\narg[2]=x\n"},
        {{"-KVREMOVETEMPORARYJARFILES", "0"}, "argc=2\narg[0]=-KVREMOVETEMPORARYJARFILES\narg[1]=0\n"},
        {{"x", "-kvremovetemporaryjarfiles"}, "argc=2\narg[0]=x\narg[1]=-kvremovetemporaryjarfiles\n"},
    };
    for (const auto& c : cases) {
        std::remove(app.dir.Path("JRE/bin/client/fakejvm.transcript").c_str());
        RunResult r = app.Run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << r;
        EXPECT_EQ(r.Out(), c.out) << c.args.size() << " " << c.args[0];
        EXPECT_EQ(r.err, "") << r;
        EXPECT_EQ(app.VmCreated(), !c.out.empty()) << c.args.size() << " " << c.args[0];
    }
}

// Service switches count only as the first argument, exactly, and only with
// a service name configured; otherwise they are application arguments.
TEST(WineLaunch, ServiceSwitchesElsewhereAreApplicationArguments) {
    IsolatedPrefix prefix;  // a wrongly taken switch must not touch the shared services
    ASSERT_TRUE(prefix.ok());
    CoreApp named;
    ASSERT_TRUE(named.Pack({"--service-name", "KvDemo"}));
    named.Scenario("print-args\n");
    CoreApp unnamed;
    ASSERT_TRUE(unnamed.Pack({}));
    unnamed.Scenario("print-args\n");
    struct Case {
        const CoreApp* app;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {&named, {"app", "-install"}, "argc=2\narg[0]=app\narg[1]=-install\n"},
        {&named, {"-Install"}, "argc=1\narg[0]=-Install\n"},
        {&named, {"-uninstall "}, "argc=1\narg[0]=-uninstall \n"},
        {&unnamed, {"-install", "KvDemo"}, "argc=2\narg[0]=-install\narg[1]=KvDemo\n"},
        {&unnamed, {"-startlauncherinservicemode"}, "argc=1\narg[0]=-startlauncherinservicemode\n"},
    };
    for (const auto& c : cases) {
        RunResult r = c.app->Run(c.args, {.prefix = &prefix});
        EXPECT_EQ(r.status, 0) << c.args[0] << r;
        EXPECT_EQ(r.Out(), c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
    EXPECT_FALSE(QueryServiceStatus(prefix, "KvDemo").exists);
}

TEST(WineLaunch, WorkingDirectoryStep) {
    // Late form without returning to the start directory: a missing
    // directory fails the invocation (-1) after the VM was created.
    CoreApp late;
    ASSERT_TRUE(late.Pack({"--working-dir", "C:\\kv-no-such-dir", "--return-to-start-dir", "0"}));
    late.Scenario("print-out ran\n");
    RunResult r = late.Run({});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.Err().rfind("Error accessing file/directory: C:\\kv-no-such-dir\n\nReason: ", 0), 0u) << r;
    EXPECT_EQ(r.out, "");

    // Early form: the same failure stops the run before the VM exists.
    CoreApp early;
    ASSERT_TRUE(early.Pack({"--working-dir", "C:\\kv-no-such-dir", "--early-working-dir", "1"}));
    early.Scenario("print-out ran\n");
    r = early.Run({});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.Err().rfind("Error accessing file/directory: C:\\kv-no-such-dir\n\nReason: ", 0), 0u) << r;
    EXPECT_FALSE(early.VmCreated());

    // An existing working directory is where the log file lands; with the
    // shipped return-to-start flag it lands in the start directory instead.
    CoreApp work;
    work.dir.MakeDir("work");
    work.dir.MakeDir("start");
    ASSERT_TRUE(work.Pack({"--working-dir", work.dir.WinPath("work"), "--return-to-start-dir", "0",
                           "--stdout-mode", "1", "--stdout-log", "out.log"}));
    work.Scenario("print-out here\n");
    r = work.Run({}, {.cwd = work.dir.Path("start")});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(NormalizeNewlines(work.dir.Read("work/out.log")), "here\n");
    EXPECT_FALSE(work.dir.Exists("start/out.log"));

    CoreApp back;
    back.dir.MakeDir("work");
    back.dir.MakeDir("start");
    ASSERT_TRUE(back.Pack({"--working-dir", back.dir.WinPath("work"), "--stdout-mode", "1", "--stdout-log",
                           "out.log"}));
    back.Scenario("print-out here\n");
    r = back.Run({}, {.cwd = back.dir.Path("start")});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(NormalizeNewlines(back.dir.Read("start/out.log")), "here\n");
    EXPECT_FALSE(back.dir.Exists("work/out.log"));
}

}  // namespace
}  // namespace kvtest
