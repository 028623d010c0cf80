// JVM start-up under Wine: "PATH" made to reach the runtime's directories,
// the option array the VM receives, and every failure before the VM runs.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

constexpr const char* kCompiler = "/usr/bin/x86_64-w64-mingw32-gcc";
constexpr const char* kNoRuntime = "Unable to locate suitable Java Runtime Environment on this machine.\n";

// Runtime libraries the test runtime cannot stand in for, built from C at
// test time: one that needs a DLL of its own (found only through "PATH"),
// one without the invocation interface, one with half of it.
constexpr const char* kDependencySource = "__declspec(dllexport) int kv_dependency(void) { return 42; }\n";
constexpr const char* kDependentRuntimeSource =
    "#include <stdio.h>\n"
    "__declspec(dllimport) int kv_dependency(void);\n"
    "__declspec(dllexport) int JNI_CreateJavaVM(void** vm, void** env, void* args) {\n"
    "    fprintf(stderr, \"dependency answered %d\\n\", kv_dependency());\n"
    "    fflush(stderr);\n"
    "    return -1;\n"
    "}\n"
    "__declspec(dllexport) int JNI_GetDefaultJavaVMInitArgs(void* args) { return -1; }\n";
constexpr const char* kCreateOnlySource =
    "__declspec(dllexport) int JNI_CreateJavaVM(void** vm, void** env, void* args) { return -1; }\n";

// Builds tools/<name>.dll; fails the test when the compiler does.
std::string BuildDll(const TestDir& tools, const std::string& name, const std::string& source,
                     const std::vector<std::string>& inputs = {}) {
    tools.Write(name + ".c", source);
    std::vector<std::string> argv{kCompiler, "-shared", "-O1", "-o", tools.Path(name + ".dll"), tools.Path(name + ".c")};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    RunResult r = RunHost(argv);
    EXPECT_EQ(r.status, 0) << r;
    return tools.Path(name + ".dll");
}

std::string PackLauncher(const TestDir& dir, const std::vector<std::string>& more) {
    const std::string exe = dir.Path("app.exe");
    std::vector<std::string> args{"--main-class", "com.example.Main", "--app-options", ""};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_TRUE(Pack(exe, args));
    return exe;
}

TEST(WineStart, PathReachesEveryAncestorOfTheRuntime) {
    TestDir tools;
    const std::string dependency = BuildDll(tools, "kvdep", kDependencySource);
    const std::string runtime = BuildDll(tools, "jvm", kDependentRuntimeSource, {dependency});
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char* jvmPath;     // as configured; "" for the absolute path
        const char* dependency;  // folder of kvdep.dll
        bool loads;
    };
    const Case cases[] = {
        {"JRE\\bin\\client\\jvm.dll", "JRE/bin/client", true},
        {"JRE\\bin\\client\\jvm.dll", "JRE/bin", true},
        {"JRE\\bin\\client\\jvm.dll", "JRE", true},
        {"JRE/bin/client/jvm.dll", "JRE/bin", true},  // '/' written, '\' in "PATH"
        {"", "JRE", true},
        {"JRE\\bin\\client\\jvm.dll", "elsewhere", false},
    };
    for (const Case& c : cases) {
        TestDir dir;
        const std::string jvmPath = *c.jvmPath ? c.jvmPath : dir.WinPath("JRE/bin/client/jvm.dll");
        SCOPED_TRACE(jvmPath + " with the dependency in " + c.dependency);
        const std::string exe = PackLauncher(dir, {"--jvm-path", jvmPath, "--search-order", "0"});
        dir.CopyIn(runtime, "JRE/bin/client/jvm.dll");
        dir.CopyIn(dependency, std::string(c.dependency) + "/kvdep.dll");
        RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(r.Out(), "") << r;
        if (c.loads) {
            EXPECT_EQ(r.Err(), "dependency answered 42\nUnable to create JVM instance using " + jvmPath + "\n") << r;
        } else {
            EXPECT_EQ(r.Err(), "Unable to load JVM: " + jvmPath + "\n") << r;
        }
    }
}

TEST(WineStart, EachFailureBeforeTheVmRunsEndsWith255) {
    TestDir tools;
    const std::string noInterface = BuildDll(tools, "kvdep", kDependencySource);
    const std::string createOnly = BuildDll(tools, "createonly", kCreateOnlySource);
    ASSERT_FALSE(HasFailure());

    enum class Runtime { None, Text, NoInterface, CreateOnly, Fake };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Runtime runtime;
        const char* scenario;
        std::string expected;  // the whole standard error, or its start when prefixOnly
        bool prefixOnly;
    };
    const Case cases[] = {
        {"no runtime", {"--search-order", ""}, Runtime::Fake, "", kNoRuntime, false},
        {"not a library", {}, Runtime::Text, "", "Unable to load JVM: JRE\\bin\\client\\jvm.dll\n", false},
        {"no invocation interface", {}, Runtime::NoInterface, "",
         "Unable to locate JNI interfaces in JRE\\bin\\client\\jvm.dll\n", false},
        {"half the invocation interface", {}, Runtime::CreateOnly, "",
         "Unable to locate JNI interfaces in JRE\\bin\\client\\jvm.dll\n", false},
        {"the VM refuses", {}, Runtime::Fake, "create-fail\n",
         "fake VM refuses\nUnable to create JVM instance using JRE\\bin\\client\\jvm.dll\n", false},
        {"an option the VM does not know", {"--jvm-options", "-Xmx64m -Xbogus"}, Runtime::Fake, "",
         "Unrecognized option: -Xbogus\nUnable to create JVM instance using JRE\\bin\\client\\jvm.dll\n", false},
        {"an early working directory that is missing",
         {"--early-working-dir", "1", "--working-dir", "missing dir"}, Runtime::Fake, "",
         "Error accessing file/directory: missing dir\n\nReason: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        // No class path and only the configured runtime path, unless the case says otherwise.
        std::vector<std::string> options = c.options;
        for (const auto& [option, value] : {std::pair{"--class-path", ""}, std::pair{"--search-order", "0"}}) {
            if (std::find(options.begin(), options.end(), option) == options.end()) {
                options.insert(options.end(), {option, value});
            }
        }
        const std::string exe = PackLauncher(dir, options);
        switch (c.runtime) {
            case Runtime::None: break;
            case Runtime::Text: dir.Write("JRE/bin/client/jvm.dll", "not a library\r\n"); break;
            case Runtime::NoInterface: dir.CopyIn(noInterface, "JRE/bin/client/jvm.dll"); break;
            case Runtime::CreateOnly: dir.CopyIn(createOnly, "JRE/bin/client/jvm.dll"); break;
            case Runtime::Fake:
                dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
                dir.Write("JRE/bin/client/fakejvm.scenario", std::string("class com/example/Main\n") + c.scenario);
                break;
        }
        RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(r.Out(), "") << r;
        if (c.prefixOnly) {
            EXPECT_EQ(r.Err().rfind(c.expected, 0), 0u) << r;
        } else {
            EXPECT_EQ(r.Err(), c.expected) << r;
        }
    }
}

// A relative path below dir whose Windows form has `length` characters,
// in folders of at most 100.
std::string DeepFolder(const TestDir& dir, std::size_t length) {
    std::string relative;
    std::size_t now = dir.WinPath().size();
    while (now < length) {
        const std::size_t part = std::min<std::size_t>(100, length - now - 1);
        relative += (relative.empty() ? "" : "/") + std::string(part, 'd');
        now += part + 1;
    }
    return relative;
}

// A class path directory past the old limit of 260 characters is listed and
// its jars reach the VM. (A listing pattern past the launcher's 4095 bytes is
// refused, see SeamDirListing; Linux cannot hold such a folder for Wine.)
TEST(WineStart, ClassPathFoldersPastTheOldPathLimitAreListed) {
    for (const std::size_t length : {257, 1200}) {
        SCOPED_TRACE(length);
        TestDir dir;
        const std::string relative = DeepFolder(dir, length);
        ASSERT_EQ(dir.WinPath(relative).size(), length);
        dir.MakeDir(relative);
        dir.Write(relative + "/a.jar", "");
        const std::string exe = PackLauncher(dir, {"--class-path", dir.WinPath(relative), "--search-order", "0",
                                                    "--stdout-mode", "0"});
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nopen-option-paths java.class.path\n");
        RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), "java.class.path[0] exists\njava.class.path[1] exists\n") << r;
    }
}

// Links back to a directory being listed (Wine shows a Unix symbolic link
// as the directory it leads to, as Windows does a junction) are not entered
// again: the start goes on with each archive listed once per way down.
TEST(WineStart, ClassPathDirectoryLoopsAreListedOnce) {
    TestDir dir;
    dir.Write("plugins/a.jar", "");
    dir.Write("plugins/sub/b.jar", "");
    namespace fs = std::filesystem;
    fs::create_directory_symlink(".", dir.path() + "/plugins/self");
    fs::create_directory_symlink(".", dir.path() + "/plugins/twin");
    fs::create_directory_symlink("..", dir.path() + "/plugins/sub/up");
    const std::string exe = PackLauncher(
        dir, {"--class-path", "plugins", "--search-order", "0", "--stdout-mode", "0", "--stderr-mode", "0"});
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nprint-prop java.class.path\n");
    RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "java.class.path=" + dir.WinPath("plugins") + ";" + dir.WinPath("plugins/a.jar") + ";" +
                           dir.WinPath("plugins/sub/b.jar") + "\n")
        << r;
}

TEST(WineStart, ConsoleVmGetsTheOptionStringWithoutHooks) {
    TestDir dir;
    // The shipped options, class path and runtime path.
    const std::string exe = PackLauncher(dir, {"--stdout-mode", "0", "--stderr-mode", "0"});
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nprint-prop java.class.path\n");
    for (const char* file : {"plugins/a.jar", "plugins/B.JAR", "plugins/notes.txt", "plugins/sub/c.zip",
                             "plugins/x.jar/d.jar", "plugins/y.jar.txt"}) {
        dir.Write(file, "");
    }
    RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r;
    // Every entry absolute against the executable's directory, current when
    // the VM is created; user.dir names the start directory main runs in.
    std::string classPath = dir.WinPath("app.jar");
    for (int i = 1; i <= 9; ++i) classPath += ";" + dir.WinPath("lib/lib" + std::to_string(i) + ".jar");
    for (const char* entry : {"plugins", "plugins/a.jar", "plugins/B.JAR", "plugins/sub/c.zip", "plugins/x.jar/d.jar"})
        classPath += ";" + dir.WinPath(entry);
    EXPECT_EQ(r.Out(), "java.class.path=" + classPath + "\n") << r;
    const std::vector<std::string> transcript = Lines(dir.Read("JRE/bin/client/fakejvm.transcript"));
    std::vector<std::string> options;
    for (const std::string& line : transcript) {
        if (line.rfind("vm JNI_CreateJavaVM version", 0) == 0 || line.rfind("vm option[", 0) == 0) {
            options.push_back(line);
        }
    }
    EXPECT_EQ(options, (std::vector<std::string>{
                           "vm JNI_CreateJavaVM version=0x00010002 nOptions=4 ignoreUnrecognized=false",
                           "vm option[0] \"-Xmx192m\"",
                           "vm option[1] \"-Dsun.java2d.accthreshold=5000\"",
                           "vm option[2] \"-Djava.class.path=" + classPath + "\"",
                           "vm option[3] \"-Duser.dir=" + dir.WinPath() + "\"",
                       }));
}

TEST(WineStart, ReferencesAndSpacesInOptionsAndClassPath) {
    TestDir dir;
    const std::string exe = PackLauncher(
        dir, {"--stdout-mode", "0", "--stderr-mode", "0", "--search-order", "0", "--jvm-options",
              "-Dquoted=\"%KV_TEXT%\" -Dgone=%KV_UNSET% -Dpct=100%%", "--class-path", "my libs\\;%KV_EXTRA%;"});
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    dir.Write("JRE/bin/client/fakejvm.scenario",
              "class com/example/Main\nprint-prop quoted\nprint-prop gone\nprint-prop pct\n"
              "print-prop java.class.path\n");
    dir.Write("my libs/a b.jar", "");
    RunResult r = RunWine(exe, {},
                          {.env = {{"KV_TEXT", "two words"}, {"KV_EXTRA", "\"C:\\x y.jar\""}}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r;
    // A property whose value alone is quoted keeps the quotes; the directory
    // with a space is listed; the reference's quotes are dropped.
    EXPECT_EQ(Lines(r.Out()),
              (std::vector<std::string>{"quoted=\"two words\"", "gone=", "pct=100",
                                        "java.class.path=" + dir.WinPath("my libs") + "\\;" +
                                            dir.WinPath("my libs/a b.jar") + ";C:\\x y.jar"}))
        << r;
    const std::vector<std::string> transcript = Lines(dir.Read("JRE/bin/client/fakejvm.transcript"));
    EXPECT_NE(std::find(transcript.begin(), transcript.end(),
                        "vm JNI_CreateJavaVM version=0x00010002 nOptions=5 ignoreUnrecognized=false"),
              transcript.end());
}

// ---- service mode: the hooks ----------------------------------------------

// A launcher installed as a service, with the test runtime at the shipped
// runtime path and its scenario beside it (a service gets none of the test's
// environment). The Java streams go to the shipped log files.
struct HookService {
    EventLogCapture log;
    TestDir dir;
    std::string name;

    bool Install(const std::string& serviceName, const std::string& scenario) {
        name = serviceName;
        const std::string exe = PackLauncher(dir, {"--service-name", serviceName, "--class-path", ""});
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\n" + scenario);
        RunResult r = RunWine(exe, {"-install"}, {.cwd = dir.path(), .prefix = &log.prefix()});
        EXPECT_EQ(r.Out(), "Service installed: " + name + "\n") << r;
        return r.status == 0 && !::testing::Test::HasFailure();
    }
    std::vector<std::string> Transcript() const { return Lines(dir.Read("JRE/bin/client/fakejvm.transcript")); }
    bool TranscriptHas(const std::string& line) const {
        const auto t = Transcript();
        return std::find(t.begin(), t.end(), line) != t.end();
    }
    std::string Diagnostics() const {
        return "\n--- event log ---\n" + log.RawLog() + "\n--- transcript ---\n" +
               dir.Read("JRE/bin/client/fakejvm.transcript");
    }
};

TEST(WineStartService, HooksFollowTheOptionsAndTheAbortWaitsForTheStopReport) {
    HookService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvAbort", "vfprintf 100% sure\\n\nabort\n"));
    ServiceExitWatch watch(service.log.prefix(), "KvAbort", 60s);
    ASSERT_EQ(Net(service.log.prefix(), {"start", "KvAbort"}).status, 0);
    ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
    // The stop report is there, so the hook waited for it before abort().
    // Which end comes first is a race: the dispatcher returns on the main
    // thread (status 0) as soon as the stop is reported, abort() gives 3.
    const std::optional<long> code = watch.Wait();
    ASSERT_TRUE(code.has_value()) << service.Diagnostics();
    EXPECT_TRUE(*code == 0 || *code == 3) << *code << service.Diagnostics();

    // The VM's message reaches the report once, "%" intact, "\r" added.
    EXPECT_EQ(service.log.Entries(),
              (std::vector<EventLogEntry>{
                  {EventKind::Info, "The KvAbort service has started."},
                  {EventKind::Error, "JVM has aborted due to an internal error.\n\nDetails:\n[10] 100% sure\r\n"},
                  {EventKind::Info, "The KvAbort service has stopped."}}))
        << service.Diagnostics();
    std::vector<std::string> options;
    for (const std::string& line : service.Transcript()) {
        if (line.rfind("vm JNI_CreateJavaVM version", 0) == 0 || line.rfind("vm option[", 0) == 0) {
            options.push_back(line);
        }
    }
    // user.dir: the service's start directory, wherever the manager starts it.
    ASSERT_EQ(options.size(), 7u) << service.Diagnostics();
    EXPECT_EQ(options[3].rfind("vm option[2] \"-Duser.dir=", 0), 0u) << options[3];
    options[3] = "user.dir";
    EXPECT_EQ(options, (std::vector<std::string>{
                           "vm JNI_CreateJavaVM version=0x00010002 nOptions=6 ignoreUnrecognized=false",
                           "vm option[0] \"-Xmx192m\"",
                           "vm option[1] \"-Dsun.java2d.accthreshold=5000\"",
                           "user.dir",
                           "vm option[3] \"vfprintf\" hook",
                           "vm option[4] \"abort\" hook",
                           "vm option[5] \"exit\" hook",
                       }))
        << service.Diagnostics();
    EXPECT_TRUE(service.TranscriptHas("vm hook vfprintf \"[10] 100% sure\\n\" -> 15")) << service.Diagnostics();
    EXPECT_FALSE(service.TranscriptHas("vm hook abort returned")) << service.Diagnostics();
}

TEST(WineStartService, ExitFromMainEndsTheServiceAfterTheStopReport) {
    HookService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvExitCode", "exit 7\n"));
    ServiceExitWatch watch(service.log.prefix(), "KvExitCode", 60s);
    ASSERT_EQ(Net(service.log.prefix(), {"start", "KvExitCode"}).status, 0);
    ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
    const std::optional<long> code = watch.Wait();  // 7 unless the dispatcher's return won the race
    ASSERT_TRUE(code.has_value()) << service.Diagnostics();
    EXPECT_TRUE(*code == 0 || *code == 7) << *code << service.Diagnostics();
    EXPECT_EQ(service.log.Texts(), (std::vector<std::string>{"The KvExitCode service has started.",
                                                             "The KvExitCode service has stopped."}))
        << service.Diagnostics();
    ASSERT_TRUE(WaitForServiceState(service.log.prefix(), "KvExitCode", kServiceStopped));
    EXPECT_EQ(QueryServiceStatus(service.log.prefix(), "KvExitCode").win32ExitCode, 0u);
    EXPECT_TRUE(service.TranscriptHas("vm hook exit 7")) << service.Diagnostics();
    EXPECT_FALSE(service.TranscriptHas("vm hook exit returned")) << service.Diagnostics();
}

TEST(WineStartService, WhatTheVmPrintedBeforeRefusingIsTheReportsDetails) {
    HookService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvRefuse", "create-fail\n"));
    ServiceExitWatch watch(service.log.prefix(), "KvRefuse", 60s);
    ASSERT_EQ(Net(service.log.prefix(), {"start", "KvRefuse"}).status, 0);
    ASSERT_TRUE(service.log.WaitFor("failed to start")) << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
    EXPECT_EQ(service.log.Entries(),
              (std::vector<EventLogEntry>{
                  {EventKind::Info, "The KvRefuse service has started."},
                  {EventKind::Error,
                   "Unable to create JVM instance using JRE\\bin\\client\\jvm.dll\n\nDetails:\nfake VM refuses\r\n"},
                  {EventKind::Error, "The KvRefuse service failed to start."}}))
        << service.Diagnostics();
}

}  // namespace
}  // namespace kvtest
