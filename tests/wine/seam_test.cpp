// The Win32 platform seam where the launcher cannot be driven from outside:
// the capture pipe under every timing of its `finish` event, path and
// command-line limits, registry values that are not proper strings, and a
// folder held while it is used.
// kelvora_probe_seam (tests/wine/probes/seam.cpp) runs the seam and prints
// what it observes; the assertions are here.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

std::string SeamProbe() { return ProbeExe("seam"); }

// "a=1 b=x" lines -> {a: 1, b: x}; later keys win.
std::map<std::string, std::string> Fields(const std::string& out) {
    std::map<std::string, std::string> fields;
    std::istringstream in(NormalizeNewlines(out));
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

// ---- capture pipe ------------------------------------------------------------

TEST(SeamCapturePipe, ReadsEveryLineUntilTheWriterCloses) {
    // CreateFileA writes raw bytes; the C runtime's fopen("w") adds "\r".
    struct Case {
        const char* name;
        const char* lines;
        const char* bytes;
    } cases[] = {{"closed-createfile", "200", "1690"}, {"closed-fopen", "200", "1890"}, {"listening", "50", "390"}};
    for (const auto& c : cases) {
        RunResult r = RunWine(SeamProbe(), {"pipe", c.name});
        ASSERT_EQ(r.status, 0) << c.name << r;
        auto f = Fields(r.out);
        EXPECT_EQ(f["ended"], "1") << c.name << r;
        EXPECT_EQ(f["last"], "Closed") << c.name << r;
        EXPECT_EQ(f["lines"], c.lines) << c.name << r;
        EXPECT_EQ(f["bytes"], c.bytes) << c.name << r;
        EXPECT_EQ(f["writer-ended"], "1") << c.name << r;
    }
}

TEST(SeamCapturePipe, FinishEndsAWaitingReaderWithManualAndAutoResetEvents) {
    // "listening": no client ever opens the pipe; "blocked": the client is
    // connected and silent, the reader is inside a pending read.
    for (const char* name : {"finish-listening-manual", "finish-listening-auto", "finish-blocked-manual",
                             "finish-blocked-auto"}) {
        RunResult r = RunWine(SeamProbe(), {"pipe", name});
        ASSERT_EQ(r.status, 0) << name << r;
        auto f = Fields(r.out);
        EXPECT_EQ(f["ended"], "1") << name << r;
        EXPECT_EQ(f["last"], "Finished") << name << r;
        if (std::string(name).find("blocked") != std::string::npos) {
            EXPECT_EQ(f["lines"], "10") << "lines read before finish were lost" << r;
            // An auto-reset event is consumed by the wait; the pipe still
            // remembers that it has finished.
            EXPECT_EQ(f["again"], "Finished") << name << r;
            EXPECT_EQ(f["writer-ended"], "1") << "closing the server end must free the writer" << r;
        }
    }
}

TEST(SeamCapturePipe, FinishHandsOutWhatIsWaitingThenFinishes) {
    // A write of 17 bytes is pending when `finish` is already set; the
    // reader takes it in 4-byte pieces (5 calls), then answers Finished.
    RunResult r = RunWine(SeamProbe(), {"pipe", "finish-drains"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.Out().find("calls=6 text=alpha\nbeta\ngamma\n|\n"), std::string::npos) << r;
    EXPECT_EQ(Fields(r.out)["last"], "Finished") << r;
}

TEST(SeamCapturePipe, ClientsWithoutDataEndAsClosed) {
    // A client that opens and closes without writing; a zero-length write
    // before a line, which must not be taken for the end.
    struct Case {
        const char* name;
        const char* lines;
    } cases[] = {{"open-close", "0"}, {"zero-length", "1"}};
    for (const auto& c : cases) {
        RunResult r = RunWine(SeamProbe(), {"pipe", c.name});
        ASSERT_EQ(r.status, 0) << c.name << r;
        auto f = Fields(r.out);
        EXPECT_EQ(f["ended"], "1") << c.name << r;
        EXPECT_EQ(f["last"], "Closed") << c.name << r;
        EXPECT_EQ(f["lines"], c.lines) << c.name << r;
    }
}

TEST(SeamCapturePipe, FinishAtAnyMomentNeverHangsOrLosesOrder) {
    // 500 rounds with random writer behaviour and `finish` timing (before the
    // reader starts, while it waits for a client, while it is blocked, after
    // the writer has gone). The probe gives every reader 10 s after finish.
    RunResult r = RunWine(SeamProbe(), {"pipe-stress", "500", "20240611"}, {.timeout = 600s});
    ASSERT_EQ(r.status, 0) << r;
    auto f = Fields(r.out);
    EXPECT_EQ(f["rounds"], "500") << r;
    EXPECT_EQ(f["hangs"], "0") << r;
    EXPECT_EQ(f["errors"], "0") << r;
    EXPECT_EQ(f["badText"], "0") << r;
    EXPECT_EQ(f["writersStuck"], "0") << r;
    EXPECT_EQ(std::stoi(f["finished"]) + std::stoi(f["closed"]), 500) << r;
}

// ---- directory listing ---------------------------------------------------------

TEST(SeamDirListing, PatternThatWouldNotFitIsRefusedWithoutOverrun) {
    // A missing folder is "path not found" (3) at every length the launcher
    // holds, past MAX_PATH too; dir + "\*.*" + terminator beyond its 4096
    // bytes is refused with 206, never cut.
    struct Case {
        const char* length;
        const char* error;
    } cases[] = {{"255", "3"}, {"256", "3"}, {"1000", "3"}, {"4095", "3"}, {"4096", "206"}, {"10000", "206"}};
    for (const auto& c : cases) {
        RunResult r = RunWine(SeamProbe(), {"list-length", c.length});
        ASSERT_EQ(r.status, 0) << r;
        auto f = Fields(r.out);
        EXPECT_EQ(f["status"], "Error") << c.length << r;
        EXPECT_EQ(f["error"], c.error) << c.length << r;
    }
}

TEST(SeamDirListing, ListsEverythingAndTellsMissingFromEmpty) {
    TestDir dir;
    dir.Write("b.jar", "b");
    dir.Write("A.jar", "a");
    dir.MakeDir("sub");
    RunResult r = RunWine(SeamProbe(), {"list", dir.WinPath()});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Out(), "status=NoMore error=0 names=./ ../ A.jar b.jar sub/ \n");
    // "." lists the current directory with the bare pattern.
    r = RunWine(SeamProbe(), {"list", "."}, {.cwd = dir.Path("sub")});
    EXPECT_EQ(r.Out(), "status=NoMore error=0 names=./ ../ \n") << r;
    // A missing directory is an error (path not found), not an empty list.
    r = RunWine(SeamProbe(), {"list", dir.WinPath("missing")});
    EXPECT_EQ(r.Out(), "status=Error error=3 names=\n") << r;
}

// ---- detached start ------------------------------------------------------------

// CreateProcessW takes lines of up to 32,767 units: a launcher deep in the
// folder tree still starts its remover and its sharing maker. A line longer
// than the launcher's own path and a switch can be (4096 bytes of path) is
// refused before anything starts.
TEST(SeamDetachedStart, LongCommandLinesStartTheCopy) {
    const struct {
        const char* length;
        bool started;
    } cases[] = {{"255", true}, {"256", true}, {"1000", true}, {"4100", true}, {"4300", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        TestDir dir;
        RunResult r = RunWineToFiles(SeamProbe(), {"detach", c.length}, {.cwd = dir.path()});
        ASSERT_EQ(r.status, 0) << r;
        auto f = Fields(r.out);
        if (!c.started) {
            EXPECT_EQ(f["started"], "0") << r;
            EXPECT_EQ(f["error"], "206") << r;
            continue;
        }
        ASSERT_EQ(f["started"], "1") << r;
        // The child runs with the switch and the process id as its two
        // arguments, the switch whole.
        ASSERT_TRUE(WaitUntil([&] { return dir.Read("detached.txt").find('\n') != std::string::npos; }, 30s));
        auto child = Fields(dir.Read("detached.txt"));
        EXPECT_EQ(child["argc"], "3");
        EXPECT_EQ(child["switch"], f["switch"]);
        EXPECT_FALSE(child["pid"].empty());
    }
}

// The copy of the launcher that outlives it (the remover) inherits none of
// its handles: an open pipe end, a log file or the caller's streams would
// otherwise stay open until it ends.
TEST(SeamDetachedStart, TheCopyInheritsNoHandle) {
    TestDir dir;
    RunResult r = RunWineToFiles(SeamProbe(), {"inherit"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r;
    auto f = Fields(r.out);
    EXPECT_EQ(f["started"], "1") << r;
    EXPECT_EQ(f["child_holds_pipe"], "0") << r;
}

// ---- the instance mutex ----------------------------------------------------------

// A mutex that exists but may not be opened (another user's) is held by a
// running instance all the same.
TEST(SeamInstanceMutex, AMutexThatCannotBeOpenedMeansAlreadyRunning) {
    RunResult r = RunWine(SeamProbe(), {"mutex-denied", "kelvora/test/DeniedMain"});
    ASSERT_EQ(r.status, 0) << r;
    auto f = Fields(r.out);
    EXPECT_EQ(f["open_error"], "5") << r;  // ERROR_ACCESS_DENIED: the case is real
    EXPECT_EQ(f["result"], "AlreadyRunning") << r;
}

// ---- registry --------------------------------------------------------------------

TEST(SeamRegistry, ReadStringAlwaysLeavesATerminatedText) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    RunResult r = RunWine(SeamProbe(), {"regread"}, {.prefix = &prefix});
    ASSERT_EQ(r.status, 0) << r;
    // value, capacity -> result, and the text left in the buffer.
    std::vector<std::string> expected = {
        "Text 260 -> 0 terminated=1 [%JAVA_HOME%\\bin]",  // unexpanded
        "Text 16 -> 0 terminated=1 [%JAVA_HOME%\\bin]",   // exactly fits with its terminator
        "Text 15 -> 1 terminated=1 []",                   // too long
        "NoTerminator 260 -> 0 terminated=1 [abcd]",      // stored without terminator
        "NoTerminator 5 -> 0 terminated=1 [abcd]",
        "NoTerminator 4 -> 1 terminated=1 []",            // no room to terminate it
        "Binary 260 -> 1 terminated=1 []",                // 300 bytes of non-text
        "Number 260 -> 1 terminated=1 []",
        "Empty 260 -> 0 terminated=1 []",
        "Missing 260 -> 1 terminated=1 []",
        "MissingKey -> -1",
    };
    EXPECT_EQ(Lines(r.out), expected) << r;
    auto written = RegQuery(prefix, "HKLM\\Software\\KelvoraSeamProbe", "Text");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->type, "REG_EXPAND_SZ");
    EXPECT_EQ(written->data, "%JAVA_HOME%\\bin");
    auto number = RegQuery(prefix, "HKLM\\Software\\KelvoraSeamProbe", "Number");
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(number->type, "REG_DWORD");
    EXPECT_EQ(number->data, "0x7");
}

// A folder the launcher uses is held through the handle it was judged by;
// another launcher may hold it at the same time; a link is described, never
// held (nor followed). On Windows the hold keeps the folder from being
// renamed or removed (no FILE_SHARE_DELETE), so no junction can take its
// place between the judgement and the use. Wine applies no share modes to
// directories (measured: while held, the folder opened for DELETE, was
// renamed and was removed), so that part is printed by the probe, not
// asserted here.
TEST(SeamHeldFolder, AFolderIsHeldThroughTheHandleItWasJudgedBy) {
    TestDir dir;
    std::filesystem::create_directories(dir.Path("folder"));
    std::filesystem::create_directories(dir.Path("elsewhere"));
    std::filesystem::create_directory_symlink(dir.Path("elsewhere"), dir.Path("link"));
    struct Case {
        const char* name;
        const char* link;
        const char* held;
        const char* secondHolder;
    } cases[] = {{"folder", "0", "1", "1"}, {"link", "1", "0", ""}};
    for (const Case& c : cases) {
        RunResult r = RunWine(SeamProbe(), {"hold", dir.WinPath(c.name)});
        ASSERT_EQ(r.status, 0) << c.name << r;
        auto f = Fields(r.out);
        EXPECT_EQ(f["opened"], "1") << c.name << r;
        EXPECT_EQ(f["link"], c.link) << c.name << r;
        EXPECT_EQ(f["held"], c.held) << c.name << r;
        EXPECT_EQ(f["second-holder"], c.secondHolder) << c.name << r;
    }
}

// ---- the console password prompt ---------------------------------------------

// Output of `cmd` run on a new pseudo-terminal (Wine makes it the program's
// console) after `input` was typed into it, escape sequences left out.
std::string OnATerminal(const std::vector<std::string>& cmd, const std::string& input) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        ::setenv("WINEPREFIX", SharedPrefix().path().c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> argv;
        for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string out;
    bool typed = false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Typed once the program has had time to set its console up.
        if (!typed && std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) {
            if (::write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) break;
            typed = true;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(40)) break;
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
        if (typed && out.find("bytes=") != std::string::npos && out.find('\n', out.find("bytes=")) != std::string::npos)
            break;
    }
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string plain;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '\x1b') {
            plain.push_back(out[i]);
            continue;
        }
        // ESC [ parameters final-letter
        std::size_t j = i + 1;
        if (j < out.size() && out[j] == '[') ++j;
        while (j < out.size() && !std::isalpha(static_cast<unsigned char>(out[j]))) ++j;
        // Wine moves the cursor over what it wrote: the gap was a space.
        if (j < out.size() && out[j] == 'C') plain.push_back(' ');
        i = j;
    }
    return plain;
}

// On a console the password comes as UTF-16 (ReadConsoleW): what is typed
// arrives as typed. Read as bytes it came in the console's code page
// (measured under Wine: "p\x84ssw\x94rd", code page 437) and was taken for
// UTF-8.
TEST(SeamSecretLine, ANonAsciiPasswordTypedOnTheConsoleArrivesAsTyped) {
    const std::string out = OnATerminal({WineLoader(), SeamProbe(), "secret-line"}, "p\xc3\xa4ssw\xc3\xb6rd\r");
    auto f = Fields(out);
    ASSERT_EQ(f["console"], "1") << out;
    EXPECT_EQ(f["length"], "10") << out;
    EXPECT_EQ(f["bytes"], "70c3a4737377c3b67264") << out;  // "pässwörd" in UTF-8
    EXPECT_EQ(out.find("p\xc3\xa4ss"), std::string::npos) << "echoed: " << out;
}

// A service account's password variable, read once: gone from the process's
// environment (what the VM and its children inherit) and from the C
// runtime's copy of it made at start-up.
TEST(SeamSecretEnv, TheVariableIsTakenOutAsItIsRead) {
    RunResult r = RunWine(SeamProbe(), {"take-secret", "KV_SEAM_PASSWORD"},
                          {.env = {{"KV_SEAM_PASSWORD", "s3cr-\xc3\xa4t"}}});
    ASSERT_EQ(r.status, 0) << r;
    auto f = Fields(r.out);
    EXPECT_NE(f["crt-before"], "(none)") << r;  // the runtime had its copy
    EXPECT_EQ(f["taken"], "8") << r;
    EXPECT_EQ(f["value"], "s3cr-\xc3\xa4t") << r;
    EXPECT_EQ(f["process-after"], "(none)/203") << r;  // ERROR_ENVVAR_NOT_FOUND
    EXPECT_EQ(f["crt-after"], "(none)") << r;
    EXPECT_EQ(f["in-block"], "0") << r;
}

// ---- the per-user cache folder ----------------------------------------------

// The cache folder's levels (%LOCALAPPDATA%\Kelvora and the application's
// folder in it) hold sharing archives the VM maps and the job that names
// the library the maker loads: each is judged as a private folder is. Wine
// keeps no security descriptor of a file: it shows the Unix owner and mode
// bits as the owner and DACL, so the planted folders are made from Linux.
TEST(SeamCacheFolder, ALevelSomeoneElseCouldWriteIntoIsRefused) {
    TestDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string& base)> plant;
        bool usable;
    } cases[] = {
        {"nothing there yet", [](const std::string&) {}, true},
        {"our own folders", [](const std::string& base) {
             fs::create_directories(base + "/Kelvora/app");
             fs::permissions(base + "/Kelvora", fs::perms::owner_all);
             fs::permissions(base + "/Kelvora/app", fs::perms::owner_all | fs::perms::group_read);
         }, true},
        {"the top level open to everyone", [](const std::string& base) {
             fs::create_directories(base + "/Kelvora");
             fs::permissions(base + "/Kelvora", fs::perms::all);
         }, false},
        {"the application's level writable by others", [](const std::string& base) {
             fs::create_directories(base + "/Kelvora/app");
             fs::permissions(base + "/Kelvora/app", fs::perms::owner_all | fs::perms::others_all);
         }, false},
        {"the top level made by another account", [](const std::string& base) {
             fs::create_directories(base + "/Kelvora");
             ASSERT_EQ(::chown((base + "/Kelvora").c_str(), 65534, static_cast<gid_t>(-1)), 0);
         }, false},
        {"a link in the application's place", [](const std::string& base) {
             fs::create_directories(base + "/Kelvora");
             fs::create_directories(base + "/elsewhere");
             fs::create_directory_symlink(base + "/elsewhere", base + "/Kelvora/app");
         }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "base" + std::to_string(n++);
        dir.MakeDir(base);
        c.plant(dir.Path(base));
        RunResult r = RunWine(SeamProbe(), {"cache", dir.WinPath(base), "app"});
        ASSERT_EQ(r.status, 0) << r;
        auto f = Fields(r.out);
        if (!c.usable) {
            EXPECT_EQ(f["cache-length"], "0") << r;
            EXPECT_EQ(f["cache"], "") << r;
            continue;
        }
        EXPECT_EQ(f["cache"], dir.WinPath(base) + "\\Kelvora\\app\\") << r;
        // What was made is private; asked again, it is taken.
        for (const char* level : {"/Kelvora", "/Kelvora/app"}) {
            const auto perms = fs::status(dir.Path(base) + level).permissions();
            EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_all), fs::perms::none) << level;
        }
        r = RunWine(SeamProbe(), {"cache", dir.WinPath(base), "app"});
        EXPECT_EQ(Fields(r.out)["cache"], dir.WinPath(base) + "\\Kelvora\\app\\") << r;
    }
}

// ---- the instance channel's label --------------------------------------------

// The channel carries the serving process's integrity level as a
// no-write-up label, so a start of a lower level cannot hand arguments to
// it (Wine runs programs at the high level of an elevated administrator).
TEST(SeamInstanceChannel, ThePipeCarriesTheServersIntegrityLevel) {
    RunResult r = RunWine(SeamProbe(), {"channel-label", "kv-label-test"});
    ASSERT_EQ(r.status, 0) << r;
    auto f = Fields(r.out);
    ASSERT_EQ(f["opened"], "1/0") << r;
    ASSERT_EQ(f["connected"], "1") << r;
    EXPECT_EQ(f["label-read"], "0") << r;
    EXPECT_NE(f["process-level"], "-1") << r;
    EXPECT_EQ(f["label-level"], f["process-level"]) << r;
    EXPECT_EQ(f["label-mask"], "1") << r;  // SYSTEM_MANDATORY_LABEL_NO_WRITE_UP
}

// ---- the service manager's optional configuration ---------------------------

// The failure-actions request carries exactly the configured actions, delays
// and reset period (no reboot message, no command). What Wine's manager does
// with each optional configuration, as the seam tells it: the failure
// actions taken but not kept (ERROR_INVALID_LEVEL when read back), the
// failure-actions flag and the delayed start refused (ERROR_INVALID_LEVEL),
// the pre-shutdown time-out kept; a missing handle refused.
TEST(SeamServiceConfig, FailureActionsRequestAndWhatTheManagerKeeps) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    struct Case {
        std::vector<std::string> args;  // NAME RESET [TYPE DELAY]...
        std::string request;            // the request's lines
    } cases[] = {
        {{"KvRecoveryThree", "86400", "1", "10000", "1", "60000", "0", "0"},
         "reset=86400 count=3 reboot=null command=null actions=own\naction1=1/10000\naction2=1/60000\naction3=0/0\n"},
        {{"KvRecoveryOne", "0", "1", "0"}, "reset=0 count=1 reboot=null command=null actions=own\naction1=1/0\n"},
        {{"KvRecoveryNone", "3600"}, "reset=3600 count=0 reboot=null command=null actions=null\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args{"recovery"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunWine(SeamProbe(), args, {.prefix = &prefix});
        ASSERT_EQ(r.status, 0) << r;
        const std::string out = NormalizeNewlines(r.out);
        EXPECT_EQ(out.substr(0, c.request.size()), c.request) << out;
        const auto fields = Fields(out);
        const auto field = [&](const std::string& key) {
            const auto it = fields.find(key);
            return it == fields.end() ? std::string("(none)") : it->second;
        };
        EXPECT_EQ(field("actions"), "NotKept") << out;
        EXPECT_EQ(field("flag"), "Failed") << out;
        EXPECT_EQ(field("flag-error"), "124") << out;
        EXPECT_EQ(field("delayed"), "Failed") << out;
        EXPECT_EQ(field("delayed-error"), "124") << out;
        EXPECT_EQ(field("preshutdown"), "Kept") << out;
        EXPECT_EQ(field("null-handle"), "Failed") << out;
        EXPECT_EQ(field("null-handle-error"), "6") << out;
    }
}

}  // namespace
}  // namespace kvtest
