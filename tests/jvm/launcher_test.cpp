// The Linux launcher end to end: packed with kelvora-pack, run against the
// installed OpenJDK with the probe application (apps/probe).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

const char* const kNoRuntime = "Unable to locate suitable Java Runtime Environment on this machine.\n";
const char* const kNotAvailable =
    "The request is not available on this platform: Windows services, the registry and the event log exist only "
    "on Windows.\n\n";

// The options of a probe launcher: the probe jar on the class path, the
// runtime through JAVA_HOME, both Java streams left on the console. Options
// in `extra` (name and value pairs) replace these or are added.
std::vector<std::string> ProbeOptions(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options = {"--main-class",  "kvtest.Probe", "--class-path",  Jar("probe.jar"),
                                        "--search-order", "5",           "--stdout-mode", "0",
                                        "--stderr-mode",  "0"};
    for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
        std::size_t at = 0;
        while (at < options.size() && options[at] != extra[i]) at += 2;
        if (at < options.size()) {
            options[at + 1] = extra[i + 1];
        } else {
            options.push_back(extra[i]);
            options.push_back(extra[i + 1]);
        }
    }
    return options;
}

// The notice of a shipped launcher: the JAVA_HOME candidate taken whatever
// its version (the JDK's own lib/server layout is judged after it, silently).
std::string JavaHomeLine() { return JdkHome() + "/jre/lib/amd64/server/libjvm.so\n"; }

std::vector<std::string> Args(const RunResult& r) {
    std::vector<std::string> args;
    const int count = std::stoi(r.Value("args.count").value_or("-1"));
    for (int i = 0; i < count; ++i) args.push_back(r.Value("arg." + std::to_string(i)).value_or("<missing>"));
    return args;
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    const auto at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

// ---- Arguments ----

TEST(Arguments, StaticOptionsFirstThenTheCommandLineOrTheApplicationOptions) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe,
                                 ProbeOptions({"--static-options", "-s1 \"s 2\"", "--app-options",
                                               "a  b \"c d\" e\"f g\"h \"\" \"qr", "--jvm-options",
                                               "-Xmx64m -Dkvtest.option=from-jvm-options"})));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // as the probe escapes them
    } cases[] = {
        // No argument: the application options, split by the quoting rules
        // (two spaces give an empty argument, a leading quote loses the first
        // and the last character, inner quotes stay).
        {{}, {"-s1", "s 2", "a", "", "b", "c d", "e\"f g\"h", "", "q"}},
        // Arguments as given, an empty one and UTF-8 text included; a
        // service switch without a service name is an ordinary argument.
        {{"x", "y z", "", "gr\xc3\xbc\xc3\x9f" "e", "-install"}, {"-s1", "s 2", "x", "y z", "", "gr\\u00fc\\u00dfe", "-install"}},
        // The remover switch is one only with exactly one process id after it.
        {{"-kvremovetemporaryjarfiles"}, {"-s1", "s 2", "-kvremovetemporaryjarfiles"}},
        {{"-kvremovetemporaryjarfiles", "1", "2"}, {"-s1", "s 2", "-kvremovetemporaryjarfiles", "1", "2"}},
    };
    for (const Case& c : cases) {
        RunResult r = Launch(dir, exe, c.args);
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(Args(r), c.expected) << r;
        EXPECT_EQ(r.Value("main.thread"), "main") << r;  // main runs on the launcher's thread
        EXPECT_EQ(r.Value("prop.kvtest.option"), "from-jvm-options") << r;
        EXPECT_EQ(r.err, JavaHomeLine() + "probe stderr\n") << r;
    }
}

// A stray space in the VM options gives an empty option, which the VM
// refuses: such entries are dropped (application arguments keep theirs).
TEST(Arguments, EmptyVmOptionsAreDropped) {
    for (const char* options : {"-Dkvtest.option=spaced -Xmx64m ", "-Xmx64m  -Dkvtest.option=spaced",
                                "  -Dkvtest.option=spaced   -Xmx64m  "}) {
        SCOPED_TRACE(std::string("[") + options + "]");
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--jvm-options", options, "--app-options", "a  b"})));
        RunResult r = Launch(dir, exe);
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Value("prop.kvtest.option"), "spaced") << r;
        EXPECT_EQ(Args(r), (std::vector<std::string>{"a", "", "b"})) << r;
    }
}

TEST(Arguments, SettingsFileReplacesOptions) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--settings-file", "probe.ini", "--app-options", "table"})));
    dir.Write("bin/probe.ini",
              "[application configuration]\n"
              "jvmoptions = -Dkvtest.option=from-ini\n"
              "AppOptions = \"one \"two three\"\"\n"
              "StaticOptions=\n");
    RunResult r = Launch(dir, exe, {}, {.cwd = dir.MakeDir("elsewhere")});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("prop.kvtest.option"), "from-ini") << r;
    // One pair of surrounding quotes goes; the empty StaticOptions changes nothing.
    EXPECT_EQ(Args(r), (std::vector<std::string>{"one", "two three"})) << r;

    // A key the launcher does not read changes nothing and is named in the trace.
    dir.Write("bin/probe.ini", "[Application Configuration]\nJvmOption = -Dkvtest.option=typo\njvmoptions = -Dkvtest.option=ok\n");
    const std::string trace = dir.Path("trace.log");
    r = Launch(dir, exe, {}, {.cwd = dir.Path("elsewhere"), .env = {{"KELVORA_TRACE", trace}}});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("prop.kvtest.option"), "ok") << r;
    const std::string traced = ReadFile(trace);
    EXPECT_NE(traced.find("settings file probe.ini: [Application Configuration] JvmOption: not a key the launcher reads; ignored"),
              std::string::npos)
        << traced;
    EXPECT_EQ(traced.find("jvmoptions: not a key"), std::string::npos) << traced;
}

// ---- System properties ----

TEST(Properties, UserDirAndTheLauncherProperties) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        EnvChanges env;
        const char* userDir;  // relative to the test folder
        const char* appData;
        const char* localAppData;
        const char* personal;  // nullptr: unset
    } cases[] = {
        {"XDG folders, start directory",
         {},
         {{"XDG_CONFIG_HOME", "@/cfg"}, {"XDG_DATA_HOME", "@/data"}, {"XDG_DOCUMENTS_DIR", "@/docs"}},
         "work",
         "cfg",
         "data",
         "docs"},
        {"HOME fallbacks; relative XDG values are ignored",
         {},
         {{"HOME", "@/home2"}, {"XDG_CONFIG_HOME", "relative/cfg"}},
         "work",
         "home2/.config",
         "home2/.local/share",
         "home2/Documents"},
        {"no documents folder", {}, {}, "work", "home/.config", "home/.local/share", nullptr},
        {"working directory entered late, relative to the executable",
         {"--working-dir", "wd", "--return-to-start-dir", "0"},
         {},
         "inst/bin/wd",
         "home/.config",
         "home/.local/share",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        dir.MakeDir("inst/bin/wd");
        dir.MakeDir("work");
        dir.MakeDir("docs");
        dir.MakeDir("home2/Documents");
        const std::string exe = dir.Path("inst/bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(c.options)));
        EnvChanges env;
        for (const auto& [name, value] : c.env) {
            std::string v = *value;
            if (v.rfind("@/", 0) == 0) v = dir.Path(v.substr(2));
            env[name] = v;
        }
        RunResult r = Launch(dir, exe, {}, {.cwd = dir.Path("work"), .env = env});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Value("prop.user.dir"), dir.Path(c.userDir)) << r;
        EXPECT_EQ(r.Value("prop.kelvora.exe.path"), exe) << r;
        EXPECT_EQ(r.Value("prop.kelvora.csidl.appdata"), dir.Path(c.appData)) << r;
        EXPECT_EQ(r.Value("prop.kelvora.csidl.local.appdata"), dir.Path(c.localAppData)) << r;
        if (c.personal)
            EXPECT_EQ(r.Value("prop.kelvora.csidl.personal"), dir.Path(c.personal)) << r;
        else
            EXPECT_TRUE(r.HasLine("unset.kelvora.csidl.personal")) << r;
        // No archive, no service: these stay unset.
        for (const char* name : {"kelvora.extract.path", "kelvora.service.name", "kelvora.service.description",
                                 "kelvora.service.starttype"})
            EXPECT_TRUE(r.HasLine(std::string("unset.") + name)) << name << r;
    }
}

// %JAVA_HOME% names the home of the runtime the launcher located (Linux
// keeps no registry record of one), whichever way it was found.
TEST(Properties, JavaHomeReferenceIsTheLocatedRuntimesHome) {
    TestDir dir;
    dir.MakeDir("bin");
    dir.Link(JdkHome(), "bin/jre");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string home;
    } cases[] = {
        {"through JAVA_HOME", {}, JdkHome()},
        {"through the configured path", {"--search-order", "0", "--jvm-path", "jre/lib/server/libjvm.so"}, "jre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string exe = dir.Path("bin/probe");
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--jvm-options", "-Dkvtest.option=%JAVA_HOME%"});
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(options)));
        EnvChanges env;
        if (!c.options.empty()) env["JAVA_HOME"] = std::nullopt;  // found without it
        RunResult r = Launch(dir, exe, {}, {.env = env});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Value("prop.kvtest.option"), c.home) << r;
    }
}

// The application sees one current directory: user.dir, the absolute forms
// java.io and java.nio give a relative name, and what the operating system
// opens under that name all agree, wherever the working-directory steps put
// it. Relative class path entries keep meaning the directory current when
// the VM is created (the executable's, or the early working directory).
TEST(Properties, OneCurrentDirectoryForEveryWayOfAskingIt) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* where;  // the directory main runs in, relative to the test folder
    } cases[] = {
        {"returned to the start directory", {}, "work"},
        {"working directory entered late", {"--working-dir", "data", "--return-to-start-dir", "0"}, "inst/bin/data"},
        {"working directory entered early", {"--working-dir", "data", "--early-working-dir", "1"}, "inst/bin/data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        dir.MakeDir("inst/bin/data");
        dir.MakeDir("work");
        for (const char* folder : {"work", "inst/bin", "inst/bin/data"})
            dir.Write(std::string(folder) + "/kvtest-marker.txt", folder);
        dir.MakeDir("inst/bin/lib");
        dir.MakeDir("inst/bin/data/lib");
        dir.Copy(Jar("probe.jar"), "inst/bin/lib/probe.jar");
        dir.Copy(Jar("probe.jar"), "inst/bin/data/lib/probe.jar");
        const std::string exe = dir.Path("inst/bin/probe");
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--class-path", "lib\\probe.jar"});
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(options)));
        RunResult r = Launch(dir, exe, {}, {.cwd = dir.Path("work"), .env = {{"KVTEST_MODE", "dirs"}}});
        ASSERT_EQ(r.status, 0) << r;
        const std::string where = dir.Path(c.where);
        EXPECT_EQ(r.Value("prop.user.dir"), where) << r;
        EXPECT_EQ(r.Value("file.absolute"), where + "/kvtest-marker.txt") << r;
        EXPECT_EQ(r.Value("path.absolute"), where + "/kvtest-marker.txt") << r;
        EXPECT_EQ(r.Value("read.relative"), c.where == std::string("work") ? "work" : "inst/bin/data") << r;
        EXPECT_EQ(r.Value("read.absolute"), r.Value("read.relative")) << r;
        const std::string created = c.options.size() == 4 && c.options[3] == "1" ? "inst/bin/data" : "inst/bin";
        EXPECT_EQ(r.Value("prop.java.class.path"), dir.Path(created + "/lib/probe.jar")) << r;
    }
}

// ---- The Java streams ----

TEST(Streams, LogFilesInTheStartDirectoryTruncatedAtEachStart) {
    const std::string stale(200, 's');
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* logs;  // KVTEST_LOGS
        std::map<std::string, std::string> files;  // in the start directory afterwards
        std::string out, err;                      // of the process
    } cases[] = {
        {"two files",
         {"--stdout-mode", "1", "--stderr-mode", "1", "--stdout-log", "out.log", "--stderr-log", "err.log"},
         "out.log,err.log",
         {{"out.log", "out-1\nout-2\nopen.out.log=1\nopen.err.log=1\ntail-without-line-end"},
          {"err.log", "err-1\nerr-2\n"}},
         "",
         ""},
        // Both streams name one file: it is opened once and shared, so
        // nothing either stream writes is lost or overwritten.
        {"one file for both",
         {"--stdout-mode", "1", "--stderr-mode", "1", "--stdout-log", "both.log", "--stderr-log", "both.log"},
         "both.log",
         {{"both.log", "out-1\nerr-1\nout-2\nerr-2\nopen.both.log=1\ntail-without-line-end"}},
         "",
         ""},
        {"only standard error",
         {"--stdout-mode", "0", "--stderr-mode", "1", "--stderr-log", "err.log"},
         "err.log",
         {{"err.log", "err-1\nerr-2\n"}},
         "out-1\nout-2\nopen.err.log=1\ntail-without-line-end",
         ""},
        // Capture exists only for services: mode 2 leaves the console alone.
        {"mode 2 outside a service",
         {"--stdout-mode", "2", "--stderr-mode", "2"},
         "",
         {},
         "out-1\nout-2\ntail-without-line-end",
         "err-1\nerr-2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string work = dir.MakeDir("work");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(c.options)));
        for (const auto& [name, text] : c.files) dir.Write("work/" + name, stale);
        RunResult r = Launch(dir, exe, {}, {.cwd = work, .env = {{"KVTEST_MODE", "streams"}, {"KVTEST_LOGS", c.logs}}});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, c.out) << r;
        EXPECT_EQ(r.err, JavaHomeLine() + c.err) << r;
        for (const auto& [name, text] : c.files) {
            EXPECT_EQ(ReadFile(work + "/" + name), text) << name;
            EXPECT_FALSE(Exists(dir.Path("bin/" + name))) << name << " belongs in the start directory";
        }
    }
}

// A log file that cannot be opened is reported once, with its name and the
// reason, and its stream stays on the console: nothing printed is lost.
TEST(Streams, ALogFileThatCannotBeOpenedIsReportedAndTheConsoleKept) {
    const std::string report = "Error writing to file/directory: missing/out.log\n\nReason: No such file or directory";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string out, err;  // of the process, after the report
        std::string errLog;    // "" : none written
    } cases[] = {
        {"standard output", {"--stdout-mode", "1", "--stderr-mode", "1", "--stdout-log", "missing/out.log",
                             "--stderr-log", "err.log"},
         "out-1\nout-2\ntail-without-line-end", "", "err-1\nerr-2\n"},
        {"one file for both, reported once", {"--stdout-mode", "1", "--stderr-mode", "1", "--stdout-log",
                                              "missing/out.log", "--stderr-log", "missing/out.log"},
         "out-1\nout-2\ntail-without-line-end", "err-1\nerr-2\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string work = dir.MakeDir("work");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(c.options)));
        RunResult r = Launch(dir, exe, {}, {.cwd = work, .env = {{"KVTEST_MODE", "streams"}}});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, c.out) << r;
        // The runtime's line, the report, one line for the reason, a blank
        // line; then the Java stream.
        ASSERT_EQ(r.err.rfind(JavaHomeLine(), 0), 0u) << r;
        const std::string err = r.err.substr(JavaHomeLine().size());
        ASSERT_EQ(err.rfind(report, 0), 0u) << r;
        EXPECT_EQ(err.find(report, 1), std::string::npos) << "reported once: " << r;
        EXPECT_EQ(err.substr(err.find('\n', report.size()) + 1), "\n" + c.err) << r;
        if (!c.errLog.empty()) {
            EXPECT_EQ(ReadFile(work + "/err.log"), c.errLog);
        }
    }
}

// ---- Class path ----

TEST(ClassPath, DirectoriesExpandIntoTheirArchivesSortedAndReferencesExpand) {
    TestDir dir;
    dir.MakeDir("bin/libs/sub");
    dir.MakeDir("bin/libs/x.jar");
    dir.MakeDir("bin/libs/empty");
    dir.MakeDir("extra");
    dir.Copy(Jar("libb.jar"), "bin/libs/B.JAR");
    dir.Write("bin/libs/notes.txt", "not an archive\n");
    dir.Copy(Jar("liba.jar"), "bin/libs/sub/a.zip");
    dir.Copy(Jar("libb.jar"), "bin/libs/x.jar/c.jar");
    dir.Copy(Jar("probe.jar"), "extra/probe.jar");
    const std::string exe = dir.Path("bin/probe");
    // Written the Windows way: '\' in paths, ';' between entries. The main
    // class is only reachable through the %NAME% entry.
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe,
                                 ProbeOptions({"--class-path", "libs\\;%KVTEST_LIBDIR%\\probe.jar;", "--jvm-options",
                                               "-Dkvtest.option=%KVTEST_VALUE%|%KVTEST_UNSET%|end"})));
    RunResult r = Launch(dir, exe, {},
                      {.cwd = dir.MakeDir("work"),
                       .env = {{"KVTEST_LIBDIR", dir.Path("extra")},
                               {"KVTEST_VALUE", "\"from-env\""},
                               {"KVTEST_LOAD", "kvtest.liba.LibA,kvtest.libb.LibB"}}});
    ASSERT_EQ(r.status, 0) << r;
    // The entry as written, then the archives below it in name order (byte
    // order), depth first; relative entries are made absolute against the
    // executable's directory, where the VM starts, so they keep their meaning
    // while user.dir names the start directory.
    EXPECT_EQ(r.Value("prop.java.class.path"), dir.Path("bin/libs/") + ":" + dir.Path("bin/libs/B.JAR") + ":" +
                                                   dir.Path("bin/libs/sub/a.zip") + ":" +
                                                   dir.Path("bin/libs/x.jar/c.jar") + ":" + dir.Path("extra/probe.jar"))
        << r;
    EXPECT_EQ(r.Value("load.kvtest.liba.LibA"), "liba") << r;
    EXPECT_EQ(r.Value("load.kvtest.libb.LibB"), "libb") << r;
    // One pair of quotes around a value goes; an unset variable gives nothing.
    EXPECT_EQ(r.Value("prop.kvtest.option"), "from-env||end") << r;
}

// ---- Runtime location ----

// `text` with every "@/" turned into the test directory's path and a "/".
std::string InDir(const TestDir& dir, std::string text) {
    for (std::string::size_type p; (p = text.find("@/")) != std::string::npos;) text.replace(p, 2, dir.path() + "/");
    return text;
}

TEST(Runtime, FoundThroughConfiguredPathsAndJavaHome) {
    const std::string jdkLibrary = JdkHome() + "/lib/server/libjvm.so";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::optional<std::string> javaHome;  // "@/" is the test folder
        std::string firstLines;               // on stdout before the probe's report
    } cases[] = {
        {"the stub's own path", {"--search-order", "0"}, std::nullopt, ""},
        {"a configured path written with '\\'",
         {"--search-order", "0", "--jvm-path", "jre\\lib\\server\\libjvm.so"},
         std::nullopt,
         ""},
        {"the second of two configured paths",
         {"--search-order", "0", "--jvm-path", "missing\\libjvm.so;jre\\lib\\server\\libjvm.so"},
         std::nullopt,
         ""},
        {"registry digits find nothing, then JAVA_HOME (quoted)",
         {"--search-order", "12345", "--jvm-path", "missing/libjvm.so"},
         "\"" + JdkHome() + "\"",
         JavaHomeLine()},
        {"JAVA_HOME in the Java 8 layout", {"--search-order", "5"}, "@/java8",
         "@/java8/jre/lib/amd64/server/libjvm.so\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        auto at = [&](const std::string& text) { return InDir(dir, text); };
        dir.MakeDir("bin");
        dir.Link(JdkHome(), "bin/jre");
        dir.MakeDir("java8/jre/lib/amd64/server");
        dir.Link(jdkLibrary, "java8/jre/lib/amd64/server/libjvm.so");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(c.options)));
        EnvChanges env = {{"JAVA_HOME", c.javaHome ? std::optional<std::string>(at(*c.javaHome)) : std::nullopt}};
        RunResult r = Launch(dir, exe, {}, {.env = env});
        ASSERT_EQ(r.status, 0) << r;
        // The launcher's candidate lines go to standard error, never into
        // the application's output.
        EXPECT_EQ(r.out.substr(0, r.out.find("main.thread=")), "") << r;
        EXPECT_EQ(r.err.substr(0, r.err.find("probe stderr")), at(c.firstLines)) << r;
        // The application's PATH is the one it was started with: the
        // runtime's folders (/usr/lib/jvm, /usr/lib, /usr, ...) are not added,
        // as java adds none.
        EXPECT_EQ(r.Value("env.PATH"), "/usr/bin:/bin") << r;
    }
}

TEST(Runtime, NothingFound) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::optional<std::string> javaHome;
        std::string out;
    } cases[] = {
        {"configured path missing, no JAVA_HOME", {"--search-order", "05", "--jvm-path", "nowhere/libjvm.so"},
         std::nullopt, ""},
        {"registry digits on Linux", {"--search-order", "1234"}, JdkHome(), ""},
        {"no method digit", {"--search-order", "x-"}, JdkHome(), ""},
        {"a directory is no runtime", {"--search-order", "0", "--jvm-path", "jre/lib/server"}, std::nullopt, ""},
        {"JAVA_HOME without a runtime", {"--search-order", "5"}, "@/empty",
         "@/empty/jre/lib/amd64/server/libjvm.so\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        auto at = [&](const std::string& text) { return InDir(dir, text); };
        dir.MakeDir("bin");
        dir.MakeDir("empty");
        dir.Link(JdkHome(), "bin/jre");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(c.options)));
        RunResult r = Launch(dir, exe, {}, {.env = {{"JAVA_HOME", c.javaHome ? std::optional(at(*c.javaHome)) : std::nullopt}}});
        EXPECT_EQ(r.status, 255) << r;  // -1
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, at(c.out) + kNoRuntime) << r;
    }
}

// The feature version in a home's `release` file (-1 without one).
int ReleaseFeature(const std::string& home) {
    const std::string text = ReadFile(home + "/release");
    const std::string key = "JAVA_VERSION=\"";
    const std::string::size_type at = text.find(key);
    if (at == std::string::npos) return -1;
    int feature = std::atoi(text.c_str() + at + key.size());
    if (feature == 1) feature = std::atoi(text.c_str() + text.find('.', at + key.size()) + 1);  // "1.8.0"
    return feature;
}

// The version limits hold for JAVA_HOME's JDK layout (lib/server), as for
// the installed runtimes: a JAVA_HOME at a JDK 17 with --min-java-feature 21
// is passed over, and a Java 21 or later in /usr/lib/jvm (a Temurin 25, when
// installed) starts instead of a VM that cannot load the application.
TEST(Runtime, JavaHomeAtAJdkOutsideTheVersionLimitsIsPassedOver) {
    std::string newer;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/jvm")) {
        const std::string home = entry.path().string();
        if (ReleaseFeature(home) >= 21 && Exists(home + "/lib/server/libjvm.so")) newer = home;
    }
    ASSERT_EQ(ReleaseFeature(JdkHome()), 17);
    struct Case {
        const char* what;
        std::string order, lowest, highest;
        int status;
        std::string traced;  // a line of the trace
    } cases[] = {
        {"within the limits", "5", "17", "0", 0, "version 17: accepted"},
        {"below --min-java-feature, nothing else tried", "5", "21", "0", 255, "version 17: version too low"},
        {"above --max-java-feature", "5", "0", "11", 255, "version 17: version too high"},
        {"below --min-java-feature, an installed one follows", "59", "21", "0", 0,
         "runtime: " + newer + "/lib/server/libjvm.so (Java " + std::to_string(ReleaseFeature(newer)) +
             ") by method 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.order == "59" && newer.empty()) {
            std::cout << "[ note     ] no Java 21 or later in /usr/lib/jvm: the case of an installed one is left out\n";
            continue;
        }
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe,
                                     ProbeOptions({"--search-order", c.order, "--min-java-feature", c.lowest,
                                                   "--max-java-feature", c.highest, "--quiet-java-home", "1"})));
        RunResult r = Launch(dir, exe, {}, {.env = {{"KELVORA_TRACE", "1"}}});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_NE(r.err.find(c.traced + "\n"), std::string::npos) << c.traced << "\n" << r;
        if (c.status == 0) {
            EXPECT_TRUE(r.Value("main.thread")) << r;
        } else {
            EXPECT_EQ(r.out, "") << r;
            EXPECT_NE(r.err.find(kNoRuntime), std::string::npos) << r;
        }
    }
}

TEST(Runtime, StartFailuresNameTheLibrary) {
    const std::string jdkLibrary = JdkHome() + "/lib/server/libjvm.so";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string lastLine;
    } cases[] = {
        {"unknown -XX option", {"--jvm-options", "-XX:+KelvoraNoSuchOption"},
         "Unable to create JVM instance using " + jdkLibrary},
        {"unknown option", {"--jvm-options", "-Dkvtest.option=x -kelvora-bogus"},
         "Unable to create JVM instance using " + jdkLibrary},
        {"not a library", {"--search-order", "0", "--jvm-path", "fake/libjvm.so"}, "Unable to load JVM: fake/libjvm.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        dir.MakeDir("bin/fake");
        dir.Write("bin/fake/libjvm.so", "not a library\n");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions(c.options)));
        RunResult r = Launch(dir, exe);
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(LastLine(r.err), c.lastLine) << r;
        EXPECT_EQ(r.out.find("main.thread="), std::string::npos) << r;
    }
}

// ---- How a run ends ----

TEST(Exit, StatusFollowsHowTheApplicationEnds) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions()));

    // main returns; a non-daemon thread ends later; a daemon thread never:
    // the launcher ends with 0 once the non-daemon thread is done.
    RunResult r = Launch(dir, exe, {}, {.env = {{"KVTEST_MODE", "thread"}}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "main returns\nworker done\n") << r;

    r = Launch(dir, exe, {}, {.env = {{"KVTEST_MODE", "exit:7"}}});
    EXPECT_EQ(r.status, 7) << r;
    EXPECT_EQ(r.out, "exiting\n") << r;
    EXPECT_EQ(r.err, JavaHomeLine()) << r;

    // Deep recursion on the launcher's own thread ends in a Java error, not a crash.
    r = Launch(dir, exe, {}, {.env = {{"KVTEST_MODE", "recurse"}}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "recurse.caught\n") << r;

    // An exception out of main: its stack trace on the Java error stream,
    // then the launcher's message, and -1.
    r = Launch(dir, exe, {}, {.env = {{"KVTEST_MODE", "throw"}}});
    EXPECT_EQ(r.status, 255) << r;
    std::vector<std::string> err = r.ErrLines();
    ASSERT_GE(err.size(), 4u) << r;
    EXPECT_EQ(err[0] + "\n", JavaHomeLine()) << r;
    EXPECT_EQ(err[1], "Exception in thread \"main\" java.lang.IllegalStateException: boom from main") << r;
    EXPECT_EQ(err[2].rfind("\tat kvtest.Probe.main(Probe.java:", 0), 0u) << r;
    EXPECT_EQ(err.back(), "Error invoking method: main(java/lang/String[])") << r;
}

// The start directory cannot be established (it was removed before the
// launcher started): reported and -1, like every other start-up failure.
TEST(Exit, AStartDirectoryThatCannotBeReadEndsWithMinusOne) {
    TestDir dir;
    dir.MakeDir("bin");
    dir.MakeDir("gone");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions()));
    RunResult r = Launch(dir, "/bin/sh", {"-c", "cd gone && rmdir ../gone && exec \"$0\"", exe});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.err.rfind("Error accessing file/directory: CURRENT_DIR\n\nReason: ", 0), 0u) << r;
    EXPECT_EQ(r.out, "") << r;
}

// Paths longer than Windows' 260 characters work on Linux for the
// executable, its settings file and the start directory.
TEST(Exit, LongExecutableAndStartDirectoryPaths) {
    TestDir dir;
    std::string deep = "bin";
    while (deep.size() < 320) deep += "/" + std::string(40, 'd');
    std::string start = "start";
    while (start.size() < 320) start += "/" + std::string(40, 's');
    dir.MakeDir(deep);
    dir.MakeDir(start);
    const std::string exe = dir.Path(deep + "/probe");
    ASSERT_GT(exe.size(), 300u);
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--settings-file", "probe.ini"})));
    dir.Write(deep + "/probe.ini", "[Application Configuration]\nJvmOptions=-Dkvtest.option=from-ini\n");
    RunResult r = Launch(dir, exe, {"x"}, {.cwd = dir.Path(start)});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("prop.kelvora.exe.path"), exe) << r;
    EXPECT_EQ(r.Value("prop.user.dir"), dir.Path(start)) << r;
    EXPECT_EQ(r.Value("prop.kvtest.option"), "from-ini") << r;
    EXPECT_EQ(Args(r), std::vector<std::string>{"x"}) << r;
}

// Bytes appended after a launcher's payload hide its settings: the launcher
// says so rather than running with the built-in table in silence.
TEST(Exit, BytesAppendedAfterThePayloadAreReported) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions()));
    {
        std::ofstream out(exe, std::ios::binary | std::ios::app);
        out << "appended\n";
    }
    RunResult r = Launch(dir, exe);
    EXPECT_EQ(r.err.rfind("kelvora: the settings of this executable could not be found: bytes were appended "
                          "after them\n", 0),
              0u)
        << r;
    EXPECT_NE(r.status, 0) << r;  // the built-in main class is not there
}

// -Xss sizes the thread that runs main as it sizes the VM's own threads:
// main recurses about as deep as a thread the application starts.
TEST(Exit, XssReachesTheMainThread) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--jvm-options", "-Xint -Xss64m"})));
    RunResult r = Launch(dir, exe, {}, {.env = {{"KVTEST_MODE", "depth"}}});
    ASSERT_EQ(r.status, 0) << r;
    const long onMain = std::stol(r.Value("depth.main").value_or("0"));
    const long onThread = std::stol(r.Value("depth.thread").value_or("0"));
    ASSERT_GT(onThread, 0) << r;
    EXPECT_GT(onMain * 10, onThread * 9) << r;
    EXPECT_LT(onMain * 10, onThread * 11) << r;
}

TEST(Exit, MainClassOrMethodMissing) {
    struct Case {
        const char* mainClass;
        const char* exception;  // on stderr before the message
        const char* message;
    } cases[] = {
        {"kvtest.Missing", "java.lang.NoClassDefFoundError: kvtest/Missing", "Error locating class: kvtest/Missing"},
        {"kvtest.NoMain", "java.lang.NoSuchMethodError: static Lkvtest/NoMain;.main([Ljava/lang/String;)V",
         "Error locating method: main(java/lang/String[])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mainClass);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/app");
        // The jar is put beside the launcher after packing: kelvora-pack
        // refuses a main class it finds in none of the jars it can see.
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--main-class", c.mainClass, "--class-path", "probe.jar"})));
        dir.Copy(Jar("probe.jar"), "bin/probe.jar");
        RunResult r = Launch(dir, exe);
        EXPECT_EQ(r.status, 255) << r;
        const auto exception = r.err.find(c.exception);
        EXPECT_NE(exception, std::string::npos) << r;
        EXPECT_EQ(LastLine(r.err), c.message) << r;
        EXPECT_LT(exception, r.err.find(c.message)) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

// A main that fails (an exception out of it, its class missing) ends a new
// launcher with 1, as java ends; a launcher of the shipped table keeps -1
// (255). Setting 2464 gives the status; one that would read as success is
// none.
TEST(Exit, AFailedMainEndsWithTheConfiguredStatus) {
    struct Case {
        const char* what;
        bool asNew;
        std::vector<std::string> options;
        const char* mode;  // KVTEST_MODE
        int status;
    } cases[] = {
        {"shipped table, exception", false, {}, "throw", 255},
        {"new launcher, exception", true, {}, "throw", 1},
        {"new launcher, main class missing", true, {"--main-class", "kvtest.Missing", "--class-path", "probe.jar"},
         "report", 1},
        {"new launcher, System.exit keeps its status", true, {}, "exit:7", 7},
        {"status 3", false, {"--main-failure-status", "3"}, "throw", 3},
        {"status 0 is no failure status: -1", true, {"--main-failure-status", "0"}, "throw", 255},
        {"status 256 would read as 0: 1", true, {"--main-failure-status", "256"}, "throw", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        dir.MakeDir("bin");
        const std::string exe = dir.Path("bin/app");
        const std::vector<std::string> options = ProbeOptions(c.options);
        if (c.asNew) {
            ASSERT_NO_FATAL_FAILURE(PackAsNew(dir, exe, options));
        } else {
            ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, options));
        }
        dir.Copy(Jar("probe.jar"), "bin/probe.jar");
        RunResult r = Launch(dir, exe, {}, {.env = {{"KVTEST_MODE", c.mode}}});
        EXPECT_EQ(r.status, c.status) << r;
    }
}

// ---- The embedded archive ----

TEST(EmbeddedArchive, ExtractedUsedAndNotRewrittenWhenCurrent) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    const std::string source = dir.Copy(Jar("probe.jar"), "probe.jar");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--class-path", "", "--embed", source})));
    const long long sourceTime = Stamp(source).mtimeNs / 100 * 100;  // FILETIME keeps 100 ns

    // Extraction location 2 (as shipped): a folder named by the stored main
    // class in the user's private cache folder; nothing in the RAM-backed
    // runtime folder, which logout empties.
    RunResult first = Launch(dir, exe);
    ASSERT_EQ(first.status, 0) << first;
    const std::optional<std::string> extracted = first.Value("prop.kelvora.extract.path");
    ASSERT_TRUE(extracted) << first;
    EXPECT_EQ(extracted->rfind(dir.Path("home/.cache/kelvora/"), 0), 0u) << first;
    EXPECT_FALSE(Exists(dir.Path("run/kelvora")));
    const std::string copy = *extracted + "/probe.jar";
    EXPECT_EQ(first.Value("prop.java.class.path"), copy) << first;
    EXPECT_EQ(ReadFile(copy), ReadFile(source));
    const FileStamp written = Stamp(copy);
    EXPECT_EQ(written.mtimeNs, sourceTime);

    // A second run finds the copy current and touches nothing (a rewrite
    // would change the inode change time even with the time set back).
    RunResult second = Launch(dir, exe);
    ASSERT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.Value("prop.java.class.path"), copy) << second;
    EXPECT_TRUE(Stamp(copy) == written);

    // Another last-write time: rewritten, and the time is the entry's again.
    SetMtime(copy, sourceTime - 3600LL * 1000000000LL);
    RunResult third = Launch(dir, exe);
    ASSERT_EQ(third.status, 0) << third;
    EXPECT_EQ(Stamp(copy).mtimeNs, sourceTime);
    EXPECT_EQ(ReadFile(copy), ReadFile(source));
}

TEST(EmbeddedArchive, RemovedAfterTheRunWhenAsked) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe,
                                 ProbeOptions({"--class-path", "", "--embed", Jar("probe.jar") + "=probe.jar",
                                               "--remove-after-exit", "1", "--extract-location", "1"})));
    RunResult r = Launch(dir, exe);
    ASSERT_EQ(r.status, 0) << r;
    const std::optional<std::string> extracted = r.Value("prop.kelvora.extract.path");
    ASSERT_TRUE(extracted) << r;
    // Location 1: a folder in the executable's directory.
    const std::string folder =
        extracted->rfind("./", 0) == 0 ? dir.Path("bin/" + extracted->substr(2)) : *extracted;
    ASSERT_EQ(folder.rfind(dir.Path("bin/"), 0), 0u) << r;
    EXPECT_EQ(r.Value("prop.java.class.path"), folder + "/probe.jar") << r;
    // The remover, a detached copy of the launcher, deletes the copy and the
    // folder once the launcher has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Exists(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Exists(folder + "/probe.jar"));
    EXPECT_FALSE(Exists(folder));
    EXPECT_TRUE(Exists(exe));
}

// Two versions of one application (same main class, same jar names, other
// jars): while version 1 runs, version 2 runs with its own copy and version
// 1's file is not touched; once version 1 has ended its folder goes.
TEST(EmbeddedArchive, TwoVersionsSideBySide) {
    TestDir dir;
    dir.MakeDir("v1");
    dir.MakeDir("v2");
    const std::string v1 = dir.Path("v1/probe");
    const std::string v2 = dir.Path("v2/probe");
    // (ProbeOptions keeps one value per option: the second --embed follows.)
    std::vector<std::string> first1 = ProbeOptions({"--class-path", "", "--embed", Jar("probe.jar") + "=probe.jar"});
    std::vector<std::string> first2 = first1;
    first1.insert(first1.end(), {"--embed", Jar("liba.jar") + "=lib.jar"});
    first2.insert(first2.end(), {"--embed", Jar("libb.jar") + "=lib.jar"});
    ASSERT_NO_FATAL_FAILURE(Pack(dir, v1, first1));
    ASSERT_NO_FATAL_FAILURE(Pack(dir, v2, first2));
    const std::string extracted = dir.Path("home/.cache/kelvora");
    auto folders = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(extracted))
            if (entry.is_directory()) names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    Running first(dir, v1, {},
                  {.env = {{"KVTEST_MODE", "hold"}, {"KVTEST_READY", dir.Path("ready")},
                           {"KVTEST_RELEASE", dir.Path("release")}}});
    ASSERT_TRUE(WaitForFile(dir.Path("ready"), 60));
    ASSERT_EQ(folders().size(), 1u);
    const std::string v1Folder = folders()[0];
    const FileStamp v1Jar = Stamp(v1Folder + "/lib.jar");

    RunResult second = Launch(dir, v2, {}, {.env = {{"KVTEST_LOAD", "kvtest.liba.LibA,kvtest.libb.LibB"}}});
    ASSERT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.Value("load.kvtest.libb.LibB"), "libb") << second;
    EXPECT_EQ(second.Value("load.kvtest.liba.LibA"), "missing") << second;
    const std::string v2Folder = second.Value("prop.kelvora.extract.path").value_or("");
    EXPECT_NE(v2Folder, v1Folder);
    EXPECT_EQ(ReadFile(v1Folder + "/lib.jar"), ReadFile(Jar("liba.jar")));
    EXPECT_TRUE(Stamp(v1Folder + "/lib.jar") == v1Jar) << "version 1's jar was rewritten";
    EXPECT_EQ(folders().size(), 2u);

    dir.Write("release", "");
    RunResult held = first.Wait();
    EXPECT_EQ(held.status, 0) << held;
    // Version 1 no longer runs: version 2 installed in its place (the same
    // application: the same executable path) removes its folder at start.
    std::filesystem::rename(v2, v1);
    RunResult third = Launch(dir, v1);
    ASSERT_EQ(third.status, 0) << third;
    EXPECT_EQ(folders(), std::vector<std::string>{v2Folder});
}

// Two applications with one main class (as with a framework's entry class)
// and other jars: each keeps its folder while the other starts.
TEST(EmbeddedArchive, TwoApplicationsWithOneMainClassKeepTheirFolders) {
    TestDir dir;
    dir.MakeDir("a");
    dir.MakeDir("b");
    const std::string a = dir.Path("a/probe");
    const std::string b = dir.Path("b/probe");
    std::vector<std::string> optionsA = ProbeOptions({"--class-path", "", "--embed", Jar("probe.jar") + "=probe.jar"});
    std::vector<std::string> optionsB = optionsA;
    optionsA.insert(optionsA.end(), {"--embed", Jar("liba.jar") + "=lib.jar"});
    optionsB.insert(optionsB.end(), {"--embed", Jar("libb.jar") + "=lib.jar"});
    ASSERT_NO_FATAL_FAILURE(Pack(dir, a, optionsA));
    ASSERT_NO_FATAL_FAILURE(Pack(dir, b, optionsB));

    RunResult firstA = Launch(dir, a);
    ASSERT_EQ(firstA.status, 0) << firstA;
    const std::string folderA = firstA.Value("prop.kelvora.extract.path").value_or("");
    const FileStamp jarA = Stamp(folderA + "/lib.jar");
    RunResult firstB = Launch(dir, b);
    ASSERT_EQ(firstB.status, 0) << firstB;
    const std::string folderB = firstB.Value("prop.kelvora.extract.path").value_or("");
    ASSERT_NE(folderA, folderB);
    EXPECT_TRUE(Stamp(folderA + "/lib.jar") == jarA) << "B's start emptied A's folder";

    RunResult secondA = Launch(dir, a, {}, {.env = {{"KVTEST_LOAD", "kvtest.liba.LibA"}}});
    ASSERT_EQ(secondA.status, 0) << secondA;
    EXPECT_EQ(secondA.Value("load.kvtest.liba.LibA"), "liba") << secondA;
    EXPECT_TRUE(Stamp(folderA + "/lib.jar") == jarA) << "A's copy was written again";
    EXPECT_EQ(ReadFile(folderB + "/lib.jar"), ReadFile(Jar("libb.jar"))) << "A's start emptied B's folder";
}

// Two first runs of one content started together, with a jar large enough
// that one is still writing while the other looks: both load every class,
// and no part file is left.
TEST(EmbeddedArchive, TwoFirstRunsAtOnceBothGetWholeJars) {
    TestDir dir;
    dir.MakeDir("bin");
    // The probe's classes after 96 MB of stored random bytes.
    const std::string big = dir.Copy(Jar("liba.jar"), "big.jar");
    {
        std::string filler(96u << 20, '\0');
        unsigned long long x = 88172645463325252ull;
        for (std::size_t i = 0; i + 8 <= filler.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&filler[i], &x, 8);
        }
        dir.Write("filler.bin", filler);
    }
    RunResult jar = Launch(dir, JdkHome() + "/bin/jar", {"--update", "--no-compress", "--file", big, "filler.bin"});
    ASSERT_EQ(jar.status, 0) << jar;
    std::filesystem::remove(dir.Path("filler.bin"));
    const std::string exe = dir.Path("bin/probe");
    std::vector<std::string> options = ProbeOptions({"--class-path", "", "--embed", big + "=big.jar"});
    options.insert(options.end(), {"--embed", Jar("probe.jar") + "=probe.jar"});
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, options));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(dir.Path("home/.cache/kelvora"));
        const RunOptions run{.env = {{"KVTEST_LOAD", "kvtest.liba.LibA"}}, .timeoutSeconds = 180};
        Running one(dir, exe, {}, run);
        Running two(dir, exe, {}, run);
        for (RunResult r : {one.Wait(), two.Wait()}) {
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.Value("load.kvtest.liba.LibA"), "liba") << r;
        }
        std::vector<std::string> names;
        for (const auto& folder : std::filesystem::directory_iterator(dir.Path("home/.cache/kelvora")))
            for (const auto& f : std::filesystem::directory_iterator(folder.path()))
                names.push_back(f.path().filename().string());
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.find(".kvpart") != std::string::npos; }),
                  0)
            << ::testing::PrintToString(names);
    }
}

// A main class of 250 characters makes a folder name (its stored form and
// the digest) longer than any folder's may be: the path is reported with
// the file-access message, not as a damaged archive.
TEST(EmbeddedArchive, AnOverlongFolderIsReportedWithItsPath) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    const std::string mainClass = "kvtest." + std::string(243, 'x');
    // No such class exists: the run ends at the extraction. The class path
    // names a jar not there when packing, so that kelvora-pack only warns of
    // a main class in none of the jars it sees instead of refusing it.
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--main-class", mainClass, "--class-path", "later.jar",
                                                         "--embed", Jar("probe.jar") + "=probe.jar"})));
    RunResult r = Launch(dir, exe);
    EXPECT_NE(r.err.find("Error accessing file/directory: " + dir.Path("home/.cache/kelvora/")), std::string::npos)
        << r;
    EXPECT_EQ(r.err.find("RC000007"), std::string::npos) << r;
}

// A user whose home is missing or not writable (nobody, a cron job, HOME
// unset) has no cache folder: the jars go to a private folder of that user
// in the temporary folder ($TMPDIR, else /tmp), kelvora-<uid>, made and
// judged as strictly as the cache folder. When no folder can be had, the
// message names the folder tried (not a placeholder) and the VM is not
// started without its jars.
TEST(EmbeddedArchive, AUserWithoutAHomeGetsAPrivateFolderInTheTemporaryFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the launcher as nobody, which needs root";
    struct Case {
        const char* what;
        std::optional<std::string> home;  // "@/" is the test folder
        mode_t tmpMode;                   // of @/tmp, the run's TMPDIR
        bool planted;                     // @/tmp/kelvora-65534 made first by root
        std::string named;                // "": the run works
    } cases[] = {
        {"HOME names no folder", "/nonexistent", 01777, false, ""},
        {"HOME unset (the account's home, /nonexistent)", std::nullopt, 01777, false, ""},
        {"a home nobody may write to", "@/roots-home", 01777, false, ""},
        {"the folder in TMPDIR made by someone else", "/nonexistent", 01777, true, "@/tmp/kelvora-65534"},
        {"a TMPDIR others may empty (not sticky)", "/nonexistent", 0777, false, "/nonexistent/.cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        auto at = [&](const std::string& text) { return InDir(dir, text); };
        chmod(dir.path().c_str(), 0755);
        dir.MakeDir("bin");
        chmod(dir.Path("bin").c_str(), 0755);
        dir.MakeDir("roots-home");
        chmod(dir.Path("roots-home").c_str(), 0755);
        dir.MakeDir("tmp");
        chmod(dir.Path("tmp").c_str(), c.tmpMode);
        if (c.planted) dir.MakeDir("tmp/kelvora-65534");
        const std::string exe = dir.Path("bin/probe");
        ASSERT_NO_FATAL_FAILURE(
            Pack(dir, exe, ProbeOptions({"--class-path", "", "--embed", Jar("probe.jar") + "=probe.jar"})));
        chmod(exe.c_str(), 0755);
        EnvChanges env = {{"HOME", c.home ? std::optional<std::string>(at(*c.home)) : std::nullopt},
                          {"TMPDIR", dir.Path("tmp")},
                          {"XDG_RUNTIME_DIR", std::nullopt}};
        RunResult r = Launch(dir, "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", exe},
                             {.cwd = "/", .env = env});
        if (c.named.empty()) {
            ASSERT_EQ(r.status, 0) << r;
            const std::optional<std::string> extracted = r.Value("prop.kelvora.extract.path");
            ASSERT_TRUE(extracted) << r;
            EXPECT_EQ(extracted->rfind(dir.Path("tmp/kelvora-65534/"), 0), 0u) << r;
            EXPECT_EQ(r.Value("prop.java.class.path"), *extracted + "/probe.jar") << r;
            struct stat st {};
            ASSERT_EQ(lstat(dir.Path("tmp/kelvora-65534").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(r.err.find("Error accessing"), std::string::npos) << r;
            continue;
        }
        // The folder tried and the reason; no VM, so no missing class.
        EXPECT_EQ(r.status, 255) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_NE(r.err.find("Error accessing file/directory: " + at(c.named) + "\n\nReason: "), std::string::npos)
            << r;
        EXPECT_EQ(r.err.find("TEMP_PATH"), std::string::npos) << r;
        EXPECT_EQ(r.err.find("NoClassDefFoundError"), std::string::npos) << r;
        EXPECT_EQ(r.err.find("Error locating class"), std::string::npos) << r;
    }
}

// main returns at once and a thread of the application loads a class from a
// jar it had not opened yet 31 seconds later, after the remover's 30-second
// wait would have run out: the remover starts only once the VM has ended.
// (The Wine suite shows the same with the wait shortened for the test.)
TEST(EmbeddedArchive, TheRemoverWaitsUntilTheVmHasEnded) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    std::vector<std::string> options = ProbeOptions({"--class-path", "", "--embed", Jar("probe.jar") + "=probe.jar",
                                                     "--remove-after-exit", "1", "--extract-location", "1"});
    options.insert(options.end(), {"--embed", Jar("liba.jar") + "=liba.jar"});  // a second --embed
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, options));
    RunResult r = Launch(dir, exe, {},
                         {.env = {{"KVTEST_MODE", "late-load"},
                                  {"KVTEST_DELAY", "31000"},
                                  {"KVTEST_LOAD", "kvtest.liba.LibA"}},
                          .timeoutSeconds = 180});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("late.load.kvtest.liba.LibA"), "liba") << r;
    // Once the launcher has ended the remover deletes the folder.
    std::string folder;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path("bin")))
        if (entry.is_directory()) folder = entry.path().string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!folder.empty() && Exists(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(!folder.empty() && Exists(folder)) << folder;
}

// ---- Service switches and the single-instance rule ----

// The operator's switches have no service manager to speak to on Linux (the
// install, uninstall and service switches speak to systemd: systemd_test.cpp).
TEST(Services, OperatorSwitchesAreAnsweredAsNotAvailable) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe,
                                 ProbeOptions({"--service-name", "KvTest", "--service-arguments", "1", "--start-switch",
                                               "-start", "--stop-switch", "-stop", "--restart-switch", "-restart",
                                               "--status-switch", "-status"})));
    // Failed: status 1, as for any refusal.
    // Each names the systemctl command that does it on Linux.
    for (const char* service : {"-start", "-stop", "-restart", "-status"}) {
        SCOPED_TRACE(service);
        RunResult r = Launch(dir, exe, {service, "Other"});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "") << r;  // no VM started
        EXPECT_EQ(r.err, std::string(kNotAvailable) + "On Linux systemd runs the service: systemctl " + (service + 1) +
                             " Other.service\n")
            << r;
    }
    // Any other first argument runs the application.
    RunResult r = Launch(dir, exe, {"app-arg", "-install"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(Args(r), (std::vector<std::string>{"app-arg", "-install"})) << r;

    const std::string only = dir.Path("bin/only");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, only, ProbeOptions({"--service-name", "KvTest", "--service-only", "1"})));
    r = Launch(dir, only);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "This program can only be run as a service.\n") << r;
    EXPECT_EQ(r.err, "") << r;
}

TEST(Instances, OneRunPerMainClassWhenAsked) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string exe = dir.Path("bin/probe");
    const std::string other = dir.Path("bin/other");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ProbeOptions({"--multiple-instances", "0"})));
    ASSERT_NO_FATAL_FAILURE(Pack(dir, other, ProbeOptions({"--multiple-instances", "0"})));
    const EnvChanges hold = {{"KVTEST_MODE", "hold"},
                             {"KVTEST_READY", dir.Path("ready")},
                             {"KVTEST_RELEASE", dir.Path("release")}};
    Running first(dir, exe, {}, {.env = hold});
    ASSERT_TRUE(WaitForFile(dir.Path("ready"), 60));

    // Another launcher of the same main class is refused before any VM starts.
    RunResult second = Launch(dir, other);
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.out, "") << second;
    EXPECT_EQ(second.err, "An instance of this program is already running.\n") << second;

    dir.Write("release", "");
    RunResult held = first.Wait();
    EXPECT_EQ(held.status, 0) << held;
    EXPECT_TRUE(held.HasLine("released")) << held;

    // The lock went with the process.
    RunResult after = Launch(dir, other);
    EXPECT_EQ(after.status, 0) << after;
    EXPECT_EQ(after.Value("main.thread"), "main") << after;
}

}  // namespace
}  // namespace jvmtest
