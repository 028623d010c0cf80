// The judgement of an existing extraction folder, on the facts the seam
// reports: the owner and DACL rules that Wine cannot show (it reports every
// file as the current user's) are shown here on the decision itself.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kv
