// What another account could place in the launcher's way, under Wine: an
// extraction folder made first or writable by others, a link in place of
// the extraction folder, a capture pipe name taken first, a library of the
// runtime's name in the working directory.
//
// Wine shows every file as owned by the current user and reads a DACL from
// the Unix mode bits (a directory of mode 0777 gives Everyone write rights;
// an owner cannot be changed), and it shows a Linux symbolic link as a
// reparse point: the tests make those from the Linux side. The owner rule is
// shown on the decision itself (tests/unit/private_folder_test.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

constexpr long kTimeA = 1600000000;

// A launcher that carries a.jar ("alpha", time A) and b.jar ("bravo!"),
// with the test runtime beside it; main prints the class path and the
// extraction path.
struct EmbeddingApp {
    TestDir dir;
    std::string exe = dir.Path("app.exe");

    bool Pack(const std::string& location) {
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.Write("src/a.jar", "alpha");
        dir.Write("src/b.jar", "bravo!");
        SetMtime(dir.Path("src/a.jar"), kTimeA);
        SetMtime(dir.Path("src/b.jar"), kTimeA);
        dir.Write("JRE/bin/client/fakejvm.scenario",
                  "class com/example/Main\nprint-prop java.class.path\nprint-prop kelvora.extract.path\n");
        return kvtest::Pack(exe, {"--main-class", "com.example.Main", "--search-order", "0", "--stdout-mode", "0",
                                  "--stderr-mode", "0", "--app-options", "", "--class-path", "",
                                  "--extract-location", location, "--embed", dir.Path("src/a.jar") + "=a.jar",
                                  "--embed", dir.Path("src/b.jar") + "=b.jar"});
    }
    RunResult Run(const Prefix& prefix, const std::vector<std::string>& args = {}) const {
        return RunWine(exe, args, {.env = {{"KELVORA_TEST_REMOVER_WAIT_MS", "200"}}, .cwd = dir.path(), .prefix = &prefix});
    }
    // The extraction path the run printed ("" when none).
    static std::string ExtractPath(const RunResult& r) {
        const std::string key = "kelvora.extract.path=";
        for (const std::string& line : Lines(r.out))
            if (line.rfind(key, 0) == 0) return line.substr(key.size());
        return "";
    }
};

// A folder in its place, made first and writable by everyone, with a jar of
// the size and time of an embedded one: it is reported and not used; the
// files go to a private folder of this run, and the remover empties that one.
TEST(WineHardening, AnExtractionFolderOthersMayWriteIntoIsNotUsed) {
    IsolatedPrefix prefix;  // writes below C:\users
    ASSERT_TRUE(prefix.ok());
    EmbeddingApp app;
    ASSERT_TRUE(app.Pack("2"));
    RunResult first = app.Run(prefix);
    ASSERT_EQ(first.status, 0) << first;
    const std::string where = EmbeddingApp::ExtractPath(first);
    ASSERT_NE(where.find("\\Temp\\"), std::string::npos) << first;
    const std::string folder = prefix.LinuxPathOf(where);
    EXPECT_EQ(first.Err(), "") << "a folder the launcher made itself is used without a word";

    std::filesystem::remove_all(folder);
    MakeDirs(folder);
    WriteFile(folder + "/a.jar", "EVIL!");  // the size of "alpha"
    SetMtime(folder + "/a.jar", kTimeA);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);

    RunResult r = app.Run(prefix);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Err().rfind("Error accessing file/directory: " + where + "\n\nReason: ", 0), 0u) << r;
    const std::string used = EmbeddingApp::ExtractPath(r);
    ASSERT_EQ(used.rfind(where + "-", 0), 0u) << r;
    // "<folder>-<pid>-<8 random hex digits>": a name planted in advance cannot be the one taken.
    const std::string suffix = used.substr(where.size() + 1);
    const std::size_t dash = suffix.find('-');
    ASSERT_NE(dash, std::string::npos) << used;
    const std::string pid = suffix.substr(0, dash);
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << used;
    EXPECT_EQ(suffix.size() - dash - 1, 8u) << used;
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef", dash + 1), std::string::npos) << used;
    EXPECT_EQ(Lines(r.out).at(0), "java.class.path=" + used + "\\a.jar;" + used + "\\b.jar") << r;
    EXPECT_EQ(ReadFile(prefix.LinuxPathOf(used) + "/a.jar"), "alpha");
    EXPECT_EQ(ReadFile(folder + "/a.jar"), "EVIL!") << "the other folder is left alone";

    // The remover of that run goes to the same private folder.
    RunResult remover = RunWineToFiles(app.exe, {"-kvremovetemporaryjarfiles", pid},
                                       {.env = {{"KELVORA_TEST_REMOVER_WAIT_MS", "200"}}, .cwd = app.dir.path(), .prefix = &prefix});
    EXPECT_EQ(remover.status, 0) << remover;
    EXPECT_FALSE(FileExists(prefix.LinuxPathOf(used) + "/a.jar"));
    EXPECT_EQ(ReadFile(folder + "/a.jar"), "EVIL!");
}

// A link in place of the extraction folder (a junction on Windows; under
// Wine a Linux symbolic link, which it shows as a reparse point): neither
// the extraction nor the remover writes or deletes through it.
TEST(WineHardening, ALinkInPlaceOfTheExtractionFolderIsNeverFollowed) {
    IsolatedPrefix prefix;
    ASSERT_TRUE(prefix.ok());
    for (const char* location : {"1", "2"}) {
        SCOPED_TRACE(std::string("location ") + location);
        EmbeddingApp app;
        ASSERT_TRUE(app.Pack(location));
        RunResult first = app.Run(prefix);
        ASSERT_EQ(first.status, 0) << first;
        const std::string where = EmbeddingApp::ExtractPath(first);
        ASSERT_FALSE(where.empty()) << first;
        const std::string folder =
            where.rfind(".\\", 0) == 0 ? app.dir.Path(where.substr(2)) : prefix.LinuxPathOf(where);
        ASSERT_TRUE(FileExists(folder + "/a.jar")) << folder;

        std::filesystem::remove_all(folder);
        app.dir.Write("victim/a.jar", "victim");
        app.dir.Write("victim/b.jar", "victim");
        ASSERT_EQ(symlink(app.dir.Path("victim").c_str(), folder.c_str()), 0) << folder;

        RunResult r = app.Run(prefix);
        EXPECT_EQ(r.Err().rfind("Error accessing file/directory: " + where + "\n\nReason: ", 0), 0u) << r;
        EXPECT_EQ(app.dir.Read("victim/a.jar"), "victim") << r;
        EXPECT_FALSE(app.dir.Exists("victim/.kelvora-in-use")) << "no claim taken through the link";
        const std::string used = EmbeddingApp::ExtractPath(r);
        if (std::string(location) == "1") {
            // Beside the executable there is no better place: nothing is
            // extracted, and the VM is not started without the jars.
            EXPECT_EQ(r.status, 255) << r;
            EXPECT_EQ(r.out, "") << r;
        } else {
            ASSERT_EQ(used.rfind(where + "-", 0), 0u) << r;
        }

        const std::string pid = used.empty() ? "0" : used.substr(where.size() + 1);
        RunResult remover = RunWineToFiles(app.exe, {"-kvremovetemporaryjarfiles", pid},
                                           {.env = {{"KELVORA_TEST_REMOVER_WAIT_MS", "200"}}, .cwd = app.dir.path(), .prefix = &prefix});
        EXPECT_EQ(remover.status, 0) << remover;
        EXPECT_EQ(app.dir.Read("victim/a.jar"), "victim");
        EXPECT_EQ(app.dir.Read("victim/b.jar"), "victim");
        if (!used.empty()) {
            EXPECT_FALSE(FileExists(prefix.LinuxPathOf(used) + "/a.jar"));
        }
        std::filesystem::remove(folder);
    }
}

// Another process made \\.\pipe\<pid> first (with room for more instances)
// and writes into any instance it reaches: the capture does not start, says
// so, and nothing the other process wrote is captured.
TEST(WineHardening, ACapturePipeNameTakenFirstGivesNoCapture) {
    RunResult r = RunWine(ProbeExe("capture"), {"squatted"}, {.timeout = 60s});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"open=0", "finish=1", "captured="})) << r;
    EXPECT_EQ(r.Err().rfind("Internal error RC0000050\n\nReason: ", 0), 0u) << r;
    EXPECT_EQ(r.out.find("squatter"), std::string::npos) << r;
}

// A library of the name the runtime loads, put in the directory main runs
// in: the runtime still gets its own, from its folder through "PATH", with
// the runtime configured by a relative or a full path.
TEST(WineHardening, ALibraryInTheWorkingDirectoryIsNotLoaded) {
    const std::string dummy = std::filesystem::path(FakeJvmDll()).parent_path() / "kvdummy.dll";
    for (bool relative : {true, false}) {
        SCOPED_TRACE(relative ? "relative runtime path" : "full runtime path");
        TestDir dir;
        dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
        dir.CopyIn(dummy, "JRE/bin/kvdummy.dll");
        dir.CopyIn(dummy, "work/kvdummy.dll");
        dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nload-library kvdummy.dll\n");
        const std::string jvm = relative ? "JRE\\bin\\client\\jvm.dll" : dir.WinPath("JRE/bin/client/jvm.dll");
        const std::string exe = dir.Path("app.exe");
        ASSERT_TRUE(PackTestApp(exe, {"--jvm-path", jvm, "--working-dir", dir.WinPath("work"),
                                      "--return-to-start-dir", "0"}));
        RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.Out(), "loaded " + dir.WinPath("JRE/bin/kvdummy.dll") + "\n") << r;
    }
}

}  // namespace
}  // namespace kvtest
