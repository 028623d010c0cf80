// The Linux side of the platform seam, against the real system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/payload.h"
#include "common/settings_table.h"
#include "platform/platform.h"

namespace plat {
namespace {

// ---- Helpers ----

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

// A private scratch directory, removed with everything in it.
struct TempTree {
    // A constructor cannot use ASSERT, which returns from the function, so a failure is recorded
    // with EXPECT and the path falls back to a name that should not exist. Later steps then fail
    // there instead of working on an empty path.
    TempTree() {
        char pattern[] = "/tmp/kv-seam-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made != nullptr ? made : "/nonexistent";
    }
    ~TempTree() {
        // Some tests change the mode of this directory; the owner needs all rights back before its
        // entries can be removed.
        chmod(path.c_str(), 0700);
        // FTW_DEPTH visits the content before the directory, since std::remove takes only empty
        // directories. FTW_PHYS keeps the walk from following links, so a link is removed and its
        // target left alone.
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    // Joins the text only: the name may hold further slashes, and a trailing one is kept, as in
    // "kelvora/".
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Sets (or unsets, with nullptr) an environment variable for one scope.
struct EnvGuard {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // name is kept as a pointer, so it must outlive the guard; the callers pass literals.
    EnvGuard(const char* n, const char* value) : name(n) {
        const char* old = std::getenv(n);
        had = old != nullptr;
        if (had) saved = old;
        if (value != nullptr)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard() {
        // A variable that was unset is removed again instead of being left empty, because code
        // that reads it may tell the two apart.
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }
    const char* name;
    bool had = false;
    std::string saved;
};

// XDG_RUNTIME_DIR pointed at a private scratch directory.
struct PrivateRuntimeDir {
    // The tree must be declared before the guard, whose initialiser reads its path. Destruction
    // runs the other way round, so the variable is restored before the directory goes.
    TempTree tree;
    EnvGuard env{"XDG_RUNTIME_DIR", tree.path.c_str()};
    // Ends in a slash, so a file name can be appended directly.
    std::string kelvoraDir() const { return tree / "kelvora/"; }
};

void WriteText(const std::string& path, const std::string& text) {
    // A failed ASSERT returns from this helper only; the calling test carries on with the file
    // missing.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Reads in blocks until nothing more comes and appends by count, so zero bytes survive; copying
// the test executable depends on that. A missing file gives an empty string, just as an empty file
// does.
std::string ReadText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

std::string Backslashed(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string ErrorText(uint32_t code) {
    char buf[512];
    // Checks the returned length against the text on each use, so the tests that only compare the
    // text cover the count as well.
    const uint32_t n = SystemErrorText(code, buf, sizeof buf);
    EXPECT_EQ(n, std::strlen(buf));
    return buf;
}

// Waits for a file to appear; a guard against hanging, not a timing goal.
bool AwaitFile(const std::string& path) {
    // 2000 rounds of 10 ms give up after about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(10000);
    }
    return false;
}

// ---- Errors ----

TEST(PosixErrors, TextsEndInALineEndAndNeverOverrun) {
    EXPECT_EQ(ErrorText(kErrorNotSupported),
              "The request is not available on this platform: Windows services, the registry and the event log "
              "exist only on Windows.\n");
    EXPECT_EQ(ErrorText(kErrorFileNotFound), std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_EQ(ErrorText(kErrorAlreadyExists), std::string(std::strerror(EEXIST)) + "\n");
    EXPECT_EQ(ErrorText(kErrorNoMoreFiles), "There are no more files.\n");

    // A code the system has no text for.
    char buf[16] = "untouched";
    // Zero with an emptied buffer is the answer for an unknown code; the old content must not pass
    // for a message.
    EXPECT_EQ(SystemErrorText(0x0ABCDEF, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    // Too small a buffer: cut and terminated inside it.
    char small[8];
    std::memset(small, 'x', sizeof small);
    // With a capacity of 6 the text is cut to five characters and a zero. The array has 8 bytes,
    // so the 'x' at index 6 shows that nothing was written past the given size.
    EXPECT_EQ(SystemErrorText(kErrorNotSupported, small, 6), 5u);
    EXPECT_STREQ(small, "The r");
    EXPECT_EQ(small[6], 'x');
}

TEST(PosixErrors, FailuresSetWin32CodesWhereTheLogicTestsThem) {
    TempTree tree;
    // The functions return only success or failure, so the reason must be read from LastError
    // before the next call can change it.
    EXPECT_FALSE(DeletePath((tree / "missing").c_str()));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_EQ(FileAttributes((tree / "missing").c_str()), kInvalidAttributes);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_FALSE(MakeDirectory(tree.path.c_str()));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);

    // Any other failure keeps a distinct non-zero code that has a text.
    WriteText(tree / "file", "x");
    // Removing a plain file as a directory fails with ENOTDIR, which has no constant in this test.
    // What counts is that the code is neither zero nor mistaken for "not found", and that
    // ErrorText can still explain it.
    EXPECT_FALSE(RemoveDirectoryPath((tree / "file").c_str()));
    const uint32_t code = LastError();
    EXPECT_NE(code, 0u);
    EXPECT_NE(code, kErrorFileNotFound);
    EXPECT_EQ(ErrorText(code), std::string(std::strerror(ENOTDIR)) + "\n");
}

TEST(PosixErrors, LastErrorBelongsToEachThread) {
    // The new thread must start at 0 and not see 1234, and its 99 must not come back here.
    // Otherwise one thread's failure could replace the reason another is about to report.
    SetLastError(1234);
    std::thread other([] {
        EXPECT_EQ(LastError(), 0u);
        SetLastError(99);
    });
    other.join();
    EXPECT_EQ(LastError(), 1234u);
}

// The service manager's administration and the registry are Windows's; the
// service's own side (dispatcher, status, event log) speaks to systemd and is
// tested with the real launcher in the jvm suite.
TEST(PosixErrors, WindowsOnlyServicesAreNotAvailable) {
    char buf[32] = "x";
    // An invented, non-null handle: the calls have to fail because the service is unavailable, not
    // because of a null check, and following the pointer would crash.
    const Handle h = reinterpret_cast<Handle>(0x10);
    const ServiceStatus status{};
    struct Call {
        const char* what;
        // Returns true when the call failed in its own way, which is -1, a null handle or false
        // depending on the function. The lambdas capture nothing, so they convert to this plain
        // pointer.
        bool (*failed)(char* buf, Handle h, const ServiceStatus& s);
    };
    const Call calls[] = {
        {"RegistryReadString",
         [](char* b, Handle, const ServiceStatus&) { return RegistryReadString("Software", "v", b, 32) == -1; }},
        {"RegistryOpenForRead", [](char*, Handle, const ServiceStatus&) { return RegistryOpenForRead("S") == nullptr; }},
        {"RegistryEnumSubkey", [](char* b, Handle k, const ServiceStatus&) { return !RegistryEnumSubkey(k, 0, b, 32); }},
        {"RegistryCreateKey", [](char*, Handle, const ServiceStatus&) { return RegistryCreateKey("S") == -1; }},
        {"RegistryWriteString", [](char*, Handle, const ServiceStatus&) { return RegistryWriteString("S", "v", "t") == -1; }},
        {"RegistryWriteDword", [](char*, Handle, const ServiceStatus&) { return RegistryWriteDword("S", "v", 1) == -1; }},
        {"ScmOpen", [](char*, Handle, const ServiceStatus&) { return ScmOpen(kScManagerAllAccess) == nullptr; }},
        {"ScmOpenService", [](char*, Handle k, const ServiceStatus&) { return ScmOpenService(k, "s", 1) == nullptr; }},
        {"ScmCreateService",
         [](char*, Handle k, const ServiceStatus&) { return ScmCreateService(k, "s", 16, 2, "x", nullptr, nullptr, nullptr) == nullptr; }},
        {"ScmDeleteService", [](char*, Handle k, const ServiceStatus&) { return !ScmDeleteService(k); }},
        {"ScmStartService", [](char*, Handle k, const ServiceStatus&) { return !ScmStartService(k); }},
        {"ScmQueryStatus", [](char*, Handle k, const ServiceStatus&) {
             ServiceStatus out{};
             return !ScmQueryStatus(k, &out);
         }},
    };
    for (const Call& c : calls) {
        // Cleared before each call, so the code left by the previous one cannot make a call that
        // sets none look right.
        SetLastError(0);
        EXPECT_TRUE(c.failed(buf, h, status)) << c.what;
        EXPECT_EQ(LastError(), kErrorNotSupported) << c.what;
    }
    // The buffer began as "x"; a failed read must leave an empty string in it, not old content.
    EXPECT_STREQ(buf, "");
}

// A service's messages go to the standard error, a line each; the journal's
// priority prefix only when JOURNAL_STREAM names that very stream (a value
// inherited past a redirection does not count).
TEST(PosixService, EventLogWritesLinesWithThePriorityOnlyForTheJournal) {
    char path[] = "/tmp/kv-eventlog-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // JOURNAL_STREAM holds device and inode as "device:inode". This value names the very file that
    // becomes standard error below, while the next one is off by one inode and so names some other
    // stream.
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    struct Case {
        const char* journalStream;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "failed\nsecond line\nstarted\n"},
        {other.c_str(), "failed\nsecond line\nstarted\n"},
        {"garbage", "failed\nsecond line\nstarted\n"},
        {own.c_str(), "<3>failed\n<3>second line\n<6>started\n"},
    };
    const Handle source = EventSourceOpen("svc");
    ASSERT_NE(source, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journalStream ? c.journalStream : "unset");
        // The file is emptied and its offset set back for each case. Without the seek, the next
        // writes would begin at the old offset and leave zero bytes in front of the text.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::fflush(stderr);
        // Keeps the real standard error so it can be put back before the text is compared; failure
        // messages then do not land in the captured file.
        const int saved = dup(2);
        ASSERT_EQ(dup2(fd, 2), 2);
        if (c.journalStream) setenv("JOURNAL_STREAM", c.journalStream, 1);
        else unsetenv("JOURNAL_STREAM");
        // One message with a CRLF inside must come out as two lines without the carriage return,
        // each with its own prefix in the journal case. Type 1 maps to <3> and type 4, in the next
        // call, to <6>.
        EventLogWrite(source, 1, 0, "failed\r\nsecond line");
        EventLogWrite(source, 4, 0, "started");
        dup2(saved, 2);
        close(saved);
        unsetenv("JOURNAL_STREAM");
        char text[256] = {};
        // pread leaves the shared file offset alone. Reading one byte less than the zeroed array
        // holds keeps the text terminated.
        ASSERT_GE(pread(fd, text, sizeof text - 1, 0), 0);
        EXPECT_STREQ(text, c.expected);
    }
    EventSourceClose(source);
    close(fd);
    unlink(path);
}

// ---- The per-user temporary directory ----

// The embedded archive's folders go to the user's cache folder, also when
// a runtime directory is there: that one is a small RAM folder removed at
// logout, under a process that outlives the session.
TEST(PosixTempDir, IsAPrivateDirectoryInTheUserCache) {
    PrivateRuntimeDir runtime;
    TempTree cache;
    EnvGuard cacheEnv("XDG_CACHE_HOME", cache.path.c_str());
    const mode_t oldMask = umask(0);  // the mode must not depend on the umask
    char buf[PATH_MAX];
    const uint32_t n = GetTempDir(buf, sizeof buf);
    umask(oldMask);
    ASSERT_EQ(std::string(buf), cache / "kelvora/");
    // The runtime directory is private and usable here, so the missing folder shows that the cache
    // was preferred, not that the runtime directory was refused.
    EXPECT_EQ(access(runtime.kelvoraDir().c_str(), F_OK), -1);
    EXPECT_EQ(n, std::strlen(buf));
    struct stat st;
    ASSERT_EQ(lstat(buf, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0700 and nothing
    // besides.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Again, now that it exists; and a buffer too small for it.
    EXPECT_EQ(GetTempDir(buf, sizeof buf), n);
    char small[8] = "x";
    EXPECT_EQ(GetTempDir(small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}

TEST(PosixTempDir, RefusesADirectoryThatIsNotPrivatelyOurs) {
    struct Case {
        const char* what;
        // Creates the unsuitable entry at dir and returns false when the system does not allow it.
        // The second path is spare room, used as the target of the link case.
        bool (*plant)(const std::string& dir, const std::string& elsewhere);
    };
    // The modes are set with chmod after mkdir because the umask can remove bits from the mode
    // given to mkdir. 0701 has just one bit too many, for others to pass through, and must be
    // refused like 0755.
    const Case cases[] = {
        {"mode 0755", [](const std::string& d, const std::string&) { return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0755) == 0; }},
        {"mode 0701", [](const std::string& d, const std::string&) { return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0701) == 0; }},
        {"a link to a private directory",
         [](const std::string& d, const std::string& e) {
             return mkdir(e.c_str(), 0700) == 0 && symlink(e.c_str(), d.c_str()) == 0;
         }},
        {"a file", [](const std::string& d, const std::string&) {
             const int fd = open(d.c_str(), O_CREAT | O_WRONLY, 0700);
             return fd >= 0 && close(fd) == 0;
         }},
        {"another user's directory",
         [](const std::string& d, const std::string&) {
             return mkdir(d.c_str(), 0700) == 0 && chown(d.c_str(), geteuid() + 4242, getegid()) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateRuntimeDir runtime;
        TempTree cache;
        EnvGuard cacheEnv("XDG_CACHE_HOME", cache.path.c_str());
        // Planted in both places, since the temporary directory uses the cache while locks and
        // pipes use the runtime directory.
        if (!c.plant(runtime.tree / "kelvora", runtime.tree / "elsewhere") ||
            !c.plant(cache / "kelvora", cache / "elsewhere")) {
            // Only changing the owner needs root. An ordinary user skips that case, but if root
            // cannot plant a case the test setup itself is broken.
            ASSERT_NE(geteuid(), 0u) << "could not plant the case";
            continue;  // handing a directory to another user needs root
        }
        char buf[PATH_MAX] = "x";
        EXPECT_EQ(GetTempDir(buf, sizeof buf), 0u);
        // The folder refused is named (not passed over for another one).
        EXPECT_EQ(std::string(buf), cache / "kelvora");
        // Nor is a lock or a pipe put there.
        EXPECT_EQ(AcquireInstanceMutex("com/example/Refused"), InstanceResult::Acquired);
        // An empty name tells the caller there is no pipe. The buffer still holds the folder's
        // path from GetTempDir, so the check also shows that it is cleared.
        CapturePipeName(buf, sizeof buf, 77);
        EXPECT_STREQ(buf, "");
    }
}

// A user without a usable home (HOME missing or not writable, as for nobody
// or a cron job) gets kelvora-<uid> in $TMPDIR, made private; one somebody
// else made first, or a TMPDIR others may empty, is refused and the folder
// tried is named with the reason.
TEST(PosixTempDir, WithoutAUsableHomeUsesAPrivateFolderInTheTemporaryFolder) {
    const std::string own = "kelvora-" + std::to_string(geteuid());
    struct Case {
        const char* what;
        mode_t tmpMode;
        bool planted;      // `own` made first, mode 0755
        bool found;
        const char* named;  // when not found: "tmp" (the folder there) or "home"
    } cases[] = {
        {"a sticky TMPDIR", 01777, false, true, ""},
        {"a TMPDIR of ours alone", 0700, false, true, ""},
        {"the folder made first, open to others", 01777, true, false, "tmp"},
        {"a TMPDIR others may empty", 0777, false, false, "home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tmp;
        // mkdtemp always makes the directory 0700, so the mode of the case is set afterwards.
        ASSERT_EQ(chmod(tmp.path.c_str(), c.tmpMode), 0);
        if (c.planted) {
            ASSERT_EQ(mkdir((tmp / own).c_str(), 0755), 0);
        }
        EnvGuard cacheEnv("XDG_CACHE_HOME", nullptr);
        // The parent does not exist, so the cache folder below it cannot be created and the search
        // has to go on to TMPDIR.
        EnvGuard homeEnv("HOME", "/nonexistent");
        EnvGuard tmpEnv("TMPDIR", tmp.path.c_str());
        char buf[PATH_MAX] = "x";
        const uint32_t n = GetTempDir(buf, sizeof buf);
        if (c.found) {
            EXPECT_EQ(std::string(buf), tmp / own + "/");
            EXPECT_EQ(n, std::strlen(buf));
            struct stat st {};
            // lstat looks at the entry itself, so a link to a private folder would not pass.
            ASSERT_EQ(lstat((tmp / own).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            continue;
        }
        EXPECT_EQ(n, 0u);
        // A folder refused inside a usable TMPDIR is the one named. When TMPDIR itself is unfit,
        // no folder is tried there and the home's cache folder is named instead.
        EXPECT_EQ(std::string(buf), std::string(c.named) == "tmp" ? tmp / own : "/nonexistent/.cache");
        // Access denied, or "not found" (ENOENT) for the home's cache folder.
        EXPECT_EQ(LastError(), std::string(c.named) == "tmp" ? 5u : 2u);
    }
}

TEST(PosixTempDir, WithoutARuntimeDirUsesAPrivateFolderInTheUserCache) {
    TempTree loose;
    chmod(loose.path.c_str(), 0777);  // others could plant files here
    TempTree home;
    TempTree cache;
    struct Case {
        const char* what;
        const char* cacheHome;  // XDG_CACHE_HOME; nullptr: unset
        std::string expected;
    };
    const Case cases[] = {
        {"~/.cache, created when missing", nullptr, home / ".cache/kelvora/"},
        {"a relative XDG_CACHE_HOME is ignored", "relative/cache", home / ".cache/kelvora/"},
        {"XDG_CACHE_HOME", cache.path.c_str(), cache / "kelvora/"},
    };
    EnvGuard homeEnv("HOME", home.path.c_str());
    for (const Case& c : cases) {
        // Each of the three cache cases runs with five values of XDG_RUNTIME_DIR, unset, empty,
        // relative, open to others and missing, and the result must not depend on them. The cast
        // gives the first element the same type as the rest, which the list needs.
        for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir", loose.path.c_str(),
                                    "/nonexistent-runtime-dir"}) {
            SCOPED_TRACE(std::string(c.what) + " / runtime " + (runtime != nullptr ? runtime : "(unset)"));
            // The guards live for one round, so each round starts from the environment the test
            // began with.
            EnvGuard runtimeEnv("XDG_RUNTIME_DIR", runtime);
            EnvGuard cacheEnv("XDG_CACHE_HOME", c.cacheHome);
            char buf[PATH_MAX] = "";
            ASSERT_NE(GetTempDir(buf, sizeof buf), 0u);
            EXPECT_EQ(std::string(buf), c.expected);
            struct stat st;
            ASSERT_EQ(lstat(buf, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    struct stat st;
    ASSERT_EQ(stat((home / ".cache").c_str(), &st), 0);
    // The parent folder created on the way must be private too, not only the last one.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The directory open to others was offered as runtime directory; nothing may have been created
    // in it.
    EXPECT_EQ(access((loose / "kelvora").c_str(), F_OK), -1);
}

// Another local user creating /tmp/kelvora-<uid> first must not take the
// folder from its owner: the fallback never uses a name in a shared folder.
TEST(PosixTempDir, ANameTakenFirstInTmpBlocksNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
    constexpr uid_t kVictim = 65534;
    const std::string squatted = "/tmp/kelvora-" + std::to_string(kVictim);
    // True only when this test made the directory. An existing one serves the test just as well
    // but is not removed at the end.
    const bool planted = mkdir(squatted.c_str(), 0700) == 0;  // owned by root, not by the victim
    TempTree home;
    ASSERT_EQ(chown(home.path.c_str(), kVictim, kVictim), 0);
    // Giving up root cannot be undone, so the part played by the other user runs in a child
    // process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is no longer root, the process may not
        // change its group.
        if (setgid(kVictim) != 0 || setuid(kVictim) != 0) _exit(3);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_CACHE_HOME");
        setenv("HOME", home.path.c_str(), 1);
        char buf[PATH_MAX] = "";
        if (GetTempDir(buf, sizeof buf) == 0) _exit(1);
        // _exit skips destructors and exit handlers, so the child neither removes the scratch
        // directory the parent still uses nor prints a second test report.
        _exit(std::string(buf) == home / ".cache/kelvora/" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (planted) rmdir(squatted.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no folder, 2: another folder, 3: could not change user";
}

// ---- Directories and listings ----

std::vector<std::pair<std::string, bool>> ListAll(const char* dir, ListStatus* end) {
    std::vector<std::pair<std::string, bool>> names;
    DirListing listing;
    DirEntry entry;
    // First opens the directory and also returns its first entry, so the loop handles that entry
    // before it calls Next. The status that ended the loop goes to the caller, which can tell a
    // complete listing from a failed one.
    ListStatus s = listing.First(dir, &entry);
    while (s == ListStatus::Ok) {
        names.emplace_back(entry.name, entry.isDirectory);
        s = listing.Next(&entry);
    }
    *end = s;
    return names;
}

TEST(PosixListing, ListsEverythingSortedByteWise) {
    TempTree tree;
    for (const char* name : {"b.jar", "a.jar", "B.zip", "\xc3\xa4.jar", "a.jar.bak", "_x"}) WriteText(tree / name, "");
    ASSERT_EQ(mkdir((tree / "sub").c_str(), 0755), 0);
    // A link to a directory is listed as a directory, while one whose target is missing is still
    // listed, as a file.
    ASSERT_EQ(symlink((tree / "sub").c_str(), (tree / "linkdir").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (tree / "dangling").c_str()), 0);

    // The order follows unsigned byte values: 'B' is 0x42, '_' 0x5F, 'a' 0x61, and the UTF-8 name
    // starting with 0xC3 comes last. With signed characters it would come first. "a.jar" stands
    // before "a.jar.bak" because a prefix sorts lower.
    const std::vector<std::pair<std::string, bool>> expected = {
        {".", true},       {"..", true},       {"B.zip", false},  {"_x", false},          {"a.jar", false},
        {"a.jar.bak", false}, {"b.jar", false}, {"dangling", false}, {"linkdir", true}, {"sub", true},
        {"\xc3\xa4.jar", false},
    };
    ListStatus end;
    EXPECT_EQ(ListAll(tree.path.c_str(), &end), expected);
    EXPECT_EQ(end, ListStatus::NoMore);
    EXPECT_EQ(LastError(), kErrorNoMoreFiles);

    // A path written the Windows way, and "." for the current directory.
    EXPECT_EQ(ListAll(Backslashed(tree.path).c_str(), &end), expected);
    char start[PATH_MAX];
    ASSERT_NE(getcwd(start, sizeof start), nullptr);
    ASSERT_EQ(chdir(tree.path.c_str()), 0);
    const auto fromDot = ListAll(".", &end);
    // The old directory is restored before the comparison, so the tests that follow do not run
    // inside a folder about to be removed.
    ASSERT_EQ(chdir(start), 0);
    EXPECT_EQ(fromDot, expected);
}

TEST(PosixListing, MissingIsEmptyAndOtherFailuresAreErrors) {
    TempTree tree;
    WriteText(tree / "plain", "");
    DirListing missing;
    DirEntry entry;
    // A missing directory also ends with NoMore, so callers can treat it as empty. LastError tells
    // the two apart: file not found here, no more files after a real listing.
    EXPECT_EQ(missing.First((tree / "missing").c_str(), &entry), ListStatus::NoMore);
    EXPECT_EQ(LastError(), kErrorFileNotFound);

    DirListing notADir;
    SetLastError(0);
    EXPECT_EQ(notADir.First((tree / "plain").c_str(), &entry), ListStatus::Error);
    EXPECT_NE(LastError(), 0u);
    // Next after a failed First must report the error again and not an ordinary end.
    EXPECT_EQ(notADir.Next(&entry), ListStatus::Error);

    // A listing can be started again on the same object.
    DirListing reused;
    EXPECT_EQ(reused.First((tree / "missing").c_str(), &entry), ListStatus::NoMore);
    ASSERT_EQ(reused.First(tree.path.c_str(), &entry), ListStatus::Ok);
    EXPECT_STREQ(entry.name, ".");
}

TEST(PosixDirectories, PathsWithBackslashesWork) {
    TempTree tree;
    const std::string dir = Backslashed(tree / "made");
    EXPECT_TRUE(MakeDirectory(dir.c_str()));
    EXPECT_EQ(FileAttributes(dir.c_str()), kAttributeDirectory);
    {
        // The inner scope closes the file before the following lines read, reopen and finally
        // delete it.
        File f = CreateForWrite((dir + "\\file.jar").c_str());
        ASSERT_TRUE(f.valid());
    }
    EXPECT_EQ(ReadText(tree / "made/file.jar"), "");
    EXPECT_NE(FileAttributes((dir + "\\file.jar").c_str()) & kAttributeDirectory, kAttributeDirectory);
    EXPECT_TRUE(OpenForRead((dir + "\\file.jar").c_str()).valid());

    char start[PATH_MAX];
    ASSERT_NE(getcwd(start, sizeof start), nullptr);
    ASSERT_TRUE(SetCurrentDir(dir.c_str()));
    char here[PATH_MAX];
    const uint32_t n = GetCurrentDir(here, sizeof here);
    char tiny[4] = "x";
    // Collected while the directory is still current; the expectations follow once the old one is
    // restored, so a failure cannot leave the process in the scratch folder.
    const uint32_t tooSmall = GetCurrentDir(tiny, sizeof tiny);
    ASSERT_EQ(chdir(start), 0);
    EXPECT_EQ(std::string(here), tree / "made");
    EXPECT_EQ(n, std::strlen(here));
    EXPECT_EQ(tooSmall, 0u);  // never a cut directory
    EXPECT_STREQ(tiny, "");

    // The file must go first, since only an empty directory can be removed.
    EXPECT_TRUE(DeletePath((dir + "\\file.jar").c_str()));
    EXPECT_TRUE(RemoveDirectoryPath(dir.c_str()));
    EXPECT_EQ(FileAttributes(dir.c_str()), kInvalidAttributes);
}

TEST(PosixDirectories, AbsoluteAndResolvedForms) {
    TempTree tree;
    ASSERT_EQ(mkdir((tree / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((tree / "real").c_str(), (tree / "link").c_str()), 0);
    char start[PATH_MAX];
    ASSERT_NE(getcwd(start, sizeof start), nullptr);
    ASSERT_EQ(chdir((tree / "real").c_str()), 0);
    const std::string here = tree / "real";
    struct Case {
        const char* path;
        std::string absolute;
    } cases[] = {
        {"a.jar", here + "/a.jar"},
        {"./lib//b.jar", here + "/lib/b.jar"},
        {"lib/", here + "/lib/"},
        {"lib\\x.jar", here + "/lib/x.jar"},
        {".", here},
        {"./", here},
        {"../up.jar", here + "/../up.jar"},  // no links are looked at
        {"/abs/./c.jar", "/abs/c.jar"},
        {"/", "/"},
    };
    for (const Case& c : cases) {
        char out[PATH_MAX];
        const uint32_t n = AbsolutePath(c.path, out, sizeof out);
        EXPECT_EQ(std::string(out), c.absolute) << c.path;
        EXPECT_EQ(n, c.absolute.size()) << c.path;
    }
    char tiny[8] = "x";
    EXPECT_EQ(AbsolutePath("a.jar", tiny, sizeof tiny), 0u);  // never cut
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(AbsolutePath("", tiny, sizeof tiny), 0u);

    // The resolved form is what the current directory would read after
    // entering it: links followed, "." and ".." applied.
    char resolved[PATH_MAX];
    // Here the links are followed: link leads to real, ".." from there to the tree, and the second
    // link to real again, so the result is the same folder the process stands in.
    EXPECT_GT(ResolvedDirectory((tree / "link/../link/.").c_str(), resolved, sizeof resolved), 0u);
    EXPECT_EQ(std::string(resolved), here);
    EXPECT_EQ(ResolvedDirectory("missing", resolved, sizeof resolved), 0u);
    ASSERT_EQ(chdir(start), 0);
}

// ---- Files ----

TEST(PosixFiles, WriteTimeRoundTripsInFullPrecision) {
    TempTree tree;
    File f = CreateForWrite((tree / "t.jar").c_str());
    ASSERT_TRUE(f.valid());
    // Write times count units of 100 ns from 1601; this is the count at the start of 1970. For
    // example, 127000000000000000 less this value is 10555264000000000 units, or 1055526400
    // seconds.
    constexpr uint64_t kUnixEpoch = 116444736000000000ull;
    struct Case {
        uint64_t filetime;
        int64_t unixSeconds;
        long nanoseconds;
    };
    const Case cases[] = {
        {kUnixEpoch, 0, 0},
        {kUnixEpoch + 1, 0, 100},  // one 100 ns unit
        {kUnixEpoch + 1700000000ull * 10000000 + 9999999, 1700000000, 999999900},
        {kUnixEpoch - 10000000, -1, 0},           // before 1970
        {127000000000000000ull, 1055526400, 0},  // 2003-06-25
        {kUnixEpoch + 4102444800ull * 10000000 + 1234567, 4102444800, 123456700},  // 2100
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filetime);
        ASSERT_TRUE(SetWriteTime(f, c.filetime));
        struct stat st;
        ASSERT_EQ(stat((tree / "t.jar").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, c.unixSeconds);
        EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds);
        // The value is read back through the same handle and compared in full, so both directions
        // of the conversion have to agree, also before 1970.
        uint64_t back = 0;
        ASSERT_TRUE(GetWriteTime(f, &back));
        EXPECT_EQ(back, c.filetime);
    }
    // Reading a time through another handle sees the same.
    File reader = OpenForRead((tree / "t.jar").c_str());
    uint64_t seen = 0;
    ASSERT_TRUE(GetWriteTime(reader, &seen));
    EXPECT_EQ(seen, cases[std::size(cases) - 1].filetime);
    EXPECT_EQ(CompareFileTimes(seen, seen), 0);
    // The smallest possible difference, a single unit, must decide the comparison.
    EXPECT_EQ(CompareFileTimes(seen, seen + 1), -1);
    EXPECT_EQ(CompareFileTimes(seen + 1, seen), 1);
}

TEST(PosixFiles, CreateTruncatesWritesAndSizes) {
    TempTree tree;
    const std::string path = tree / "app.jar";
    // The old content is longer than the new, so a file that was opened without truncating would
    // keep its tail and report a larger size.
    WriteText(path, "old contents that are longer");
    const mode_t oldMask = umask(022);
    File f = CreateForWrite(path.c_str());
    umask(oldMask);
    ASSERT_TRUE(f.valid());
    uint32_t written = 0;
    ASSERT_TRUE(WriteOnce(f, "new", 3, &written));
    EXPECT_EQ(written, 3u);
    uint32_t size = 0;
    ASSERT_TRUE(GetSize(f, &size));
    EXPECT_EQ(size, 3u);
    // After an explicit close the object must know that it no longer holds a file; the content is
    // then read through a separate handle.
    f.close();
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(ReadText(path), "new");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Handles do not leak into programs the launcher starts.
    File r = OpenForRead(path.c_str());
    ASSERT_TRUE(r.valid());
    // Moving hands over the ownership, so the source becomes invalid and the file is closed once,
    // by the new owner.
    File moved = std::move(r);
    EXPECT_FALSE(r.valid());
    ASSERT_TRUE(GetSize(moved, &size));
    EXPECT_EQ(size, 3u);
    // A failed write also sets the count to 0; it still held 3 from the write above, which a
    // caller could take for progress.
    EXPECT_FALSE(WriteOnce(moved, "x", 1, &written));  // opened for reading only
    EXPECT_EQ(written, 0u);
}

TEST(PosixFiles, OpenFailures) {
    TempTree tree;
    EXPECT_FALSE(OpenForRead((tree / "missing").c_str()).valid());
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    // On Linux a plain open for reading succeeds on a directory, so refusing one takes a check of
    // its own.
    EXPECT_FALSE(OpenForRead(tree.path.c_str()).valid());  // a directory is no file
    EXPECT_NE(LastError(), 0u);
    EXPECT_FALSE(CreateForWrite((tree / "no/such/dir/x").c_str()).valid());
    EXPECT_FALSE(OpenForRead(std::string(PATH_MAX + 10, 'a').c_str()).valid());
    EXPECT_NE(LastError(), 0u);
}

TEST(PosixFiles, DescriptorsAreClosedOnExec) {
    TempTree tree;
    WriteText(tree / "f", "x");
    File f = OpenForRead((tree / "f").c_str());
    ASSERT_TRUE(f.valid());
    // Find the file's descriptor among the process's.
    int fileFd = -1;
    // File does not show its descriptor here, so the test looks for the entry of /proc/self/fd
    // that leads to the path.
    for (int fd = 0; fd < 1024 && fileFd < 0; ++fd) {
        char link[64], target[PATH_MAX] = "";
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminator. The array starts zeroed and one byte is held back, which
        // keeps the text ended.
        if (readlink(link, target, sizeof target - 1) > 0 && std::string(target) == tree / "f") fileFd = fd;
    }
    ASSERT_GE(fileFd, 0);
    // Without this flag, a program started by the launcher would inherit the open file.
    EXPECT_NE(fcntl(fileFd, F_GETFD) & FD_CLOEXEC, 0);
}

// ---- Environment ----

TEST(PosixEnv, FollowsTheWindowsLengthContract) {
    EnvGuard guard("KV_SEAM_TEST_VAR", "value");
    char buf[16];
    // When the text fits, the result is its length without the zero: 5 for "value". When it does
    // not, the result is the size needed with the zero: 6. A caller must therefore compare the
    // result with its capacity.
    EXPECT_EQ(GetEnv("KV_SEAM_TEST_VAR", buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "value");
    char small[5];
    EXPECT_EQ(GetEnv("KV_SEAM_TEST_VAR", small, sizeof small), 6u);  // the size needed
    EXPECT_EQ(GetEnv("KV_SEAM_TEST_VAR", nullptr, 0), 6u);
    ASSERT_TRUE(SetEnv("KV_SEAM_TEST_VAR", "C:\\x;y"));
    // This 6 is a length and not a needed size, because it is below the capacity of 16. The
    // backslash comes back as it was set: values are not treated as paths.
    EXPECT_EQ(GetEnv("KV_SEAM_TEST_VAR", buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "C:\\x;y");
    // A null value removes the variable altogether; getenv below confirms it is gone and not just
    // empty.
    ASSERT_TRUE(SetEnv("KV_SEAM_TEST_VAR", nullptr));
    EXPECT_EQ(GetEnv("KV_SEAM_TEST_VAR", buf, sizeof buf), 0u);
    EXPECT_EQ(std::getenv("KV_SEAM_TEST_VAR"), nullptr);
}

// ---- Text and folders ----

TEST(PosixText, DecodesUtf8AndReplacesInvalidBytes) {
    struct Case {
        const char* what;
        const char* text;
        std::u16string expected;
    };
    // Bytes that cannot form a character give one U+FFFD each, as the three of the overlong form
    // do. A valid beginning that is cut short counts as one: "x\xe2\x82" gives x and a single
    // replacement, and in "\xf0\x9f\x98z" the z survives.
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii", "java -jar", u"java -jar"},
        {"two-byte", "\xc3\xa4\xc3\xb6", u"\u00e4\u00f6"},
        {"three-byte", "\xe2\x82\xac", u"\u20ac"},
        {"four-byte", "\xf0\x9f\x98\x80", u"\U0001F600"},
        {"lone continuation", "a\x80z", u"a\ufffdz"},
        {"overlong slash", "\xc0\xaf", u"\ufffd\ufffd"},
        {"overlong three-byte", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
        {"surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"not a lead byte", "\xff\xfe", u"\ufffd\ufffd"},
        {"cut at the end", "x\xe2\x82", u"x\ufffd"},
        {"cut before ascii", "\xf0\x9f\x98z", u"\ufffdz"},
        {"latin-1 bytes", "caf\xe9 au lait", u"caf\ufffd au lait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null buffer with no room asks for the size, in UTF-16 units with the terminator.
        // U+1F600 takes two units, so its size is 3.
        const int need = Utf8ToUtf16(c.text, nullptr, 0);
        ASSERT_EQ(need, static_cast<int>(c.expected.size()) + 1);
        // Two spare units filled with '#' follow the requested room; the check after the
        // conversion looks at the first of them for an overrun.
        std::vector<char16_t> out(static_cast<std::size_t>(need) + 2, u'#');
        ASSERT_EQ(Utf8ToUtf16(c.text, out.data(), need), need);
        EXPECT_EQ(std::u16string(out.data()), c.expected);
        EXPECT_EQ(out[static_cast<std::size_t>(need)], u'#');
        // For empty text the size is 1, and one less would be a room of 0, which is the request
        // for the size and not a buffer that is too short.
        if (need > 1) {
            // One unit short: nothing past the given room is touched.
            std::vector<char16_t> shortOut(static_cast<std::size_t>(need), u'#');
            EXPECT_EQ(Utf8ToUtf16(c.text, shortOut.data(), need - 1), 0);
            EXPECT_EQ(shortOut.back(), u'#');
        }
    }
}

TEST(PosixShellFolders, UseTheXdgDirectories) {
    TempTree home;
    EnvGuard h("HOME", home.path.c_str());
    EnvGuard config("XDG_CONFIG_HOME", nullptr);
    EnvGuard data("XDG_DATA_HOME", nullptr);
    EnvGuard docs("XDG_DOCUMENTS_DIR", nullptr);
    char buf[260];
    // Hides the function of the same name, so most calls below share the 260-byte limit; the call
    // with the large buffer has to name the namespace.
    auto ShellFolderPath = [](int csidl, char* out) { return plat::ShellFolderPath(csidl, out, 260); };
    ASSERT_TRUE(ShellFolderPath(26, buf));
    // The folder does not exist in this new home, yet its path is returned. Documents, asked for
    // with 5 below, must exist.
    EXPECT_EQ(std::string(buf), home / ".config");
    ASSERT_TRUE(ShellFolderPath(28, buf));
    EXPECT_EQ(std::string(buf), home / ".local/share");
    EXPECT_FALSE(ShellFolderPath(5, buf));  // no Documents yet
    ASSERT_EQ(mkdir((home / "Documents").c_str(), 0700), 0);
    ASSERT_TRUE(ShellFolderPath(5, buf));
    EXPECT_EQ(std::string(buf), home / "Documents");

    // Set directly this time; the guards above still put the original values back at the end of
    // the test.
    setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    setenv("XDG_DATA_HOME", "relative/data", 1);  // ignored, as relative values must be
    setenv("XDG_DOCUMENTS_DIR", (home / "papers").c_str(), 1);
    ASSERT_TRUE(ShellFolderPath(26, buf));
    EXPECT_STREQ(buf, "/srv/config");
    ASSERT_TRUE(ShellFolderPath(28, buf));
    EXPECT_EQ(std::string(buf), home / ".local/share");
    // The home's Documents folder does exist by now, but a variable that is set and names a
    // missing folder is not replaced by it.
    EXPECT_FALSE(ShellFolderPath(5, buf));  // papers does not exist

    EXPECT_FALSE(ShellFolderPath(35, buf));  // a folder Linux has no counterpart for
    setenv("XDG_CONFIG_HOME", ("/" + std::string(300, 'c')).c_str(), 1);
    EXPECT_FALSE(ShellFolderPath(26, buf));  // longer than the 260 bytes given
    char large[400];
    ASSERT_TRUE(plat::ShellFolderPath(26, large, sizeof large));
    EXPECT_EQ(std::string(large), "/" + std::string(300, 'c'));
    // XDG_DATA_HOME still holds a relative value, which is ignored, so without HOME there is
    // nothing left to build the path from.
    unsetenv("HOME");
    EXPECT_FALSE(ShellFolderPath(28, buf));
}

// ---- The process ----

TEST(PosixProcess, PriorityClassesBecomeNiceValues) {
    struct Case {
        uint32_t priorityClass;
        int nice;
    };
    // getpriority may return -1 as a valid nice value; only errno tells that from a failure, so it
    // is cleared before the call.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    // Lowering needs no privilege, so these hold for any user; an unknown
    // class changes nothing.
    const Case cases[] = {{0x4000, 5}, {0x40, 19}, {0x12345, own}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priorityClass);
        // Going below the current nice value raises the priority, which an ordinary user may not
        // do, so the case is skipped when the tests already run at a higher nice value.
        if (c.nice < own && geteuid() != 0) continue;
        // The change is made in a child, because an ordinary user could not undo it for the rest
        // of the tests.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetPriorityClass(c.priorityClass);
            errno = 0;
            const int nice = getpriority(PRIO_PROCESS, 0);
            // A wrong value is passed on in the exit status: a nice value of 5 where another was
            // expected ends with 15.
            _exit(nice == c.nice ? 0 : 10 + nice);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    }
    EXPECT_TRUE(PlatformVersionKnown());
    EXPECT_EQ(CurrentProcessId(), static_cast<unsigned long>(getpid()));
}

TEST(PosixProcess, StartsADetachedCopyWithTheTwoArguments) {
    TempTree tree;
    const std::string script = tree / "remover.sh";
    // The script writes the argument count and both arguments, its session id, its process id and
    // where its three standard streams lead. The streams are read before the output is redirected,
    // which would change the second one. Writing to a temporary name and then renaming it means
    // the waiting test sees the file only when complete.
    WriteText(script,
              "#!/bin/sh\n"
              "out=\"$(dirname \"$0\")/out\"\n"
              "fds=\"$(readlink /proc/$$/fd/0)\n$(readlink /proc/$$/fd/1)\n$(readlink /proc/$$/fd/2)\"\n"
              "{ echo \"$#|$1|$2\"; cut -d' ' -f6 /proc/$$/stat; echo $$; echo \"$fds\"; } > \"$out.tmp\"\n"
              "mv \"$out.tmp\" \"$out\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    ASSERT_TRUE(StartDetachedSelf(Backslashed(script).c_str(), "-kvremovetemporaryjarfiles", 4321));
    ASSERT_TRUE(AwaitFile(tree / "out"));
    const std::string out = ReadText(tree / "out");
    std::vector<std::string> lines;
    // Splits at line ends; npos stops the loop when the last line has no newline.
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "2|-kvremovetemporaryjarfiles|4321");
    // Its own session, which it does not lead (it can never take a terminal).
    EXPECT_NE(lines[1], std::to_string(getsid(0)));
    // The second line is the session id and the third the process id. A session leader would have
    // the same number in both.
    EXPECT_NE(lines[1], lines[2]);
    EXPECT_EQ(lines[3], "/dev/null");
    EXPECT_EQ(lines[4], "/dev/null");
    EXPECT_EQ(lines[5], "/dev/null");
}

TEST(PosixProcess, ReportsAProgramThatCannotStart) {
    TempTree tree;
    // The program is found missing only when it is to be executed, yet the failure must reach the
    // caller with the same code as any other missing file.
    EXPECT_FALSE(StartDetachedSelf((tree / "missing").c_str(), "-x", 1));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    WriteText(tree / "not-executable", "#!/bin/sh\n");
    // With no execute bit set at all, the kernel refuses the file even for root, so the case holds
    // for any user.
    chmod((tree / "not-executable").c_str(), 0644);
    EXPECT_FALSE(StartDetachedSelf((tree / "not-executable").c_str(), "-x", 1));
    EXPECT_NE(LastError(), 0u);
}

TEST(PosixProcess, WaitsForAProcessToEnd) {
    using Clock = std::chrono::steady_clock;
    // No process, or one that is gone: back at once, not after the time-out.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    // Collecting the child first removes the process entirely; otherwise it would remain as a
    // zombie whose id still exists.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    auto start = Clock::now();
    WaitForProcessEnd(0, 20000);
    WaitForProcessEnd(static_cast<unsigned long>(gone), 20000);
    // Each wait has a time-out of 20 seconds, so finishing both within 10 shows that neither ran
    // to its end.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    // A live one: the wait ends when it does.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t live = fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        char c;
        // The child must close its copy of the write end. As long as it is open, the read below
        // would not see the end of the pipe and the child would not exit.
        close(go[1]);
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(go[0]);
    WaitForProcessEnd(static_cast<unsigned long>(live), 100);  // times out: it still runs
    // Zero means the child exists and has not ended, so the wait above returned because its time
    // was up.
    EXPECT_EQ(waitpid(live, nullptr, WNOHANG), 0);
    std::thread ender([&] {
        usleep(200000);
        close(go[1]);
    });
    start = Clock::now();
    // The child ends about 200 ms after the thread starts. A limit of 30 seconds against a
    // time-out of 60 separates noticing that from waiting it out, and leaves room for a slow
    // machine.
    WaitForProcessEnd(static_cast<unsigned long>(live), 60000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    ender.join();
    int status = -1;
    // The wait must not collect the exit status itself, or this waitpid would fail.
    EXPECT_EQ(waitpid(live, &status, 0), live);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(PosixInstanceLock, ASecondHolderIsAlreadyRunning) {
    PrivateRuntimeDir runtime;
    // The first pipe tells the parent that the child has tried for the lock; the second keeps the
    // child, and with it the lock, alive until the parent closes its end.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        const char result = AcquireInstanceMutex("com/example/Main") == InstanceResult::Acquired ? 'A' : 'R';
        if (write(ready[1], &result, 1) != 1) _exit(2);
        char c;
        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char result = 0;
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    EXPECT_EQ(result, 'A');

    EXPECT_EQ(AcquireInstanceMutex("com/example/Main"), InstanceResult::AlreadyRunning);
    // Asked twice, because a refused attempt must not leave anything behind that changes the next
    // answer.
    EXPECT_EQ(AcquireInstanceMutex("com/example/Main"), InstanceResult::AlreadyRunning);
    // Names that would make the same file name stay apart.
    EXPECT_EQ(AcquireInstanceMutex("com_example_Main"), InstanceResult::Acquired);
    EXPECT_EQ(AcquireInstanceMutex("com\\example\\Main"), InstanceResult::Acquired);

    close(release[1]);
    int status = 0;
    // Waiting for the child makes sure that its lock is released before the next attempt; closing
    // the pipe alone would leave a race.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Gone with its holder: the next run may start, and then holds it itself.
    EXPECT_EQ(AcquireInstanceMutex("com/example/Main"), InstanceResult::Acquired);
    EXPECT_EQ(AcquireInstanceMutex("com/example/Main"), InstanceResult::AlreadyRunning);
    // The lock files live in the private directory.
    ListStatus end;
    const auto files = ListAll(runtime.kelvoraDir().c_str(), &end);
    // The listing holds "." and ".." plus one lock file for each of the three spellings of the
    // name.
    EXPECT_EQ(files.size(), 2u + 3u);
    for (const auto& [name, isDir] : files)
        if (!isDir) {
            EXPECT_EQ(name.find('/'), std::string::npos);
        }
}

// ---- Instance channel ----

// The channel's socket lives in the private runtime folder (mode 0600),
// replaces one an ended instance left, carries bytes both ways, and a read
// gives up when the peer goes or stays silent past its time.
// The names a running instance is known by are FNV-1a digests of the main
// class: launchers of different versions must find each other, so the names
// never change (values worked out independently of the launcher's code).
TEST(PosixInstanceNames, TheLockAndTheChannelKeepTheirNames) {
    PrivateRuntimeDir runtime;
    ASSERT_EQ(AcquireInstanceMutex("org/acme/Pinned"), InstanceResult::Acquired);
    // The readable part has its slashes turned into underscores, so it cannot tell
    // "org/acme/Pinned" from "org_acme_Pinned"; the digest behind it can. The channel's name below
    // carries the same digest.
    EXPECT_EQ(access((runtime.kelvoraDir() + "org_acme_Pinned-7dc19aec70d41aab.lock").c_str(), F_OK), 0);
    Handle channel = OpenInstanceChannel("org/acme/Pinned");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(access((runtime.kelvoraDir() + "instance-7dc19aec70d41aab.sock").c_str(), F_OK), 0);
    CloseInstanceChannel(channel);
}

TEST(PosixInstanceChannel, CarriesBytesAndGivesUpOnSilenceOrAGonePeer) {
    PrivateRuntimeDir runtime;
    EXPECT_EQ(ConnectInstanceChannel("com/example/Main", 0), nullptr) << "nobody listens yet";

    Handle first = OpenInstanceChannel("com/example/Main");
    ASSERT_NE(first, nullptr);
    ListStatus end;
    std::vector<std::string> sockets;
    for (const auto& [name, isDir] : ListAll(runtime.kelvoraDir().c_str(), &end))
        if (!isDir) sockets.push_back(name);
    // Opening the channel may leave only the socket in the folder, which lets the test take its
    // path from the listing.
    ASSERT_EQ(sockets.size(), 1u);
    const std::string socketPath = runtime.kelvoraDir() + sockets[0];
    struct stat st {};
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An instance that ended without removing its socket leaves nothing in
    // the next one's way.
    CloseInstanceChannel(first);
    EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
    // An ordinary file now stands where the socket belongs, which would make a plain bind fail;
    // the next open has to clear it away first.
    WriteText(socketPath, "left over");
    Handle channel = OpenInstanceChannel("com/example/Main");
    ASSERT_NE(channel, nullptr);

    // Written by the server thread and read here only after join, so they need no lock.
    std::string got, partial;
    bool silenceEnds = false, goneEnds = false;
    std::thread server([&] {
        Handle c = AcceptInstanceClient(channel);
        ASSERT_NE(c, nullptr);
        char buf[5];
        if (ChannelRead(c, buf, 5, 60000)) got.assign(buf, 5);
        EXPECT_TRUE(ChannelWrite(c, "!", 1));
        // Asks for one more byte after the answer. The client closes its end, so the read has to
        // fail long before its 60 seconds are over.
        goneEnds = !ChannelRead(c, buf, 1, 60000);  // the client closes
        CloseChannel(c);

        c = AcceptInstanceClient(channel);
        ASSERT_NE(c, nullptr);
        // A read succeeds only when all the bytes asked for have come. Three of five followed by
        // silence must fail after 200 ms and not count as a short read.
        silenceEnds = !ChannelRead(c, buf, 5, 200);  // three bytes come, then nothing
        CloseChannel(c);
    });
    Handle client = ConnectInstanceChannel("com/example/Main", 5000);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(ChannelWrite(client, "hello", 5));
    char answer = 0;
    EXPECT_TRUE(ChannelRead(client, &answer, 1, 60000));
    EXPECT_EQ(answer, '!');
    CloseChannel(client);

    Handle silent = ConnectInstanceChannel("com/example/Main", 5000);
    ASSERT_NE(silent, nullptr);
    EXPECT_TRUE(ChannelWrite(silent, "abc", 3));
    // The silent client stays open until the server is done. Closed earlier, it would end the read
    // as a lost peer and the time-out would go untested.
    server.join();
    CloseChannel(silent);
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(goneEnds);
    EXPECT_TRUE(silenceEnds);
    CloseInstanceChannel(channel);
    // Another name is another channel.
    EXPECT_EQ(ConnectInstanceChannel("com/example/Other", 0), nullptr);
}

// ---- Libraries ----

TEST(PosixLibraries, LoadsResolvesAndExplainsFailures) {
    // The path is written with backslashes, so loading also shows that separators are converted
    // for libraries.
    const Handle lib = LoadLib("\\lib\\x86_64-linux-gnu\\libm.so.6");
    ASSERT_NE(lib, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(LibSymbol(lib, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(LibSymbol(lib, "JNI_CreateJavaVM"), nullptr);
    // The loader's own message is reachable through the ordinary error code; finding the symbol's
    // name in it shows that the text belongs to this failure.
    EXPECT_NE(ErrorText(LastError()).find("JNI_CreateJavaVM"), std::string::npos);
    FreeLib(lib);

    TempTree tree;
    // The file exists and can be read but is not a library, so the refusal comes from the loader.
    // Its message has to name the file, and must end in a line end like the other texts.
    WriteText(tree / "libjvm.so", "not an ELF file");
    EXPECT_EQ(LoadLib((tree / "libjvm.so").c_str()), nullptr);
    const std::string why = ErrorText(LastError());
    EXPECT_NE(why.find("libjvm.so"), std::string::npos) << why;
    EXPECT_EQ(why.back(), '\n');
    EXPECT_EQ(LoadLib((tree / "missing.so").c_str()), nullptr);
    EXPECT_NE(LastError(), 0u);
}

// ---- Threads, events, the lock ----

TEST(PosixThreads, JoinWaitsWithATimeout) {
    const Handle gate = CreateAutoResetEvent();
    ASSERT_NE(gate, nullptr);
    std::atomic<int> ran{0};
    // The arguments live on this function's stack, so the thread must have ended before the
    // function returns.
    struct Args {
        Handle gate;
        std::atomic<int>* ran;
    } args{gate, &ran};
    const Handle t = StartThread(
        [](void* p) {
            Args* a = static_cast<Args*>(p);
            WaitEvent(a->gate, kInfinite);
            a->ran->store(1);
        },
        &args);
    ASSERT_NE(t, nullptr);
    // A time-out of 0 only asks. The thread cannot have ended, because it waits for the gate that
    // has not been signalled.
    EXPECT_FALSE(JoinThread(t, 0));
    EXPECT_FALSE(JoinThread(t, 50));
    SignalEvent(gate);
    EXPECT_TRUE(JoinThread(t, kInfinite));
    // The successful join orders the thread's store before this read.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(JoinThread(t, 0));  // ended stays ended
    CloseHandleOf(t);
    CloseHandleOf(gate);
}

TEST(PosixThreads, ClosingTheHandleOfARunningThreadIsSafe) {
    // The thread outlives its handle and still cleans up after itself (ASan
    // would see a use after free).
    const Handle gate = CreateAutoResetEvent();
    const Handle done = CreateAutoResetEvent();
    Handle pair[2] = {gate, done};
    const Handle t = StartThread(
        [](void* p) {
            Handle* h = static_cast<Handle*>(p);
            // The thread still waits here when its handle is closed. It fetches h[1] before it
            // signals, so the array on the test's stack is not touched once the test can go on and
            // return.
            WaitEvent(h[0], kInfinite);
            SignalEvent(h[1]);
        },
        pair);
    ASSERT_NE(t, nullptr);
    CloseHandleOf(t);
    SignalEvent(gate);
    EXPECT_TRUE(WaitEvent(done, 30000));
    CloseHandleOf(gate);
    CloseHandleOf(done);
}

TEST(PosixEvents, AreAutoReset) {
    const Handle e = CreateAutoResetEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(WaitEvent(e, 0));
    EXPECT_FALSE(WaitEvent(e, 30));
    SignalEvent(e);
    // An event remembers one signal, not a count, so after two signals the first wait succeeds and
    // the second does not.
    SignalEvent(e);  // setting a set event changes nothing
    EXPECT_TRUE(WaitEvent(e, 0));
    EXPECT_FALSE(WaitEvent(e, 0));
    // A null handle is accepted: signalling does nothing and waiting reports no signal, so callers
    // need no check of their own.
    SignalEvent(nullptr);
    EXPECT_FALSE(WaitEvent(nullptr, 0));

    // Each signal releases exactly one of several waiters.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitEvent(e, 30000)) ++woken;
        });
    for (int i = 0; i < 3; ++i) {
        SignalEvent(e);
        // The next signal is sent only after the last wake-up was counted. Sent earlier, it could
        // meet an event that is still set and be lost. The wait gives up after about 30 seconds.
        for (int wait = 0; wait < 3000 && woken.load() <= i; ++wait) usleep(10000);
        EXPECT_EQ(woken.load(), i + 1);
    }
    for (std::thread& w : waiters) w.join();
    EXPECT_EQ(woken.load(), 3);
    // Three signals for three waiters leave the event unset.
    EXPECT_FALSE(WaitEvent(e, 0));
    CloseHandleOf(e);
}

TEST(PosixLock, ExcludesOthersAndMayBeReentered) {
    Lock lock;
    // A plain integer on purpose: without mutual exclusion, additions from different threads could
    // be lost and the sum would fall short of 4 times 20000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                LockGuard outer(lock);
                LockGuard inner(lock);  // a critical section may be entered again by its holder
                ++counter;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

// ---- The capture pipe ----

struct CapturePipe {
    // Must stay the first member: the pipe's name is built inside this directory, and as the last
    // one destroyed it goes after the pipe has been closed.
    PrivateRuntimeDir runtime;
    char name[PATH_MAX] = "";
    Handle pipe = nullptr;
    Handle finish = CreateAutoResetEvent();
    CapturePipe() {
        CapturePipeName(name, sizeof name, 4711);
        // The pipe may be null after this; the tests assert it themselves, since a constructor
        // cannot.
        pipe = CreateCapturePipe(name);
    }
    ~CapturePipe() {
        // The check allows a test that closes the pipe itself to set it to null and so avoid a
        // second close.
        if (pipe != nullptr) CloseCapturePipe(pipe);
        CloseHandleOf(finish);
    }
    int OpenWriter(int extraFlags = 0) const { return open(name, O_WRONLY | O_CLOEXEC | extraFlags); }
    PipeRead Read(std::string* data) {
        char buf[64];
        // Starts at an unlikely number, so a result that leaves the count unset is noticed on the
        // paths without data too.
        uint32_t got = 12345;
        const PipeRead r = ReadCapturePipe(pipe, finish, buf, sizeof buf, &got);
        if (r == PipeRead::Data) {
            EXPECT_GT(got, 0u);
            EXPECT_LE(got, sizeof buf);
            data->append(buf, got);
        } else {
            EXPECT_EQ(got, 0u);
        }
        return r;
    }
};

TEST(PosixCapturePipe, IsAFifoInTheRuntimeDirReadUntilTheWriterGoes) {
    CapturePipe p;
    EXPECT_EQ(std::string(p.name), p.runtime.kelvoraDir() + "kelvora-4711.pipe");
    ASSERT_NE(p.pipe, nullptr);
    struct stat st;
    ASSERT_EQ(lstat(p.name, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The Java side opens it by name as a file; the reader waits for its data.
    const int w = p.OpenWriter();
    ASSERT_GE(w, 0);
    std::thread writer([w] {
        // The pause makes the reader wait on a connected but silent writer first, which must not
        // be taken for the end.
        usleep(50000);
        const std::string text = "line one\nline two\n" + std::string(200, 'z');
        EXPECT_EQ(write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(w);
    });
    std::string data;
    PipeRead r;
    // The text has 218 bytes and Read takes at most 64 at a time, so the loop needs at least four
    // rounds before it sees the writer gone.
    while ((r = p.Read(&data)) == PipeRead::Data) {
    }
    writer.join();
    EXPECT_EQ(r, PipeRead::Closed);
    EXPECT_EQ(data, "line one\nline two\n" + std::string(200, 'z'));

    // Closing removes the name; a second pipe of that name replaces a stale FIFO.
    CloseCapturePipe(p.pipe);
    // Keeps the destructor from closing the same pipe again if an assertion below ends the test.
    p.pipe = nullptr;
    EXPECT_EQ(access(p.name, F_OK), -1);
    ASSERT_EQ(mkfifo(p.name, 0600), 0);
    p.pipe = CreateCapturePipe(p.name);
    EXPECT_NE(p.pipe, nullptr);
}

TEST(PosixCapturePipe, RefusesToReplaceSomethingThatIsNoFifo) {
    PrivateRuntimeDir runtime;
    char name[PATH_MAX];
    CapturePipeName(name, sizeof name, 99);
    WriteText(name, "keep me");
    // Only a left-over FIFO may be replaced. Any other file under that name stays, and the caller
    // gets no pipe.
    EXPECT_EQ(CreateCapturePipe(name), nullptr);
    EXPECT_EQ(ReadText(name), "keep me");
    char tiny[10] = "x";
    CapturePipeName(tiny, sizeof tiny, 99);
    EXPECT_STREQ(tiny, "");  // never a cut name
}

struct FinishRun {
    explicit FinishRun(CapturePipe* p) : pipe(p) {}
    CapturePipe* pipe;
    // Holds -1 until the reader has ended, a value meant to stay apart from the results it is
    // later compared with.
    std::atomic<int> result{-1};
    std::string data;
};

// Takes void* so that it can serve as a thread's start function; the tests also call it directly.
// It stores the result last, after the data is complete.
void ReadUntilEnd(void* p) {
    FinishRun* run = static_cast<FinishRun*>(p);
    PipeRead r;
    while ((r = run->pipe->Read(&run->data)) == PipeRead::Data) {
    }
    run->result.store(static_cast<int>(r));
}

TEST(PosixCapturePipe, FinishEndsTheReaderWhetherItWaitsOrNot) {
    CapturePipe p;
    ASSERT_NE(p.pipe, nullptr);
    // The writer stays open through all rounds, so the reader cannot end because it left; only the
    // finish event can end it.
    const int w = p.OpenWriter();  // connected, silent writer
    ASSERT_GE(w, 0);
    // Many rounds raise the chance of hitting the moments between checking the event and starting
    // to wait. Even rounds signal first, rounds 1, 5, 9 and so on give the reader 200 microseconds
    // to begin waiting, and the other odd rounds signal at once.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        FinishRun run(&p);
        if (round % 2 == 0) {
            // Signalled before the read starts.
            SignalEvent(p.finish);
            ReadUntilEnd(&run);
        } else {
            // Signalled while the reader waits (or is about to).
            const Handle t = StartThread(ReadUntilEnd, &run);
            ASSERT_NE(t, nullptr);
            if (round % 4 == 1) usleep(200);
            SignalEvent(p.finish);
            ASSERT_TRUE(JoinThread(t, 30000)) << "the reader did not end";
            CloseHandleOf(t);
        }
        EXPECT_EQ(run.result.load(), static_cast<int>(PipeRead::Finished));
        EXPECT_EQ(run.data, "");
        // The reader must use up the signal, because a remaining one would end the next round
        // before its own signal.
        EXPECT_FALSE(WaitEvent(p.finish, 0));  // the signal was taken
    }
    close(w);
}

TEST(PosixCapturePipe, FinishFirstDrainsWhatIsThere) {
    CapturePipe p;
    ASSERT_NE(p.pipe, nullptr);
    // Before any writer came, and after one wrote and left the data behind.
    {
        FinishRun run(&p);
        // Without a writer ever having opened the pipe, finishing must still return at once with
        // no data.
        SignalEvent(p.finish);
        ReadUntilEnd(&run);
        EXPECT_EQ(run.result.load(), static_cast<int>(PipeRead::Finished));
    }
    const int w = p.OpenWriter();
    ASSERT_GE(w, 0);
    const std::string text(1000, 'd');
    ASSERT_EQ(write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    FinishRun run(&p);
    // The signal is set before the first read, yet the 1000 bytes must come out first, in at least
    // 16 reads of up to 64. The writer is still connected, so the end is Finished and not Closed.
    SignalEvent(p.finish);
    ReadUntilEnd(&run);
    EXPECT_EQ(run.result.load(), static_cast<int>(PipeRead::Finished));
    EXPECT_EQ(run.data, text);
    close(w);
}

TEST(PosixCapturePipe, AWriterThatNeverStopsCannotHoldTheReader) {
    CapturePipe p;
    ASSERT_NE(p.pipe, nullptr);
    // Without blocking, a full pipe makes the write fail instead of waiting. The thread can then
    // notice the stop flag even when nobody reads any more, and the join below cannot hang.
    const int w = p.OpenWriter(O_NONBLOCK);
    ASSERT_GE(w, 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string line = "busy busy busy busy\n";
        while (!stop.load()) {
            if (write(w, line.data(), line.size()) < 0) usleep(100);
        }
    });
    FinishRun run(&p);
    const Handle t = StartThread(ReadUntilEnd, &run);
    ASSERT_NE(t, nullptr);
    usleep(50000);
    SignalEvent(p.finish);
    // The result is kept and asserted only after the writer thread is joined. Returning earlier
    // would destroy a running std::thread, which ends the whole program.
    const bool ended = JoinThread(t, 30000);
    stop.store(true);
    writer.join();
    close(w);
    ASSERT_TRUE(ended) << "the reader kept reading";
    CloseHandleOf(t);
    EXPECT_EQ(run.result.load(), static_cast<int>(PipeRead::Finished));
    // The content depends on timing, so the test only asks that something was read before the
    // finish signal.
    EXPECT_FALSE(run.data.empty());
}

// ---- The executable's own settings ----

std::string Setting(unsigned id, int cap = 4096) {
    // The extra byte behind the given capacity must still be '#' afterwards, so each call also
    // checks for an overrun, and the length returned must match the text.
    std::vector<char> buf(static_cast<std::size_t>(cap) + 1, '#');
    const int n = LoadSettingString(id, buf.data(), cap);
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buf.data()));
    EXPECT_EQ(buf[static_cast<std::size_t>(cap)], '#');
    return buf.data();
}

TEST(PosixOwnExecutable, ABareStubUsesTheShippedTable) {
    // The variable marks a copy that carries a payload; a bare program is needed here.
    if (std::getenv("KV_PAYLOAD_CHILD") != nullptr) GTEST_SKIP();
    EXPECT_EQ(Setting(kv::kRuntimePath), "jre/lib/server/libjvm.so");
    EXPECT_EQ(Setting(kv::kJvmOptions), kv::FindSetting(kv::kJvmOptions)->shipped);
    EXPECT_EQ(Setting(kv::kMainClass), kv::FindSetting(kv::kMainClass)->shipped);
    EXPECT_EQ(Setting(kv::kWorkingDirectory), "");
    EXPECT_EQ(Setting(1030), "");  // not a setting
    // A capacity of 5 leaves four characters and the zero, and a capacity of 1 just the zero.
    // Settings are cut to fit, unlike paths.
    EXPECT_EQ(Setting(kv::kJvmOptions, 5), "-Xmx");
    EXPECT_EQ(Setting(kv::kJvmOptions, 1), "");
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(FindArchiveResource(&data, &size));

    char path[PATH_MAX], expected[PATH_MAX] = "";
    ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
    // The reported length must equal what the system says about the running file, and the text is
    // compared on the next line.
    EXPECT_EQ(GetExePath(path, sizeof path), std::strlen(expected));
    EXPECT_STREQ(path, expected);
    char tiny[4] = "x";
    EXPECT_EQ(GetExePath(tiny, sizeof tiny), 0u);  // never a cut path
    EXPECT_STREQ(tiny, "");
}

// The working directory is present but empty and the main class is left out, so the child can
// check an empty entry and an absent one; both read as "".
const std::map<unsigned, std::string> kChildSettings = {
    {kv::kRuntimePath, "/opt/jre/lib/server/libjvm.so"},
    {kv::kJvmOptions, "-Xmx64m -Dkv=1"},
    {kv::kWorkingDirectory, ""},
};
const std::vector<unsigned char> kChildArchive = {1, 0, 0, 0, 'a', 0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0, 'z'};

// Runs inside a copy of this test program that carries a payload.
TEST(PosixOwnExecutableChild, ReadsTheAppendedPayload) {
    // In an ordinary run the variable is unset and the test is skipped; RunPayloadChild sets it to
    // "ok" or "damaged".
    const char* mode = std::getenv("KV_PAYLOAD_CHILD");
    if (mode == nullptr) GTEST_SKIP() << "runs only inside a launcher copy";
    if (std::string(mode) == "ok") {
        // These threads make the first requests in the new process, so reading the payload for the
        // first time may happen in several of them at once. Later lines could not test that any
        // more.
        std::vector<std::thread> readers;  // the first use may come from several threads
        for (int i = 0; i < 4; ++i)
            readers.emplace_back([] { EXPECT_EQ(Setting(kv::kJvmOptions), "-Xmx64m -Dkv=1"); });
        for (std::thread& t : readers) t.join();
        EXPECT_EQ(Setting(kv::kRuntimePath), "/opt/jre/lib/server/libjvm.so");
        EXPECT_EQ(Setting(kv::kWorkingDirectory), "");
        EXPECT_EQ(Setting(kv::kMainClass), "");  // not in this table: absent, not shipped
        const unsigned char* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(FindArchiveResource(&data, &size));
        EXPECT_EQ(std::vector<unsigned char>(data, data + size), kChildArchive);
    } else {
        // Damaged: the shipped table, and one line said about it however often asked.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Setting(kv::kRuntimePath), "jre/lib/server/libjvm.so");
            EXPECT_EQ(Setting(kv::kJvmOptions), kv::FindSetting(kv::kJvmOptions)->shipped);
        }
        const unsigned char* data = nullptr;
        uint32_t size = 0;
        EXPECT_FALSE(FindArchiveResource(&data, &size));
    }
}

// Copies this program, appends a payload (damaged when asked), runs the child
// test in it; returns its exit status and what it wrote to stderr.
int RunPayloadChild(bool damage, std::string* errors) {
    TempTree tree;
    const std::string exe = tree / "launcher";
    std::string image = ReadText("/proc/self/exe");
    // The length of the program as it was is where the payload begins; BuildPayload gets it as
    // well, so it must be taken before anything is appended.
    const std::size_t stub = image.size();
    const std::vector<unsigned char> payload = kv::BuildPayload(kChildSettings, kChildArchive, stub);
    image.append(payload.begin(), payload.end());
    // One changed byte is enough for the damaged case, and the program in front of it stays intact
    // and can still run.
    if (damage) image[stub + 12] = 9;  // the entry count
    WriteText(exe, image);
    chmod(exe.c_str(), 0755);
    const std::string errPath = tree / "stderr";
    // Everything the child needs is made before fork.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string("KV_PAYLOAD_CHILD=") + (damage ? "damaged" : "ok"));
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not grow any more from here on. The
    // list ends with a null pointer, as execve requires.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Limits the copy to the child tests; otherwise it would run the whole suite again.
    std::string filter = "--gtest_filter=PosixOwnExecutableChild.*";
    char* const argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t child = fork();
    if (child == 0) {
        // Descriptors made by dup2 do not carry the close-on-exec flag, so these two survive
        // execve while the originals are closed.
        dup2(err, 2);
        dup2(out, 1);
        execve(argv[0], argv, envp.data());
        // Reached only when execve failed. _exit leaves the parent's buffered output and scratch
        // directory alone.
        _exit(126);
    }
    close(err);
    close(out);
    int status = -1;
    waitpid(child, &status, 0);
    *errors = ReadText(errPath);
    // A child killed by a signal is reported as 128 plus its number, as shells do, so it cannot be
    // taken for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PosixOwnExecutable, ReadsItsAppendedPayloadOnce) {
    if (std::getenv("KV_PAYLOAD_CHILD") != nullptr) GTEST_SKIP();
    std::string errors;
    EXPECT_EQ(RunPayloadChild(false, &errors), 0);
    // Nothing may be written about an intact payload. The text would also hold messages from the
    // child's own crash reports, so comparing it covers those too.
    EXPECT_EQ(errors, "");
}

TEST(PosixOwnExecutable, ADamagedPayloadIsSaidOnceAndTheShippedTableUsed) {
    if (std::getenv("KV_PAYLOAD_CHILD") != nullptr) GTEST_SKIP();
    std::string errors;
    // Damage is not fatal: the child has to run on with the shipped table, so its own expectations
    // hold and it ends with 0.
    EXPECT_EQ(RunPayloadChild(true, &errors), 0);
    // Comparing the whole text, not searching in it, is what proves that the line appears once.
    EXPECT_EQ(errors, "kelvora: the settings payload of this executable is damaged\n");
}

}  // namespace
}  // namespace plat
