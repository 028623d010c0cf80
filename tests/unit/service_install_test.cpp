// Service installation: the checks and texts assembled before anything is
// created (name and description rules, the service command line, the key
// paths, the dependency list), and the refusals InstallService reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "service/install.h"
#include "state/settings.h"

namespace kv {
namespace {

TEST(ServiceName, ValidNamesAndTheOnesTheManagerOrTheCommandLineCannotTake) {
    const std::string longest(kMaxServiceNameLength, 'n');
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"KelvoraService", true},
        {"with space and 100% sign", true},
        {"caf\xe9", true},
        {longest, true},
        {"", false},
        {longest + "n", false},
        {"a/b", false},
        {"a\\b", false},
        {"a\"b", false},
        {"\"", false},
        {"name\" -injected \"x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidServiceName(c.name.c_str()), c.valid) << "[" << c.name << "]";
    EXPECT_FALSE(IsValidServiceName(nullptr));
}

TEST(ServiceDescription, OnlyADoubleQuoteIsRefused) {
    EXPECT_TRUE(IsValidServiceDescription(""));
    EXPECT_TRUE(IsValidServiceDescription("Runs the app; 50% faster \\ with/slashes 'quotes'"));
    EXPECT_FALSE(IsValidServiceDescription("says \"hi\""));
    EXPECT_FALSE(IsValidServiceDescription("x\" -Xrunjdwp \""));
}

TEST(ServiceCommandLine, BothFormsAndTheStartNumber) {
    struct Case {
        const char* what;
        bool withArguments;
        const char* description;
        bool manualStart;
        const char* expected;
    } cases[] = {
        {"without service arguments", false, "ignored", true, "\"C:\\Apps\\my app.exe\" -startlauncherinservicemode"},
        {"demand start writes 0", true, "The app", true,
         "\"C:\\Apps\\my app.exe\" -startlauncherinservicemode \"My Svc\" \"The app\" 0"},
        {"automatic start writes 1", true, "The app", false,
         "\"C:\\Apps\\my app.exe\" -startlauncherinservicemode \"My Svc\" \"The app\" 1"},
        {"empty description stays quoted", true, "", false,
         "\"C:\\Apps\\my app.exe\" -startlauncherinservicemode \"My Svc\" \"\" 1"},
        {"percent signs are text", true, "100%s %d", true,
         "\"C:\\Apps\\my app.exe\" -startlauncherinservicemode \"My Svc\" \"100%s %d\" 0"},
    };
    for (const Case& c : cases) {
        char out[kServiceTextCapacity];
        ASSERT_TRUE(FormatServiceCommandLine(out, sizeof out, "C:\\Apps\\my app.exe", "-startlauncherinservicemode",
                                             c.withArguments, "My Svc", c.description, c.manualStart))
            << c.what;
        EXPECT_STREQ(out, c.expected) << c.what;
    }
}

TEST(ServiceCommandLine, ATextThatDoesNotFitIsRefusedNotCut) {
    // "\"" + exe + "\" -s \"n\" \"" + description + "\" 1": 14 characters
    // besides the exe path and the description.
    const std::string exe = "C:\\" + std::string(200, 'e');
    const std::size_t room = kServiceTextCapacity - 1 - 14 - exe.size();
    const std::string fits(room, 'd');
    const std::string tooLong(room + 1, 'd');

    char out[kServiceTextCapacity + 16];
    std::memset(out, 'X', sizeof out);
    ASSERT_TRUE(FormatServiceCommandLine(out, kServiceTextCapacity, exe.c_str(), "-s", true, "n", fits.c_str(), false));
    EXPECT_EQ(std::strlen(out), kServiceTextCapacity - 1);

    std::memset(out, 'X', sizeof out);
    EXPECT_FALSE(
        FormatServiceCommandLine(out, kServiceTextCapacity, exe.c_str(), "-s", true, "n", tooLong.c_str(), false));
    EXPECT_STREQ(out, "");
    // Nothing was written past the capacity.
    for (std::size_t i = kServiceTextCapacity; i < sizeof out; ++i) EXPECT_EQ(out[i], 'X') << i;
}

TEST(ServiceKeyPath, PrefixAndNameMustFitTogether) {
    const std::size_t prefix = std::strlen(kEventSourceKeyPrefix);
    const std::string fits(kServiceTextCapacity - 1 - prefix, 'k');
    const std::string tooLong = fits + "k";
    char out[kServiceTextCapacity];

    ASSERT_TRUE(FormatKeyPath(out, sizeof out, kEventSourceKeyPrefix, "MySvc"));
    EXPECT_STREQ(out, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MySvc");
    ASSERT_TRUE(FormatKeyPath(out, sizeof out, kServiceKeyPrefix, "MySvc"));
    EXPECT_STREQ(out, "SYSTEM\\CurrentControlSet\\Services\\MySvc");

    EXPECT_TRUE(FormatKeyPath(out, sizeof out, kEventSourceKeyPrefix, fits.c_str()));
    EXPECT_EQ(std::strlen(out), kServiceTextCapacity - 1);
    EXPECT_FALSE(FormatKeyPath(out, sizeof out, kEventSourceKeyPrefix, tooLong.c_str()));
    EXPECT_STREQ(out, "");
}

// The list as the service manager reads it: entries up to the empty one.
std::string ReadList(const char* list) {
    std::string all;
    for (const char* p = list; *p; p += std::strlen(p) + 1) all += std::string(p) + "|";
    return all;
}

TEST(ServiceDependencies, DoubleNullListWithoutEmptyEntries) {
    struct Case {
        const char* text;
        const char* entries;  // nullptr: no list at all
    } cases[] = {
        {"", nullptr},
        {";;;", nullptr},
        {"Tcpip", "Tcpip|"},
        {"Tcpip;Dhcp", "Tcpip|Dhcp|"},
        {"Tcpip;Dhcp;", "Tcpip|Dhcp|"},
        // An empty entry would end the list early and drop "Dhcp".
        {";Tcpip;;Dhcp", "Tcpip|Dhcp|"},
        {"+NetworkProvider;Afd", "+NetworkProvider|Afd|"},
    };
    for (const Case& c : cases) {
        char* list = reinterpret_cast<char*>(1);
        ASSERT_TRUE(BuildDependencyList(c.text, &list)) << c.text;
        if (c.entries == nullptr) {
            EXPECT_EQ(list, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(list, nullptr) << c.text;
        EXPECT_EQ(ReadList(list), c.entries) << c.text;
        std::free(list);
    }
}

// InstallService checks everything before it opens the service manager:
// each refusal is one error line on the console and nothing else happens
// (on this platform the manager cannot be opened at all, so a refusal that
// came too late would show the system's text instead).
class InstallRefusal : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        ReplaceSettingText(kServiceSwitch, "-startlauncherinservicemode");
        SetSettingFlag(kServiceArguments, true);
    }
    void TearDown() override { ResetSettings(); }
    static std::string Install(const std::string& name, const std::string& description, int* result) {
        ::testing::internal::CaptureStderr();
        *result = InstallService(name.c_str(), description.c_str());
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(InstallRefusal, BadNamesDescriptionsAndTextsTooLongForTheirBuffers) {
    const std::string veryLong(600, 'd');
    const std::string longName(240, 'n');  // a valid name, but its key path is too long
    struct Case {
        std::string name, description, message;
        bool withArguments = true;
    } cases[] = {
        {"", "d", "Invalid service name: \n"},
        {"a\"b", "d", "Invalid service name: a\"b\n"},
        {"dir/name", "d", "Invalid service name: dir/name\n"},
        {"dir\\name", "d", "Invalid service name: dir\\name\n"},
        {std::string(257, 'n'), "d", "Invalid service name: " + std::string(257, 'n') + "\n"},
        {"Svc", "a \"quoted\" word", "Invalid service description: a \"quoted\" word\n"},
        // Refused also when the description does not go into the command line.
        {"Svc", "a \"quoted\" word", "Invalid service description: a \"quoted\" word\n", false},
        {"Svc", veryLong, "Service command line too long: Svc\n"},
        {longName, "", "Service registry key too long: " + longName + "\n", false},
    };
    for (const Case& c : cases) {
        SetSettingFlag(kServiceArguments, c.withArguments);
        int result = 0;
        EXPECT_EQ(Install(c.name, c.description, &result), c.message);
        EXPECT_EQ(result, -1);
    }
}

TEST_F(InstallRefusal, TheOneAttemptThatGetsPastTheChecksReachesTheManager) {
    int result = 0;
    const std::string err = Install("Svc", "fine", &result);
    EXPECT_EQ(result, -1);
    // The manager's failure, as the system words it, not one of the refusals.
    EXPECT_EQ(err.find("Invalid service"), std::string::npos) << err;
    EXPECT_EQ(err.find("too long"), std::string::npos) << err;
    EXPECT_NE(err, "") << err;
}

}  // namespace
}  // namespace kv
