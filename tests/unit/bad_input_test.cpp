// Bad input to the Linux launcher, row by row. The launcher of this build
// tree runs as a real process with a payload made here (BuildPayload and
// hand-made archive blobs that the builder would refuse): each row must end
// with the documented message and status, never a crash, and nothing may be
// written outside the extraction directory or half-written inside it. Rows
// that need the Java VM use the installed OpenJDK. The class path rows at
// the end run in this process, under the sanitizers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "common/payload.h"
#include "common/settings_table.h"
#include "jvm/options.h"
#include "state/settings.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr const char* kJdk = "/usr/lib/jvm/java-17-openjdk-amd64";
constexpr const char* kCorrupt = "Internal error RC000007";
constexpr const char* kNoRuntime = "Unable to locate suitable Java Runtime Environment on this machine.";
constexpr int kFailed = 255;  // -1

std::string JvmLibrary() { return std::string(kJdk) + "/lib/server/libjvm.so"; }

// The Linux launcher of the build tree this test binary belongs to.
fs::path LauncherStub() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path() / "src" / "launcher" / "kelvora";
}

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path& path) {
    const Bytes b = ReadAll(path);
    return std::string(b.begin(), b.end());
}

void WriteAll(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every path below `root`, relative, sorted.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Archive blobs --------------------------------------------------------

void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

constexpr uint64_t kTime = 0x01D9ABCD12345678ULL;

// One entry; `declared` is the length field, the contents are what follows.
Bytes Entry(const std::string& name, const std::string& contents, uint32_t declared) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    Put32(b, static_cast<uint32_t>(kTime));
    Put32(b, static_cast<uint32_t>(kTime >> 32));
    Put32(b, declared);
    b.insert(b.end(), contents.begin(), contents.end());
    return b;
}
Bytes Entry(const std::string& name, const std::string& contents) {
    return Entry(name, contents, static_cast<uint32_t>(contents.size()));
}

Bytes Archive(int32_t count, const std::vector<Bytes>& entries) {
    Bytes b;
    Put32(b, static_cast<uint32_t>(count));
    for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
    return b;
}

// ---- Running a packed launcher --------------------------------------------

struct Outcome {
    int status = -1;
    std::string out, err;
};

class LinuxLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(LauncherStub())) GTEST_SKIP() << "launcher not built: " << LauncherStub();
        char pattern[] = "/tmp/kv-bad-input-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* d : {"app", "start", "run"}) fs::create_directory(root_ / d);
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    fs::path app() const { return root_ / "app"; }
    fs::path start() const { return root_ / "start"; }
    // The per-user folder of extraction location 2, in the user's cache.
    fs::path temp() const { return root_ / "cache" / "kelvora"; }

    // The shipped table, with no runtime to be found unless a row says so.
    static std::map<unsigned, std::string> BaseTable() {
        std::map<unsigned, std::string> t;
        for (std::size_t i = 0; i < kSettingCount; ++i) t[kSettings[i].id] = kSettings[i].shipped;
        t[kRuntimePath] = "jre/lib/server/libjvm.so";
        t[kSearchOrder] = "0";
        t[kExtractLocation] = "0";
        return t;
    }

    // app/kelvora: the stub with the table and archive appended.
    void Pack(const std::map<unsigned, std::string>& table, const Bytes& archive) {
        Bytes file = ReadAll(LauncherStub());
        const Bytes payload = BuildPayload(table, archive, file.size());
        ASSERT_FALSE(payload.empty());
        file.insert(file.end(), payload.begin(), payload.end());
        const fs::path exe = app() / "kelvora";
        std::ofstream(exe, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        fs::permissions(exe, fs::perms::owner_all);
    }

    // Runs app/kelvora from start/ with JAVA_HOME unset unless `env` sets it.
    Outcome Launch(const std::vector<std::string>& args = {},
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
        const fs::path outPath = root_ / "stdout", errPath = root_ / "stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            if (chdir(start().c_str()) != 0) _exit(126);
            unsetenv("JAVA_HOME");
            unsetenv("CLASSPATH");
            unsetenv("JAVA_TOOL_OPTIONS");
            unsetenv("_JAVA_OPTIONS");
            unsetenv("JDK_JAVA_OPTIONS");
            setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
            setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            const std::string exe = (app() / "kelvora").string();
            std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        Outcome r;
        int wstatus = 0;
        // A hang is a failure too: the Java VM rows get two minutes.
        for (int waited = 0; waitpid(pid, &wstatus, WNOHANG) == 0; waited += 50) {
            if (waited > 120000) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                ADD_FAILURE() << "the launcher did not end within two minutes";
                break;
            }
            usleep(50000);
        }
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = ReadText(outPath);
        r.err = ReadText(errPath);
        return r;
    }

    fs::path root_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Archives -------------------------------------------------------------

struct ArchiveRow {
    const char* what;
    Bytes archive;
    int location;  // extraction location 0, 1 or 2
};

// A damaged or unsafe archive is reported once as a corrupt archive, nothing
// at all is written (not even its sound entries), the class path keeps its
// configured entries, and the launch goes on to the runtime search.
TEST_F(LinuxLauncher, CorruptArchivesWriteNothingAndTheLaunchGoesOn) {
    const std::string absolute = (root_ / "absolute.jar").string();
    const Bytes good = Entry("good.jar", "PK good");
    const std::vector<ArchiveRow> rows = {
        {"two bytes, too short for the count", Bytes{1, 0}, 0},
        {"truncated inside an entry's header", Archive(1, {Bytes(good.begin(), good.begin() + 12)}), 0},
        {"truncated inside the contents", Archive(1, {Entry("a.jar", "abc", 10)}), 1},
        {"the second entry cut short", Archive(2, {good, Entry("b.jar", "xy", 3)}), 0},
        {"count past the end", Archive(3, {good}), 1},
        {"count of 2^31 - 1", Archive(0x7FFFFFFF, {good}), 2},
        {"negative count", Archive(-1, {good}), 0},
        {"the most negative count", Archive(INT32_MIN, {}), 2},
        {"entry length past the end", Archive(1, {Entry("a.jar", "abc", 0xFFFFFFF0u)}), 0},
        {"name of 272 bytes", Archive(1, {Entry(std::string(272, 'n'), "x")}), 0},
        {"name of 4 KB", Archive(1, {Entry(std::string(4096, 'n'), "x")}), 1},
        {"name without its terminator", [] { Bytes b; Put32(b, 1); b.insert(b.end(), 300, 'n'); return b; }(), 0},
        {"empty name", Archive(2, {good, Entry("", "x")}), 0},
        {"parent directory", Archive(2, {good, Entry("../escaped.jar", "x")}), 1},
        {"parent directory written with '\\'", Archive(1, {Entry("..\\escaped.jar", "x")}), 1},
        {"absolute name", Archive(1, {Entry(absolute, "x")}), 2},
    };
    for (const ArchiveRow& row : rows) {
        SCOPED_TRACE(row.what);
        auto table = BaseTable();
        table[kExtractLocation] = std::to_string(row.location);
        Pack(table, row.archive);
        const std::vector<std::string> appBefore = Tree(app()), tempBefore = Tree(temp());
        const Outcome r = Launch();
        EXPECT_EQ(r.status, kFailed) << r.err;
        EXPECT_EQ(r.err.find(kCorrupt), r.err.rfind(kCorrupt)) << "reported once: " << r.err;
        EXPECT_TRUE(Has(r.err, kCorrupt)) << r.err;
        EXPECT_TRUE(Has(r.err, kNoRuntime)) << r.err;
        EXPECT_EQ(Tree(app()), appBefore);
        EXPECT_EQ(Tree(temp()), tempBefore);
        EXPECT_EQ(Tree(start()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(root_ / "escaped.jar"));
        EXPECT_FALSE(fs::exists(absolute));
    }
}

// A sound archive whose path would not fit the launcher's buffers: that path
// is reported with the file-access message, not as a damaged archive, and
// nothing is written.
TEST_F(LinuxLauncher, AFolderNameLongerThanAFolderMayBeIsReportedWithIt) {
    // The stored main class and the digest make a name of more than 255
    // characters, which no folder can have: named whole, never cut.
    auto table = BaseTable();
    table[kExtractLocation] = "1";
    table[kMainClass] = std::string(250, 'C');
    const Bytes archive = Archive(1, {Entry("a.jar", "x")});
    Pack(table, archive);
    const std::vector<std::string> appBefore = Tree(app());
    const Outcome r = Launch();
    EXPECT_EQ(r.status, kFailed) << r.err;
    char folder[4096];
    EXPECT_FALSE(ContentFolderName(table[kMainClass].c_str(), archive.data(), static_cast<uint32_t>(archive.size()),
                                   folder, sizeof folder));
    ASSERT_GT(std::strlen(folder), 255u);
    EXPECT_TRUE(Has(r.err, "Error accessing file/directory: ./" + std::string(folder) + "\n")) << r.err;
    EXPECT_FALSE(Has(r.err, kCorrupt)) << r.err;
    // The run ends there: no runtime is looked for without the jars.
    EXPECT_FALSE(Has(r.err, kNoRuntime)) << r.err;
    EXPECT_EQ(Tree(app()), appBefore);
}

// The rows above fail for the archive's sake: the same launcher with a sound
// archive writes it whole and reports nothing about it.
TEST_F(LinuxLauncher, ASoundArchiveIsWrittenWhole) {
    for (int location : {0, 1, 2}) {
        SCOPED_TRACE(location);
        auto table = BaseTable();
        table[kExtractLocation] = std::to_string(location);
        // The last entry's path passes 272 bytes, the launcher's limit before.
        const std::string deep = std::string(250, 'd') + ".jar";
        const Bytes archive = Archive(
            3, {Entry("good.jar", "PK good"), Entry(std::string(150, 'n') + ".jar", ""), Entry(deep, "deep")});
        Pack(table, archive);
        const Outcome r = Launch();
        EXPECT_EQ(r.status, kFailed) << r.err;
        EXPECT_FALSE(Has(r.err, "Internal error")) << r.err;
        EXPECT_TRUE(Has(r.err, kNoRuntime)) << r.err;
        char folder[300];
        ContentFolderName(table[kMainClass].c_str(), archive.data(), static_cast<uint32_t>(archive.size()), folder,
                          sizeof folder);
        const fs::path dir = location == 0 ? app() : location == 1 ? app() / folder : temp() / folder;
        EXPECT_EQ(ReadText(dir / "good.jar"), "PK good");
        EXPECT_TRUE(fs::exists(dir / (std::string(150, 'n') + ".jar")));
        EXPECT_EQ(ReadText(dir / deep), "deep");
    }
}

// ---- Runtime location and the working directory ---------------------------

// JAVA_HOME is read whole, quotes left out, up to 4095 characters: a value
// past the classic 260 that names the JDK finds it; a longer one is passed
// over, never cut into another path.
TEST_F(LinuxLauncher, ALongJavaHomeIsReadWholeAndAnOverlongOneFindsNothing) {
    struct Row {
        std::size_t length;
        bool found;
    } rows[] = {{400, true}, {5000, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        std::string home = "\"" + std::string(kJdk);
        while (home.size() < row.length - 1) home += "/.";  // still names the JDK
        home.resize(row.length - 1);
        home += "\"";
        auto table = BaseTable();
        table[kSearchOrder] = "5";
        Pack(table, Bytes{0});
        const Outcome r = Launch({}, {{"JAVA_HOME", home}});
        EXPECT_EQ(r.out, "");
        if (row.found) {
            // The candidate line names the whole home; the JDK's layout below
            // it is the runtime.
            const std::string whole = home.substr(1, home.size() - 2);
            EXPECT_EQ(r.err.rfind(whole + "/jre/lib/amd64/server/libjvm.so\n", 0), 0u) << r.err;
            EXPECT_FALSE(Has(r.err, kNoRuntime)) << r.err;
        } else {
            // The candidate's line: the first 4095 characters less the
            // quote, then the library's place; it does not fit and is not
            // tried, nor are the JDK layouts below it.
            const std::string kept = home.substr(1, 4094);
            EXPECT_EQ(r.status, kFailed) << r.err;
            EXPECT_EQ(r.err, kept + "/jre/lib/amd64/server/libjvm.so\n" + kNoRuntime + "\n");
        }
    }
}

struct WorkingDirRow {
    const char* what;
    std::function<std::string(const fs::path& root)> make;  // the directory setting
};

// The early working-directory step runs before the runtime search: a
// directory that cannot be entered is reported with its name and the start
// fails with -1.
TEST_F(LinuxLauncher, AWorkingDirectoryThatCannotBeEnteredEndsTheStart) {
    const std::vector<WorkingDirRow> rows = {
        {"a file", [](const fs::path& root) { WriteAll(root / "start" / "file.txt", "x"); return (root / "start" / "file.txt").string(); }},
        {"missing", [](const fs::path& root) { return (root / "missing" / "dir").string(); }},
        {"5000 characters", [](const fs::path& root) { return root.string() + "/" + std::string(5000, 'w'); }},
    };
    for (const WorkingDirRow& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dir = row.make(root_);
        auto table = BaseTable();
        table[kWorkingDirectory] = dir;
        table[kEarlyWorkingDir] = "1";
        Pack(table, Bytes{0});
        const Outcome r = Launch();
        EXPECT_EQ(r.status, kFailed) << r.err;
        EXPECT_TRUE(Has(r.err, "Error accessing file/directory: " + dir.substr(0, 3000))) << r.err.substr(0, 300);
        EXPECT_FALSE(Has(r.err, kNoRuntime)) << "the search never ran";
    }
}

// ---- Rows with the Java VM --------------------------------------------------

class LinuxLauncherWithJava : public LinuxLauncher {
protected:
    void SetUp() override {
        LinuxLauncher::SetUp();
        if (IsSkipped()) return;
        if (!fs::exists(JvmLibrary())) GTEST_SKIP() << "no Java runtime at " << JvmLibrary();
    }
    std::map<unsigned, std::string> JavaTable() {
        auto table = BaseTable();
        table[kRuntimePath] = JvmLibrary();
        return table;
    }
};

// A settings file value of 10 000 characters is cut to 1023: an option that
// lies beyond the cut never reaches the VM, which starts.
TEST_F(LinuxLauncherWithJava, ASettingsFileValueOf10000CharactersIsCutTo1023) {
    std::string value = "-Dkv.pad=" + std::string(1023 - 9, 'p');
    value += " -XX:+KvNoSuchOption";
    value += std::string(10000 - value.size(), 'q');
    ASSERT_EQ(value.size(), 10000u);
    WriteAll(app() / "app.ini", "[Application Configuration]\nJvmOptions=" + value + "\n");
    auto table = JavaTable();
    table[kSettingsFile] = "app.ini";
    table[kClassPath] = "";
    Pack(table, Bytes{0});
    const Outcome r = Launch();
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_TRUE(Has(r.err, "Error locating class: com/example/Main")) << r.err;
    EXPECT_FALSE(Has(r.err, "Unable to create JVM instance")) << r.err;

    // The control: the same option within the first 1023 characters stops
    // the VM.
    WriteAll(app() / "app.ini", "[Application Configuration]\nJvmOptions=-XX:+KvNoSuchOption " + value + "\n");
    const Outcome control = Launch();
    EXPECT_EQ(control.status, kFailed);
    EXPECT_TRUE(Has(control.err, "Unable to create JVM instance using " + JvmLibrary())) << control.err;
}

// A class path of 50 000 entries reaches the VM whole; the VM starts and the
// missing main class is reported.
TEST_F(LinuxLauncherWithJava, AClassPathOf50000EntriesStartsTheVm) {
    std::string classPath;
    for (int i = 0; i < 50000; ++i) classPath += "lib/entry" + std::to_string(i) + ".jar;";
    auto table = JavaTable();
    table[kClassPath] = classPath;
    Pack(table, Bytes{0});
    const Outcome r = Launch();
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_TRUE(Has(r.err, "Error locating class: com/example/Main")) << r.err;
}

// ---- The class path in this process ----------------------------------------

class ClassPathBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-classpath-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        old_ = fs::current_path();
        fs::current_path(dir_);
        ResetSettings();
    }
    void TearDown() override {
        ResetSettings();
        fs::current_path(old_);
        std::error_code ec;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, fs::perm_options::replace, ec);
        fs::remove_all(dir_, ec);
    }
    // The option string for a class path setting, and what was reported.
    bool Assemble(const std::string& classPath, std::string* options, std::string* reported) {
        ReplaceSettingText(kJvmOptions, "-Xmx1m");
        ReplaceSettingText(kClassPath, classPath.c_str());
        ::testing::internal::CaptureStderr();
        const bool ok = AssembleJvmOptions();
        *reported = ::testing::internal::GetCapturedStderr();
        *options = SettingText(kJvmOptions);
        return ok;
    }
    // Entries reach the VM absolute; user.dir follows the class path.
    std::string Abs(const std::string& relative) const { return dir_.string() + "/" + relative; }
    std::string UserDir() const { return " \"-Duser.dir=" + dir_.string() + "\""; }
    fs::path dir_, old_;
};

TEST_F(ClassPathBadInput, FiftyThousandEntriesReachTheOptionWhole) {
    std::string setting, expected;
    for (int i = 0; i < 50000; ++i) {
        const std::string entry = "lib\\entry" + std::to_string(i) + ".jar";
        setting += entry + ";;";
        expected += (i ? ":" : "") + Abs("lib/entry" + std::to_string(i) + ".jar");
    }
    std::string options, reported;
    ASSERT_TRUE(Assemble(setting, &options, &reported));
    EXPECT_EQ(reported, "");
    EXPECT_EQ(options, "-Xmx1m \"-Djava.class.path=" + expected + "\"" + UserDir());
    ArgVector args = SplitArguments(options.c_str());
    ASSERT_EQ(args.count, 3);
    EXPECT_EQ(std::string(args.items[1]), "-Djava.class.path=" + expected);
    FreeArguments(args);
}

// Entries that name no directory go in (made absolute); a directory that cannot
// be listed stops the start with the listing error. Links back to a
// directory being listed are not followed again: each archive appears once
// per way down to it, and the listing ends (two such links used to make it
// exponential, one ran until the path no longer fitted).
TEST_F(ClassPathBadInput, MissingUnreadableAndLoopingDirectories) {
    std::string options, reported;
    ASSERT_TRUE(Assemble("missing/;missing/sub;also missing.jar;%KV_BAD_INPUT_UNSET%dir", &options, &reported));
    EXPECT_EQ(options, "-Xmx1m \"-Djava.class.path=" + Abs("missing/") + ":" + Abs("missing/sub") + ":" +
                           Abs("also missing.jar") + ":" + Abs("dir") + "\"" + UserDir());
    EXPECT_EQ(reported, "");

    fs::create_directory("locked");
    WriteAll("locked/a.jar", "x");
    fs::permissions("locked", fs::perms::none, fs::perm_options::replace);
    DIR* probe = opendir("locked");
    const bool listable = probe != nullptr;  // the superuser lists it anyway
    if (probe) closedir(probe);
    const bool ok = Assemble("first.jar;locked", &options, &reported);
    if (listable) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(options, "-Xmx1m \"-Djava.class.path=" + Abs("first.jar") + ":" + Abs("locked") + ":" +
                               Abs("locked/a.jar") + "\"" + UserDir());
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(options, "-Xmx1m");  // unchanged
        EXPECT_EQ(reported.rfind("Internal error RC000001\n\nReason: ", 0), 0u) << reported;
    }
    fs::permissions("locked", fs::perms::owner_all, fs::perm_options::replace);

    fs::create_directory("loop");
    WriteAll("loop/a.jar", "x");
    fs::create_directory_symlink(".", "loop/self");
    fs::create_directory_symlink(".", "loop/twin");
    fs::create_directory("loop/sub");
    WriteAll("loop/sub/b.jar", "x");
    fs::create_directory_symlink("..", "loop/sub/up");
    fs::create_directory("elsewhere");
    WriteAll("elsewhere/c.jar", "x");
    fs::create_directory_symlink("../../elsewhere", "loop/sub/shared");
    fs::create_directory_symlink("../elsewhere", "loop/shared");
    ASSERT_TRUE(Assemble("loop", &options, &reported)) << reported;
    // A directory reached by two different ways that are no cycle is listed
    // on both.
    EXPECT_EQ(options, "-Xmx1m \"-Djava.class.path=" + Abs("loop") + ":" + Abs("loop/a.jar") + ":" +
                           Abs("loop/shared/c.jar") + ":" + Abs("loop/sub/b.jar") + ":" + Abs("loop/sub/shared/c.jar") +
                           "\"" + UserDir());
    EXPECT_EQ(reported, "");
}

}  // namespace
}  // namespace kv
