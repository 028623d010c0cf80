// AssembleJvmOptions and ScanArchiveDirectory on a real directory tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/settings_table.h"
#include "common/string_builder.h"
#include "jvm/locate.h"
#include "jvm/options.h"
#include "state/settings.h"

namespace kv {
namespace {

std::vector<std::string> Split(const char* text) {
    ArgVector args = SplitArguments(text);
    std::vector<std::string> out(args.items, args.items + args.count);
    FreeArguments(args);
    return out;
}

// A scratch directory entered for the test, removed afterwards.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        ResetRuntimeLocation();
        char pattern[] = "/tmp/kv-options-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        char previous[4096];
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        previous_ = previous;
        ASSERT_EQ(chdir(root_.c_str()), 0);
        ReplaceSettingText(kJvmOptions, FindSetting(kJvmOptions)->shipped);
        ReplaceSettingText(kClassPath, FindSetting(kClassPath)->shipped);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(previous_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
        ResetSettings();
    }
    static void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
    static void MakeFile(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fclose(f);
    }
    // cp/ holds two archives (one with an upper-case suffix), a text file, a
    // sub-directory with an archive, a directory named like an archive and
    // names that only look like archives.
    void MakeTree() {
        MakeDir("cp");
        MakeFile("cp/a.jar");
        MakeFile("cp/b.JAR");
        MakeFile("cp/m.txt");
        MakeDir("cp/s");
        MakeFile("cp/s/c.Zip");
        MakeDir("cp/x.jar");
        MakeFile("cp/x.jar/d.jar");
        MakeFile("cp/y.jar.txt");
        MakeFile("cp/zjar");
    }
    std::string root_, previous_;
};

TEST_F(OptionsTest, ShippedSettingsGiveThreeArguments) {
    ASSERT_TRUE(AssembleJvmOptions());
    const char* expectedPath =
        "app.jar:lib/lib1.jar:lib/lib2.jar:lib/lib3.jar:lib/lib4.jar:lib/lib5.jar:lib/lib6.jar:lib/lib7.jar:"
        "lib/lib8.jar:lib/lib9.jar:plugins";
    EXPECT_EQ(std::string(SettingText(kJvmOptions)),
              std::string("-Xmx192m -Dsun.java2d.accthreshold=5000 \"-Djava.class.path=") + expectedPath + "\"");
    const auto args = Split(SettingText(kJvmOptions));
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "-Xmx192m");
    EXPECT_EQ(args[1], "-Dsun.java2d.accthreshold=5000");
    EXPECT_EQ(args[2], std::string("-Djava.class.path=") + expectedPath);
}

TEST_F(OptionsTest, DirectoriesExpandIntoTheirArchivesDepthFirst) {
    MakeTree();
    MakeFile("after.jar");
    ReplaceSettingText(kJvmOptions, "-Xmx1m");
    ReplaceSettingText(kClassPath, "cp\\;missing;after.jar");
    ASSERT_TRUE(AssembleJvmOptions());
    EXPECT_STREQ(SettingText(kJvmOptions),
                 "-Xmx1m \"-Djava.class.path=cp/:cp/a.jar:cp/b.JAR:cp/s/c.Zip:cp/x.jar/d.jar:missing:after.jar\"");
}

TEST_F(OptionsTest, EntriesWithReferencesAreNotExaminedButExpandedInTheOption) {
    MakeTree();
    setenv("KV_CP_DIR", "cp", 1);
    ReplaceSettingText(kJvmOptions, "");
    ReplaceSettingText(kClassPath, "%KV_CP_DIR%;%KV_CP_DIR%/a.jar");
    ASSERT_TRUE(AssembleJvmOptions());
    unsetenv("KV_CP_DIR");
    EXPECT_STREQ(SettingText(kJvmOptions), " \"-Djava.class.path=cp:cp/a.jar\"");
    EXPECT_EQ(Split(SettingText(kJvmOptions)), std::vector<std::string>{"-Djava.class.path=cp:cp/a.jar"});
}

TEST_F(OptionsTest, EmptyClassPathsAddNoOption) {
    struct Case {
        const char* options;
        const char* classPath;
        const char* expected;
    };
    const Case cases[] = {
        {"-Xmx1m", ";;;", "-Xmx1m"},
        {"-Xmx1m", "", "-Xmx1m"},
        {"", "", ""},
        {"-Dhome=%KV_OPT%", ";", "-Dhome=opt value"},
    };
    setenv("KV_OPT", "\"opt value\"", 1);
    for (const Case& c : cases) {
        ReplaceSettingText(kJvmOptions, c.options);
        ReplaceSettingText(kClassPath, c.classPath);
        ASSERT_TRUE(AssembleJvmOptions());
        EXPECT_STREQ(SettingText(kJvmOptions), c.expected) << "[" << c.options << "] [" << c.classPath << "]";
    }
    unsetenv("KV_OPT");
}

TEST_F(OptionsTest, ScanDropsOneTrailingSeparatorInPlace) {
    MakeTree();
    char dir[] = "cp//";
    StringBuilder builder;
    ASSERT_TRUE(ScanArchiveDirectory(builder, dir));
    EXPECT_STREQ(dir, "cp/");
    EXPECT_STREQ(builder.c_str(), "cp//a.jar:cp//b.JAR:cp//s/c.Zip:cp//x.jar/d.jar:");
}

TEST_F(OptionsTest, ScanOfTheCurrentDirectory) {
    MakeTree();
    ASSERT_EQ(chdir("cp/s"), 0);
    for (const char* written : {".", "./", ".\\"}) {
        char dir[8];
        std::snprintf(dir, sizeof dir, "%s", written);
        StringBuilder builder;
        ASSERT_TRUE(ScanArchiveDirectory(builder, dir));
        EXPECT_STREQ(builder.c_str(), "./c.Zip:") << written;
    }
}

TEST_F(OptionsTest, EmptyDirectoriesContributeOnlyTheirEntry) {
    MakeDir("empty");
    MakeDir("empty/inner");
    ReplaceSettingText(kJvmOptions, "-X");
    ReplaceSettingText(kClassPath, "empty");
    ASSERT_TRUE(AssembleJvmOptions());
    EXPECT_STREQ(SettingText(kJvmOptions), "-X \"-Djava.class.path=empty\"");
}

TEST_F(OptionsTest, DeepAndWideTreesGrowTheBuilder) {
    std::string dir = "deep";
    MakeDir(dir);
    for (int level = 0; level < 30; ++level) {
        dir += "/level" + std::to_string(level);
        MakeDir(dir);
    }
    for (int i = 0; i < 300; ++i) MakeFile(dir + "/archive-with-a-long-name-" + std::to_string(1000 + i) + ".jar");
    ReplaceSettingText(kJvmOptions, "");
    ReplaceSettingText(kClassPath, "deep");
    ASSERT_TRUE(AssembleJvmOptions());
    const auto args = Split(SettingText(kJvmOptions));
    ASSERT_EQ(args.size(), 1u);
    const std::string& option = args[0];
    EXPECT_EQ(option.find(dir + "/archive-with-a-long-name-1000.jar:"), std::string("-Djava.class.path=deep:").size());
    const std::string last = dir + "/archive-with-a-long-name-1299.jar";
    ASSERT_GE(option.size(), last.size());
    EXPECT_EQ(option.substr(option.size() - last.size()), last);
}

}  // namespace
}  // namespace kv
