// A folder shown read-only at another path to one program (base/path_view,
// through the timed runner): what the program sees where the path exists
// and where it does not, as root and as another user, that the machine
// keeps nothing of it, and the refusals.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/programs.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// Runs `script` by /bin/sh with `view`; its status, and *error when -1.
int RunSeeing(const PathView& view, const std::string& script, std::string* error) {
    bool timedOut = false;
    return RunTimedProgram({"/bin/sh", "-c", script}, "/", {"PATH=/usr/bin:/bin"}, 30, &timedOut, error, &view);
}

// The same in a child that first becomes `uid` (its group the same number);
// `before` runs in the child first (as root).
int RunSeeingAs(uid_t uid, const PathView& view, const std::string& script, std::string* error,
                const std::function<bool()>& before = nullptr) {
    ScratchDir said;
    ::chmod(said.path().c_str(), 0777);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (before && !before()) ::_exit(90);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(91);
        // As a program started as that user is (a change of user leaves the
        // process's /proc files root's).
        ::prctl(PR_SET_DUMPABLE, 1);
        std::string why;
        const int status = RunSeeing(view, script, &why);
        std::ofstream(said / "error") << why;
        ::_exit(status < 0 ? 92 : status);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    *error = ReadText(said / "error");
    if (!WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 92 ? -1 : WEXITSTATUS(status);
}

// A place the program sees, as the image of a package: a file in it, a
// folder for what the program says, both open to the other user.
struct Seen {
    ScratchDir dir;
    Seen(uid_t owner) {
        fs::create_directories(dir / "image");
        std::ofstream(dir / "image/f") << "hello";
        fs::create_directories(dir / "said");
        fs::create_directories(dir / "place");
        std::ofstream(dir / "place/hidden") << "the place's own";
        for (const char* p : {"", "image", "image/f"}) EXPECT_EQ(::chown((dir / p).c_str(), owner, owner), 0);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod((dir / "said").c_str(), 0777);
    }
    // What the program reports of `at`: the file, its owner, whether it can
    // write there, whether the place's own file shows, the machine's files.
    std::string Script(const std::string& at) const {
        const std::string out = (dir / "said/seen").string();
        return "{ cat " + at + "/f; echo; stat -c %u " + at + "/f; (touch " + at + "/new 2>/dev/null && echo written) || echo read-only; "
               "test -e " + at + "/hidden && echo hidden-shows; test -r /etc/passwd && echo machine; } > " + out;
    }
    std::string Said() const { return ReadText(dir / "said/seen"); }
};

TEST(PathView, ShowsTheFolderReadOnlyAtThePathAndLeavesTheMachineAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root and as another user";
    const std::string absent = "/kvtest-view-" + std::to_string(::getpid());
    struct Case {
        const char* name;
        uid_t uid;
        std::string path;  // "" for the scratch folder's place/, which exists
    } cases[] = {
        {"root, the path exists", 0, ""},
        {"root, no part of the path exists", 0, absent + "/opt/app"},
        {"root, the path's parent exists", 0, "/tmp/" + absent.substr(1) + "-app"},
        {"another user, the path exists", kOtherUser, ""},
        {"another user, no part of the path exists", kOtherUser, absent + "/app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen(c.uid);
        const std::string at = c.path.empty() ? (seen.dir / "place").string() : c.path;
        const PathView view{(seen.dir / "image").string(), at};
        std::string error;
        const int status = c.uid == 0 ? RunSeeing(view, seen.Script(at), &error)
                                      : RunSeeingAs(c.uid, view, seen.Script(at), &error);
        ASSERT_EQ(status, 0) << error;
        // The file's owner as the machine has it (the other user's ids map
        // to themselves).
        EXPECT_EQ(seen.Said(), "hello\n" + std::to_string(c.uid) + "\nread-only\nmachine\n");
        EXPECT_FALSE(fs::exists(seen.dir / "image/new"));
        EXPECT_TRUE(fs::exists(seen.dir / "place/hidden"));
        EXPECT_FALSE(fs::exists(absent)) << "the machine gets nothing of the path";
        EXPECT_FALSE(fs::exists(c.path.empty() ? std::string("/nonexistent-kv") : c.path));
    }
    for (const auto& e : fs::directory_iterator("/tmp"))
        EXPECT_EQ(e.path().filename().string().rfind("kelvora-view-", 0), std::string::npos) << e.path() << " left behind";
}

TEST(PathView, WhatCannotBeShownIsRefusedBeforeTheProgramRuns) {
    ScratchDir dir;
    fs::create_directories(dir / "image");
    const std::string image = (dir / "image").string();
    struct Case {
        const char* name;
        PathView view;
        const char* reason;
    } cases[] = {
        {"a relative path", {image, "opt/app"}, "is not absolute"},
        {"the root", {image, "/"}, "is not a plain path"},
        {"a path with ..", {image, "/opt/../app"}, "is not a plain path"},
        {"a path with a trailing /", {image, "/opt/app/"}, "is not a plain path"},
        {"a path with an empty part", {image, "/opt//app"}, "is not a plain path"},
        {"a folder that does not exist", {(dir / "missing").string(), "/opt/app"}, "does not exist"},
        {"a path below a file", {image, "/etc/passwd/app"}, "/etc/passwd is no folder"},
    };
    const std::string marker = (dir / "ran").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(CheckPathView(c.view, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        error.clear();
        EXPECT_EQ(RunSeeing(c.view, "touch " + marker, &error), -1);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(marker)) << "the program ran";
    }
}

// Where the machine allows no user namespace (here: a user namespace whose
// limit of nested ones is 0, as user.max_user_namespaces=0 sets it for the
// whole machine), another user's view fails with the reason and the
// program does not run.
TEST(PathView, NoUserNamespaceIsAReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "makes the user namespace that allows none as root";
    Seen seen(kOtherUser);
    const std::string marker = (seen.dir / "said/ran").string();
    // The child's user namespace maps root and the other user to themselves
    // (written by this process, which may), then allows no nested one.
    int ready[2], mapped[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(mapped), 0);
    std::string error;
    const auto before = [&]() {
        char c = 0;
        if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready[1], "u", 1) != 1 || ::read(mapped[0], &c, 1) != 1 || c != 'm')
            return false;
        std::ofstream limit("/proc/sys/user/max_user_namespaces");
        limit << "0\n";
        return static_cast<bool>(limit.flush());
    };
    const PathView view{(seen.dir / "image").string(), "/kvtest-view-none/app"};
    // This process's side: once the child has its namespace, its maps (the
    // test's only child).
    std::thread writer([&]() {
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) return;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string status = ReadText(e.path() / "status");
            if (status.find("PPid:\t" + std::to_string(::getpid()) + "\n") == std::string::npos) continue;
            std::ofstream(e.path() / "uid_map") << "0 0 1\n65534 65534 1\n";
            std::ofstream(e.path() / "gid_map") << "0 0 1\n65534 65534 1\n";
        }
        const ssize_t written = ::write(mapped[1], "m", 1);
        (void)written;
    });
    const int status = RunSeeingAs(kOtherUser, view, "touch " + marker, &error, before);
    writer.join();
    for (int fd : {ready[0], ready[1], mapped[0], mapped[1]}) ::close(fd);
    EXPECT_EQ(status, -1) << error;
    EXPECT_NE(error.find("cannot show " + (seen.dir / "image").string() + " at /kvtest-view-none/app"), std::string::npos) << error;
    EXPECT_NE(error.find("no user namespace"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(marker)) << "the program ran";
}

}  // namespace
}  // namespace kv::pack::test
