// The Windows service, end to end under Wine's real service control
// manager: installation and removal through the launcher's switches, and the
// service run-time (start, the application's own end, the two ways of
// stopping, the stop time-out, a runtime that cannot be found). Event-log
// texts are read through EventLogCapture; the application is the test
// runtime's scripted one, found at the shipped runtime path beside the
// launcher (a service gets no environment from the test, so the scenario and
// transcript are the files beside jvm.dll).
#include <algorithm>
#include <string>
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

// ---- the service run-time -------------------------------------------------

// A launcher installed as a service in a prefix whose event log is captured.
struct RunningService {
    EventLogCapture log;
    ServiceApp app{log.prefix()};
    std::string name;

    bool Install(const std::string& serviceName, const std::vector<std::string>& options,
                 const std::vector<std::string>& installArgs = {}) {
        name = serviceName;
        std::vector<std::string> all{"--service-name", serviceName};
        all.insert(all.end(), options.begin(), options.end());
        if (!app.Pack(all)) return false;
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

}  // namespace
}  // namespace kvtest
