// The real-Java suite's harness: packs Linux launchers with kelvora-pack and
// runs them (or the stop host) against the installed OpenJDK.
//
// Every run gets a clean environment: PATH=/usr/bin:/bin, LANG=C.UTF-8,
// HOME and XDG_RUNTIME_DIR inside the test's own folder (so extraction
// folders and instance locks never meet another run's), JAVA_HOME the JDK the
// build used. RunOptions::env adds, replaces or (with std::nullopt) removes
// variables. Output goes to files, so a run never blocks on a full pipe; a run
// that outlives its time-out is killed with its whole process group.
//
// Paths compiled in by tests/jvm/CMakeLists.txt:
//   KV_JVM_PACK      kelvora-pack
//   KV_JVM_STUB      the Linux launcher stub
//   KV_JVM_STOPHOST  the stop host (see stop_host.cpp)
//   KV_JVM_JARS      folder of the compiled test applications (probe.jar, liba.jar, libb.jar)
//   KV_JVM_JDK       the JDK
// KVTEST_KEEP=1 leaves each test's folder in place and prints its path.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace jvmtest {

std::string JdkHome();
std::string Jar(const std::string& name);  // a compiled test application
std::string StopHost();
std::string RealPath(const std::string& path);

// A fresh folder for one test, removed at the end.
class TestDir {
public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    const std::string& path() const { return path_; }
    std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
    // Creates the folder (and its parents) below this one; returns its path.
    std::string MakeDir(const std::string& relative) const;
    std::string Write(const std::string& relative, const std::string& text) const;
    std::string Copy(const std::string& from, const std::string& relative) const;
    std::string Link(const std::string& target, const std::string& relative) const;

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
// A .ico file holding one 1x1 32-bit image.
std::string TinyIcon();
bool Exists(const std::string& path);

using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
    std::string cwd;   // default: the test folder
    EnvChanges env;
    int timeoutSeconds = 120;
};

struct RunResult {
    int status = -1;        // exit status, or 128 + signal
    bool timedOut = false;
    std::string out, err;
    std::string command;

    std::vector<std::string> OutLines() const;
    std::vector<std::string> ErrLines() const;
    // The value of the first "key=value" line of stdout; nullopt when absent.
    std::optional<std::string> Value(const std::string& key) const;
    bool HasLine(const std::string& line) const;
};
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// A process started in the background; Wait() collects it.
class Running {
public:
    Running(const TestDir& dir, const std::string& exe, const std::vector<std::string>& args,
            const RunOptions& options);
    ~Running();  // kills it when not waited for
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    RunResult Wait();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string outPath_, errPath_;
    RunResult result_;
    int timeoutSeconds_;
    bool done_ = false;
};

RunResult Launch(const TestDir& dir, const std::string& exe, const std::vector<std::string>& args = {},
              const RunOptions& options = {});

// kelvora-pack build --target linux (the stub of this build) -o out, plus
// options; with a stub given, --stub that file instead. Fails the test (with
// the tool's output) when packing fails.
void Pack(const TestDir& dir, const std::string& out, const std::vector<std::string>& options,
          const std::string& stub = "");
// The same without --stub-defaults: a new launcher gets the builder's defaults.
void PackAsNew(const TestDir& dir, const std::string& out, const std::vector<std::string>& options,
          const std::string& stub = "");

// Waits (up to the seconds given) until the path exists.
bool WaitForFile(const std::string& path, int seconds);

// st_mtim in nanoseconds, st_ctim in nanoseconds and the inode of a file.
struct FileStamp {
    long long mtimeNs = 0, ctimeNs = 0;
    unsigned long long inode = 0;
    bool operator==(const FileStamp& o) const {
        return mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs && inode == o.inode;
    }
};
FileStamp Stamp(const std::string& path);
void SetMtime(const std::string& path, long long ns);

}  // namespace jvmtest
