// Runtime location against a fake registry, file system and environment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jvm/locate.h"
#include "state/settings.h"

namespace kv {
namespace {

// Tests the search for a Java runtime library against an in-memory registry, file list and
// environment. A test fills the fixture's FakeWorld, calls Locate with a string of method digits,
// then compares the returned path with the reads, probes and opened keys the fakes recorded. The
// fakes reach that world through g_world, which SetUp points at the fixture before it installs the
// operation table and which TearDown clears after checking that opens and closes balance. Settings
// and the recorded Java home outlive a single search, so both are reset around each test. The last
// test probes real files instead.
constexpr const char* kJreKey = "Software\\JavaSoft\\Java Runtime Environment";
constexpr const char* kIbmJreKey = "Software\\IBM\\Java2 Runtime Environment";
constexpr const char* kJrockitJreKey = "Software\\JRockit\\Java Runtime Environment";
constexpr const char* kJdkKey = "Software\\JavaSoft\\Java Development Kit";
constexpr const char* kIbmJdkKey = "Software\\IBM\\Java Development Kit";
constexpr const char* kJrockitJdkKey = "Software\\JRockit\\Java Development Kit";

// A strict stand-in for HKLM, the files and the environment. Every registry
// read and file probe is recorded in order.
struct FakeWorld {
    std::map<std::string, std::map<std::string, std::string>> values;  // key -> name -> REG_SZ data
    std::map<std::string, std::set<std::string>> otherTypes;           // key -> names of REG_DWORD values
    std::map<std::string, std::vector<std::string>> subkeys;           // key -> names, enumeration order
    bool storesWithoutTerminator = false;  // REG_SZ data written without its zero, as the API allows
    std::set<std::string> files;
    std::optional<std::string> javaHome;

    std::vector<std::string> reads;   // "key|value"
    std::vector<std::string> probes;  // paths
    std::vector<std::string> opened;  // keys opened for enumeration
    // Raised by FakeOpen for each handle it hands out and lowered by FakeClose; TearDown expects
    // zero, so an early return that forgets to close a key fails the test.
    int openKeys = 0;
    int badEnumCapacity = 0;

    // An entry in either map makes a key exist, even an empty one. The fakes index values and
    // subkeys with [], which inserts, but only after this check has passed for the key, so asking
    // about a missing key does not create it.
    bool KeyExists(const std::string& key) const { return values.count(key) || subkeys.count(key); }

    // Enters a version twice: as a name the enumeration returns, in the order of the calls, and as
    // a key of its own. An empty home or runtimeLib leaves that value out, so a read reports it
    // missing instead of returning an empty string.
    void AddVersion(const std::string& vendorKey, const std::string& name, const std::string& home,
                    const std::string& runtimeLib) {
        subkeys[vendorKey].push_back(name);
        auto& v = values[vendorKey + "\\" + name];
        if (!home.empty()) v["JavaHome"] = home;
        if (!runtimeLib.empty()) v["RuntimeLib"] = runtimeLib;
    }
};
// The fakes have no context argument, so they find their world here. It is valid only between
// SetUp and TearDown.
FakeWorld* g_world = nullptr;

struct FakeKey {
    std::string path;
};

// Returns 0 when the data was stored, 1 when the value is missing, of another type or too long,
// and -1 when the key does not exist. The read is recorded before these checks, so failed lookups
// show in reads too.
int FakeRead(const char* subkey, const char* value, char* buf, uint32_t cap) {
    g_world->reads.push_back(std::string(subkey) + "|" + value);
    if (!g_world->KeyExists(subkey)) return -1;
    if (g_world->otherTypes[subkey].count(value)) {
        // Filling the whole buffer with nonzero bytes catches a reader that ignores the result: it
        // would find neither an empty string nor a terminator.
        std::memset(buf, 0x7F, cap);  // four bytes of a number, and what the API leaves
        return 1;
    }
    auto& names = g_world->values[subkey];
    auto it = names.find(value);
    if (it == names.end()) return 1;
    const std::string& data = it->second;
    // "C:\\J" holds four characters and so takes five bytes normally, but four when
    // storesWithoutTerminator is set.
    const std::size_t stored = data.size() + (g_world->storesWithoutTerminator ? 0 : 1);
    // Data of exactly cap bytes still fits when the terminator is left out. The buffer is then
    // full and holds no zero, which is the case the unterminated-string test relies on.
    if (stored > cap) return 1;
    std::memcpy(buf, data.c_str(), stored);
    return 0;
}

// Records the attempt even for a missing key. The FakeKey belongs to the caller until FakeClose
// deletes it.
plat::Handle FakeOpen(const char* subkey) {
    g_world->opened.push_back(subkey);
    if (!g_world->KeyExists(subkey)) return nullptr;
    ++g_world->openKeys;
    return new FakeKey{subkey};
}

bool FakeEnum(plat::Handle key, uint32_t index, char* buf, uint32_t cap) {
    // Counted here and checked once in TearDown, so each test that enumerates also checks the
    // buffer size.
    if (cap != 256) ++g_world->badEnumCapacity;
    const auto& names = g_world->subkeys[static_cast<FakeKey*>(key)->path];
    if (index >= names.size()) return false;
    if (names[index].size() + 1 > cap) return false;  // ERROR_MORE_DATA ends the walk
    std::memcpy(buf, names[index].c_str(), names[index].size() + 1);
    return true;
}

void FakeClose(plat::Handle key) {
    --g_world->openKeys;
    delete static_cast<FakeKey*>(key);
}

// Matches the path as exact text. A candidate with another separator or letter case counts as
// missing, so tests must spell files just as the search builds them.
bool FakeProbe(const char* path) {
    g_world->probes.push_back(path);
    return g_world->files.count(path) > 0;
}

// A null result stands for an unset variable, which differs from one set to an empty string. The
// pointer leads into the world and holds until javaHome is changed.
const char* FakeJavaHome() { return g_world->javaHome ? g_world->javaHome->c_str() : nullptr; }

// The variants that take a root and a view act as an empty registry and record nothing; the tests
// here watch FakeRead and FakeOpen only.
int FakeReadAt(plat::RegistryRoot, plat::RegistryView, const char*, const char*, char* buf, uint32_t cap) {
    if (cap) buf[0] = '\0';
    return -1;
}
plat::Handle FakeOpenAt(plat::RegistryRoot, plat::RegistryView, const char*) { return nullptr; }

// The initialisers are matched by position, so they must follow the field order of LocateOps.
// SetLocateOps gets the address of this table, which therefore has static lifetime.
const LocateOps kFakeOps{FakeRead, FakeOpen, FakeEnum, FakeClose, FakeProbe, FakeJavaHome, FakeReadAt, FakeOpenAt};

class LocateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        ResetRuntimeLocation();
        g_world = &world;
        SetLocateOps(&kFakeOps);
        // This minimum means 1.3: in the version cases below "1.3" passes and "1.2" does not.
        // Tests that need another minimum or path replace these defaults after SetUp.
        ReplaceSettingText(kMinJavaVersion, "0x00010003");
        ReplaceSettingText(kRuntimePath, "JRE\\bin\\client\\jvm.dll");
    }
    void TearDown() override {
        EXPECT_EQ(world.openKeys, 0) << "a registry key was left open";
        EXPECT_EQ(world.badEnumCapacity, 0) << "the name buffer was not 256 bytes for every enumeration";
        ResetRuntimeLocation();
        ResetSettings();
        g_world = nullptr;
    }

    // Runs the search with the given order; returns the path or "<none>".
    std::string Locate(const char* order, std::size_t capacity = 260) {
        ReplaceSettingText(kSearchOrder, order);
        // Filled with 'z' instead of zeros, so a result written without its terminator would not
        // look properly ended by chance.
        std::vector<char> result(capacity, 'z');
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool found = LocateRuntime(result.data(), capacity);
        // Both captures are taken back before the early return below, because gtest allows one
        // active capture per stream and the next call to Locate starts new ones.
        stdoutText = testing::internal::GetCapturedStdout();
        stderrText = testing::internal::GetCapturedStderr();
        if (!found) return "<none>";
        EXPECT_LT(std::strlen(result.data()), capacity);
        return result.data();
    }

    FakeWorld world;
    std::string stdoutText, stderrText;
};

TEST_F(LocateTest, OrdersWithoutAMethodDigitFindNothingAndTouchNothing) {
    world.files = {"JRE\\bin\\client\\jvm.dll"};
    for (const char* order : {"", "abc;-", "x y"}) {
        EXPECT_EQ(Locate(order), "<none>") << order;
    }
    EXPECT_TRUE(world.probes.empty());
    EXPECT_TRUE(world.reads.empty());
    EXPECT_EQ(stdoutText + stderrText, "");
}

TEST_F(LocateTest, OtherCharactersAreSkippedAndDigitsRunInOrder) {
    world.files = {"JRE\\bin\\client\\jvm.dll"};
    EXPECT_EQ(Locate("x# 0"), "JRE\\bin\\client\\jvm.dll");
    EXPECT_EQ(world.probes, std::vector<std::string>{"JRE\\bin\\client\\jvm.dll"});
}

TEST_F(LocateTest, RegistryFirstThenConfiguredPathAfterAllThreeJreRows) {
    // Order "10": the registry has keys but nothing usable; method 0 wins.
    world.values[kJreKey]["CurrentVersion"] = "1.2";  // below the minimum
    // Both the home and the library value are present, yet neither is read: the expected reads
    // below hold just CurrentVersion of the three keys. The version check comes before the lookup.
    world.AddVersion(kJreKey, "1.2", "C:\\Old", "C:\\Old\\bin\\client\\jvm.dll");
    world.files = {"JRE\\bin\\client\\jvm.dll"};

    EXPECT_EQ(Locate("10"), "JRE\\bin\\client\\jvm.dll");
    const std::vector<std::string> expectedReads = {std::string(kJreKey) + "|CurrentVersion",
                                                    std::string(kIbmJreKey) + "|CurrentVersion",
                                                    std::string(kJrockitJreKey) + "|CurrentVersion"};
    EXPECT_EQ(world.reads, expectedReads);
    // Two of the three keys do not exist, yet each is still tried: a missing vendor key does not
    // end the method.
    EXPECT_EQ(world.opened, (std::vector<std::string>{kJreKey, kIbmJreKey, kJrockitJreKey}));
    EXPECT_EQ(world.probes, std::vector<std::string>{"JRE\\bin\\client\\jvm.dll"});
}

TEST_F(LocateTest, JreMethodInheritsTheRelativePathTheJdkMethodSetLast) {
    // Order "21": method 2 fails on rows 3 and 5, leaving the JRockit path
    // set; the JRE row then tries it as its last candidate.
    world.AddVersion(kJdkKey, "1.6.0", "C:\\Jdk", "");
    world.AddVersion(kJrockitJdkKey, "1.5.0", "C:\\Rockit", "");
    world.AddVersion(kJreKey, "1.5.0", "C:\\Jre", "C:\\Jre\\bin\\client\\jvm.dll");
    world.files = {"C:\\Jre\\jre\\bin\\jrockit\\jvm.dll"};

    EXPECT_EQ(Locate("21"), "C:\\Jre\\jre\\bin\\jrockit\\jvm.dll");
    // The order within a JDK key is home plus the configured path, then home plus the row's own
    // relative path. A JRE key tries RuntimeLib first, then home plus the configured path, then
    // home plus the inherited path. The IBM JDK key is absent and adds no probe.
    const std::vector<std::string> expectedProbes = {
        "C:\\Jdk\\JRE\\bin\\client\\jvm.dll",      "C:\\Jdk\\jre\\bin\\client\\jvm.dll",
        "C:\\Rockit\\JRE\\bin\\client\\jvm.dll",   "C:\\Rockit\\jre\\bin\\jrockit\\jvm.dll",
        "C:\\Jre\\bin\\client\\jvm.dll",           "C:\\Jre\\JRE\\bin\\client\\jvm.dll",
        "C:\\Jre\\jre\\bin\\jrockit\\jvm.dll"};
    EXPECT_EQ(world.probes, expectedProbes);
    EXPECT_STREQ(RecordedJavaHome(), "C:\\Jre");
}

// No JDK method ran before, so there is no inherited relative path and each visit of the key
// yields two candidates instead of three.
TEST_F(LocateTest, JreKeyWithMissingRuntimeLibTriesTheConfiguredPathButNoJdkPath) {
    world.values[kJreKey]["CurrentVersion"] = "1.5.0";
    world.AddVersion(kJreKey, "1.5.0", "C:\\Java", "C:\\Java\\bin\\client\\jvm.dll");

    EXPECT_EQ(Locate("1"), "<none>");
    // CurrentVersion first, then the same key again when enumeration meets it.
    const std::vector<std::string> once = {"C:\\Java\\bin\\client\\jvm.dll", "C:\\Java\\JRE\\bin\\client\\jvm.dll"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(world.probes, twice);
    EXPECT_EQ(stdoutText + stderrText, "") << "a failed key reports nothing";
    EXPECT_STREQ(RecordedJavaHome(), "C:\\Java") << "the home of the key examined last stays";
}

TEST_F(LocateTest, ConfiguredPathsAreTriedInOrderAndReducedToTheFirstEntry) {
    ReplaceSettingText(kRuntimePath, ";;first\\jvm.dll;;second\\jvm.dll;");
    world.files = {"second\\jvm.dll"};
    EXPECT_EQ(Locate("0"), "second\\jvm.dll");
    EXPECT_EQ(world.probes, (std::vector<std::string>{"first\\jvm.dll", "second\\jvm.dll"}));
    // The text is cut at the separator behind the first entry. The two leading separators stay, so
    // the setting still begins with empty entries.
    EXPECT_STREQ(SettingText(kRuntimePath), ";;first\\jvm.dll");
}

TEST_F(LocateTest, RegistryAfterAFailedConfiguredSearchJoinsTheFirstEntryOnly) {
    ReplaceSettingText(kRuntimePath, "a\\jvm.dll;b\\jvm.dll");
    world.AddVersion(kJreKey, "1.4.2_05", "C:\\J", "");
    world.files = {"C:\\J\\b\\jvm.dll"};

    // Method 0 tries both entries and leaves only "a\\jvm.dll" in the setting. The registry method
    // then joins the home with that one, so the existing file under b is not found.
    EXPECT_EQ(Locate("01"), "<none>");
    EXPECT_STREQ(SettingText(kRuntimePath), "a\\jvm.dll");
    EXPECT_EQ(world.probes, (std::vector<std::string>{"a\\jvm.dll", "b\\jvm.dll", "C:\\J\\a\\jvm.dll"}));
}

TEST_F(LocateTest, EmptyConfiguredPathFailsMethodZeroAndIsNotJoinedInTheRegistry) {
    ReplaceSettingText(kRuntimePath, "");
    world.AddVersion(kJdkKey, "1.5.0", "C:\\Jdk", "");
    world.files = {"C:\\Jdk\\jre\\bin\\server\\jvm.dll"};
    // Method 0 has no entry to probe, and method 3 skips the join with the empty configured path,
    // which leaves the row's server path as the only candidate.
    EXPECT_EQ(Locate("03"), "C:\\Jdk\\jre\\bin\\server\\jvm.dll");
    EXPECT_EQ(world.probes, std::vector<std::string>{"C:\\Jdk\\jre\\bin\\server\\jvm.dll"});
}

TEST_F(LocateTest, JdkMethodsSearchTheirRowsWithTheirRelativePaths) {
    struct Case {
        const char* order;
        const char* vendorKey;
        const char* expected;
    };
    const Case cases[] = {
        {"2", kJdkKey, "C:\\K\\jre\\bin\\client\\jvm.dll"},
        {"2", kJrockitJdkKey, "C:\\K\\jre\\bin\\jrockit\\jvm.dll"},
        {"3", kJdkKey, "C:\\K\\jre\\bin\\server\\jvm.dll"},
        {"4", kJdkKey, "C:\\K\\jre\\bin\\classic\\jvm.dll"},
        {"4", kIbmJdkKey, "C:\\K\\jre\\bin\\classic\\jvm.dll"},
        {"3", kIbmJdkKey, "<none>"},
        {"2", kIbmJreKey, "<none>"},
    };
    for (const Case& c : cases) {
        // Runs the fixture's checks on the case before, then starts from a new world with default
        // settings. TearDown must come before the assignment, or the counters it checks would be
        // lost.
        TearDown();
        world = FakeWorld{};
        SetUp();
        ReplaceSettingText(kRuntimePath, "");
        world.AddVersion(c.vendorKey, "1.5.0", "C:\\K", "");
        world.files = {"C:\\K\\jre\\bin\\client\\jvm.dll", "C:\\K\\jre\\bin\\jrockit\\jvm.dll",
                       "C:\\K\\jre\\bin\\server\\jvm.dll", "C:\\K\\jre\\bin\\classic\\jvm.dll"};
        EXPECT_EQ(Locate(c.order), c.expected) << c.order << " " << c.vendorKey;
    }
}

TEST_F(LocateTest, VersionNamesAreComparedComponentWise) {
    struct Case {
        const char* name;
        const char* minimum;
        bool accepted;
    };
    // Both components must reach their minimum: "2.0" fails against 1.3 because 0 is below 3,
    // while "9.9" passes. "1.10" fails as well, which fits a minor part judged by its first digit.
    // A minimum that is not hexadecimal lets "1.0" through.
    const Case cases[] = {
        {"1.4.2_05", "0x00010003", true}, {"1.3", "0x00010003", true},  {"1.5.0", "0x00010003", true},
        {"1.2", "0x00010003", false},     {"2.0", "0x00010003", false}, {"1.10", "0x00010003", false},
        {"1", "0x00010003", false},       {"", "0x00010003", false},    {"1.", "0x00010003", false},
        {"9.9", "0x00010003", true},      {"1.a", "0x00010003", true},  {"0.9", "0x00010003", false},
        {"2.0", "0x00020000", true},      {"1.9", "0x00020000", false}, {"1-3", "0x00010003", true},
        {"1.0", "not hex", true},         {"x", "0", false},
    };
    for (const Case& c : cases) {
        TearDown();
        world = FakeWorld{};
        SetUp();
        ReplaceSettingText(kMinJavaVersion, c.minimum);
        // The same name is offered as CurrentVersion and by the enumeration, so a refused version
        // has to be refused on both ways in.
        world.values[kJreKey]["CurrentVersion"] = c.name;
        world.AddVersion(kJreKey, c.name, "C:\\Home", "C:\\Home\\bin\\client\\jvm.dll");
        world.files = {"C:\\Home\\bin\\client\\jvm.dll"};
        EXPECT_EQ(Locate("1"), c.accepted ? "C:\\Home\\bin\\client\\jvm.dll" : "<none>")
            << "'" << c.name << "' against " << c.minimum;
        if (!c.accepted) {
            // A rejected name is never looked up.
            for (const std::string& read : world.reads) EXPECT_EQ(read.find("|JavaHome"), std::string::npos);
        }
    }
}

// The refused key comes second and its library exists. Neither the result nor the recorded home
// may come from it.
TEST_F(LocateTest, RejectedVersionLeavesTheRecordedHomeAsItWas) {
    world.AddVersion(kJreKey, "1.5.0", "C:\\First", "");
    world.AddVersion(kJreKey, "1.1", "C:\\Rejected", "C:\\Rejected\\jvm.dll");
    world.files = {"C:\\Rejected\\jvm.dll"};
    EXPECT_EQ(Locate("1"), "<none>");
    EXPECT_STREQ(RecordedJavaHome(), "C:\\First");
}

// Unlike a refused version, an accepted key does update the record, even when it has no JavaHome:
// the home of the first key gives way to an empty string.
TEST_F(LocateTest, KeyWithoutHomeClearsTheRecordedHome) {
    world.AddVersion(kJreKey, "1.5.0", "C:\\First", "");
    world.AddVersion(kJreKey, "1.6.0", "", "C:\\Missing\\jvm.dll");
    EXPECT_EQ(Locate("1"), "<none>");
    EXPECT_STREQ(RecordedJavaHome(), "");
    // Without a home only RuntimeLib is tried for the second key.
    EXPECT_EQ(world.probes.back(), "C:\\Missing\\jvm.dll");
}

TEST_F(LocateTest, ValuesOfAnotherTypeCountAsMissing) {
    world.AddVersion(kJreKey, "1.5.0", "", "");
    // FakeRead fills the buffer with nonzero bytes for these values, so the empty home and the
    // empty probe list show that the buffer's content was dropped.
    world.otherTypes[std::string(kJreKey) + "\\1.5.0"] = {"JavaHome", "RuntimeLib"};
    world.otherTypes[kJreKey] = {"CurrentVersion"};
    EXPECT_EQ(Locate("1"), "<none>");
    EXPECT_STREQ(RecordedJavaHome(), "");
    EXPECT_TRUE(world.probes.empty());
}

TEST_F(LocateTest, FirstAcceptableSubkeyWinsAndTheWalkStops) {
    world.values[kJreKey]["CurrentVersion"] = "1.7";  // names no existing subkey
    world.AddVersion(kJreKey, "1.4", "C:\\J14", "C:\\J14\\jvm.dll");
    world.AddVersion(kJreKey, "1.6", "C:\\J16", "C:\\J16\\jvm.dll");
    world.AddVersion(kJreKey, "1.8", "C:\\J18", "C:\\J18\\jvm.dll");
    // 1.4 is met first but its library is missing, and 1.6 is taken although 1.8 exists too.
    // Enumeration order decides, not the highest version.
    world.files = {"C:\\J16\\jvm.dll", "C:\\J18\\jvm.dll"};
    EXPECT_EQ(Locate("1"), "C:\\J16\\jvm.dll");
    EXPECT_EQ(world.probes.back(), "C:\\J16\\jvm.dll");
    for (const std::string& read : world.reads) EXPECT_EQ(read.find("1.8"), std::string::npos);
}

TEST_F(LocateTest, JavaHomeVariableUsesThePlatformLayoutAndReportsItsCandidate) {
    world.javaHome = "\"/opt/my \"java\"";  // quotes anywhere are dropped
    world.files = {"/opt/my java/jre/lib/amd64/server/libjvm.so"};
    EXPECT_EQ(Locate("5"), "/opt/my java/jre/lib/amd64/server/libjvm.so");
    EXPECT_EQ(world.probes, (std::vector<std::string>{"/opt/my java/jre/lib/amd64/server/libjvm.so"}));
    // On standard error: standard output carries only the application's.
    EXPECT_EQ(stderrText, "/opt/my java/jre/lib/amd64/server/libjvm.so\n");
    EXPECT_EQ(stdoutText, "");
}

TEST_F(LocateTest, JavaHomeVariableShownAsTextNotAsFormat) {
    // If this text were used as a printf format, the directives in it would be expanded; the
    // expected line repeats them unchanged.
    world.javaHome = "/opt/%s%d%%";
    EXPECT_EQ(Locate("5"), "<none>");
    EXPECT_EQ(stderrText, "/opt/%s%d%%/jre/lib/amd64/server/libjvm.so\n");
}

TEST_F(LocateTest, UnsetJavaHomeFailsSilently) {
    EXPECT_EQ(Locate("5"), "<none>");
    EXPECT_TRUE(world.probes.empty());
    EXPECT_EQ(stdoutText + stderrText, "");
}

TEST_F(LocateTest, RecordedJavaHomeIsUntouchedByTheEnvironmentMethod) {
    world.javaHome = "/env/java";
    EXPECT_EQ(Locate("5"), "<none>");
    EXPECT_STREQ(RecordedJavaHome(), "");
}

TEST_F(LocateTest, OverlongCandidatesAreSkippedNeverCut) {
    const std::string longEntry = "C:\\" + std::string(300, 'd') + "\\jvm.dll";
    ReplaceSettingText(kRuntimePath, (longEntry + ";short\\jvm.dll").c_str());
    // The third entry is the long path cut to 259 characters, which is what a 260-byte buffer
    // would hold. It exists, so a search that cut its candidates would wrongly succeed.
    world.files = {longEntry, "short\\jvm.dll", longEntry.substr(0, 259)};
    EXPECT_EQ(Locate("0"), "short\\jvm.dll");
    EXPECT_EQ(world.probes, std::vector<std::string>{"short\\jvm.dll"});
}

TEST_F(LocateTest, OverlongRegistryCandidatesAreSkippedNeverCut) {
    // A home that is fine alone but too long joined with the relative path,
    // and a RuntimeLib that does not fit the caller's capacity.
    const std::string home = "C:\\" + std::string(240, 'h');
    const std::string lib = "C:\\lib\\" + std::string(40, 'l') + "\\jvm.dll";
    ReplaceSettingText(kRuntimePath, "JRE\\bin\\client\\jvm.dll");
    world.AddVersion(kJreKey, "1.5.0", home, lib);
    world.files = {lib, home + "\\JRE\\bin\\client\\jvm.dll"};
    EXPECT_EQ(Locate("1", 40), "<none>");
    EXPECT_TRUE(world.probes.empty()) << testing::PrintToString(world.probes);
    EXPECT_EQ(Locate("1", 260), lib);
}

TEST_F(LocateTest, OverlongVersionKeyPathsAreSkipped) {
    // The name has 253 characters and fits the 256-byte enumeration buffer with its zero, so the
    // walk does return it. Only the joined key path is too long.
    const std::string name = "1.5" + std::string(250, 'x');  // key path beyond 255
    world.AddVersion(kJreKey, name, "C:\\J", "C:\\J\\jvm.dll");
    world.files = {"C:\\J\\jvm.dll"};
    EXPECT_EQ(Locate("1"), "<none>");
    for (const std::string& read : world.reads) EXPECT_EQ(read.find(name), std::string::npos);
}

TEST_F(LocateTest, OverlongJavaHomeVariableIsTakenToItsFirst4095Characters) {
    world.javaHome = std::string(4090, 'a') + "\"\"" + std::string(100, 'b');
    // The cut comes before the quotes are dropped: 4090 letters, two quotes and three more letters
    // make 4095, of which 4093 remain.
    const std::string kept = std::string(4090, 'a') + std::string(3, 'b');
    world.files = {kept + "/jre/lib/amd64/server/libjvm.so"};
    // The candidate exceeds the result's 260 bytes: reported, never probed.
    EXPECT_EQ(Locate("5"), "<none>");
    EXPECT_TRUE(world.probes.empty());
    EXPECT_EQ(stderrText, kept + "/jre/lib/amd64/server/libjvm.so\n");
    EXPECT_EQ(Locate("5", 5000), kept + "/jre/lib/amd64/server/libjvm.so");
}

TEST_F(LocateTest, UnterminatedRegistryStringsStayInsideTheirBuffers) {
    // The registry may hand back REG_SZ data without its zero. Values that
    // fill the capacity a reader was given must still end inside its buffer;
    // longer ones count as missing.
    for (std::size_t length : {255u, 256u, 257u}) {
        world = FakeWorld{};
        world.storesWithoutTerminator = true;
        // The name starts with 1.5 and passes the minimum version, so its length alone is what
        // keeps it from being used.
        const std::string version = "1.5" + std::string(length - 3, '0');
        world.values[kJreKey]["CurrentVersion"] = version;
        world.subkeys[kJreKey] = {};
        EXPECT_EQ(Locate("1"), "<none>") << length;  // such key paths are too long anyway
    }
    struct Case {
        std::size_t homeLength, libLength;
        bool homeKept, found;
    };
    // At kPathCapacity - 1 there is still room for a terminator. At kPathCapacity the data fills
    // the reader's buffer: the home is kept whole, but the library would need one byte more than
    // the result has. One character further FakeRead refuses to store it, and the value counts as
    // missing.
    const Case cases[] = {
        {kPathCapacity - 1, kPathCapacity - 1, true, true},
        {kPathCapacity, kPathCapacity, true, false},  // a full buffer does not fit the result
        {kPathCapacity + 1, kPathCapacity + 1, false, false},
    };
    for (const Case& c : cases) {
        world = FakeWorld{};
        world.storesWithoutTerminator = true;
        const std::string home = "C:\\" + std::string(c.homeLength - 3, 'h');
        const std::string lib = "C:\\" + std::string(c.libLength - 3, 'r');
        world.AddVersion(kJreKey, "1.5.0", home, lib);
        world.files = {lib};
        EXPECT_EQ(Locate("1", kPathCapacity), c.found ? lib : "<none>") << c.libLength;
        EXPECT_EQ(std::string(RecordedJavaHome()), c.homeKept ? home : "") << c.homeLength;
        if (!c.found) {
            EXPECT_TRUE(world.probes.empty()) << testing::PrintToString(world.probes);
        }
    }
}

TEST_F(LocateTest, ProbeFileAcceptsReadableFilesOnly) {
    char dir[] = "/tmp/kv-probe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/libjvm.so";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // The file is empty, so the probe cannot depend on its content being a real library.
    EXPECT_TRUE(ProbeFile(file.c_str()));
    EXPECT_FALSE(ProbeFile(dir)) << "a directory is no runtime library";
    EXPECT_FALSE(ProbeFile((std::string(dir) + "/missing.so").c_str()));
    EXPECT_FALSE(ProbeFile(""));
    // Settings may be shared with Windows: '\' separates as '/' does.
    EXPECT_TRUE(ProbeFile((std::string(dir) + "\\libjvm.so").c_str()));

    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(file.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace kv
