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
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

// The argument vector is released by FreeArguments, so the items are copied into strings first;
// the callers never hold a pointer into it.
std::vector<std::string> Split(const char* text) {
    ArgVector args = SplitArguments(text);
    std::vector<std::string> out(args.items, args.items + args.count);
    FreeArguments(args);
    return out;
}

// A scratch directory entered for the test, removed afterwards.
class OptionsTest : public ::testing::Test {
protected:
    // The order matters: the previous directory is read before chdir, since TearDown needs it to
    // get back. Both settings then start from their shipped texts, because AssembleJvmOptions
    // writes its result into kJvmOptions and would otherwise build on what an earlier run left
    // there.
    void SetUp() override {
        ResetSettings();
        ResetRuntimeLocation();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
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
    // Leaves the scratch directory before deleting it, so that the process does not go on in a
    // directory that no longer exists.
    void TearDown() override {
        EXPECT_EQ(chdir(previous_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
        ResetSettings();
    }
    // Relative class path entries reach the VM joined to the directory
    // current at creation; user.dir names the directory main runs in (here
    // the same one: no working-directory step is configured).
    std::string Abs(const std::string& relative) const { return root_ + "/" + relative; }
    // Starts with the separating space and carries the quotes, so a test can append it directly to
    // the expected option text. After Split the quotes are gone, and tests compare with the bare
    // -Duser.dir= form instead.
    std::string UserDir() const { return " \"-Duser.dir=" + root_ + "\""; }
    // A fatal assertion in a helper returns from the helper only; the calling test carries on
    // after the failure is recorded.
    static void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
    // The file stays empty. The tests still expect such files in the class path, so the name
    // decides and not the content.
    static void MakeFile(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fclose(f);
    }
    // cp/ holds two archives (one with an upper-case suffix), a text file, a
    // sub-directory with an archive, a directory named like an archive and
    // names that only look like archives.
    void MakeTree() {
        // The paths are relative, so this has to run while root_ is the current directory, as
        // SetUp leaves it.
        MakeDir("cp");
        MakeFile("cp/a.jar");
        MakeFile("cp/b.JAR");
        MakeFile("cp/m.txt");
        MakeDir("cp/s");
        MakeFile("cp/s/c.Zip");
        // The scan enters this directory and lists d.jar inside it, but does not list x.jar itself
        // as an archive.
        MakeDir("cp/x.jar");
        MakeFile("cp/x.jar/d.jar");
        MakeFile("cp/y.jar.txt");
        MakeFile("cp/zjar");
    }
    std::string root_, previous_;
};

// None of the shipped class path entries exists in the scratch directory, yet each one stays in
// the option as an absolute path.
TEST_F(OptionsTest, ShippedSettingsGiveThreeArguments) {
    ASSERT_TRUE(AssembleJvmOptions());
    std::string expectedPath = Abs("app.jar");
    for (int i = 1; i <= 9; ++i) expectedPath += ":" + Abs("lib/lib" + std::to_string(i) + ".jar");
    expectedPath += ":" + Abs("plugins");
    EXPECT_EQ(std::string(SettingText(kJvmOptions)),
              "-Xmx192m -Dsun.java2d.accthreshold=5000 \"-Djava.class.path=" + expectedPath + "\"" + UserDir());
    const auto args = Split(SettingText(kJvmOptions));
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-Xmx192m");
    EXPECT_EQ(args[1], "-Dsun.java2d.accthreshold=5000");
    EXPECT_EQ(args[2], "-Djava.class.path=" + expectedPath);
    EXPECT_EQ(args[3], "-Duser.dir=" + root_);
}

// The setting text is cp\;missing;after.jar. The backslash comes out as a slash, giving cp/, and
// the archives found below follow that entry in name order, with those of a sub-directory standing
// where its name sorts: c.Zip from s comes between b.JAR and the content of x.jar. A missing entry
// is kept.
TEST_F(OptionsTest, DirectoriesExpandIntoTheirArchivesDepthFirst) {
    MakeTree();
    MakeFile("after.jar");
    ReplaceSettingText(kJvmOptions, "-Xmx1m");
    ReplaceSettingText(kClassPath, "cp\\;missing;after.jar");
    ASSERT_TRUE(AssembleJvmOptions());
    EXPECT_EQ(std::string(SettingText(kJvmOptions)),
              "-Xmx1m \"-Djava.class.path=" + Abs("cp/") + ":" + Abs("cp/a.jar") + ":" + Abs("cp/b.JAR") + ":" +
                  Abs("cp/s/c.Zip") + ":" + Abs("cp/x.jar/d.jar") + ":" + Abs("missing") + ":" + Abs("after.jar") +
                  "\"" + UserDir());
}

// The variable names cp, which exists and holds archives, but the entry is written as a reference
// and so only cp itself appears, without a.jar and the others a scan would add.
TEST_F(OptionsTest, EntriesWithReferencesAreNotExaminedButExpandedInTheOption) {
    MakeTree();
    setenv("KV_CP_DIR", "cp", 1);
    ReplaceSettingText(kJvmOptions, "");
    ReplaceSettingText(kClassPath, "%KV_CP_DIR%;%KV_CP_DIR%/a.jar");
    ASSERT_TRUE(AssembleJvmOptions());
    unsetenv("KV_CP_DIR");
    const std::string classPath = "-Djava.class.path=" + Abs("cp") + ":" + Abs("cp/a.jar");
    // With no options given before it, the text still begins with the separating space; Split
    // yields no empty argument for it.
    EXPECT_EQ(std::string(SettingText(kJvmOptions)), " \"" + classPath + "\"" + UserDir());
    EXPECT_EQ(Split(SettingText(kJvmOptions)), (std::vector<std::string>{classPath, "-Duser.dir=" + root_}));
}

// One reference can stand for several entries. The value is divided at its colons: one.jar and
// three get the root in front, while /abs/two.jar is left as it is.
TEST_F(OptionsTest, ReferenceValuesHoldingSeveralEntriesAreEachMadeAbsolute) {
    setenv("KV_CP_LIST", "one.jar:/abs/two.jar:three", 1);
    setenv("KV_CP_NONE", "", 1);
    ReplaceSettingText(kJvmOptions, "");
    ReplaceSettingText(kClassPath, "%KV_CP_LIST%;%KV_CP_NONE%;last.jar");
    ASSERT_TRUE(AssembleJvmOptions());
    unsetenv("KV_CP_LIST");
    unsetenv("KV_CP_NONE");
    // An empty value meant the directory current at creation; it still does.
    EXPECT_EQ(Split(SettingText(kJvmOptions)),
              (std::vector<std::string>{"-Djava.class.path=" + Abs("one.jar") + ":/abs/two.jar:" + Abs("three") + ":" +
                                            root_ + ":" + Abs("last.jar"),
                                        "-Duser.dir=" + root_}));
}

// Separators alone count as an empty class path, so no java.class.path option appears, but
// user.dir is added in each case. The last case also shows that references in the options are
// expanded.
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
    const std::string userDir = UserDir();
    setenv("KV_OPT", "\"opt value\"", 1);
    for (const Case& c : cases) {
        ReplaceSettingText(kJvmOptions, c.options);
        ReplaceSettingText(kClassPath, c.classPath);
        ASSERT_TRUE(AssembleJvmOptions());
        EXPECT_EQ(std::string(SettingText(kJvmOptions)), c.expected + userDir)
            << "[" << c.options << "] [" << c.classPath << "]";
    }
    unsetenv("KV_OPT");
}

// Only the last slash goes, so cp// becomes cp/ in the caller's buffer. Names are then joined with
// a further slash, which gives cp//a.jar. Each archive ends with a colon, and the directory itself
// is not listed.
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
        // The scan may shorten its argument in place, so each spelling is copied from its literal
        // into a writable buffer.
        char dir[8];
        std::snprintf(dir, sizeof dir, "%s", written);
        StringBuilder builder;
        ASSERT_TRUE(ScanArchiveDirectory(builder, dir));
        EXPECT_STREQ(builder.c_str(), "./c.Zip:") << written;
    }
}

// The nested directory holds no archive, so the entry stands alone with no colon after it.
TEST_F(OptionsTest, EmptyDirectoriesContributeOnlyTheirEntry) {
    MakeDir("empty");
    MakeDir("empty/inner");
    ReplaceSettingText(kJvmOptions, "-X");
    ReplaceSettingText(kClassPath, "empty");
    ASSERT_TRUE(AssembleJvmOptions());
    EXPECT_EQ(std::string(SettingText(kJvmOptions)), "-X \"-Djava.class.path=" + Abs("empty") + "\"" + UserDir());
}

// Each archive path is 268 characters below the root, so the 300 together pass 80,000 characters.
// Numbering from 1000 keeps the width constant, so name order is also number order and the first
// and last archive are known.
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
    ASSERT_EQ(args.size(), 2u);
    const std::string& option = args[0];
    // The position found must equal the length of the text before it, which means that the first
    // archive directly follows the deep entry.
    EXPECT_EQ(option.find(Abs(dir) + "/archive-with-a-long-name-1000.jar:"),
              ("-Djava.class.path=" + Abs("deep") + ":").size());
    const std::string last = dir + "/archive-with-a-long-name-1299.jar";
    // Without this check a shorter option would make the subtraction below wrap, and substr would
    // throw.
    ASSERT_GE(option.size(), last.size());
    EXPECT_EQ(option.substr(option.size() - last.size()), last);
}

// Where user.dir points: the directory the late working-directory step will
// make current, or the current one when no late step runs; a user.dir the
// user gives stays theirs.
TEST_F(OptionsTest, UserDirNamesTheDirectoryMainRunsIn) {
    MakeDir("start");
    MakeDir("work");
    ReplaceSettingText(kClassPath, "app.jar");
    struct Case {
        const char* what;
        bool early, returnToStart;
        const char* workingDir;
        const char* options;
        std::string expected;  // "" when no option is added
    };
    // The rows also settle which setting wins: returning to the start directory beats a late
    // working directory, an early working directory beats both, and the user's own user.dir beats
    // the return to the start.
    const Case cases[] = {
        {"return to the start directory", false, true, "work", "-Xmx1m", Abs("start")},
        {"late working directory, relative", false, false, "work", "-Xmx1m", Abs("work")},
        {"late working directory, absolute with ..", false, false, "", "-Xmx1m", root_},
        {"early working directory: the current one", true, true, "work", "-Xmx1m", root_},
        {"no step at all", false, false, "", "-Xmx1m", root_},
        {"the user's own value", false, true, "", "\"-Duser.dir=/elsewhere\"", ""},
        {"late working directory that does not exist", false, false, "missing", "-Xmx1m", ""},
    };
    SetStartDirectory(Abs("start").c_str(), true);
    for (const Case& c : cases) {
        SetSettingFlag(kEarlyWorkingDir, c.early);
        SetSettingFlag(kReturnToStartDir, c.returnToStart);
        std::string working = c.workingDir;
        // The path depends on root_ and is chosen by the wording of the row's label, so the two
        // have to be changed together. The expected value is root_, with work/.. resolved.
        if (std::string(c.what).find("absolute with") != std::string::npos) working = Abs("work/..");
        ReplaceSettingText(kWorkingDirectory, working.c_str());
        ReplaceSettingText(kJvmOptions, c.options);
        ReplaceSettingText(kClassPath, "app.jar");
        ASSERT_TRUE(AssembleJvmOptions()) << c.what;
        const auto args = Split(SettingText(kJvmOptions));
        ASSERT_GE(args.size(), 2u) << c.what;
        // The class path is joined to the directory current at creation, even in the rows where
        // user.dir names another one.
        EXPECT_EQ(args[1], "-Djava.class.path=" + Abs("app.jar")) << c.what;
        if (c.expected.empty()) {
            EXPECT_EQ(args.size(), 2u) << c.what;
        } else {
            ASSERT_EQ(args.size(), 3u) << c.what;
            EXPECT_EQ(args[2], "-Duser.dir=" + c.expected) << c.what;
        }
    }
    SetStartDirectory("", false);
}

}  // namespace
}  // namespace kv
