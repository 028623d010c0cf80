// The systemd unit of a Linux launcher's service, and the exit status its
// service mode ends with.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/settings_table.h"
#include "common/systemd_unit.h"
#include "service/systemd.h"

namespace kv {
namespace {

UnitFacts Facts() {
    UnitFacts f;
    f.name = "acme";
    f.executable = "/opt/acme/acme";
    f.serviceSwitch = "-service";
    return f;
}

// The lines of `text` that start with `key=`.
std::vector<std::string> Lines(const std::string& text, const std::string& key) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
        at = end + 1;
    }
    return out;
}

std::string Only(const std::string& text, const std::string& key) {
    const std::vector<std::string> lines = Lines(text, key);
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

// ExecStart's words: each in double quotes, with systemd's specifiers (%)
// and variables ($) taken literally and quotes, backslashes and line breaks
// escaped, so that no path or switch changes meaning or breaks the line.
TEST(SystemdUnit, ExecStartQuotesEveryWord) {
    struct Case {
        const char* executable;
        const char* serviceSwitch;
        std::vector<std::string> arguments;
        const char* execStart;
    } cases[] = {
        {"/opt/acme/acme", "-service", {}, "\"/opt/acme/acme\" \"-service\""},
        {"/opt/my app/run me", "-service", {}, "\"/opt/my app/run me\" \"-service\""},
        // The path is never expanded: its dollar stays single.
        {"/opt/100%/a$HOME", "-s%n$X", {}, "\"/opt/100%%/a$HOME\" \"-s%%n$$X\""},
        {"/opt/q\"uo\\te", "-service", {}, "\"/opt/q\\\"uo\\\\te\" \"-service\""},
        {"/opt/two\nlines", "-service", {}, "\"/opt/two\\nlines\" \"-service\""},
        // Every other control character as a C escape, which systemd reads
        // back: a CR, a tab or a DEL never reaches the line raw.
        {"/opt/cr\rtab\tdel\x7f\x01", "-s\r", {"a\rb", "\x1b" "[1m"},
         "\"/opt/cr\\x0d" "tab\\x09del\\x7f\\x01\" \"-s\\x0d\" \"a\\x0db\" \"\\x1b[1m\""},
        {"/opt/acme/acme", "-service", {"acme", "The Acme server", "1"},
         "\"/opt/acme/acme\" \"-service\" \"acme\" \"The Acme server\" \"1\""},
        {"/opt/acme/acme", "-service", {"acme", "", "0"}, "\"/opt/acme/acme\" \"-service\" \"acme\" \"\" \"0\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        UnitFacts f = Facts();
        f.executable = c.executable;
        f.serviceSwitch = c.serviceSwitch;
        f.serviceArguments = c.arguments;
        const std::string text = SystemdUnitText(f);
        EXPECT_EQ(Only(text, "ExecStart"), c.execStart) << text;
    }
}

// The description: the name when empty, one line, specifiers escaped, no
// backslash at its end that would continue it on the next line.
TEST(SystemdUnit, DescriptionStaysOnItsLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "acme"},
        {"The Acme server", "The Acme server"},
        {"100% sure", "100%% sure"},
        {"two\nlines\r\n", "two lines"},
        {"ends in \\", "ends in"},
        {"tab\there\x01" "bell\x07\x7f", "tab here bell"},
        {"cr\ronly", "cr only"},
    };
    for (const auto& [description, expected] : cases) {
        SCOPED_TRACE(description);
        UnitFacts f = Facts();
        f.description = description;
        const std::string text = SystemdUnitText(f);
        EXPECT_EQ(Only(text, "Description"), expected) << text;
        EXPECT_EQ(Only(text, "Type"), "notify") << text;
    }
}

// Dependencies are required and ordered before the service; names a unit
// cannot carry are left out.
TEST(SystemdUnit, DependenciesAreRequiredAndOrdered) {
    struct Case {
        const char* dependencies;
        const char* after;
        const char* requires_;  // nullptr: no Requires line
    } cases[] = {
        {"", "network.target", nullptr},
        {"postgresql", "network.target postgresql.service", "postgresql.service"},
        {" dbus ; redis-server;", "network.target dbus.service redis-server.service",
         "dbus.service redis-server.service"},
        {"bad name;ok;a/b", "network.target ok.service", "ok.service"},
        {";;", "network.target", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dependencies);
        UnitFacts f = Facts();
        f.dependencies = c.dependencies;
        const std::string text = SystemdUnitText(f);
        EXPECT_EQ(Only(text, "After"), c.after) << text;
        if (c.requires_) {
            EXPECT_EQ(Only(text, "Requires"), c.requires_) << text;
        } else {
            EXPECT_TRUE(Lines(text, "Requires").empty()) << text;
        }
        EXPECT_TRUE(Lines(text, "Wants").empty()) << text;
    }
}

// The recovery plan's restarts: Restart=on-failure after the first delay;
// a list that ends with none gets a start limit sized to the delay (the
// reset period is not used: systemd counts every start, the administrator's
// too), never fewer than five starts; a list of restarts only no limit.
TEST(SystemdUnit, RecoveryBecomesRestartLines) {
    struct Case {
        const char* recovery;
        const char* restart;
        const char* restartSec;      // nullptr: no such line
        const char* interval;        // nullptr: no such line
        const char* burst;           // nullptr: no such line
    } cases[] = {
        {"", "no", nullptr, nullptr, nullptr},
        {"none", "no", nullptr, nullptr, nullptr},
        {"none;restart:5", "no", nullptr, nullptr, nullptr},
        // The profile's list: five starts 20 s apart, not three a day.
        {"restart:10;restart:60;none", "on-failure", "10", "100", "5"},
        {" restart:7 ; none ", "on-failure", "7", "85", "5"},
        {"restart:0;restart:0;none", "on-failure", "0", "50", "5"},
        {"restart:86400;none", "on-failure", "86400", "432050", "5"},
        {"restart:10;restart:60", "on-failure", "10", "0", nullptr},
        {"restart:5;", "on-failure", "5", "0", nullptr},
        {"restart:5;restart:5;restart:5", "on-failure", "5", "0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recovery);
        UnitFacts f = Facts();
        ASSERT_TRUE(ParseRecoveryActions(c.recovery, 86400, &f.recovery));
        const std::string text = SystemdUnitText(f);
        EXPECT_EQ(Only(text, "Restart"), c.restart) << text;
        const std::pair<const char*, const char*> optional[] = {
            {"RestartSec", c.restartSec}, {"StartLimitIntervalSec", c.interval}, {"StartLimitBurst", c.burst}};
        for (const auto& [key, value] : optional) {
            if (value) {
                EXPECT_EQ(Only(text, key), value) << key << "\n" << text;
            } else {
                EXPECT_TRUE(Lines(text, key).empty()) << key << "\n" << text;
            }
        }
    }
}

// The start limit lets four restarts in a row by hand through after the
// first start, and still ends a service that fails at once: its restarts
// come one delay (and a short run) apart, so one more than the burst falls
// inside the window.
TEST(SystemdUnit, StartLimitEndsACrashLoopButNotFourRestarts) {
    for (const char* recovery : {"restart:0;none", "restart:10;restart:60;none", "restart:1;restart:1;none",
                                 "restart:3600;none"}) {
        SCOPED_TRACE(recovery);
        RecoveryPlan plan;
        ASSERT_TRUE(ParseRecoveryActions(recovery, 86400, &plan));
        const StartLimit limit = StartLimitOf(plan);
        EXPECT_GE(limit.burst, 5u);
        const unsigned delay = plan.delayMs[0] / 1000;
        // burst + 1 starts of a service that fails within 9 s of its start.
        EXPECT_LT(limit.burst * (delay + 9), limit.intervalSeconds);
    }
}

// A Linux account name runs the service as that user; a Windows account
// (or none) as a dynamic user. The folders and the stop time carry over.
TEST(SystemdUnit, AccountFoldersAndStopTime) {
    const std::pair<const char*, const char*> accounts[] = {
        {"", "DynamicUser=yes"},
        {"LocalSystem", "DynamicUser=yes"},
        {"NT AUTHORITY\\LocalService", "DynamicUser=yes"},
        {"acme", "User=acme"},
        {"acme-svc_2", "User=acme-svc_2"},
        {"-acme", "DynamicUser=yes"},
        // Not a name but a number: User=0 would be root.
        {"0", "DynamicUser=yes"},
        {"1000", "DynamicUser=yes"},
        {"0acme", "DynamicUser=yes"},
        {"_apt", "DynamicUser=yes"},
        {"acme\n[Service]", "DynamicUser=yes"},
        {"root", "User=root"},
    };
    for (const auto& [account, line] : accounts) {
        SCOPED_TRACE(account);
        UnitFacts f = Facts();
        f.account = account;
        f.stopTimeoutSeconds = 45;
        const std::string text = SystemdUnitText(f);
        EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << text;
        EXPECT_EQ(Lines(text, "User").size() + Lines(text, "DynamicUser").size(), 1u) << text;
        EXPECT_EQ(Only(text, "StateDirectory"), "acme") << text;
        EXPECT_EQ(Only(text, "CacheDirectory"), "acme") << text;
        EXPECT_EQ(Only(text, "Environment"), "XDG_CACHE_HOME=%C/acme XDG_RUNTIME_DIR=%t/acme") << text;
        EXPECT_EQ(Only(text, "TimeoutStopSec"), "55") << text;
    }
}

// A service's name names its unit and the folders systemd makes after it:
// ':' (a link in StateDirectory=), a leading '.' or '-', and the names a
// Debian system keeps its own folders and units under are refused.
TEST(SystemdUnit, NamesAUnitCanCarry) {
    const std::pair<std::string, const char*> cases[] = {
        {"acme", nullptr},
        {"Acme_Server-2.0", nullptr},
        {"_acme", nullptr},
        {"9acme", nullptr},
        {"", "a service name is needed"},
        {"with space", "a unit name holds only"},
        {"a/b", "a unit name holds only"},
        {"caf\xc3\xa9", "a unit name holds only"},
        {"at@sign", "a unit name holds only"},
        {"acme:main", "a unit name holds only"},
        {"acme\r", "a unit name holds only"},
        {"..", "starts with a letter, a digit or '_'"},
        {".hidden", "starts with a letter, a digit or '_'"},
        {"-acme", "starts with a letter, a digit or '_'"},
        {"dpkg", "Debian uses \"dpkg\" for its own folders or units"},
        {"apt", "Debian uses"},
        {"private", "Debian uses"},
        {"lock", "Debian uses"},
        {"multi-user", "Debian uses"},
        {"systemd", "Debian uses"},
        {"systemd-journald", "Debian uses"},
        {"dpkg2", nullptr},
        {"DPKG", nullptr},
        {std::string(247, 'a'), nullptr},
        {std::string(248, 'a'), "at most 247 characters"},
    };
    for (const auto& [name, refusal] : cases) {
        SCOPED_TRACE(name.substr(0, 20));
        std::string why;
        EXPECT_EQ(UnitNameAllowed(name, &why), refusal == nullptr);
        if (refusal) {
            EXPECT_NE(why.find(refusal), std::string::npos) << why;
        } else {
            EXPECT_EQ(why, "");
        }
    }
}

// The hardening every unit has, the capabilities a low port needs only when
// asked for, and never MemoryDenyWriteExecute (the JIT writes its code).
TEST(SystemdUnit, HardeningAndTheLowPortCapability) {
    for (const bool lowPorts : {false, true}) {
        SCOPED_TRACE(lowPorts);
        UnitFacts f = Facts();
        f.lowPorts = lowPorts;
        const std::string text = SystemdUnitText(f);
        for (const char* key : {"ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
                                "ProtectControlGroups", "ProtectClock", "ProtectHostname", "RestrictNamespaces",
                                "RestrictRealtime", "RestrictSUIDSGID", "LockPersonality", "PrivateDevices",
                                "PrivateTmp", "NoNewPrivileges"})
            EXPECT_EQ(Only(text, key), "yes") << key << "\n" << text;
        EXPECT_EQ(Only(text, "SystemCallArchitectures"), "native") << text;
        EXPECT_TRUE(Lines(text, "MemoryDenyWriteExecute").empty()) << text;
        EXPECT_EQ(Only(text, "CapabilityBoundingSet"), lowPorts ? "CAP_NET_BIND_SERVICE" : "") << text;
        if (lowPorts) {
            EXPECT_EQ(Only(text, "AmbientCapabilities"), "CAP_NET_BIND_SERVICE") << text;
        } else {
            EXPECT_TRUE(Lines(text, "AmbientCapabilities").empty()) << text;
        }
    }
}

// The settings a unit is read from, by id, as stored texts.
class FakeSettings : public UnitSettings {
public:
    explicit FakeSettings(std::map<unsigned, std::string> texts) : texts_(std::move(texts)) {}
    std::string Text(unsigned id) const override {
        const auto it = texts_.find(id);
        if (it != texts_.end()) return it->second;
        const SettingDef* def = FindSetting(id);
        return def ? def->shipped : "";
    }
    bool Flag(unsigned id) const override { return ParseFlag(Text(id).c_str()); }
    int Number(unsigned id) const override { return ParseNumber(Text(id).c_str()); }

private:
    std::map<unsigned, std::string> texts_;
};

// The one reading of the settings both installers share: the recovery text
// through the one parser (a letter O for a zero is refused, never quietly
// "no restart"), the switch required, the stop time-out held to 1..86400,
// and with service-arguments the words the service mode reads.
TEST(SystemdUnit, FactsComeFromTheSettings) {
    struct Case {
        const char* what;
        std::map<unsigned, std::string> settings;
        UnitFactsError error;
        std::string why;
        std::string restart;   // the Restart= line when made
        unsigned stop = 0;     // the stop time-out when made
        std::vector<std::string> arguments;
    } cases[] = {
        {"the shipped table", {}, UnitFactsError::None, "", "no", 30, {}},
        {"the profile's recovery", {{kServiceRecovery, "restart:10;restart:60;none"}}, UnitFactsError::None, "",
         "on-failure", 30, {}},
        {"a letter O for a zero", {{kServiceRecovery, "restart:1O;restart:60"}}, UnitFactsError::BadRecovery,
         "restart:1O;restart:60", "", 0, {}},
        {"an action after a restart", {{kServiceRecovery, "restart:10;reboot"}}, UnitFactsError::BadRecovery,
         "restart:10;reboot", "", 0, {}},
        {"an empty delay", {{kServiceRecovery, "restart:;none"}}, UnitFactsError::BadRecovery, "restart:;none", "", 0, {}},
        {"four actions", {{kServiceRecovery, "restart:1;restart:2;restart:3;none"}}, UnitFactsError::BadRecovery,
         "restart:1;restart:2;restart:3;none", "", 0, {}},
        {"a negative reset", {{kServiceRecovery, "restart:5"}, {kServiceRecoveryReset, "-1"}},
         UnitFactsError::BadRecovery, "restart:5", "", 0, {}},
        {"no switch", {{kServiceSwitch, ""}}, UnitFactsError::NoServiceSwitch, "", "", 0, {}},
        {"no stop time", {{kServiceStopTimeout, "0"}}, UnitFactsError::None, "", "no", 1, {}},
        {"a stop time past a day", {{kServiceStopTimeout, "100000"}}, UnitFactsError::None, "", "no", 86400, {}},
        {"service arguments, automatic start",
         {{kServiceArguments, "1"}, {kServiceDescription, "The Acme server"}},
         UnitFactsError::None, "", "no", 30, {"acme", "The Acme server", "1"}},
        {"service arguments, manual start",
         {{kServiceArguments, "1"}, {kManualStart, "1"}},
         UnitFactsError::None, "", "no", 30, {"acme", "", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnitFacts f;
        std::string why;
        EXPECT_EQ(MakeUnitFacts(FakeSettings(c.settings), "acme", "/opt/acme/acme", &f, &why), c.error);
        EXPECT_EQ(why, c.why);
        if (c.error != UnitFactsError::None) continue;
        EXPECT_EQ(f.executable, "/opt/acme/acme");
        EXPECT_EQ(f.serviceSwitch, "-startlauncherinservicemode");
        EXPECT_EQ(f.stopTimeoutSeconds, c.stop);
        EXPECT_EQ(f.serviceArguments, c.arguments);
        EXPECT_EQ(Only(SystemdUnitText(f), "Restart"), c.restart);
    }
}

// The final status record becomes an exit status below 256 that keeps its
// meaning: success 0, System.exit's status (never 0 for a failure), an
// exception 1, the launcher's own failure 255.
TEST(SystemdService, ExitStatusOfTheFinalStatus) {
    constexpr uint32_t kStopped = 1, kRunning = 4, kSpecific = plat::kErrorServiceSpecific;
    struct Case {
        plat::ServiceStatus status;
        int exit;
    } cases[] = {
        {{0x10, kStopped, 0, 0, 0, 0, 0}, 0},
        {{0x10, kStopped, 0, kSpecific, 1, 0, 0}, 1},
        {{0x10, kStopped, 0, kSpecific, 3, 0, 0}, 3},
        {{0x10, kStopped, 0, kSpecific, 256, 0, 0}, 1},
        {{0x10, kStopped, 0, kSpecific, 0xFFFFFFFFu, 0, 0}, 255},
        {{0x10, kStopped, 0, kSpecific, 1013, 0, 0}, kServiceLauncherFailureStatus},
        {{0x10, kStopped, 0, 5, 0, 0, 0}, kServiceLauncherFailureStatus},
        {{0x10, kRunning, 0, 0, 0, 0, 0}, kServiceLauncherFailureStatus},
        {{0, 0, 0, 0, 0, 0, 0}, kServiceLauncherFailureStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status.currentState << " " << c.status.win32ExitCode << " "
                                        << c.status.serviceSpecificExitCode);
        EXPECT_EQ(ServiceExitStatus(c.status), c.exit);
    }
}

}  // namespace
}  // namespace kv
