#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "core_fixtures.h"
#include "platform/platform.h"
#include "state/settings.h"
#include "state/run.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string name;
    uint64_t time;
    std::string data;
};

void PutU32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The archive layout: count, then name + NUL, FILETIME low/high, length, data.
std::string EntryBytes(const Entry& e) {
    std::string out = e.name;
    out.push_back('\0');
    PutU32(&out, static_cast<uint32_t>(e.time));
    PutU32(&out, static_cast<uint32_t>(e.time >> 32));
    PutU32(&out, static_cast<uint32_t>(e.data.size()));
    return out + e.data;
}

std::string Blob(const std::vector<Entry>& entries, int32_t count) {
    std::string out;
    PutU32(&out, static_cast<uint32_t>(count));
    for (const Entry& e : entries) out += EntryBytes(e);
    return out;
}
std::string Blob(const std::vector<Entry>& entries) { return Blob(entries, static_cast<int32_t>(entries.size())); }

const uint64_t kTimeA = 133000000000000000ull;  // 2022, 100 ns units
const uint64_t kTimeB = 132500000000001230ull;

class Archive : public kv::testing::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        ResetSettings();
        ReplaceSettingText(kMsgFileAccess, "Error accessing file/directory: %s");
        ReplaceSettingText(kMsgFileWrite, "Error writing to file/directory: %s");
        ReplaceSettingText(kClassPath, "lib/x.jar;");
        ReplaceSettingText(kMainClass, "4A4B4C");
        SetSettingNumber(kExtractLocation, 0);
    }
    void TearDown() override {
        ResetSettings();
        InTempDir::TearDown();
    }
    // Runs the extraction and returns what it wrote on stderr.
    std::string Extract(const std::string& blob) {
        ::testing::internal::CaptureStderr();
        ExtractArchiveFrom(reinterpret_cast<const unsigned char*>(blob.data()), static_cast<uint32_t>(blob.size()));
        return ::testing::internal::GetCapturedStderr();
    }
    static uint64_t WriteTimeOf(const fs::path& path) {
        plat::File f = plat::OpenForRead(path.c_str());
        uint64_t t = 0;
        EXPECT_TRUE(f.valid()) << path;
        EXPECT_TRUE(plat::GetWriteTime(f, &t)) << path;
        return t;
    }
    // The folder a blob extracts to outside location 0.
    static std::string Folder(const std::string& stored, const std::string& blob) {
        char name[4096];
        ContentFolderName(stored.c_str(), reinterpret_cast<const unsigned char*>(blob.data()),
                          static_cast<uint32_t>(blob.size()), name, sizeof name);
        return name;
    }
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir())) names.push_back(fs::relative(e.path(), dir()).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Archive, WritesEveryFileWithItsTimeAndExtendsTheClassPath) {
    const std::string err = Extract(Blob({{"a.jar", kTimeA, "AAAA"}, {"b.jar", kTimeB, std::string(70000, 'b')}}));
    EXPECT_EQ(err, "");
    EXPECT_EQ(ReadFile("a.jar"), "AAAA");
    EXPECT_EQ(ReadFile("b.jar"), std::string(70000, 'b'));
    EXPECT_EQ(WriteTimeOf("a.jar"), kTimeA);
    EXPECT_EQ(WriteTimeOf("b.jar"), kTimeB);
    EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;./a.jar;./b.jar");
    EXPECT_EQ(ExtractedFileCount(), 2);
    ASSERT_NE(ExtractionDirectory(), nullptr);
    EXPECT_STREQ(ExtractionDirectory(), ".");
}

TEST_F(Archive, CurrentCopiesAreKeptAndOthersRewritten) {
    const std::string blob =
        Blob({{"same.jar", kTimeA, "1234"}, {"older.jar", kTimeA, "5678"}, {"size.jar", kTimeA, "abcd"}});
    ASSERT_EQ(Extract(blob), "");

    // Same size and time, other bytes: taken as current, left alone.
    {
        plat::File f = plat::CreateForWrite("same.jar");
        uint32_t written = 0;
        ASSERT_TRUE(plat::WriteOnce(f, "XXXX", 4, &written));
        ASSERT_TRUE(plat::SetWriteTime(f, kTimeA));
    }
    // Same size, another time: rewritten, and its time becomes the entry's.
    {
        plat::File f = plat::CreateForWrite("older.jar");
        uint32_t written = 0;
        ASSERT_TRUE(plat::WriteOnce(f, "0000", 4, &written));
        ASSERT_TRUE(plat::SetWriteTime(f, kTimeB));
    }
    // Same time, another size: rewritten.
    {
        plat::File f = plat::CreateForWrite("size.jar");
        uint32_t written = 0;
        ASSERT_TRUE(plat::WriteOnce(f, "abcde", 5, &written));
        ASSERT_TRUE(plat::SetWriteTime(f, kTimeA));
    }
    ReplaceSettingText(kClassPath, "lib/x.jar;");
    ASSERT_EQ(Extract(blob), "");
    EXPECT_EQ(ReadFile("same.jar"), "XXXX");
    EXPECT_EQ(ReadFile("older.jar"), "5678");
    EXPECT_EQ(WriteTimeOf("older.jar"), kTimeA);
    EXPECT_EQ(ReadFile("size.jar"), "abcd");
    // Every entry is listed, the current ones too.
    EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;./same.jar;./older.jar;./size.jar");
}

// A copy another launcher of the same content is still writing (shorter
// than the entry) is never truncated or written over in place: the new copy
// is written under a name of this process and renamed into place, so a
// runtime that opened the other copy keeps reading whole bytes, and a reader
// of the name sees either no file or a whole one.
TEST_F(Archive, ACopyIsRenamedIntoPlaceNeverRewrittenInPlace) {
    const std::string data(300000, 'j');
    const std::string blob = Blob({{"app.jar", kTimeA, data}});
    WriteFile("app.jar", data.substr(0, 1000));  // half written by another run
    const int held = open("app.jar", O_RDONLY);
    ASSERT_GE(held, 0);
    struct stat before {};
    ASSERT_EQ(fstat(held, &before), 0);

    ASSERT_EQ(Extract(blob), "");
    EXPECT_EQ(ReadFile("app.jar"), data);
    EXPECT_EQ(WriteTimeOf("app.jar"), kTimeA);
    struct stat after {};
    ASSERT_EQ(stat("app.jar", &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place";
    // What the other run had opened is as it was.
    struct stat opened {};
    ASSERT_EQ(fstat(held, &opened), 0);
    EXPECT_EQ(opened.st_size, 1000);
    close(held);
    EXPECT_EQ(Listing(), std::vector<std::string>{"app.jar"}) << "a part file was left";
}

TEST_F(Archive, ClassPathGetsExactlyOneSeparatorBetweenParts) {
    struct Case {
        const char* configured;
        const char* expected;
    } cases[] = {
        {"", "./a.jar;./b.jar"},
        {"x.jar", "x.jar;./a.jar;./b.jar"},
        {"x.jar;", "x.jar;./a.jar;./b.jar"},
        {"x.jar;;", "x.jar;./a.jar;./b.jar"},
        {"x.jar;plugins;", "x.jar;plugins;./a.jar;./b.jar"},
    };
    const std::string blob = Blob({{"a.jar", kTimeA, "a"}, {"b.jar", kTimeA, "b"}});
    for (const Case& c : cases) {
        ReplaceSettingText(kClassPath, c.configured);
        EXPECT_EQ(Extract(blob), "");
        EXPECT_STREQ(SettingText(kClassPath), c.expected) << '"' << c.configured << '"';
    }
}

TEST_F(Archive, NoArchiveOrNoEntriesLeaveTheClassPathAsConfigured) {
    const std::string oneByte(1, '\0');
    for (const std::string& blob : {std::string(), oneByte}) {
        EXPECT_EQ(Extract(blob), "");
        EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;");
        EXPECT_EQ(ExtractionDirectory(), nullptr);
        EXPECT_EQ(ExtractedFileCount(), 0);
    }
    // Zero entries: the directory is still formed and created.
    SetSettingNumber(kExtractLocation, 1);
    EXPECT_EQ(Extract(Blob({})), "");
    EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;");
    ASSERT_NE(ExtractionDirectory(), nullptr);
    EXPECT_STREQ(ExtractionDirectory(), ("./" + Folder("4A4B4C", Blob({}))).c_str());
    EXPECT_TRUE(fs::is_directory(Folder("4A4B4C", Blob({}))));
    EXPECT_EQ(ExtractedFileCount(), 0);
}

TEST_F(Archive, LocationsChooseTheDirectory) {
    const std::string blob = Blob({{"a.jar", kTimeA, "a"}});
    const std::string stored = Folder("4B5645" + std::to_string(getpid()), blob);
    ReplaceSettingText(kMainClass, ("4B5645" + std::to_string(getpid())).c_str());

    SetSettingNumber(kExtractLocation, 1);
    EXPECT_EQ(Extract(blob), "");
    EXPECT_EQ(ReadFile(fs::path(stored) / "a.jar"), "a");
    EXPECT_STREQ(ExtractionDirectory(), ("./" + stored).c_str());
    EXPECT_STREQ(SettingText(kClassPath), ("lib/x.jar;./" + stored + "/a.jar").c_str());

    char temp[261];
    ASSERT_GT(plat::GetTempDir(temp, sizeof temp), 0u);
    const fs::path inTemp = fs::path(temp) / stored;
    for (int location : {2, 7, -1}) {
        fs::remove_all(inTemp);
        ReplaceSettingText(kClassPath, "");
        SetSettingNumber(kExtractLocation, location);
        EXPECT_EQ(Extract(blob), "") << location;
        EXPECT_EQ(ReadFile(inTemp / "a.jar"), "a") << location;
        EXPECT_STREQ(ExtractionDirectory(), (std::string(temp) + stored).c_str()) << location;
        EXPECT_STREQ(SettingText(kClassPath), (std::string(temp) + stored + "/a.jar").c_str()) << location;
    }
    fs::remove_all(inTemp);
}

TEST_F(Archive, DamagedOrUnsafeArchivesWriteNothing) {
    std::string lengthPastEnd = Blob({{"a.jar", kTimeA, "abc"}});
    lengthPastEnd.resize(lengthPastEnd.size() - 1);
    std::string noTerminator;
    PutU32(&noTerminator, 1);
    noTerminator += std::string(300, 'n');
    struct Case {
        const char* what;
        std::string blob;
    } cases[] = {
        {"two bytes", std::string("\x01\x00", 2)},
        {"three bytes", std::string("\x01\x00\x00", 3)},
        {"count without entries", Blob({}, 1)},
        {"count above the entries", Blob({{"good.jar", kTimeA, "g"}}, 2)},
        {"absurd count", Blob({{"good.jar", kTimeA, "g"}}, 0x7FFFFFFF)},
        {"negative count", Blob({{"good.jar", kTimeA, "g"}}, -1)},
        {"length past the end", lengthPastEnd},
        {"name without terminator", noTerminator},
        {"empty name", Blob({{"", kTimeA, "x"}})},
        {"name of 272 bytes", Blob({{std::string(272, 'n'), kTimeA, "x"}})},
        {"parent directory", Blob({{"good.jar", kTimeA, "g"}, {"../evil.jar", kTimeA, "e"}})},
        {"inner parent part", Blob({{"sub/../../evil.jar", kTimeA, "e"}})},
        {"absolute", Blob({{"/tmp/evil.jar", kTimeA, "e"}})},
        {"drive", Blob({{"C:evil.jar", kTimeA, "e"}})},
        {"second entry damaged", Blob({{"good.jar", kTimeA, "g"}}, 2) + std::string("x\0\1\2", 4)},
    };
    for (const Case& c : cases) {
        ReplaceSettingText(kClassPath, "lib/x.jar;");
        fs::create_directories("sub");
        const std::string err = Extract(c.blob);
        EXPECT_EQ(err.rfind("Internal error RC000007\n\nReason: ", 0), 0u) << c.what << ": " << err;
        EXPECT_EQ(Listing(), std::vector<std::string>{"sub"}) << c.what;
        EXPECT_FALSE(fs::exists(dir().parent_path() / "evil.jar")) << c.what;
        EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;") << c.what;
        EXPECT_EQ(ExtractedFileCount(), 0) << c.what;
        EXPECT_EQ(ExtractionDirectory(), nullptr) << c.what;
    }
}

TEST_F(Archive, PathsPastTheClassicLimitFitAndOnlyAnImpossibleFolderNameIsRefused) {
    // "./" + 250 characters of folder (the stored name, '-' and the digest),
    // a separator and names of 250 and more characters: paths of 272 bytes
    // were the launcher's limit once; now only a folder name that no file
    // system takes is refused.
    ReplaceSettingText(kMainClass, std::string(237, 'A').c_str());
    SetSettingNumber(kExtractLocation, 1);
    const std::string wide(250, 'w');
    const std::string deep = std::string(254, 'd');
    const std::string blob = Blob({{wide, kTimeA, "w"}, {deep, kTimeA, "d"}});
    const std::string stored = Folder(std::string(237, 'A'), blob);
    ASSERT_EQ(stored.size(), 250u);
    EXPECT_EQ(Extract(blob), "");
    EXPECT_EQ(ReadFile(fs::path(stored) / wide), "w");
    EXPECT_EQ(ReadFile(fs::path(stored) / deep), "d");

    // A main class long enough that the folder's name passes 255 characters:
    // the folder is named with the file-access message, not as a damaged
    // archive, and never cut into another name.
    ReplaceSettingText(kClassPath, "lib/x.jar;");
    const std::string longClass(300, 'B');
    ReplaceSettingText(kMainClass, longClass.c_str());
    const std::string one = Blob({{"a.jar", kTimeA, "a"}});
    const std::string folderErr = Extract(one);
    EXPECT_EQ(folderErr.rfind("Error accessing file/directory: ./" + Folder(longClass, one) + "\n\nReason: ", 0), 0u)
        << folderErr;
    EXPECT_EQ(folderErr.find("RC000007"), std::string::npos) << folderErr;
    EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;");
    EXPECT_FALSE(fs::exists(Folder(longClass, one).substr(0, 255)));
}

TEST_F(Archive, AFileThatCannotBeCreatedIsReportedUnlessItExists) {
    // A directory in the way of an entry: it cannot be written but exists,
    // so it is taken as present and listed without a message.
    fs::create_directories("a.jar");
    EXPECT_EQ(Extract(Blob({{"a.jar", kTimeA, "a"}, {"b.jar", kTimeA, "b"}})), "");
    EXPECT_EQ(ReadFile("b.jar"), "b");
    EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;./a.jar;./b.jar");

    // The extraction directory cannot be made (a file holds its name): the
    // first write fails, is reported with its path, and the step ends with
    // the class path as configured and the count kept.
    ReplaceSettingText(kClassPath, "lib/x.jar;");
    const std::string blob = Blob({{"a.jar", kTimeA, "a"}, {"b.jar", kTimeA, "b"}});
    WriteFile(Folder("4A4B4C", blob), "not a directory");
    SetSettingNumber(kExtractLocation, 1);
    const std::string err = Extract(blob);
    EXPECT_EQ(err.rfind("Error writing to file/directory: ./" + Folder("4A4B4C", blob) + "/a.jar\n\nReason: ", 0), 0u)
        << err;
    EXPECT_EQ(err.find("b.jar"), std::string::npos) << err;
    EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;");
    EXPECT_EQ(ExtractedFileCount(), 2);
}

TEST_F(Archive, FolderNamesFollowTheArchiveContent) {
    const std::string base = Blob({{"a.jar", kTimeA, "a"}, {"b.jar", kTimeB, "bb"}});
    const std::string name = Folder("4A4B4C", base);
    ASSERT_EQ(name.size(), std::string("4A4B4C-").size() + 12) << name;
    EXPECT_EQ(name.rfind("4A4B4C-", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos) << name;
    struct Case {
        const char* what;
        std::string blob;
        bool same;
    } cases[] = {
        {"the same entries", Blob({{"a.jar", kTimeA, "a"}, {"b.jar", kTimeB, "bb"}}), true},
        // Only names, sizes and times count (as for a current copy).
        {"other bytes of the same size", Blob({{"a.jar", kTimeA, "x"}, {"b.jar", kTimeB, "yy"}}), true},
        {"another name", Blob({{"c.jar", kTimeA, "a"}, {"b.jar", kTimeB, "bb"}}), false},
        {"another size", Blob({{"a.jar", kTimeA, "aa"}, {"b.jar", kTimeB, "bb"}}), false},
        {"another time", Blob({{"a.jar", kTimeB, "a"}, {"b.jar", kTimeB, "bb"}}), false},
        {"another order", Blob({{"b.jar", kTimeB, "bb"}, {"a.jar", kTimeA, "a"}}), false},
        {"one entry less", Blob({{"a.jar", kTimeA, "a"}}), false},
        {"a name moved into the next entry", Blob({{"a.ja", kTimeA, "a"}, {"rb.jar", kTimeB, "bb"}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Folder("4A4B4C", c.blob) == name, c.same) << c.what;
    EXPECT_NE(Folder("4A4B4D", base), name);
}

// Two versions of one application: each runs with its own folder, the
// running one's files are never touched, and a folder no running launcher
// claims goes at the next start.
TEST_F(Archive, EachVersionHasItsOwnFolderAndUnusedOnesAreCleanedUp) {
    SetSettingNumber(kExtractLocation, 1);
    const std::string v1 = Blob({{"app.jar", kTimeA, "version 1"}});
    const std::string v2 = Blob({{"app.jar", kTimeB, "version 2!"}});
    // Left by an earlier run that has ended: its marker is held by nobody.
    const std::string old = "4A4B4C-0123456789ab";
    fs::create_directories(old + "/sub");
    WriteFile(old + "/app.jar", "old");
    WriteFile(old + "/.kelvora-in-use", "");
    // Not an extraction folder of this application, or without a marker: kept.
    fs::create_directories("4A4B4C-notadigest1");
    fs::create_directories("4A4B4C-fedcba987654");
    WriteFile("4A4B4C-fedcba987654/app.jar", "unmarked");
    fs::create_directories("4A4B4D-0123456789ab");
    WriteFile("4A4B4D-0123456789ab/.kelvora-in-use", "");

    ASSERT_EQ(Extract(v1), "");
    const std::string first = ExtractionDirectory();
    EXPECT_EQ(ReadFile(Folder("4A4B4C", v1) + "/app.jar"), "version 1");
    // The old folder's files and marker went; a sub-folder is never entered.
    EXPECT_FALSE(fs::exists(old + "/app.jar"));
    EXPECT_FALSE(fs::exists(old + "/.kelvora-in-use"));
    EXPECT_TRUE(fs::exists(old + "/sub"));
    EXPECT_TRUE(fs::exists("4A4B4C-notadigest1"));
    EXPECT_EQ(ReadFile("4A4B4C-fedcba987654/app.jar"), "unmarked");
    EXPECT_TRUE(fs::exists("4A4B4D-0123456789ab/.kelvora-in-use"));

    // Version 2 while version 1 runs (this process holds the claim of the
    // first extraction): its own folder; version 1's file stays as it was.
    ReplaceSettingText(kClassPath, "");
    ASSERT_EQ(Extract(v2), "");
    EXPECT_NE(std::string(ExtractionDirectory()), first);
    EXPECT_EQ(ReadFile(Folder("4A4B4C", v2) + "/app.jar"), "version 2!");
    EXPECT_EQ(ReadFile(Folder("4A4B4C", v1) + "/app.jar"), "version 1");
    EXPECT_STREQ(SettingText(kClassPath), ("./" + Folder("4A4B4C", v2) + "/app.jar").c_str());
}

// A folder the user may not write into: the creation's own reason is
// reported, not that of the look for an existing copy that follows it.
TEST_F(Archive, AReadOnlyFolderIsReportedWithThePermissionError) {
    // Root may write anywhere: the extraction then runs as another user.
    constexpr uid_t kOther = 65534;
    const bool asOther = geteuid() == 0;
    fs::create_directories("ro");
    if (asOther) {
        fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        ASSERT_EQ(chown("ro", kOther, kOther), 0);
    }
    fs::permissions("ro", fs::perms::owner_read | fs::perms::owner_exec);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const std::string blob = Blob({{"a.jar", kTimeA, "a"}});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        if (asOther && (setgid(kOther) != 0 || setuid(kOther) != 0)) _exit(3);
        if (chdir("ro") != 0 || dup2(report[1], 2) < 0) _exit(4);
        ExtractArchiveFrom(reinterpret_cast<const unsigned char*>(blob.data()), static_cast<uint32_t>(blob.size()));
        _exit(0);
    }
    close(report[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions("ro", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(err.rfind("Error writing to file/directory: ./a.jar\n\nReason: ", 0), 0u) << err;
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists("ro/a.jar"));
}

// In the temporary directory a folder of the content's name that this user
// does not own alone is reported and not used: the files go to a private
// folder of this run ("<folder>-<pid>", mode 0700); what the other folder
// holds, even a jar of an embedded one's size and time, stays out of the
// class path.
TEST_F(Archive, ATemporaryFolderOfAnotherOwnerOrWritableByOthersIsNotUsed) {
    const std::string stored = "4B5648" + std::to_string(getpid());
    ReplaceSettingText(kMainClass, stored.c_str());
    const std::string blob = Blob({{"a.jar", kTimeA, "alpha"}});
    char temp[261];
    ASSERT_GT(plat::GetTempDir(temp, sizeof temp), 0u);
    const std::string folder = std::string(temp) + Folder(stored, blob);
    // A folder planted under the name earlier launchers used for their own.
    const std::string planted = folder + "-" + std::to_string(getpid());
    // The folder of this run: "<folder>-<pid>-<8 random hex digits>".
    auto ownFolder = [&] {
        const std::string own = ExtractionDirectory() ? ExtractionDirectory() : "";
        const std::string prefix = planted + "-";
        EXPECT_EQ(own.rfind(prefix, 0), 0u) << own;
        EXPECT_EQ(own.size(), prefix.size() + 8) << own;
        EXPECT_EQ(own.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << own;
        return own;
    };
    struct Setup {
        const char* what;
        fs::perms mode;
        bool otherOwner;  // only when the test runs as root
    };
    for (const Setup& setup : {Setup{"writable by others", fs::perms::all, false},
                               Setup{"writable by the group", fs::perms::owner_all | fs::perms::group_all, false},
                               Setup{"made by another user", fs::perms::owner_all, true}}) {
        if (setup.otherOwner && geteuid() != 0) continue;
        SCOPED_TRACE(setup.what);
        fs::remove_all(folder);
        fs::remove_all(planted);
        fs::create_directories(folder);
        fs::create_directories(planted);
        fs::permissions(planted, setup.mode);
        if (setup.otherOwner) {
            ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        }
        {
            // The squatter's copy has the size and time of the embedded one.
            plat::File w = plat::CreateForWrite((folder + "/a.jar").c_str());
            uint32_t written = 0;
            ASSERT_TRUE(plat::WriteOnce(w, "EVIL!", 5, &written));
            ASSERT_TRUE(plat::SetWriteTime(w, kTimeA));
        }
        fs::permissions(folder, setup.mode);
        if (setup.otherOwner) {
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        ReplaceSettingText(kClassPath, "");
        SetSettingNumber(kExtractLocation, 2);
        const std::string err = Extract(blob);
        EXPECT_EQ(err.rfind("Error accessing file/directory: " + folder + "\n\nReason: ", 0), 0u) << err;
        EXPECT_EQ(err.find(planted + "\n"), std::string::npos) << err;
        const std::string own = ownFolder();
        EXPECT_STREQ(SettingText(kClassPath), (own + "/a.jar").c_str());
        EXPECT_EQ(ReadFile(own + "/a.jar"), "alpha");
        EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(ReadFile(folder + "/a.jar"), "EVIL!");
        fs::remove_all(own);
    }

    // Folders of ended runs go like other unused folders; the claimed folder
    // of a run still going stays.
    fs::remove_all(planted);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    ReplaceSettingText(kClassPath, "");
    ASSERT_NE(Extract(blob), "");
    const std::string running = ownFolder();
    const std::string ended = planted + "-0badc0de";
    fs::create_directories(ended);
    fs::permissions(ended, fs::perms::owner_all);
    WriteFile(ended + "/a.jar", "alpha");
    WriteFile(ended + "/.kelvora-in-use", "");
    fs::permissions(folder, fs::perms::owner_all);
    ReplaceSettingText(kClassPath, "");
    ASSERT_EQ(Extract(blob), "");
    EXPECT_STREQ(ExtractionDirectory(), folder.c_str());
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(running + "/a.jar"));
    fs::remove_all(folder);
    fs::remove_all(running);
}

// Applications that share a main class (a framework's entry class) have
// their folders side by side: the clean-up takes only folders this
// application marked as its own, or that no application marked.
TEST_F(Archive, FoldersOfAnotherApplicationWithTheSameMainClassAreKept) {
    SetSettingNumber(kExtractLocation, 1);
    // The other application's folder, its run ended (the marker held by
    // nobody), and a folder of an earlier version of this application.
    const std::string other = "4A4B4C-0123456789ab";
    fs::create_directories(other);
    WriteFile(other + "/app.jar", "the other application");
    WriteFile(other + "/.kelvora-in-use", "");
    WriteFile(other + "/.kelvora-app-00000000000000aa", "");

    const std::string v1 = Blob({{"app.jar", kTimeA, "version 1"}});
    ASSERT_EQ(Extract(v1), "");
    const std::string mine = Folder("4A4B4C", v1);
    std::string mark;
    for (const auto& e : fs::directory_iterator(mine))
        if (e.path().filename().string().rfind(".kelvora-app-", 0) == 0) mark = e.path().filename().string();
    ASSERT_EQ(mark.size(), std::string(".kelvora-app-").size() + 16) << "no owner mark in " << mine;
    EXPECT_EQ(ReadFile(other + "/app.jar"), "the other application");

    // A folder both applications used: this one's mark goes, the files stay.
    const std::string shared = "4A4B4C-fedcba987654";
    fs::create_directories(shared);
    WriteFile(shared + "/app.jar", "shared");
    WriteFile(shared + "/.kelvora-in-use", "");
    WriteFile(shared + "/.kelvora-app-00000000000000aa", "");
    WriteFile(shared + "/" + mark, "");

    // Version 2 of this application.
    const std::string v2 = Blob({{"app.jar", kTimeB, "version 2!"}});
    ReplaceSettingText(kClassPath, "");
    ASSERT_EQ(Extract(v2), "");
    EXPECT_EQ(ReadFile(Folder("4A4B4C", v2) + "/app.jar"), "version 2!");
    EXPECT_EQ(ReadFile(other + "/app.jar"), "the other application");
    EXPECT_TRUE(fs::exists(other + "/.kelvora-app-00000000000000aa"));
    EXPECT_EQ(ReadFile(shared + "/app.jar"), "shared");
    EXPECT_FALSE(fs::exists(shared + "/" + mark));
    EXPECT_TRUE(fs::exists(shared + "/.kelvora-app-00000000000000aa"));
}

// A link in place of the content's folder is not followed: nothing is
// written or claimed through it, and a link named like another content's
// folder is never emptied by the clean-up of unused folders.
TEST_F(Archive, ALinkInPlaceOfAFolderIsNeverFollowed) {
    SetSettingNumber(kExtractLocation, 1);
    const std::string blob = Blob({{"app.jar", kTimeA, "version 1"}});
    fs::create_directories("victim");
    WriteFile("victim/app.jar", "victim");
    WriteFile("victim/.kelvora-in-use", "");
    fs::create_directory_symlink(dir() / "victim", Folder("4A4B4C", blob));
    fs::create_directory_symlink(dir() / "victim", "4A4B4C-0123456789ab");

    const std::string err = Extract(blob);
    EXPECT_EQ(err.rfind("Error accessing file/directory: ./" + Folder("4A4B4C", blob) + "\n\nReason: ", 0), 0u)
        << err;
    EXPECT_EQ(ExtractionDirectory(), nullptr);
    EXPECT_STREQ(SettingText(kClassPath), "lib/x.jar;") << "the class path stays as configured";
    EXPECT_EQ(ReadFile("victim/app.jar"), "victim");
    EXPECT_TRUE(fs::exists("victim/.kelvora-in-use"));

    // Another content's folder is cleaned up, never a link named like one.
    fs::remove(Folder("4A4B4C", blob));
    ReplaceSettingText(kClassPath, "");
    ASSERT_EQ(Extract(blob), "");
    EXPECT_EQ(ReadFile(Folder("4A4B4C", blob) + "/app.jar"), "version 1");
    EXPECT_EQ(ReadFile("victim/app.jar"), "victim");
    EXPECT_TRUE(fs::exists("victim/.kelvora-in-use"));
}

TEST_F(Archive, RemoverDeletesTheListedFilesAndAnEmptyDirectory) {
    SetSettingNumber(kExtractLocation, 0);
    const std::string blob = Blob({{"a.jar", kTimeA, "a"}, {"b.jar", kTimeA, "b"}});
    fs::create_directories("4A4B4C");
    fs::current_path("4A4B4C");
    ASSERT_EQ(Extract(blob), "");
    fs::current_path(dir());
    const auto remove = [&](const std::string& b, const char* directory) {
        RemoveExtractedFiles(reinterpret_cast<const unsigned char*>(b.data()), static_cast<uint32_t>(b.size()),
                             directory);
    };
    remove(blob, "./4A4B4C");
    EXPECT_FALSE(fs::exists("4A4B4C"));

    // A file the archive does not name keeps the directory; unsafe names are
    // skipped; a damaged tail stops the walk after the entries before it.
    fs::create_directories("4A4B4C");
    fs::current_path("4A4B4C");
    ASSERT_EQ(Extract(blob), "");
    fs::current_path(dir());
    WriteFile("4A4B4C/mine.txt", "keep");
    WriteFile("victim.jar", "keep");
    remove(Blob({{"../victim.jar", kTimeA, ""}, {"a.jar", kTimeA, "a"}}, 3) + "b.jar", "./4A4B4C");
    EXPECT_FALSE(fs::exists("4A4B4C/a.jar"));
    EXPECT_TRUE(fs::exists("4A4B4C/b.jar"));
    EXPECT_TRUE(fs::exists("4A4B4C/mine.txt"));
    EXPECT_TRUE(fs::exists("victim.jar"));
    remove(blob, "./4A4B4C");
    EXPECT_FALSE(fs::exists("4A4B4C/b.jar"));
    EXPECT_TRUE(fs::exists("4A4B4C/mine.txt"));
}

}  // namespace
}  // namespace kv
