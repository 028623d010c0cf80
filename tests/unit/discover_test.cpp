// The search methods for Java 9 and later (digits 6-9) against a fake
// registry under both roots and real homes in a temporary directory: the
// layouts, `release` files, version limits, the header check and the trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "jvm/discover.h"
#include "jvm/locate.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using plat::RegistryRoot;
using plat::RegistryView;

// HKLM and HKCU: "HKLM|key" -> value name -> text; subkeys in order.
struct FakeRegistry {
    std::map<std::string, std::map<std::string, std::string>> values;
    std::map<std::string, std::vector<std::string>> subkeys;
    int openKeys = 0;
    std::vector<std::string> wideReads;  // keys read in the 64-bit view

    static std::string Full(RegistryRoot root, const std::string& key) {
        return (root == RegistryRoot::CurrentUser ? "HKCU|" : "HKLM|") + key;
    }
    // Adds key and every parent's subkey entry.
    void Set(RegistryRoot root, const std::string& key, const std::string& name, const std::string& text) {
        values[Full(root, key)][name] = text;
        std::string child = key;
        for (auto cut = child.rfind('\\'); cut != std::string::npos; cut = child.rfind('\\')) {
            const std::string parent = child.substr(0, cut);
            auto& list = subkeys[Full(root, parent)];
            const std::string leaf = child.substr(cut + 1);
            if (std::find(list.begin(), list.end(), leaf) == list.end()) list.push_back(leaf);
            child = parent;
        }
    }
    bool Exists(const std::string& full) const { return values.count(full) || subkeys.count(full); }
};
FakeRegistry* g_reg = nullptr;

struct FakeKey {
    std::string full;
};

int ReadAt(RegistryRoot root, RegistryView view, const char* subkey, const char* value, char* buf, uint32_t cap) {
    if (cap) buf[0] = '\0';
    if (view == RegistryView::Wide64) g_reg->wideReads.push_back(subkey);
    const std::string full = FakeRegistry::Full(root, subkey);
    if (!g_reg->Exists(full)) return -1;
    auto& names = g_reg->values[full];
    auto it = names.find(value);
    if (it == names.end() || it->second.size() + 1 > cap) return 1;
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return 0;
}
plat::Handle OpenAt(RegistryRoot root, RegistryView, const char* subkey) {
    const std::string full = FakeRegistry::Full(root, subkey);
    if (!g_reg->Exists(full)) return nullptr;
    ++g_reg->openKeys;
    return new FakeKey{full};
}
bool Enum(plat::Handle key, uint32_t index, char* buf, uint32_t cap) {
    const auto& names = g_reg->subkeys[static_cast<FakeKey*>(key)->full];
    if (index >= names.size() || names[index].size() + 1 > cap) return false;
    std::memcpy(buf, names[index].c_str(), names[index].size() + 1);
    return true;
}
void Close(plat::Handle key) {
    --g_reg->openKeys;
    delete static_cast<FakeKey*>(key);
}
int ReadOld(const char*, const char*, char* buf, uint32_t cap) {
    if (cap) buf[0] = '\0';
    return -1;
}
plat::Handle OpenOld(const char*) { return nullptr; }
// JAVA_HOME as the tests set it (unset when empty).
std::string g_javaHomeValue;
const char* TestJavaHome() { return g_javaHomeValue.empty() ? nullptr : g_javaHomeValue.c_str(); }

const LocateOps kOps{ReadOld, OpenOld, Enum, Close, ProbeFile, TestJavaHome, ReadAt, OpenAt};

// The first bytes of a library for a machine.
std::string ElfHeader(unsigned char elfClass, uint16_t machine) {
    std::string b(64, '\0');
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = static_cast<char>(elfClass);
    b[5] = 1;
    b[18] = static_cast<char>(machine & 0xFF);
    return b;
}
const std::string kLib64 = ElfHeader(2, 62);
const std::string kLib32 = ElfHeader(1, 3);

constexpr const char* kAdoptium = "Software\\Eclipse Adoptium\\JDK";

class DiscoverTest : public testing::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        ResetSettings();
        ResetRuntimeLocation();
        g_reg = &reg;
        g_javaHomeValue.clear();
        SetLocateOps(&kOps);
        SetPlaceRootForTests(dir().c_str());
        for (unsigned id : {kMsgNoRuntime, kMsgWrongArchitecture}) ReplaceSettingText(id, FindSetting(id)->shipped);
        unsetenv("KELVORA_TRACE");
        InitTrace();
    }
    void TearDown() override {
        EndTrace();
        EXPECT_EQ(reg.openKeys, 0) << "a registry key was left open";
        ResetRuntimeLocation();
        ResetSettings();
        g_reg = nullptr;
        g_javaHomeValue.clear();
        InTempDir::TearDown();
    }

    // A home below the temporary directory: its `release` file (when
    // version is not empty) and its library at layout (when lib is not empty).
    std::string Home(const std::string& name, const std::string& version, const std::string& lib = kLib64,
                     const std::string& layout = "lib/server/libjvm.so") {
        const fs::path home = dir() / name;
        fs::create_directories(home);
        if (!version.empty()) WriteFile(home / "release", "IMPLEMENTOR=\"x\"\nJAVA_VERSION=\"" + version + "\"\n");
        if (!lib.empty()) {
            fs::create_directories((home / layout).parent_path());
            WriteFile(home / layout, lib);
        }
        return home.string();
    }
    static std::string Lib(const std::string& home) { return home + "/lib/server/libjvm.so"; }

    std::string Locate(const char* order) {
        ReplaceSettingText(kSearchOrder, order);
        char result[260] = {};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const bool found = LocateRuntime(result, sizeof result);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return found ? result : "<none>";
    }
    std::string NoRuntimeReport() {
        ::testing::internal::CaptureStderr();
        ReportNoRuntime();
        return ::testing::internal::GetCapturedStderr();
    }
    // Runs the search with the trace written to a file; returns its lines.
    std::vector<std::string> Traced(const char* order, std::string* found = nullptr) {
        const std::string file = (dir() / "trace.txt").string();
        setenv("KELVORA_TRACE", file.c_str(), 1);
        InitTrace();
        const std::string result = Locate(order);
        EndTrace();
        unsetenv("KELVORA_TRACE");
        if (found) *found = result;
        std::vector<std::string> lines;
        std::string text = ReadFile(file);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }

    FakeRegistry reg;
    std::string out, err;
};

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

TEST_F(DiscoverTest, EveryVendorRowIsFoundUnderItsRootByItsMethod) {
    struct Row {
        const char* what;
        char method;  // under HKLM; '8' finds the same under HKCU
        std::string key;
        const char* value;
    } rows[] = {
        {"JavaSoft 9+ JDK", '6', "Software\\JavaSoft\\JDK\\17.0.2", "JavaHome"},
        {"JavaSoft 9+ JRE", '6', "Software\\JavaSoft\\JRE\\9.0.4", "JavaHome"},
        {"Adoptium hotspot", '7', "Software\\Eclipse Adoptium\\JDK\\21.0.5.11\\hotspot\\MSI", "Path"},
        {"Adoptium JRE openj9", '7', "Software\\Eclipse Adoptium\\JRE\\17.0.9.9\\openj9\\MSI", "Path"},
        {"AdoptOpenJDK", '7', "Software\\AdoptOpenJDK\\JDK\\11.0.11.9\\hotspot\\MSI", "Path"},
        {"AdoptOpenJDK JRE", '7', "Software\\AdoptOpenJDK\\JRE\\8.0.292.10\\hotspot\\MSI", "Path"},
        {"Microsoft", '7', "Software\\Microsoft\\JDK\\17.0.9.8\\hotspot\\MSI", "Path"},
        {"Azul Zulu", '7', "Software\\Azul Systems\\Zulu\\zulu-21", "InstallationPath"},
    };
    for (const Row& row : rows) {
        for (RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
            SCOPED_TRACE(std::string(row.what) + (root == RegistryRoot::CurrentUser ? " HKCU" : " HKLM"));
            reg = FakeRegistry{};
            const std::string home = Home(std::string("h") + row.what, "");
            reg.Set(root, row.key, row.value, home);
            const char method = root == RegistryRoot::CurrentUser ? '8' : row.method;
            EXPECT_EQ(Locate(std::string(1, method).c_str()), Lib(home));
            // No other digit of the registry finds it.
            for (const char* other : {"6", "7", "8"}) {
                if (other[0] != method) {
                    EXPECT_EQ(Locate(other), "<none>") << other;
                }
            }
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(DiscoverTest, RuntimeLibFirstThenTheLayoutsBelowJavaHome) {
    const std::string a = Home("a", "17.0.2");
    const std::string lib = (dir() / "elsewhere.so").string();
    WriteFile(lib, kLib64);
    reg.Set(RegistryRoot::LocalMachine, "Software\\JavaSoft\\JDK\\17", "JavaHome", a);
    reg.Set(RegistryRoot::LocalMachine, "Software\\JavaSoft\\JDK\\17", "RuntimeLib", lib);
    EXPECT_EQ(Locate("6"), lib);
    fs::remove(lib);
    EXPECT_EQ(Locate("6"), Lib(a));

    // Each layout in turn.
    for (const char* layout : {"lib/client/libjvm.so", "jre/lib/amd64/server/libjvm.so"}) {
        reg = FakeRegistry{};
        const std::string h = Home(std::string("l") + std::to_string(std::strlen(layout)), "", kLib64, layout);
        reg.Set(RegistryRoot::LocalMachine, "Software\\JavaSoft\\JDK\\11", "JavaHome", h);
        EXPECT_EQ(Locate("6"), h + "/" + layout);
    }
}

TEST_F(DiscoverTest, TheHighestVersionWithinAMethodTheMethodsInOrder) {
    // Release files name 11, 21 and 17; key names disagree and are ignored.
    const std::string h11 = Home("h11", "11.0.22"), h21 = Home("h21", "21"), h17 = Home("h17", "17.0.2");
    reg.Set(RegistryRoot::LocalMachine, std::string(kAdoptium) + "\\1\\hotspot\\MSI", "Path", h11);
    reg.Set(RegistryRoot::LocalMachine, std::string(kAdoptium) + "\\2\\hotspot\\MSI", "Path", h21);
    reg.Set(RegistryRoot::LocalMachine, std::string(kAdoptium) + "\\3\\hotspot\\MSI", "Path", h17);
    const std::string h8 = Home("h8", "1.8.0_392", kLib64, "jre/lib/amd64/server/libjvm.so");
    reg.Set(RegistryRoot::CurrentUser, "Software\\JavaSoft\\JDK\\1.8", "JavaHome", h8);

    EXPECT_EQ(Locate("7"), Lib(h21));
    EXPECT_EQ(ChosenFeatureVersion(), 21);
    EXPECT_EQ(Locate("87"), h8 + "/jre/lib/amd64/server/libjvm.so") << "the method first in the order wins";
    EXPECT_EQ(ChosenFeatureVersion(), 8);

    const struct {
        int lowest, highest;
        std::string expected;
    } limits[] = {
        {17, 0, Lib(h21)}, {0, 17, Lib(h17)}, {12, 20, Lib(h17)}, {22, 0, "<none>"}, {0, 10, "<none>"}, {11, 11, Lib(h11)},
    };
    for (const auto& l : limits) {
        SetSettingNumber(kMinJavaFeature, l.lowest);
        SetSettingNumber(kMaxJavaFeature, l.highest);
        EXPECT_EQ(Locate("7"), l.expected) << l.lowest << ".." << l.highest;
    }
}

TEST_F(DiscoverTest, TiesGoToTheFirstFoundAndKeyNamesServeWithoutAReleaseFile) {
    const std::string first = Home("first", ""), second = Home("second", "");
    reg.Set(RegistryRoot::LocalMachine, "Software\\Azul Systems\\Zulu\\zulu-17", "InstallationPath", first);
    reg.Set(RegistryRoot::LocalMachine, "Software\\Azul Systems\\Zulu\\zulu-17.0.1", "InstallationPath", second);
    EXPECT_EQ(Locate("7"), Lib(first));
    EXPECT_EQ(ChosenFeatureVersion(), 17);

    // Neither a release file nor a version in the name: taken when no limit
    // is set, refused as soon as one is.
    reg = FakeRegistry{};
    const std::string nameless = Home("nameless", "");
    reg.Set(RegistryRoot::LocalMachine, "Software\\Azul Systems\\Zulu\\current", "InstallationPath", nameless);
    EXPECT_EQ(Locate("7"), Lib(nameless));
    SetSettingNumber(kMinJavaFeature, 8);
    EXPECT_EQ(Locate("7"), "<none>");
}

TEST_F(DiscoverTest, ARuntimeThisLauncherCannotLoadIsSkippedAndNamed) {
    const std::string h32 = Home("x86-jdk", "21.0.5", kLib32);
    reg.Set(RegistryRoot::LocalMachine, std::string(kAdoptium) + "\\21.0.5.11\\hotspot\\MSI", "Path", h32);
    EXPECT_EQ(Locate("7"), "<none>");
    EXPECT_EQ(NoRuntimeReport(), "Found Java 21 at " + Lib(h32) + ", but it is 32-bit and this launcher is 64-bit.\n");

    // A loadable one in the same method is taken, however low its version.
    const std::string h11 = Home("ok-jdk", "11");
    reg.Set(RegistryRoot::LocalMachine, std::string(kAdoptium) + "\\11\\hotspot\\MSI", "Path", h11);
    EXPECT_EQ(Locate("7"), Lib(h11));

    // Nothing seen at all: the specified message.
    ResetRuntimeLocation();
    SetLocateOps(&kOps);
    reg = FakeRegistry{};
    EXPECT_EQ(Locate("67"), "<none>");
    EXPECT_EQ(NoRuntimeReport(), "Unable to locate suitable Java Runtime Environment on this machine.\n");
}

TEST_F(DiscoverTest, BadInputIsSkippedWithAVerdict) {
    // A release file of 8 MB without a version (the key name gives one), a
    // library of 10 bytes, a file of text, a home that is a link loop, a
    // registry value of 5000 characters (past any path) and a FIFO as release
    // file.
    const std::string big = Home("big", "");
    WriteFile(fs::path(big) / "release", std::string(8u << 20, 'x'));
    const std::string cut = Home("cut", "17", kLib64.substr(0, 10));
    const std::string text = Home("text", "17", "not a library at all");
    fs::create_directory_symlink(dir() / "loop", dir() / "loop");
    const std::string fifo = Home("fifo", "");
    ASSERT_EQ(mkfifo((fs::path(fifo) / "release").c_str(), 0600), 0);

    const std::string key = "Software\\JavaSoft\\JDK\\";
    reg.Set(RegistryRoot::LocalMachine, key + "11", "JavaHome", big);
    reg.Set(RegistryRoot::LocalMachine, key + "17a", "JavaHome", cut);
    reg.Set(RegistryRoot::LocalMachine, key + "17b", "JavaHome", text);
    reg.Set(RegistryRoot::LocalMachine, key + "17c", "JavaHome", (dir() / "loop").string());
    reg.Set(RegistryRoot::LocalMachine, key + "17d", "JavaHome", "/" + std::string(5000, 'v'));
    reg.Set(RegistryRoot::LocalMachine, key + "12", "JavaHome", fifo);
    std::string found;
    const auto lines = Traced("6", &found);
    EXPECT_EQ(found, Lib(fifo)) << "12 from its key name beats 11";
    EXPECT_TRUE(HasLine(lines, Lib(big) + ", version 11: accepted"));
    EXPECT_TRUE(HasLine(lines, Lib(cut) + ", version 17: not a runtime library"));
    EXPECT_TRUE(HasLine(lines, Lib(text) + ", version 17: not a runtime library"));
    EXPECT_TRUE(HasLine(lines, "HKLM\\" + key + "17c: no runtime library there: missing"));
    EXPECT_TRUE(HasLine(lines, key + "17d\\JavaHome: missing, not a text or too long"));
    EXPECT_TRUE(HasLine(lines, "HKLM\\" + key + "17d: no runtime library there: missing"));
}

TEST_F(DiscoverTest, TheTraceNamesEveryMethodCandidateAndVerdict) {
    const std::string low = Home("low", "11"), high = Home("high", "25"), x86 = Home("x86", "21", kLib32);
    const std::string ok = Home("ok", "17.0.2");
    const std::string key = std::string(kAdoptium) + "\\";
    for (const auto& [name, home] : std::vector<std::pair<std::string, std::string>>{
             {"11", low}, {"25", high}, {"21", x86}, {"17", ok}, {"18", (dir() / "gone").string()}})
        reg.Set(RegistryRoot::LocalMachine, key + name + "\\hotspot\\MSI", "Path", home);
    SetSettingNumber(kMinJavaFeature, 17);
    SetSettingNumber(kMaxJavaFeature, 21);
    ReplaceSettingText(kRuntimePath, "missing/libjvm.so");
    std::string found;
    const auto lines = Traced("07", &found);
    EXPECT_EQ(found, Lib(ok));
    for (const std::string& expected : {
             std::string("search order \"07\""),
             std::string("candidate missing/libjvm.so: missing"),
             std::string("method 7 (vendor keys)"),
             "library " + Lib(low) + ", version 11: version too low",
             "library " + Lib(high) + ", version 25: version too high",
             "library " + Lib(x86) + ", version 21: wrong architecture",
             "library " + Lib(ok) + ", version 17: accepted",
             "HKLM\\" + key + "18\\hotspot\\MSI: no runtime library there: missing",
             std::string("method 7: HKLM\\Software\\Microsoft\\JDK: no such key"),
             "runtime: " + Lib(ok) + " (Java 17) by method 7",
         }) {
        EXPECT_TRUE(HasLine(lines, expected)) << expected << "\n" << ::testing::PrintToString(lines);
    }
    for (const auto& line : lines) EXPECT_EQ(line.rfind("kelvora-trace: ", 0), 0u) << line;
    EXPECT_EQ(out + err, "") << "a trace to a file writes nothing on the console";

    // Switched off, nothing is written anywhere.
    Locate("07");
    EXPECT_EQ(out + err, "");
}

// Sets environment variables for one test and restores them after.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DiscoverTest, LinuxPlacesDefaultJavaFirstThenPathOptAndSdkman) {
    ScopedEnv env{{"PATH", "/nonexistent"}, {"HOME", (dir() / "user").string()}};
    // default-java and another home of the same version: default-java wins
    // the tie although "a-jdk" sorts before it.
    fs::create_directories(dir() / "usr/lib/jvm");
    const std::string a = Home("usr/lib/jvm/a-jdk", "17");
    const std::string def = Home("usr/lib/jvm/default-java", "17");
    fs::create_directories(dir() / "usr/lib/jvm/.hidden");
    EXPECT_EQ(Locate("9"), Lib(def));

    // A higher version under /opt/java or in ~/.sdkman wins within the method.
    const std::string opt = Home("opt/java/jdk-21", "21");
    EXPECT_EQ(Locate("9"), Lib(opt));
    const std::string sdk = Home("user/.sdkman/candidates/java/25-tem", "25");
    EXPECT_EQ(Locate("9"), Lib(sdk));
}

TEST_F(DiscoverTest, JavaOnPathIsFollowedThroughItsLinks) {
    const std::string home = Home("real-jdk", "21");
    fs::create_directories(dir() / "real-jdk/bin");
    WriteFile(dir() / "real-jdk/bin/java", "#!/bin/sh\n");
    fs::create_directories(dir() / "alt");
    fs::create_symlink(dir() / "real-jdk/bin/java", dir() / "alt/java");
    fs::create_directories(dir() / "bin");
    fs::create_symlink(dir() / "alt/java", dir() / "bin/java");
    ScopedEnv env{{"PATH", "/nonexistent:" + (dir() / "bin").string()}, {"HOME", dir().string()}};
    EXPECT_EQ(Locate("9"), Lib(home));

    // A java that is a link loop is passed over.
    fs::remove(dir() / "bin/java");
    fs::create_symlink(dir() / "bin/java", dir() / "bin/java");
    std::string found;
    const auto lines = Traced("9", &found);
    EXPECT_EQ(found, "<none>");
    EXPECT_TRUE(HasLine(lines, "bin/java: links cannot be followed")) << ::testing::PrintToString(lines);
}

// A java earlier on PATH that leads to no runtime (a wrapper script, a
// dangling link, a loop) hides nothing: it is passed over with its verdict
// and the runtime later on PATH is found.
TEST_F(DiscoverTest, JavaOnPathThatIsNoRuntimeIsPassedOver) {
    const std::string home = Home("real-jdk", "21");
    fs::create_directories(dir() / "real-jdk/bin");
    WriteFile(dir() / "real-jdk/bin/java", "#!/bin/sh\n");
    for (const char* folder : {"wrapper", "dangling", "loop"}) fs::create_directories(dir() / folder);
    WriteFile(dir() / "wrapper/java", "#!/bin/sh\nexec /somewhere/java \"$@\"\n");
    fs::create_symlink(dir() / "gone/bin/java", dir() / "dangling/java");
    fs::create_symlink(dir() / "loop/java", dir() / "loop/java");
    ScopedEnv env{{"PATH", (dir() / "wrapper").string() + ":" + (dir() / "dangling").string() + ":" +
                               (dir() / "loop").string() + ":" + (dir() / "real-jdk/bin").string()},
                  {"HOME", dir().string()}};
    std::string found;
    const auto lines = Traced("9", &found);
    EXPECT_EQ(found, Lib(home)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasLine(lines, "wrapper/java (java on PATH): no runtime library there: missing"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasLine(lines, "loop/java: links cannot be followed")) << ::testing::PrintToString(lines);
}

// JAVA_HOME: its specified path first (a JDK's jre/lib/<arch>/server),
// whatever it holds; when that is not there, the layouts of today's JDKs
// (lib/server first), judged by version and machine as the newer methods
// judge their runtimes: a JAVA_HOME at a JDK below --min-java-feature is
// passed over.
TEST_F(DiscoverTest, JavaHomeFindsTodaysJdkLayoutsAfterTheSpecifiedPath) {
    struct Case {
        const char* what;
        const char* layout;  // where the library lies below the home
        const char* version;
        std::string lib;
        int lowest;
        bool found;
        const char* verdict;  // in the trace
    };
    const Case cases[] = {
        {"the specified path, not judged", "jre/lib/amd64/server/libjvm.so", "11", kLib32, 17, true,
         "candidate @: accepted"},
        {"lib/server of a JDK", "lib/server/libjvm.so", "17.0.2", kLib64, 17, true, "version 17: accepted"},
        {"lib/server below the limit", "lib/server/libjvm.so", "17", kLib64, 21, false,
         "version 17: version too low"},
        {"lib/server above the limit", "lib/server/libjvm.so", "25", kLib64, 0, true, "version 25: accepted"},
        {"lib/client of a JDK", "lib/client/libjvm.so", "17.0.2", kLib64, 17, true, "version 17: accepted"},
        {"a version below the limit", "lib/client/libjvm.so", "11", kLib64, 17, false, "version 11: version too low"},
        {"another machine", "lib/client/libjvm.so", "21", kLib32, 0, false, "version 21: wrong architecture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir() / "jdk");
        const std::string home = Home("jdk", c.version, c.lib, c.layout);
        const std::string library = home + "/" + c.layout;
        g_javaHomeValue = home;
        SetSettingNumber(kMinJavaFeature, c.lowest);
        std::string found;
        const auto lines = Traced("5", &found);
        EXPECT_EQ(found, c.found ? library : "<none>") << ::testing::PrintToString(lines);
        std::string verdict = c.verdict;
        if (verdict.find('@') != std::string::npos) verdict.replace(verdict.find('@'), 1, library);
        EXPECT_TRUE(HasLine(lines, verdict)) << verdict << "\n" << ::testing::PrintToString(lines);
    }
    // The runtime of another machine is named when nothing else is found.
    EXPECT_EQ(NoRuntimeReport(), "Found Java 21 at " + (dir() / "jdk/lib/client/libjvm.so").string() +
                                     ", but it is 32-bit and this launcher is 64-bit.\n");
    // A JAVA_HOME that is not set, or names no runtime, says so in words.
    g_javaHomeValue.clear();
    EXPECT_TRUE(HasLine(Traced("5", nullptr), "method 5: JAVA_HOME is not set"));
    g_javaHomeValue = (dir() / "nowhere").string();
    const auto wrong = Traced("5", nullptr);
    EXPECT_TRUE(HasLine(wrong, "candidate JAVA_HOME: no runtime library there: missing")) << ::testing::PrintToString(wrong);
}

// A new launcher's order with JAVA_HOME at a JDK too old for its limits: the
// search goes on to the installed runtimes and takes one that fits.
TEST_F(DiscoverTest, AJavaHomeOutsideTheLimitsGivesWayToAnInstalledRuntime) {
    fs::create_directories(dir() / "usr/lib/jvm");
    const std::string installed = Home("usr/lib/jvm/jdk-25", "25");
    const std::string old = Home("jdk-17", "17");
    g_javaHomeValue = old;
    ScopedEnv env{{"PATH", "/nonexistent"}, {"HOME", dir().string()}};
    const struct {
        int lowest, highest;
        std::string expected;
    } cases[] = {
        {0, 0, Lib(old)},          // no limits: JAVA_HOME, the user's choice
        {17, 0, Lib(old)},         // within them
        {21, 0, Lib(installed)},   // too old: the next method's runtime
        {0, 11, "<none>"},         // nothing fits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lowest << "-" << c.highest);
        SetSettingNumber(kMinJavaFeature, c.lowest);
        SetSettingNumber(kMaxJavaFeature, c.highest);
        EXPECT_EQ(Locate("59"), c.expected);
    }
}

// A new launcher's no-runtime message names the runtime wanted and the
// launcher's machine; the shipped text has no place for them and stays.
TEST_F(DiscoverTest, TheNoRuntimeMessageNamesWhatIsNeeded) {
    ScopedEnv env{{"PATH", "/nonexistent"}, {"HOME", dir().string()}};
    const char* const text = "needs %s, %s.";
    const struct {
        int lowest, highest;
        const char* message;
    } cases[] = {
        {0, 0, "needs Java of any version, 64-bit.\n"},
        {17, 0, "needs Java 17 or later, 64-bit.\n"},
        {0, 21, "needs Java 21 or earlier, 64-bit.\n"},
        {17, 21, "needs Java 17 to 21, 64-bit.\n"},
        {21, 21, "needs Java 21, 64-bit.\n"},
    };
    for (const auto& c : cases) {
        ReplaceSettingText(kMsgNoRuntime, text);
        SetSettingNumber(kMinJavaFeature, c.lowest);
        SetSettingNumber(kMaxJavaFeature, c.highest);
        EXPECT_EQ(Locate("69"), "<none>");
        EXPECT_EQ(NoRuntimeReport(), c.message);
    }
    ReplaceSettingText(kMsgNoRuntime, FindSetting(kMsgNoRuntime)->shipped);
    EXPECT_EQ(NoRuntimeReport(), "Unable to locate suitable Java Runtime Environment on this machine.\n");
}

// Linux has no registry: each registry method says so in one line instead of
// naming every key it would read.
TEST_F(DiscoverTest, TheLinuxTraceNamesNoRegistryKeys) {
    SetLocateOps(nullptr);  // the platform's registry, which Linux does not have
    ScopedEnv env{{"PATH", "/nonexistent"}, {"HOME", dir().string()}};
    unsetenv("JAVA_HOME");
    std::string found;
    const auto lines = Traced("12345678", &found);
    EXPECT_EQ(found, "<none>");
    for (const char* expected : {"method 1 (Java 1.x registry keys): not on Linux",
                                 "method 4 (Java 1.x registry keys): not on Linux",
                                 "method 6 (Java 9+ JavaSoft keys): not on Linux", "method 7 (vendor keys): not on Linux",
                                 "method 8 (keys under HKEY_CURRENT_USER): not on Linux"})
        EXPECT_TRUE(HasLine(lines, expected)) << expected << "\n" << ::testing::PrintToString(lines);
    EXPECT_FALSE(HasLine(lines, "HKLM\\")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(HasLine(lines, "HKCU\\")) << ::testing::PrintToString(lines);
}

// With setting 2000 the runtime the system chose (default-java, then the
// java on PATH) goes before the other installed ones unless the version
// limits exclude it; the highest version wins only among the others. Without
// it, the highest version wins among all.
TEST_F(DiscoverTest, TheSystemsChoiceGoesFirstWhenTheLimitsAllowIt) {
    fs::create_directories(dir() / "usr/lib/jvm");
    const std::string def = Home("usr/lib/jvm/default-java", "17");
    const std::string other = Home("usr/lib/jvm/zz-jdk-25", "25");
    const std::string onPath = Home("path-jdk", "21");
    fs::create_directories(dir() / "path-jdk/bin");
    WriteFile(dir() / "path-jdk/bin/java", "#!/bin/sh\n");
    ScopedEnv env{{"PATH", (dir() / "path-jdk/bin").string()}, {"HOME", dir().string()}};
    const struct {
        bool systemFirst;
        int lowest, highest;
        std::string expected;
    } cases[] = {
        {false, 0, 0, Lib(other)},   // the highest of all
        {true, 0, 0, Lib(def)},      // default-java, though lower
        {true, 18, 0, Lib(onPath)},  // default-java too low: the java on PATH
        {true, 22, 0, Lib(other)},   // both too low: the highest of the others
        {true, 0, 16, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.systemFirst << " " << c.lowest << "-" << c.highest);
        SetSettingFlag(kSystemJavaFirst, c.systemFirst);
        SetSettingNumber(kMinJavaFeature, c.lowest);
        SetSettingNumber(kMaxJavaFeature, c.highest);
        EXPECT_EQ(Locate("9"), c.expected);
    }
}

}  // namespace
}  // namespace kv
