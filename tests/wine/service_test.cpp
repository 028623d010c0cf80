// The Windows service, end to end under Wine's real service control
// manager: installation and removal through the launcher's switches, and the
// service run-time (start, the application's own end, the two ways of
// stopping, the stop time-out, a runtime that cannot be found). Event-log
// texts are read through EventLogCapture; the application is the test
// runtime's scripted one, found at the shipped runtime path beside the
// launcher (a service gets no environment from the test, so the scenario and
// transcript are the files beside jvm.dll).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

const std::string kServiceSwitch = "-startlauncherinservicemode";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One packed launcher in its own folder, installed into `prefix`.
struct ServiceApp {
    explicit ServiceApp(const Prefix& p, const std::string& suffix = "") : prefix(p), dir(suffix) {}

    const Prefix& prefix;
    TestDir dir;
    std::string exe = dir.Path("app.exe");

    // The test runtime at the shipped runtime path, the Java streams in log
    // files of this folder, and no default application arguments.
    bool Pack(const std::vector<std::string>& options) {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        std::vector<std::string> args{"--main-class", "com.example.Service", "--class-path", "app.jar",
                                      "--search-order", "0", "--app-options", "",
                                      "--stdout-log", dir.WinPath("out.log"), "--stderr-log", dir.WinPath("err.log")};
        args.insert(args.end(), options.begin(), options.end());
        return kvtest::Pack(exe, args);
    }
    // A new launcher: the builder's defaults instead of the shipped table,
    // with the same runtime, class path and log files (its failure actions
    // and virtual account left out: Wine's manager keeps neither).
    bool PackNew(const std::vector<std::string>& options) {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        std::vector<std::string> args{"build", "--target", "win64", "-o", exe, "--main-class", "com.example.Service",
                                      "--class-path", "app.jar", "--search-order", "0", "--stdout-mode", "1",
                                      "--stderr-mode", "1", "--stdout-log", dir.WinPath("out.log"), "--stderr-log",
                                      dir.WinPath("err.log"), "--service-account", "LocalSystem",
                                      "--service-recovery", ""};
        if (std::find(options.begin(), options.end(), "--jvm-path") == options.end())
            args.insert(args.end(), {"--jvm-path", "JRE\\bin\\client\\jvm.dll"});
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = RunPack(args);
        EXPECT_EQ(r.status, 0) << r;
        return r.status == 0;
    }
    void Scenario(const std::string& steps) const {
        dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Service\n" + steps);
    }
    RunResult Run(const std::vector<std::string>& args) const {
        return RunWine(exe, args, {.cwd = dir.path(), .timeout = 60s, .prefix = &prefix});
    }
    std::string JavaOut() const { return NormalizeNewlines(dir.Read("out.log")); }
    std::string Transcript() const { return dir.Read("JRE/bin/client/fakejvm.transcript"); }
    bool TranscriptHas(const std::string& text) const { return Transcript().find(text) != std::string::npos; }
    bool JavaOutHas(const std::string& text) const { return JavaOut().find(text) != std::string::npos; }
};

std::string EventSourceKey(const std::string& name) {
    return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}
std::string ServiceKey(const std::string& name) { return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name; }

EventLogEntry Info(const std::string& text) { return {EventKind::Info, text}; }
EventLogEntry Error(const std::string& text) { return {EventKind::Error, text}; }

// ---- installation and removal ---------------------------------------------

TEST(ServiceInstall, ConfiguredServiceInTheManagerAndTheRegistry) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    struct Case {
        std::string name;
        std::vector<std::string> options;
        uint32_t type, startType;
        std::string firstDependency;
        std::string description;
    } cases[] = {
        // The empty entries would end the list before "RpcSs".
        {"KvAuto",
         {"--service-description", "Kelvora test service", "--service-dependencies", ";RpcSs;;PlugPlay;"},
         0x10, 2, "RpcSs", "Kelvora test service"},
        {"KvManual", {"--manual-start", "1", "--interactive-service", "1"}, 0x110, 3, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceApp app(prefix);
        std::vector<std::string> options{"--service-name", c.name};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(app.Pack(options));

        // Arguments after the switch are ignored without the service-arguments flag.
        RunResult r = app.Run({"-install", "Other", "ignored", "0"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), "Service installed: " + c.name + "\n") << r;
        EXPECT_EQ(r.err, "") << r;
        EXPECT_FALSE(QueryServiceConfig(prefix, "Other").exists);

        ServiceConfig config = QueryServiceConfig(prefix, c.name);
        ASSERT_TRUE(config.exists) << config.openError;
        EXPECT_EQ(config.type, c.type);
        EXPECT_EQ(config.startType, c.startType);
        EXPECT_EQ(config.errorControl, 1u);
        EXPECT_EQ(config.binaryPath, Quoted(WinPath(app.exe)) + " " + kServiceSwitch);
        EXPECT_EQ(config.account, "LocalSystem");
        EXPECT_EQ(config.displayName, c.name);
        // Wine's manager reports no dependencies, and its CreateServiceA keeps
        // only the first entry of the list: what it stored is checked.
        auto dependencies = RegQuery(prefix, ServiceKey(c.name), "DependOnService");
        if (c.firstDependency.empty()) {
            EXPECT_TRUE(!dependencies.has_value() || dependencies->data.empty()) << dependencies->data;
        } else {
            ASSERT_TRUE(dependencies.has_value());
            EXPECT_EQ(dependencies->type, "REG_MULTI_SZ");
            EXPECT_EQ(dependencies->data.rfind(c.firstDependency, 0), 0u) << dependencies->data;
        }

        auto messageFile = RegQuery(prefix, EventSourceKey(c.name), "EventMessageFile");
        ASSERT_TRUE(messageFile.has_value());
        EXPECT_EQ(messageFile->type, "REG_EXPAND_SZ");
        EXPECT_EQ(messageFile->data, WinPath(app.exe));
        auto types = RegQuery(prefix, EventSourceKey(c.name), "TypesSupported");
        ASSERT_TRUE(types.has_value());
        EXPECT_EQ(types->type, "REG_DWORD");
        EXPECT_EQ(types->data, "0x7");
        // Wine's manager reads a description only from its own records, never
        // from the registry value: the value is what is checked.
        auto description = RegQuery(prefix, ServiceKey(c.name), "Description");
        if (c.description.empty()) {
            EXPECT_FALSE(description.has_value()) << description->data;
        } else {
            ASSERT_TRUE(description.has_value());
            EXPECT_EQ(description->type, "REG_EXPAND_SZ");
            EXPECT_EQ(description->data, c.description);
        }
    }
}

// A launcher whose own path passes 260 characters installs as a service:
// the whole path is in the service's command line (with the name,
// description and start number, past the 272 characters such a command line
// once had) and in the event source, and the removal finds it. (Wine's
// service manager cannot start a program that deep, as Wine's CreateProcess
// cannot: the run is not shown here.)
TEST(ServiceInstall, ALauncherDeeperThanThePathLimitInstallsWithItsWholePath) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    ServiceApp app(prefix, " " + std::string(180, 'd'));
    ASSERT_GT(WinPath(app.exe).size(), 260u);
    ASSERT_TRUE(app.Pack({"--service-name", "KvDeep", "--service-arguments", "1"}));
    RunResult install = app.Run({"-install", "KvDeep", "A deep service", "0"});
    EXPECT_EQ(install.status, 0) << install;
    EXPECT_EQ(install.Out(), "Service installed: KvDeep\n") << install;
    ServiceConfig config = QueryServiceConfig(prefix, "KvDeep");
    ASSERT_TRUE(config.exists) << config.openError;
    EXPECT_EQ(config.binaryPath, Quoted(WinPath(app.exe)) + " " + kServiceSwitch + " \"KvDeep\" \"A deep service\" 0");
    EXPECT_EQ(config.startType, 3u);
    auto messageFile = RegQuery(prefix, EventSourceKey("KvDeep"), "EventMessageFile");
    ASSERT_TRUE(messageFile.has_value());
    EXPECT_EQ(messageFile->data, WinPath(app.exe));

    RunResult removed = app.Run({"-uninstall", "KvDeep"});
    EXPECT_EQ(removed.status, 0) << removed;
    EXPECT_EQ(removed.Out(), "Service uninstalled: KvDeep\n") << removed;
    EXPECT_FALSE(QueryServiceConfig(prefix, "KvDeep").exists);
}

// With the service-arguments flag the command line gives name, description
// and start type, and they are written into the service's command line
// (start number 0 for demand start, 1 for automatic start).
TEST(ServiceInstall, NameDescriptionAndStartTypeFromTheCommandLine) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    ServiceApp app(prefix);
    ASSERT_TRUE(app.Pack({"--service-name", "KvConfigured", "--service-description", "from settings",
                          "--manual-start", "0", "--service-arguments", "1"}));
    struct Case {
        std::vector<std::string> args;  // after -install
        std::string name, description;
        uint32_t startType;
        std::string startNumber;
    } cases[] = {
        {{"KvOne", "Given description", "0"}, "KvOne", "Given description", 3, "0"},
        {{"KvTwo", "Two", "7"}, "KvTwo", "Two", 2, "1"},
        {{"KvThree"}, "KvThree", "from settings", 2, "1"},
        {{"KvFour", "100% text", "abc"}, "KvFour", "100% text", 3, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-install"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = app.Run(args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), "Service installed: " + c.name + "\n") << r;
        EXPECT_EQ(r.err, "") << r;

        ServiceConfig config = QueryServiceConfig(prefix, c.name);
        ASSERT_TRUE(config.exists) << config.openError;
        EXPECT_EQ(config.startType, c.startType);
        EXPECT_EQ(config.binaryPath, Quoted(WinPath(app.exe)) + " " + kServiceSwitch + " " + Quoted(c.name) + " " +
                                         Quoted(c.description) + " " + c.startNumber);
        auto description = RegQuery(prefix, ServiceKey(c.name), "Description");
        ASSERT_TRUE(description.has_value());
        EXPECT_EQ(description->data, c.description);
        EXPECT_TRUE(RegQuery(prefix, EventSourceKey(c.name), "EventMessageFile").has_value());
    }
    EXPECT_FALSE(QueryServiceConfig(prefix, "KvConfigured").exists);
}

TEST(ServiceInstall, SecondInstallIsRefusedAndRemovalDeletesTheService) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    ServiceApp app(prefix);
    ASSERT_TRUE(app.Pack({"--service-name", "KvTwice", "--service-description", "first"}));
    RunResult first = app.Run({"-install"});
    ASSERT_EQ(first.Out(), "Service installed: KvTwice\n") << first;

    // A second launcher with the same name but other settings changes nothing.
    ServiceApp other(prefix, "other");
    ASSERT_TRUE(other.Pack({"--service-name", "KvTwice", "--service-description", "second", "--manual-start", "1"}));
    RunResult second = other.Run({"-install"});
    EXPECT_EQ(second.status, 1) << second;
    EXPECT_EQ(second.out, "") << second;
    EXPECT_EQ(second.Err(), "Service is already installed: KvTwice\n") << second;
    ServiceConfig config = QueryServiceConfig(prefix, "KvTwice");
    EXPECT_EQ(config.binaryPath, Quoted(WinPath(app.exe)) + " " + kServiceSwitch);
    EXPECT_EQ(RegQuery(prefix, ServiceKey("KvTwice"), "Description")->data, "first");
    EXPECT_EQ(config.startType, 2u);
    EXPECT_EQ(RegQuery(prefix, EventSourceKey("KvTwice"), "EventMessageFile")->data, WinPath(app.exe));

    RunResult removed = app.Run({"-uninstall"});
    EXPECT_EQ(removed.status, 0) << removed;
    EXPECT_EQ(removed.Out(), "Service uninstalled: KvTwice\n") << removed;
    EXPECT_EQ(removed.err, "") << removed;
    EXPECT_EQ(QueryServiceConfig(prefix, "KvTwice").openError, 1060u);
    // The event source stays registered.
    EXPECT_TRUE(RegQuery(prefix, EventSourceKey("KvTwice"), "EventMessageFile").has_value());

    // Removing it again: the system's text for ERROR_SERVICE_DOES_NOT_EXIST.
    RunResult again = app.Run({"-uninstall"});
    EXPECT_EQ(again.status, 1) << again;
    EXPECT_EQ(again.out, "") << again;
    EXPECT_EQ(again.err, "Service does not exist.\r\r\n\r\n") << again;
}

// Names and descriptions that would change the meaning of the service's
// command line (which runs as LocalSystem), names the manager rejects, and
// texts too long for their buffers: refused with one error line, nothing
// created.
TEST(ServiceInstall, UnsafeOrOversizedNamesAndDescriptionsCreateNothing) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    ServiceApp app(prefix);
    ASSERT_TRUE(app.Pack({"--service-name", "KvGuard", "--service-arguments", "1"}));
    const std::string longDescription(300, 'd');
    struct Case {
        std::vector<std::string> args;  // after -install
        std::string name;               // what the manager would have been asked for
        std::string error;
    } cases[] = {
        {{"Kv\"Quote", "d"}, "Kv\"Quote", "Invalid service name: Kv\"Quote\n"},
        {{"KvInject\" -x \"y", "d"}, "KvInject\" -x \"y", "Invalid service name: KvInject\" -x \"y\n"},
        {{"Kv/Slash"}, "Kv/Slash", "Invalid service name: Kv/Slash\n"},
        {{"Kv\\Back"}, "Kv\\Back", "Invalid service name: Kv\\Back\n"},
        {{"", "d"}, "", "Invalid service name: \n"},
        {{std::string(257, 'n')}, std::string(257, 'n'), "Invalid service name: " + std::string(257, 'n') + "\n"},
        {{"KvDesc", "a \"quoted\" -Xrun \"word"}, "KvDesc", "Invalid service description: a \"quoted\" -Xrun \"word\n"},
        {{"KvLong", longDescription}, "KvLong", "Service command line too long: KvLong\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args{"-install"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = app.Run(args);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.Err(), c.error) << r;
        if (!c.name.empty()) {
            EXPECT_FALSE(QueryServiceConfig(prefix, c.name).exists);
            EXPECT_FALSE(RegQuery(prefix, EventSourceKey(c.name), "EventMessageFile").has_value());
        }
    }

    // A name the manager would take whose registry key would not fit.
    const std::string longName(230, 'k');
    ServiceApp longApp(prefix, "long");
    ASSERT_TRUE(longApp.Pack({"--service-name", longName}));
    RunResult r = longApp.Run({"-install"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.Err(), "Service registry key too long: " + longName + "\n") << r;
    EXPECT_FALSE(QueryServiceConfig(prefix, longName).exists);
}

// The manager refuses the service (its display name is another service's):
// the system's text, no success message, no event source.
TEST(ServiceInstall, ManagerRefusalIsReportedWithTheSystemText) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    ASSERT_EQ(Sc(prefix, {"create", "KvOther", "binpath=", "C:\\x.exe", "displayname=", "KvTaken"}).status, 0);
    ServiceApp app(prefix);
    ASSERT_TRUE(app.Pack({"--service-name", "KvTaken"}));
    RunResult r = app.Run({"-install"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    // ERROR_DUPLICATE_SERVICE_NAME as the system words it, its line end kept.
    EXPECT_EQ(r.err, "Duplicate service name.\r\r\n\r\n") << r;
    EXPECT_EQ(QueryServiceConfig(prefix, "KvTaken").openError, 1060u);
    EXPECT_FALSE(RegQuery(prefix, EventSourceKey("KvTaken"), "EventMessageFile").has_value());
}

// The account the service runs as reaches the service's key (Wine's manager
// keeps it as ObjectName), and the install message names it. A named
// account's password comes from the variable the launcher names or from its
// standard input; it is never shown, traced or written into the launcher.
TEST(ServiceInstall, AccountInTheServiceKeyAndTheInstallMessage) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    const std::string secret = "Pw-KvS3cret-4821";
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string account;  // as the key keeps it
    } cases[] = {
        {"KvLocalService", {"--service-account", "NT AUTHORITY\\LocalService"}, "NT AUTHORITY\\LocalService"},
        {"KvNetworkService", {"--service-account", "NT AUTHORITY\\NetworkService"}, "NT AUTHORITY\\NetworkService"},
        {"KvVirtual", {"--service-account", "NT SERVICE\\"}, "NT SERVICE\\KvVirtual"},
        {"KvManaged", {"--service-account", "KVDOM\\orders$"}, "KVDOM\\orders$"},
        {"KvNamed", {"--service-account", "KVDOM\\orders", "--service-password-env", "KV_SERVICE_PASSWORD"},
         "KVDOM\\orders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceApp app(prefix);
        std::vector<std::string> options{"--service-name", c.name};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(app.Pack(options));
        RunResult r = RunWine(app.exe, {"-install"},
                              {.env = {{"KV_SERVICE_PASSWORD", secret}, {"KELVORA_TRACE", app.dir.WinPath("trace.txt")}},
                               .cwd = app.dir.path(),
                               .prefix = &prefix});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), "Service installed: " + c.name + " (account " + c.account + ")\n") << r;
        EXPECT_EQ(r.err, "") << r;
        auto objectName = RegQuery(prefix, ServiceKey(c.name), "ObjectName");
        ASSERT_TRUE(objectName.has_value());
        EXPECT_EQ(objectName->data, c.account);
        const std::string trace = app.dir.Read("trace.txt");
        EXPECT_NE(trace.find("service account: " + c.account), std::string::npos) << trace;
        EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
        EXPECT_EQ(ReadFile(app.exe).find(secret), std::string::npos);
    }
}

// Without a variable the password is read from standard input (here a
// pipe of Wine's command interpreter); nothing read is shown. No input at
// all: refused, nothing created.
TEST(ServiceInstall, NamedAccountPasswordFromStandardInputOrRefused) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    const std::string secret = "Pw-Typed-9157";
    ServiceApp app(prefix);
    ASSERT_TRUE(app.Pack({"--service-name", "KvTyped", "--service-account", ".\\kvuser"}));

    RunResult refused = app.Run({"-install"});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_EQ(refused.out, "") << refused;
    EXPECT_EQ(refused.Err(),
              "Password of .\\kvuser: \nNo password given for the service account .\\kvuser\n")
        << refused;
    EXPECT_FALSE(QueryServiceConfig(prefix, "KvTyped").exists);
    EXPECT_FALSE(RegQuery(prefix, EventSourceKey("KvTyped"), "EventMessageFile").has_value());

    RunResult typed = RunWine("cmd", {"/c", "echo " + secret + "| " + WinPath(app.exe) + " -install"},
                              {.cwd = app.dir.path(), .prefix = &prefix});
    EXPECT_EQ(typed.status, 0) << typed;
    EXPECT_EQ(typed.Out(), "Service installed: KvTyped (account .\\kvuser)\n") << typed;
    EXPECT_EQ(typed.Err(), "Password of .\\kvuser: \n") << typed;
    auto objectName = RegQuery(prefix, ServiceKey("KvTyped"), "ObjectName");
    ASSERT_TRUE(objectName.has_value());
    EXPECT_EQ(objectName->data, ".\\kvuser");
}

// Recovery and delayed start are requested at installation with the
// configured values (the trace shows the request); Wine's manager keeps none
// of them, which the install says without failing. `inspect` shows them.
// Actions it cannot parse are refused before anything is created.
TEST(ServiceInstall, RecoveryRequestedAndWhatTheManagerDidNotKeep) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    ServiceApp app(prefix);
    ASSERT_TRUE(app.Pack({"--service-name", "KvRecover", "--service-recovery", "restart:10;restart:60;none",
                          "--service-recovery-reset", "3600", "--service-recovery-on-exit", "1",
                          "--service-delayed-start", "1", "--service-failure-codes", "1"}));
    RunResult r = RunWine(app.exe, {"-install"},
                          {.env = {{"KELVORA_TRACE", app.dir.WinPath("trace.txt")}}, .cwd = app.dir.path(), .prefix = &prefix});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "Service installed: KvRecover\n") << r;
    EXPECT_EQ(r.Err(),
              "The service manager keeps no failure actions, failure actions on a failure code, delayed automatic "
              "start; the service is installed without them.\n")
        << r;
    EXPECT_TRUE(QueryServiceConfig(prefix, "KvRecover").exists);
    const std::string trace = app.dir.Read("trace.txt");
    for (const char* line : {"service failure action 1: restart after 10000 ms",
                             "service failure action 2: restart after 60000 ms", "service failure action 3: none after 0 ms",
                             "service failure count reset after 3600 s",
                             "service failure actions: not kept by the service manager",
                             // Wine refuses these two levels outright (ERROR_INVALID_LEVEL).
                             "service failure actions on a failure code: refused by the service manager (error 124)",
                             "service delayed automatic start: refused by the service manager (error 124)"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;

    const std::string inspect = Inspect(app.exe);
    for (const char* text : {" service-recovery restart:10;restart:60;none", " service-recovery-reset 3600",
                             " service-recovery-on-exit 1", " service-delayed-start 1", " service-failure-codes 1"})
        EXPECT_NE(inspect.find(text), std::string::npos) << text << "\n" << inspect;

    // The builder refuses such a list now; a launcher built before it did
    // carries one: made here by changing one character of a stored list,
    // the zero of "restart:50" into a letter O.
    ServiceApp bad(prefix, "bad");
    ASSERT_TRUE(bad.Pack({"--service-name", "KvBadRecovery", "--service-recovery", "restart:10;restart:50"}));
    auto utf16 = [](const std::string& text) {
        std::string wide;
        for (char c : text) wide += std::string{c, '\0'};
        return wide;
    };
    std::string image = bad.dir.Read("app.exe");
    const std::size_t at = image.find(utf16("restart:10;restart:50"));
    ASSERT_NE(at, std::string::npos);
    image.replace(at, utf16("restart:10;restart:5O").size(), utf16("restart:10;restart:5O"));
    bad.dir.Write("app.exe", image);
    RunResult refused = bad.Run({"-install"});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_EQ(refused.Err(), "Invalid service recovery actions: restart:10;restart:5O\n") << refused;
    EXPECT_FALSE(QueryServiceConfig(prefix, "KvBadRecovery").exists);
}

// ---- the service run-time -------------------------------------------------

// A launcher installed as a service in a prefix whose event log is captured.
struct RunningService {
    EventLogCapture log;
    ServiceApp app{log.prefix()};
    std::string name;

    bool Install(const std::string& serviceName, const std::vector<std::string>& options,
                 const std::vector<std::string>& installArgs = {}, bool asNew = false) {
        name = serviceName;
        std::vector<std::string> all{"--service-name", serviceName};
        all.insert(all.end(), options.begin(), options.end());
        if (!(asNew ? app.PackNew(all) : app.Pack(all))) return false;
        std::vector<std::string> args{"-install"};
        args.insert(args.end(), installArgs.begin(), installArgs.end());
        RunResult r = app.Run(args);
        EXPECT_EQ(r.Out(), "Service installed: " + name + "\n") << r;
        return r.Out() == "Service installed: " + name + "\n";
    }
    ServiceStatus Status() { return QueryServiceStatus(log.prefix(), name); }
    std::string Diagnostics() const {
        return "\n--- event log ---\n" + log.RawLog() + "\n--- transcript ---\n" + app.Transcript() +
               "\n--- Java output ---\n" + app.JavaOut();
    }
};

TEST(ServiceRun, ApplicationThatEndsByItself) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvRun", {"--service-start-args", "one \"two words\""}));
    service.app.Scenario("print-args\nprint-prop kelvora.service.name\nprint-out done\n");

    ServiceExitWatch watch(service.log.prefix(), "KvRun", 30s);
    RunResult start = Net(service.log.prefix(), {"start", "KvRun"});
    EXPECT_EQ(start.status, 0) << start;
    ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();

    EXPECT_EQ(service.log.Entries(), (std::vector<EventLogEntry>{Info("The KvRun service has started."),
                                                                  Info("The KvRun service has stopped.")}))
        << service.Diagnostics();
    ASSERT_TRUE(WaitForServiceState(service.log.prefix(), "KvRun", kServiceStopped));
    ServiceStatus status = service.Status();
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(status.specificExitCode, 0u);
    EXPECT_EQ(service.app.JavaOut(), "argc=2\narg[0]=one\narg[1]=two words\nkelvora.service.name=KvRun\ndone\n")
        << service.Diagnostics();
    EXPECT_TRUE(service.app.TranscriptHas("vm DestroyJavaVM -> 0")) << service.Diagnostics();
}

// Installed with name, description and start type on the command line: the
// service reads them back from its own command line before it starts, so
// the event texts and the service properties use them.
TEST(ServiceRun, CommandLineServiceParametersReachTheRunningService) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvArgs", {"--service-arguments", "1", "--service-description", "from settings"},
                                {"KvArgs", "Given on install", "0"}));
    service.app.Scenario(
        "print-prop kelvora.service.name\nprint-prop kelvora.service.description\n"
        "print-prop kelvora.service.starttype\n");
    RunResult start = Sc(service.log.prefix(), {"start", "KvArgs"});
    EXPECT_EQ(start.status, 0) << start;
    ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
    EXPECT_EQ(service.log.Texts(),
              (std::vector<std::string>{"The KvArgs service has started.", "The KvArgs service has stopped."}));
    EXPECT_EQ(service.app.JavaOut(),
              "kelvora.service.name=KvArgs\nkelvora.service.description=Given on install\n"
              "kelvora.service.starttype=0\n")
        << service.Diagnostics();
}

// Stop by System.exit: the stopper thread calls System.exit(0) while main
// still runs; the VM's exit hook waits for the final report.
TEST(ServiceRun, StopByExitEndsTheVmThroughSystemExit) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvExit", {"--stop-by-exit", "1"}));
    service.app.Scenario("print-out running\nwait-stop 60000\nprint-out main went on\n");

    ServiceExitWatch watch(service.log.prefix(), "KvExit", 60s);
    ASSERT_EQ(Sc(service.log.prefix(), {"start", "KvExit"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("running"); }, 30s)) << service.Diagnostics();

    RunResult stop = Net(service.log.prefix(), {"stop", "KvExit"});
    EXPECT_EQ(stop.status, 0) << stop;
    ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
    EXPECT_EQ(service.log.Texts(),
              (std::vector<std::string>{"The KvExit service has started.", "The KvExit service has stopped."}));
    ASSERT_TRUE(WaitForServiceState(service.log.prefix(), "KvExit", kServiceStopped));
    EXPECT_EQ(service.Status().win32ExitCode, 0u);
    EXPECT_TRUE(service.app.TranscriptHas("name=\"Kelvora stopper thread\"")) << service.Diagnostics();
    EXPECT_TRUE(service.app.TranscriptHas("CallStaticVoidMethod java/lang/System.exit(0)")) << service.Diagnostics();
    EXPECT_TRUE(service.app.TranscriptHas("vm hook exit 0")) << service.Diagnostics();
    EXPECT_FALSE(service.app.JavaOutHas("main went on")) << service.Diagnostics();
}

// A stop that arrives while the VM is still being created is kept: once the
// VM is usable the stop is carried out at once (here System.exit(0), so the
// application's shutdown work runs) and main is never called. The service
// ends stopped, without the time-out.
TEST(ServiceRun, StopDuringVmCreationIsCarriedOutOnceTheVmIsUsable) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvEarlyStop", {"--stop-by-exit", "1"}));
    service.app.Scenario("create-sleep 5000\nprint-out running\nwait-stop 60000\n");

    ServiceExitWatch watch(service.log.prefix(), "KvEarlyStop", 60s);
    ASSERT_EQ(Net(service.log.prefix(), {"start", "KvEarlyStop"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return service.app.TranscriptHas("JNI_CreateJavaVM sleeping"); }, 30s))
        << service.Diagnostics();
    Sc(service.log.prefix(), {"stop", "KvEarlyStop"});
    ASSERT_TRUE(service.log.WaitFor("has stopped", 60s)) << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
    EXPECT_EQ(service.log.Texts(), (std::vector<std::string>{"The KvEarlyStop service has started.",
                                                              "The KvEarlyStop service has stopped."}))
        << service.Diagnostics();
    ASSERT_TRUE(WaitForServiceState(service.log.prefix(), "KvEarlyStop", kServiceStopped));
    EXPECT_EQ(service.Status().win32ExitCode, 0u);
    const std::string transcript = service.app.Transcript();
    const auto created = transcript.find("vm JNI_CreateJavaVM -> 0");
    const auto stopCall = transcript.find("CallStaticVoidMethod java/lang/System.exit(0)");
    ASSERT_NE(stopCall, std::string::npos) << service.Diagnostics();
    EXPECT_LT(created, stopCall) << service.Diagnostics();
    EXPECT_TRUE(service.app.TranscriptHas("vm hook exit 0")) << service.Diagnostics();
    EXPECT_FALSE(service.app.JavaOutHas("running")) << "main was called: " << service.Diagnostics();
}

// Stop by a second call of main with the stop arguments: main ends its work,
// the worker releases the VM, and the service stops. While the application
// takes its time the service is stop-pending with a 40-second hint.
TEST(ServiceRun, StopBySecondMainCallWithTheStopArguments) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvStopCall", {"--service-stop-args", "halt \"right now\""}));
    service.app.Scenario("print-out running\nwait-stop 60000\nsleep 4000\nprint-out main ends\n"
                         "[stop]\nprint-out stop request seen\n");

    ServiceExitWatch watch(service.log.prefix(), "KvStopCall", 60s);
    ASSERT_EQ(Sc(service.log.prefix(), {"start", "KvStopCall"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("running"); }, 30s)) << service.Diagnostics();

    Sc(service.log.prefix(), {"stop", "KvStopCall"});
    ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("stopped by"); }, 30s)) << service.Diagnostics();
    RunResult pending = Sc(service.log.prefix(), {"query", "KvStopCall"});
    EXPECT_NE(pending.out.find("STOP_PENDING"), std::string::npos) << pending;
    EXPECT_NE(pending.out.find("WAIT_HINT          : 0x9c40"), std::string::npos) << pending;

    ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
    EXPECT_EQ(service.log.Texts(), (std::vector<std::string>{"The KvStopCall service has started.",
                                                              "The KvStopCall service has stopped."}));
    EXPECT_EQ(service.Status().win32ExitCode, 0u);
    std::string out = service.app.JavaOut();
    EXPECT_NE(out.find("stop request seen\n"), std::string::npos) << service.Diagnostics();
    EXPECT_NE(out.find("stopped by halt right now\n"), std::string::npos) << service.Diagnostics();
    EXPECT_NE(out.find("main ends\n"), std::string::npos) << service.Diagnostics();
    EXPECT_TRUE(service.app.TranscriptHas("vm DestroyJavaVM -> 0")) << service.Diagnostics();
}

// An application that ignores the stop request: after 30 seconds the
// time-out message, then the stopped report (the stop call itself
// succeeded), and the process ends although main is still running.
TEST(ServiceRun, IgnoredStopEndsTheServiceAfterTheTimeOut) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvStubborn", {}));
    service.app.Scenario("print-out running\nsleep 300000\n");

    ServiceExitWatch watch(service.log.prefix(), "KvStubborn", 90s);
    ASSERT_EQ(Sc(service.log.prefix(), {"start", "KvStubborn"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("running"); }, 30s)) << service.Diagnostics();

    Sc(service.log.prefix(), {"stop", "KvStubborn"});
    ASSERT_TRUE(WaitUntil([&] { return service.app.TranscriptHas("app main#2 returns"); }, 30s))
        << service.Diagnostics();
    RunResult pending = Sc(service.log.prefix(), {"query", "KvStubborn"});
    EXPECT_NE(pending.out.find("STOP_PENDING"), std::string::npos) << pending;
    EXPECT_NE(pending.out.find("WAIT_HINT          : 0x9c40"), std::string::npos) << pending;

    ASSERT_TRUE(service.log.WaitFor("has stopped", 90s)) << service.Diagnostics();
    EXPECT_EQ(service.log.Entries(),
              (std::vector<EventLogEntry>{
                  Info("The KvStubborn service has started."),
                  Error("The KvStubborn service has timed out during a stop request and will be terminated."),
                  Info("The KvStubborn service has stopped.")}))
        << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
    ASSERT_TRUE(WaitForServiceState(service.log.prefix(), "KvStubborn", kServiceStopped));
    EXPECT_EQ(service.Status().win32ExitCode, 0u);
}

TEST(ServiceRun, NoRuntimeReportsTheFailedStart) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvNoJvm", {"--jvm-path", "nowhere\\jvm.dll"}));

    ServiceExitWatch watch(service.log.prefix(), "KvNoJvm", 30s);
    RunResult start = Net(service.log.prefix(), {"start", "KvNoJvm"});
    EXPECT_EQ(start.status, 0) << start;  // reported running before the VM is started
    ASSERT_TRUE(service.log.WaitFor("failed to start")) << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
    EXPECT_EQ(service.log.Entries(),
              (std::vector<EventLogEntry>{
                  Info("The KvNoJvm service has started."),
                  Error("Unable to locate suitable Java Runtime Environment on this machine."),
                  Error("The KvNoJvm service failed to start.")}))
        << service.Diagnostics();
    ASSERT_TRUE(WaitForServiceState(service.log.prefix(), "KvNoJvm", kServiceStopped));
    ServiceStatus status = service.Status();
    EXPECT_EQ(status.win32ExitCode, 1066u);
    EXPECT_EQ(status.specificExitCode, 1013u);
}

// Started from a shell, the dispatcher cannot connect (Wine gives up after
// about 10 s): nothing is shown and the exit code is 0.
TEST(ServiceRun, ServiceSwitchFromAShellShowsNothing) {
    ServiceApp app(SharedPrefix());
    ASSERT_TRUE(app.Pack({"--service-name", "KvShell"}));
    app.Scenario("print-out should not run\n");
    RunResult r = app.Run({kServiceSwitch});
    EXPECT_FALSE(r.timedOut) << r;
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(app.Transcript(), "");
}

// How a run's end reaches the service manager. With service-failure-codes
// a non-zero System.exit status becomes the service-specific code of
// ERROR_SERVICE_SPECIFIC_ERROR, an exception in main code 1, and a stop the
// manager asked for ends with 0 whatever status the stop gave; without it
// (as shipped) System.exit's status is not reported.
TEST(ServiceRun, FailureCodesFollowTheApplicationsEnd) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string scenario;
        bool stopFromManager;
        uint32_t win32ExitCode, specificExitCode;
        std::vector<EventLogEntry> entries;  // after the "has started" entry
    } cases[] = {
        {"KvExitThree", {"--service-failure-codes", "1"}, "print-out running\nexit 3\n", false, 1066, 3,
         {Error("The KvExitThree service has stopped with the failure status 3.")}},
        {"KvExitShipped", {}, "print-out running\nexit 3\n", false, 0, 0,
         {Info("The KvExitShipped service has stopped.")}},
        {"KvThrows", {"--service-failure-codes", "1"}, "print-out running\nthrow java/lang/IllegalStateException broken\n",
         false, 1066, 1, {}},
        {"KvManagerStop", {"--service-failure-codes", "1", "--service-stop-args", "halt"},
         "print-out running\nwait-stop 60000\nexit 4\n[stop]\nprint-out stop seen\n", true, 0, 0,
         {Info("The KvManagerStop service has stopped.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service;
        ASSERT_TRUE(service.log.ok());
        ASSERT_TRUE(service.Install(c.name, c.options));
        service.app.Scenario(c.scenario);
        ASSERT_EQ(Sc(service.log.prefix(), {"start", c.name}).status, 0);
        ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("running"); }, 30s)) << service.Diagnostics();
        if (c.stopFromManager) Sc(service.log.prefix(), {"stop", c.name});
        ASSERT_TRUE(WaitForServiceState(service.log.prefix(), c.name, kServiceStopped, 60s)) << service.Diagnostics();
        ServiceStatus status = service.Status();
        EXPECT_EQ(status.win32ExitCode, c.win32ExitCode) << service.Diagnostics();
        EXPECT_EQ(status.specificExitCode, c.specificExitCode) << service.Diagnostics();
        ASSERT_TRUE(service.log.WaitFor("service has stopped", 30s)) << service.Diagnostics();
        std::vector<EventLogEntry> entries = service.log.Entries();
        ASSERT_FALSE(entries.empty()) << service.Diagnostics();
        EXPECT_EQ(entries.front(), Info("The " + c.name + " service has started.")) << service.Diagnostics();
        if (c.name == "KvThrows") {
            // The exception's own report, then the failure with status 1.
            ASSERT_GE(entries.size(), 2u) << service.Diagnostics();
            EXPECT_EQ(entries.back(), Error("The KvThrows service has stopped with the failure status 1."))
                << service.Diagnostics();
        } else {
            EXPECT_EQ(std::vector<EventLogEntry>(entries.begin() + 1, entries.end()), c.entries) << service.Diagnostics();
        }
    }
}

// With service-start-pending the service is START_PENDING, its check point
// advancing, while the VM is created (here a 5-second creation), and
// RUNNING once main is about to be called; the "has started" event comes
// with RUNNING. A probe starts the service and polls QueryServiceStatusEx.
TEST(ServiceRun, StartPendingWithAdvancingCheckPointsUntilTheVmIsUsable) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvPending", {"--service-start-pending", "1", "--stop-by-exit", "1"}));
    service.app.Scenario("create-sleep 5000\nprint-out running\nwait-stop 60000\n");

    RunResult watch = RunWine(ProbeExe("service"), {"start-watch", "KvPending", "60000"},
                              {.timeout = 90s, .prefix = &service.log.prefix()});
    ASSERT_EQ(watch.status, 0) << watch << service.Diagnostics();
    const std::vector<std::string> lines = Lines(watch.out);
    ASSERT_GE(lines.size(), 3u) << watch;
    EXPECT_EQ(lines.front(), "state 2 checkpoint 1 hint 10000") << watch;
    EXPECT_EQ(lines.back(), "state 4 checkpoint 0 hint 0") << watch;
    unsigned previous = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        unsigned state = 0, checkPoint = 0, hint = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "state %u checkpoint %u hint %u", &state, &checkPoint, &hint), 3)
            << lines[i];
        EXPECT_EQ(state, 2u) << watch;
        EXPECT_GT(checkPoint, previous) << watch;
        EXPECT_EQ(hint, 10000u) << watch;
        previous = checkPoint;
    }
    // A 5-second creation with a check point every 2 seconds.
    EXPECT_GE(previous, 2u) << watch;
    ASSERT_TRUE(service.log.WaitFor("has started")) << service.Diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("running"); }, 30s)) << service.Diagnostics();
    Sc(service.log.prefix(), {"stop", "KvPending"});
    ASSERT_TRUE(WaitForServiceState(service.log.prefix(), "KvPending", kServiceStopped, 60s));
    EXPECT_EQ(service.Status().win32ExitCode, 0u);
}

// The operator's switches, one after the other on one service: the message
// on standard output (errors on standard error) and the exit status a
// script tests.
TEST(ServiceOperator, StartStopRestartAndStatusEndWithScriptableStatuses) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvOps", {"--stop-by-exit", "1", "--service-start-pending", "1", "--start-switch",
                                          "-start", "--stop-switch", "-stop", "--restart-switch", "-restart",
                                          "--status-switch", "-status"}));
    service.app.Scenario("print-out running\nwait-stop 60000\n");
    struct Step {
        std::string argument;
        int status;
        std::string out, err;
    } steps[] = {
        {"-status", 3, "The KvOps service is stopped.\n", ""},
        {"-start", 0, "The KvOps service is running.\n", ""},
        {"-start", 0, "The KvOps service is running.\n", ""},
        {"-status", 0, "The KvOps service is running.\n", ""},
        {"-restart", 0, "The KvOps service is stopped.\nThe KvOps service is running.\n", ""},
        {"-stop", 0, "The KvOps service is stopped.\n", ""},
        {"-stop", 0, "The KvOps service is stopped.\n", ""},
        {"-uninstall", 0, "Service uninstalled: KvOps\n", ""},
        {"-status", 4, "The KvOps service is not installed.\n", ""},
        {"-start", 4, "", "The KvOps service is not installed.\n"},
        {"-stop", 4, "", "The KvOps service is not installed.\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.argument + " -> " + step.out);
        RunResult r = service.app.Run({step.argument});
        EXPECT_EQ(r.status, step.status) << r << service.Diagnostics();
        EXPECT_EQ(r.Out(), step.out) << r;
        EXPECT_EQ(r.Err(), step.err) << r;
    }
    // Two starts of the application, each ended by the stop.
    EXPECT_EQ(service.log.Texts(),
              (std::vector<std::string>{"The KvOps service has started.", "The KvOps service has stopped.",
                                        "The KvOps service has started.", "The KvOps service has stopped."}))
        << service.Diagnostics();
}

// A start that fails: with service-start-pending the service never reports
// running, so the start switch sees it stop, says with which codes and ends
// with 3 (stopped).
TEST(ServiceOperator, AStartThatFailsIsReportedWithTheServicesCodes) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvOpsNoJvm", {"--jvm-path", "nowhere\\jvm.dll", "--service-start-pending", "1",
                                               "--start-switch", "-start"}));
    RunResult r = service.app.Run({"-start"});
    EXPECT_EQ(r.status, 3) << r << service.Diagnostics();
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.Err(), "The KvOpsNoJvm service stopped while starting (exit code 1066, service-specific code 1013).\n")
        << r;
    ASSERT_TRUE(service.log.WaitFor("failed to start")) << service.Diagnostics();
    EXPECT_EQ(service.log.Entries(),
              (std::vector<EventLogEntry>{Error("Unable to locate suitable Java Runtime Environment on this machine."),
                                          Error("The KvOpsNoJvm service failed to start.")}))
        << service.Diagnostics();
}

// A new launcher's service reports itself starting until main is called
// (--service-start-pending 1 in the builder's profile): without a runtime the
// start switch sees it stop, never running, and ends with 3, the status that
// -status gives a stopped service.
TEST(ServiceOperator, ANewLaunchersStartWithoutARuntimeSaysItStopped) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvNewNoJvm", {"--jvm-path", "nowhere\\jvm.dll"}, {}, true));
    RunResult r = service.app.Run({"-start"});
    EXPECT_EQ(r.status, 3) << r << service.Diagnostics();
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.Err(), "The KvNewNoJvm service stopped while starting (exit code 1066, service-specific code 1013).\n")
        << r;
    ASSERT_TRUE(service.log.WaitFor("failed to start")) << service.Diagnostics();
    const std::vector<std::string> texts = service.log.Texts();
    ASSERT_EQ(texts.size(), 2u) << service.Diagnostics();
    EXPECT_EQ(texts[0].rfind("Unable to locate a suitable Java runtime: ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1], "The KvNewNoJvm service failed to start.");
    r = service.app.Run({"-status"});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.Out(), "The KvNewNoJvm service is stopped.\n") << r;
}

// A service starts in the system folder. A new launcher's service runs main
// in its own folder (user.dir and relative paths are the application's), or
// in --working-dir; a launcher of the shipped table returns to the folder it
// was started in, unless --service-in-exe-dir 1 says otherwise.
TEST(ServiceRun, ANewLaunchersServiceRunsInItsOwnFolder) {
    struct Case {
        const char* what;
        bool asNew;
        std::vector<std::string> options;
        std::string folder;  // below the launcher's; "<system>": the service's start folder
    } cases[] = {
        {"shipped table", false, {}, "<system>"},
        {"shipped table, --service-in-exe-dir 1", false, {"--service-in-exe-dir", "1"}, ""},
        {"new launcher", true, {}, ""},
        {"new launcher, --working-dir", true, {"--working-dir", "data"}, "data"},
        {"new launcher, --service-in-exe-dir 0", true, {"--service-in-exe-dir", "0"}, "<system>"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunningService service;
        ASSERT_TRUE(service.log.ok());
        const std::string name = "KvFolder" + std::to_string(n++);
        service.app.dir.MakeDir("data");
        ASSERT_TRUE(service.Install(name, c.options, {}, c.asNew));
        service.app.Scenario("print-prop user.dir\n");
        RunResult start = Net(service.log.prefix(), {"start", name});
        EXPECT_EQ(start.status, 0) << start;
        ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
        // Wine's manager starts services in C:\windows (Windows' in
        // C:\Windows\System32).
        const std::string expected = c.folder == "<system>" ? "C:\\windows"
                                     : c.folder.empty()     ? service.app.dir.WinPath()
                                                            : service.app.dir.WinPath(c.folder);
        EXPECT_EQ(service.app.JavaOut(), "user.dir=" + expected + "\n") << service.Diagnostics();
    }
}

// The hexadecimal number after "NAME : " in `sc query` output (-1 when absent).
long ScField(const std::string& out, const std::string& name) {
    const auto at = out.find(name);
    if (at == std::string::npos) return -1;
    const auto colon = out.find(": ", at);
    if (colon == std::string::npos) return -1;
    return std::strtol(out.c_str() + colon + 2, nullptr, 16);
}

// A stop that takes 10 s with a 20-second time-out: the wait hint is the
// time-out plus 10 s, the check point advances while the application stops,
// and the service ends cleanly (no time-out message, status 0). The
// pre-shutdown time-out is written at installation.
TEST(ServiceRun, StopWithinItsTimeOutAdvancesTheCheckPoint) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    ASSERT_TRUE(service.Install("KvSlowStop", {"--service-stop-timeout", "20", "--service-stop-progress", "1",
                                               "--service-stop-args", "halt", "--service-preshutdown-timeout", "120"}));
    auto preshutdown = RegQuery(service.log.prefix(), ServiceKey("KvSlowStop"), "PreshutdownTimeout");
    ASSERT_TRUE(preshutdown.has_value());
    EXPECT_EQ(preshutdown->data, "0x1d4c0");
    service.app.Scenario("print-out running\nwait-stop 60000\nsleep 10000\nprint-out main ends\n"
                         "[stop]\nprint-out stop seen\n");

    ServiceExitWatch watch(service.log.prefix(), "KvSlowStop", 60s);
    ASSERT_EQ(Sc(service.log.prefix(), {"start", "KvSlowStop"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("running"); }, 30s)) << service.Diagnostics();
    Sc(service.log.prefix(), {"stop", "KvSlowStop"});
    std::vector<long> checkPoints;
    for (int i = 0; i < 7; ++i) {
        RunResult q = Sc(service.log.prefix(), {"query", "KvSlowStop"});
        if (q.out.find("STOP_PENDING") == std::string::npos) break;
        EXPECT_EQ(ScField(q.out, "WAIT_HINT"), 30000) << q;
        checkPoints.push_back(ScField(q.out, "CHECKPOINT"));
        std::this_thread::sleep_for(1s);
    }
    ASSERT_GE(checkPoints.size(), 5u) << service.Diagnostics();
    EXPECT_TRUE(std::is_sorted(checkPoints.begin(), checkPoints.end()));
    EXPECT_GE(checkPoints.back() - checkPoints.front(), 2) << "check points did not advance";

    ASSERT_TRUE(service.log.WaitFor("has stopped", 60s)) << service.Diagnostics();
    EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
    EXPECT_EQ(service.log.Texts(), (std::vector<std::string>{"The KvSlowStop service has started.",
                                                              "The KvSlowStop service has stopped."}))
        << service.Diagnostics();
    EXPECT_EQ(service.Status().win32ExitCode, 0u);
    EXPECT_TRUE(service.app.JavaOutHas("main ends")) << service.Diagnostics();
}

// The application's shutdown hooks run whichever way the stop goes:
// System.exit as the stop, main returning after the stop call (the VM's
// release), and an application that ignores the stop (System.exit after the
// time-out).
TEST(ServiceRun, ShutdownHooksRunOnEveryStopPath) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string scenario;
        std::vector<EventLogEntry> entries;
    } cases[] = {
        {"KvHookExit", {"--stop-by-exit", "1"}, "shutdown-hook hook ran\nprint-out running\nwait-stop 60000\n",
         {Info("The KvHookExit service has started."), Info("The KvHookExit service has stopped.")}},
        {"KvHookMain", {"--service-stop-args", "halt"}, "shutdown-hook hook ran\nprint-out running\nwait-stop 60000\n",
         {Info("The KvHookMain service has started."), Info("The KvHookMain service has stopped.")}},
        {"KvHookTimeout", {"--service-stop-timeout", "2"}, "shutdown-hook hook ran\nprint-out running\nsleep 300000\n",
         {Info("The KvHookTimeout service has started."),
          Error("The KvHookTimeout service has timed out during a stop request and will be terminated."),
          Info("The KvHookTimeout service has stopped.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service;
        ASSERT_TRUE(service.log.ok());
        ASSERT_TRUE(service.Install(c.name, c.options));
        service.app.Scenario(c.scenario);
        ServiceExitWatch watch(service.log.prefix(), c.name, 60s);
        ASSERT_EQ(Sc(service.log.prefix(), {"start", c.name}).status, 0);
        ASSERT_TRUE(WaitUntil([&] { return service.app.JavaOutHas("running"); }, 30s)) << service.Diagnostics();
        Sc(service.log.prefix(), {"stop", c.name});
        ASSERT_TRUE(service.log.WaitFor("has stopped", 60s)) << service.Diagnostics();
        EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
        EXPECT_EQ(service.log.Entries(), c.entries) << service.Diagnostics();
        EXPECT_TRUE(service.app.JavaOutHas("hook ran\n")) << service.Diagnostics();
        EXPECT_TRUE(service.app.TranscriptHas("vm shutdown hook \"hook ran\"")) << service.Diagnostics();
    }
}

// Most servers return from main after starting their own (non-daemon)
// threads, and DestroyJavaVM then waits for those: a stop in that wait still
// reaches the living VM, through the stopper attached before main, and ends
// the service at once with its hooks run, by System.exit and by the stop
// invocation (which ends the server's thread). Without it the stop would be
// dropped and the service would end by its time-out.
TEST(ServiceRun, StopAfterMainReturnedReachesTheWaitingVm) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string stopSeen;  // a transcript line the stop leaves
        std::string end;       // the transcript line of the VM's end
    } cases[] = {
        {"KvServerExit", {"--stop-by-exit", "1"}, "CallStaticVoidMethod java/lang/System.exit(0)", "vm hook exit 0"},
        {"KvServerArgs", {"--service-stop-args", "halt now"}, "\"thread stopped by halt now\"",
         "vm DestroyJavaVM -> 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service;
        ASSERT_TRUE(service.log.ok());
        ASSERT_TRUE(service.Install(c.name, c.options));
        service.app.Scenario("shutdown-hook hook ran\nthread-until-stop 120000\nprint-out running\n");
        ServiceExitWatch watch(service.log.prefix(), c.name, 90s);
        ASSERT_EQ(Sc(service.log.prefix(), {"start", c.name}).status, 0);
        ASSERT_TRUE(WaitUntil([&] { return service.app.TranscriptHas("vm DestroyJavaVM waiting for 1 application"); },
                              30s))
            << service.Diagnostics();
        Sc(service.log.prefix(), {"stop", c.name});
        ASSERT_TRUE(service.log.WaitFor("has stopped", 60s)) << service.Diagnostics();
        EXPECT_EQ(watch.Wait(), std::optional<long>(0)) << service.Diagnostics();
        // No time-out message: the stop itself ended the service.
        EXPECT_EQ(service.log.Entries(), (std::vector<EventLogEntry>{Info("The " + c.name + " service has started."),
                                                                    Info("The " + c.name + " service has stopped.")}))
            << service.Diagnostics();
        EXPECT_EQ(service.Status().win32ExitCode, 0u);
        EXPECT_TRUE(service.app.TranscriptHas(c.stopSeen)) << service.Diagnostics();
        EXPECT_TRUE(service.app.TranscriptHas(c.end)) << service.Diagnostics();
        EXPECT_TRUE(service.app.TranscriptHas("vm shutdown hook \"hook ran\"")) << service.Diagnostics();
        EXPECT_TRUE(service.app.JavaOutHas("hook ran\n")) << service.Diagnostics();
        EXPECT_FALSE(service.app.TranscriptHas("MISUSE")) << service.Diagnostics();
        EXPECT_FALSE(service.app.JavaOutHas("thread timed out")) << service.Diagnostics();
    }
}

// A service installed for a named account (its password from the
// environment) runs under Wine, and the password is in none of what the
// launcher wrote: its output, the trace of the install and of the service,
// the event log, the executable.
TEST(ServiceRun, NamedAccountServiceRunsAndItsPasswordIsNowhere) {
    RunningService service;
    ASSERT_TRUE(service.log.ok());
    service.name = "KvNamedRun";
    const std::string secret = "Pw-Run-30417";
    ASSERT_TRUE(service.app.Pack({"--service-name", service.name, "--service-account", "KVDOM\\runner",
                                  "--service-password-env", "KV_SERVICE_PASSWORD"}));
    const std::string trace = service.app.dir.WinPath("trace.txt");
    RunResult install = RunWine(service.app.exe, {"-install"},
                                {.env = {{"KV_SERVICE_PASSWORD", secret}, {"KELVORA_TRACE", trace}},
                                 .cwd = service.app.dir.path(),
                                 .prefix = &service.log.prefix()});
    ASSERT_EQ(install.status, 0) << install;
    service.app.Scenario("print-out done\n");
    ASSERT_EQ(Net(service.log.prefix(), {"start", service.name}).status, 0);
    ASSERT_TRUE(service.log.WaitFor("has stopped")) << service.Diagnostics();
    EXPECT_TRUE(service.app.JavaOutHas("done")) << service.Diagnostics();
    for (const std::string& text : {install.out, install.err, service.app.dir.Read("trace.txt"), service.log.RawLog(),
                                    ReadFile(service.app.exe), service.app.Transcript()})
        EXPECT_EQ(text.find(secret), std::string::npos) << text.substr(0, 2000);
}

}  // namespace
}  // namespace kvtest
