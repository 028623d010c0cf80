// The systemd unit of a Linux launcher's service, and the exit status its
// service mode ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The recovery setting's restarts: Restart=on-failure after the first
// delay; as many starts in the reset period as the list allows, or no limit
// when the list ends with a restart (its last action repeats); anything else
// (no list, a list that starts with none, a malformed action) no restart.
TEST(SystemdUnit, RecoveryBecomesRestartLines) {
    struct Case {
        const char* recovery;
        unsigned reset;
        const char* restart;
        const char* restartSec;      // nullptr: no such line
        const char* interval;        // nullptr: no such line
        const char* burst;           // nullptr: no such line
    } cases[] = {
        {"", 86400, "no", nullptr, nullptr, nullptr},
        {"none", 86400, "no", nullptr, nullptr, nullptr},
        {"none;restart:5", 86400, "no", nullptr, nullptr, nullptr},
        {"restart:10;restart:60;none", 3600, "on-failure", "10", "3600", "3"},
        {" restart:7 ; none ", 86400, "on-failure", "7", "86400", "2"},
        {"restart:10;restart:60", 3600, "on-failure", "10", "0", nullptr},
        {"restart:5;", 60, "on-failure", "5", "0", nullptr},
        {"restart:10;reboot", 3600, "on-failure", "10", "3600", "2"},
        {"restart:;none", 3600, "no", nullptr, nullptr, nullptr},
        {"restart:-1", 3600, "no", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recovery);
        UnitFacts f = Facts();
        f.recovery = c.recovery;
        f.recoveryResetSeconds = c.reset;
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

TEST(SystemdUnit, NamesAUnitCanCarry) {
    const std::pair<std::string, bool> cases[] = {
        {"acme", true},
        {"Acme_Server-2.0:main", true},
        {"", false},
        {"with space", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {"at@sign", false},
        {std::string(247, 'a'), true},
        {std::string(248, 'a'), false},
    };
    for (const auto& [name, allowed] : cases) {
        SCOPED_TRACE(name.substr(0, 20));
        std::string why;
        EXPECT_EQ(UnitNameAllowed(name, &why), allowed);
        EXPECT_EQ(why.empty(), allowed) << why;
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
