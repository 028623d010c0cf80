// The judgement of an existing extraction folder, on the facts the seam
// reports: the owner and DACL rules that Wine cannot show (it reports every
// file as the current user's) are shown here on the decision itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/private_folder.h"

namespace kv {
namespace {

struct Case {
    const char* what;
    plat::FolderFacts facts;  // isLink, isDirectory, ownerTrusted, othersMayWrite
    FolderVerdict strict;     // in the temporary directory
    FolderVerdict lenient;    // beside the executable
};

TEST(PrivateFolder, OnlyAFolderOfOursThatNobodyElseMayWriteIsUsed) {
    const Case cases[] = {
        {"ours, private", {false, true, true, false}, FolderVerdict::Usable, FolderVerdict::Usable},
        {"made by another account", {false, true, false, false}, FolderVerdict::ForeignOwner, FolderVerdict::Usable},
        {"writable by others", {false, true, true, true}, FolderVerdict::OthersMayWrite, FolderVerdict::Usable},
        {"another's and writable", {false, true, false, true}, FolderVerdict::ForeignOwner, FolderVerdict::Usable},
        {"a file in its place", {false, false, true, false}, FolderVerdict::NotADirectory, FolderVerdict::Usable},
        {"a link to a folder of ours", {true, true, true, false}, FolderVerdict::Link, FolderVerdict::Link},
        {"a link to anything", {true, false, false, true}, FolderVerdict::Link, FolderVerdict::Link},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JudgeFolder(c.facts, true), c.strict) << c.what;
        EXPECT_EQ(JudgeFolder(c.facts, false), c.lenient) << c.what;
    }
}

TEST(PrivateFolder, AMissingFolderIsNeitherUsedNorRefused) {
    EXPECT_EQ(CheckFolder("/nonexistent/kelvora-private-folder-test", true), FolderVerdict::Missing);
}

// The verdict comes from what is held: a directory is held, a link in its
// place or a file is judged and never held.
TEST(PrivateFolder, OnlyAUsableDirectoryIsHeld) {
    char base[] = "/tmp/kelvora-held-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string root = base;
    ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink((root + "/dir").c_str(), (root + "/link").c_str()), 0);
    std::FILE* f = std::fopen((root + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(mkdir((root + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/open").c_str(), 0777), 0);
    struct Case {
        const char* name;
        FolderVerdict verdict;
        bool held;
    } cases[] = {{"dir", FolderVerdict::Usable, true},
                 {"link", FolderVerdict::Link, false},
                 {"file", FolderVerdict::NotADirectory, false},
                 {"open", FolderVerdict::OthersMayWrite, false},
                 {"missing", FolderVerdict::Missing, false}};
    for (const Case& c : cases) {
        plat::HeldFolder held;
        EXPECT_EQ(HoldFolder((root + "/" + c.name).c_str(), true, &held), c.verdict) << c.name;
        EXPECT_EQ(held.held(), c.held) << c.name;
    }
    for (const char* name : {"link", "file"}) unlink((root + "/" + name).c_str());
    rmdir((root + "/dir").c_str());
    rmdir((root + "/open").c_str());
    rmdir(base);
}

}  // namespace
}  // namespace kv
