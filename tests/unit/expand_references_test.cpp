// ExpandReferences: %NAME% from the environment, %JAVA_HOME% from the
// registry search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "jvm/locate.h"
#include "jvm/options.h"
#include "state/settings.h"

namespace kv {
namespace {

// Returns a copy of the expansion and frees the buffer that ExpandReferences allocated, so callers
// can compare by value.
std::string Expand(const char* text) {
    char* out = ExpandReferences(text);
    EXPECT_NE(out, nullptr);
    // EXPECT_NE does not stop the function, so a null result must be replaced here: building a
    // std::string from a null pointer is undefined.
    std::string result = out ? out : "";
    std::free(out);
    return result;
}

// Gives each test the same environment and no runtime location left over from an earlier test,
// since both outlive a single test in the process.
class ExpandReferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetRuntimeLocation();
        setenv("KV_SET", "value", 1);
        setenv("KV_QUOTED", "\"a b\"", 1);
        setenv("KV_LEADING", "\"abc", 1);
        setenv("KV_TRAILING", "abc\"", 1);
        setenv("KV_QUOTE", "\"", 1);
        setenv("KV_TWO_QUOTES", "\"\"", 1);
        setenv("KV_NESTED", "\"\"x\"\"", 1);
        setenv("KV_PERCENT", "%KV_SET%", 1);
        setenv("KV_EMPTY", "", 1);
        // The two spellings hold different values, so a result shows which variable was read, or
        // that neither was.
        setenv("Java_Home", "/from/environment", 1);
        setenv("JAVA_HOME", "/also/environment", 1);
        unsetenv("KV_UNSET");
    }
    void TearDown() override {
        for (const char* name : {"KV_SET", "KV_QUOTED", "KV_LEADING", "KV_TRAILING", "KV_QUOTE", "KV_TWO_QUOTES",
                                 "KV_NESTED", "KV_PERCENT", "KV_EMPTY", "Java_Home", "JAVA_HOME"}) {
            unsetenv(name);
        }
        ResetRuntimeLocation();
        ResetSettings();
    }
};

TEST_F(ExpandReferencesTest, ReplacesReferencesAndDropsUnmatchedPercentSigns) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Percent signs pair from left to right. In "%KV_SET%%" the first two enclose a name and give
    // "value"; the third has no partner and is dropped. In "a%KV_SET" only the sign goes, and the
    // text after it stays.
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"%KV_SET%", "value"},
        {"a%KV_SET%b%KV_SET%c", "avaluebvaluec"},
        {"%KV_SET%%KV_SET%", "valuevalue"},
        {"%KV_UNSET%", ""},
        {"-Dx=%KV_UNSET%;y", "-Dx=;y"},
        {"%KV_EMPTY%", ""},
        // One leading and one trailing quote go.
        {"%KV_QUOTED%", "a b"},
        {"%KV_LEADING%", "abc"},
        {"%KV_TRAILING%", "abc"},
        {"%KV_QUOTE%", ""},
        {"%KV_TWO_QUOTES%", ""},
        {"%KV_NESTED%", "\"x\""},
        // A value is inserted as it stands, never expanded again.
        {"%KV_PERCENT%", "%KV_SET%"},
        // Unmatched and adjacent percent signs.
        {"100%", "100"},
        {"a%b", "ab"},
        {"a%KV_SET", "aKV_SET"},
        {"%KV_SET%%", "value"},
        {"%KV_SET%%KV_SET", "valueKV_SET"},
        {"%%", ""},
        {"x%%y", "xy"},
        {"%", ""},
        // Names other than exactly JAVA_HOME come from the environment.
        {"%Java_Home%\\bin", "/from/environment\\bin"},
    };
    for (const Case& c : cases) {
        // The brackets in the message make an empty text or stray spaces visible when a case
        // fails.
        EXPECT_EQ(Expand(c.text), c.expected) << "text: [" << c.text << "]";
    }
    // Null input must still yield an allocated empty string, because Expand reports a null result
    // as a failure.
    EXPECT_EQ(Expand(nullptr), "");
}

// A registry whose only runtime is C:\Java\1.5.0, for %JAVA_HOME%.
int ReadOne(const char* subkey, const char* value, char* buf, uint32_t cap) {
    if (std::strcmp(subkey, "Software\\JavaSoft\\Java Runtime Environment") == 0) {
        // Result 1 means the key exists but lacks this value; -1 below means there is no such key.
        if (std::strcmp(value, "CurrentVersion") != 0) return 1;
        std::snprintf(buf, cap, "1.5.0");
        return 0;
    }
    if (std::strcmp(subkey, "Software\\JavaSoft\\Java Runtime Environment\\1.5.0") != 0) return -1;
    if (std::strcmp(value, "JavaHome") != 0) return 1;
    std::snprintf(buf, cap, "C:\\Java\\1.5.0");
    return 0;
}
plat::Handle OpenNone(const char*) { return nullptr; }
bool EnumNone(plat::Handle, uint32_t, char*, uint32_t) { return false; }
void CloseNone(plat::Handle) {}
// Accepts the configured path alone, so a library found under C:\Java\1.5.0 is rejected and a
// search has to go on to the configured path.
bool ProbeNamed(const char* path) { return std::strcmp(path, "conf\\jvm.dll") == 0; }
const char* NoJavaHome() { return nullptr; }
int ReadNoneAt(plat::RegistryRoot, plat::RegistryView, const char*, const char*, char* buf, uint32_t cap) {
    if (cap) buf[0] = '\0';
    return -1;
}
plat::Handle OpenNoneAt(plat::RegistryRoot, plat::RegistryView, const char*) { return nullptr; }
// The initializers are positional, so their order must match the fields of LocateOps.
const LocateOps kOneRuntime{ReadOne, OpenNone, EnumNone, CloseNone, ProbeNamed, NoJavaHome, ReadNoneAt, OpenNoneAt};

TEST_F(ExpandReferencesTest, JavaHomeIsTheHomeRecordedByTheRegistrySearch) {
    SetLocateOps(&kOneRuntime);
    ReplaceSettingText(kMinJavaVersion, "0x00010003");
    ReplaceSettingText(kRuntimePath, "conf\\jvm.dll");
    char result[260];

    // Found through the configured path: no registry entry examined.
    ReplaceSettingText(kSearchOrder, "01");
    ASSERT_TRUE(LocateRuntime(result, sizeof result));
    // JAVA_HOME is set by the fixture, yet the reference expands to nothing, leaving just the text
    // after it.
    EXPECT_EQ(Expand("%JAVA_HOME%\\lib\\tools.jar"), "\\lib\\tools.jar") << "the environment is not consulted";

    // Found after the registry: the key's JavaHome.
    ReplaceSettingText(kSearchOrder, "10");
    // The registry entry is examined first and its home recorded; the runtime itself then comes
    // from the configured path.
    ASSERT_TRUE(LocateRuntime(result, sizeof result));
    EXPECT_EQ(Expand("%JAVA_HOME%\\lib\\tools.jar"), "C:\\Java\\1.5.0\\lib\\tools.jar");
    // These quotes belong to the surrounding text, not to the inserted value, so they stay.
    EXPECT_EQ(Expand("-Dhome=\"%JAVA_HOME%\""), "-Dhome=\"C:\\Java\\1.5.0\"");
    // In lower case this is an ordinary environment name, which the fixture does not set.
    EXPECT_EQ(Expand("%java_home%"), "") << "only the exact name means the recorded home";
}

#ifndef _WIN32
// Without a registry, the home of the runtime located for the run.
TEST_F(ExpandReferencesTest, JavaHomeOnLinuxIsTheLocatedRuntimesHome) {
    struct Case {
        const char* library;
        const char* expected;
    };
    // The home is what precedes the last lib directory, less a trailing jre if something stands
    // before it: /opt/jdk8/jre gives /opt/jdk8, but a bare jre stays. A path without a lib
    // directory gives an empty home.
    const Case cases[] = {
        {"/usr/lib/jvm/java-17/lib/server/libjvm.so", "/usr/lib/jvm/java-17"},
        {"/opt/jdk8/jre/lib/amd64/server/libjvm.so", "/opt/jdk8"},
        {"jre/lib/server/libjvm.so", "jre"},
        {"/opt/lib/jdk/lib/server/libjvm.so", "/opt/lib/jdk"},
        {"custom/libjvm.so", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        // No reset between cases: each expansion must follow the path set just before it, not a
        // home kept from the previous case.
        ReplaceSettingText(kRuntimePath, c.library);
        EXPECT_EQ(Expand("%JAVA_HOME%"), c.expected) << c.library;
    }
}
#endif

}  // namespace
}  // namespace kv
