// Shared helpers of the builder tests: where the tool and the stubs are, a
// scratch directory, and running a program with its output captured.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "model/launcher_file.h"

namespace kv::pack::test {

namespace fs = std::filesystem;

inline fs::path BuildDir() {
    // An empty KELVORA_BUILD_DIR counts as unset and falls through to the "build" folder of the
    // source tree.
    if (const char* env = std::getenv("KELVORA_BUILD_DIR"); env && *env) return env;
    return fs::path(KELVORA_SOURCE_DIR) / "build";
}

inline fs::path StubDir() { return BuildDir() / "dist" / "stubs"; }

// "win64", "linux", ...; "win32-windowed" and "win64-windowed" name the
// windowed stub beside the console one.
inline fs::path StubPath(const std::string& target) {
    if (target == "linux") return StubDir() / target / "kelvora";
    const std::string windowed = "-windowed";
    // The suffix is tested only on names longer than itself, so the part cut off is never empty.
    // "win64-windowed" has 14 characters and the suffix 9: the comparison starts at 5, and "win64"
    // stays as the folder of kelvora-windowed.exe.
    if (target.size() > windowed.size() && target.compare(target.size() - windowed.size(), windowed.size(), windowed) == 0)
        return StubDir() / target.substr(0, target.size() - windowed.size()) / "kelvora-windowed.exe";
    return StubDir() / target / "kelvora.exe";
}

// The kelvora-pack of the build tree these tests belong to.
inline fs::path ToolPath() {
    std::error_code ec;
    // The running test's own path picks the tree: for T/tests/some_test, two parents up is T, and
    // T/tools/pack/kelvora-pack is taken if it exists. A second build tree thus tests its own
    // tool; a failed link read falls back to BuildDir() without throwing.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path().parent_path() / "tools" / "pack" / "kelvora-pack";
        if (fs::exists(beside)) return beside;
    }
    return BuildDir() / "host" / "tools" / "pack" / "kelvora-pack";
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would run on without its stub.
#define KV_REQUIRE_STUB(target)                                                                  \
    do {                                                                                         \
        if (!std::filesystem::exists(::kv::pack::test::StubPath(target)))                        \
            GTEST_SKIP() << "stub not built: " << ::kv::pack::test::StubPath(target).string();  \
    } while (0)

inline Bytes ReadBytes(const fs::path& path) {
    // A file that cannot be opened reads as empty, so a missing output shows up as a failed
    // comparison and not as an exception.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reads a launcher the tool wrote; a test failure when it cannot be read.
inline LauncherInfo ReadBack(const fs::path& path) {
    LauncherInfo info;
    std::string error;
    // EXPECT, because ASSERT needs a function returning void. After a failure the caller goes on
    // with whatever ReadLauncher left in `info`.
    EXPECT_TRUE(ReadLauncher(ReadBytes(path), &info, &error)) << path << ": " << error;
    return info;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "kvpack-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable
        // string; the path is copied before that string goes away.
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the top level only, in the unspecified order of directory_iterator; compare a
    // longer list by membership or after sorting.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

struct RunResult {
    // The exit code, or 128 plus the signal number when a signal ended the program.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`; the environment gets KELVORA_STUB_DIR pointing
// at the built stubs unless `env` says otherwise.
// `env` sets variables for the child (an empty value removes one).
using EnvList = std::vector<std::pair<std::string, std::string>>;
inline RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd = {},
                            const EnvList& env = {}) {
    // Output goes to files and not pipes, so a talkative child cannot fill a pipe and block while
    // the parent sits in waitpid. The folder lives until both files have been read.
    ScratchDir capture;
    const fs::path outPath = capture / "out", errPath = capture / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // Set before `env` is applied, so that a caller can replace or remove it.
        setenv("KELVORA_STUB_DIR", StubDir().c_str(), 1);
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // execv wants writable strings and a null pointer at the end. `copy` and `name` own the
        // characters and must outlive the call. It does not search PATH, so `program` has to be a
        // path.
        std::vector<char*> argv;
        std::string name = program.string();
        argv.push_back(name.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the test process.
        _exit(127);
    }
    RunResult r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = ReadText(outPath);
    r.err = ReadText(errPath);
    return r;
}

inline RunResult Pack(const std::vector<std::string>& args, const fs::path& cwd = {}) { return RunProgram(ToolPath(), args, cwd); }

inline RunResult ReadObj(const std::vector<std::string>& args) { return RunProgram("/usr/bin/llvm-readobj", args); }

// The standard PE checksum, written here independently of the builder.
inline uint32_t ReferencePeChecksum(const Bytes& file) {
    const uint32_t peOffset = Get32(file, 0x3C);
    // 4 bytes of PE signature and 20 of COFF header, then the CheckSum field at 64 in the optional
    // header: with the PE header at 128 the field is at 216.
    const std::size_t checksumAt = peOffset + 24 + 64;
    uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        if (i == checksumAt || i == checksumAt + 2) continue;
        uint32_t word = file[i];
        if (i + 1 < file.size()) word |= static_cast<uint32_t>(file[i + 1]) << 8;
        sum += word;
        // The carry goes back in at the low end: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum + static_cast<uint32_t>(file.size());
}


// One resource as `llvm-readobj --coff-resources` lists it.
struct ReadObjResource {
    std::string type;  // e.g. "STRINGTABLE (ID 6)"
    std::string name;  // e.g. "(ID 65)"
    std::string language;
    uint32_t size = 0;
    Bytes data;  // from the hex dump
};

struct ReadObjResources {
    int tables = 0;  // resource trees printed (one per section named .rsrc*)
    std::vector<ReadObjResource> items;
    // The first match in listing order, whatever its language, or null. The pointer goes stale
    // when `items` changes.
    const ReadObjResource* Find(const std::string& type, const std::string& name) const {
        for (const auto& r : items)
            if (r.type == type && r.name == name) return &r;
        return nullptr;
    }
};

inline std::string Trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    const std::size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// `line` must start with `key`. "Type: STRINGTABLE (ID 6) [" gives "STRINGTABLE (ID 6)": the
// bracket that opens a nested block is dropped.
inline std::string Label(const std::string& line, const std::string& key) {
    std::string rest = line.substr(key.size());
    if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, " [") == 0) rest.resize(rest.size() - 2);
    return rest;
}

// Reads line by line. Type, name and language are remembered from the enclosing levels until
// replaced; a DataSize line turns them into an item, and the dump that follows fills that last
// item, so DataSize has to come before its dump.
inline ReadObjResources ParseReadObjResources(const std::string& text) {
    ReadObjResources out;
    std::istringstream in(text);
    std::string line, type, name, language;
    bool inDump = false;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (inDump) {
            if (t == ")") {
                inDump = false;
                continue;
            }
            // "0000: 0A003000 78003000 ... |text|"
            const std::size_t colon = t.find(": ");
            std::string hex = t.substr(colon + 2);
            // The text column is cut off first, since its characters could pass for hex digits.
            hex = hex.substr(0, hex.find('|'));
            for (std::size_t i = 0; i + 1 < hex.size(); ++i) {
                if (hex[i] == ' ') continue;
                out.items.back().data.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                // Together with the loop's own step this moves on by the two digits of a byte; a
                // space moves on by one.
                ++i;
            }
            continue;
        }
        if (t.rfind("Total Number of Resources:", 0) == 0) ++out.tables;
        else if (t.rfind("Type: ", 0) == 0) type = Label(t, "Type: ");
        else if (t.rfind("Name: ", 0) == 0) name = Label(t, "Name: ");
        else if (t.rfind("Language: ", 0) == 0) language = Label(t, "Language: ");
        else if (t.rfind("DataSize: ", 0) == 0)
            out.items.push_back({type, name, language, static_cast<uint32_t>(std::stoul(t.substr(10))), {}});
        else if (t == "Data (")
            inDump = true;
    }
    return out;
}

// "Key: value" of llvm-readobj output, or "" when absent.
inline std::string ReadObjField(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (t.rfind(key + ": ", 0) == 0) return t.substr(key.size() + 2);
    }
    return "";
}

}  // namespace kv::pack::test
