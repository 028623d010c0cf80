// A real application's jar packed as a user would: the launcher of the jar
// alone behaves as `java -jar`; and every example in the READMEs runs.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

// Where `java` finds no JAVA_HOME: the launcher must find the runtime itself.
const EnvChanges kNoJavaHome = {{"JAVA_HOME", std::nullopt}, {"PATH", std::string("/usr/bin:/bin")}};

TEST(MainJar, TheJarAloneGivesALauncherThatStartsAsJavaJarDoes) {
    TestDir dir;
    dir.Copy(Jar("manifestapp.jar"), "app.jar");
    dir.MakeDir("lib");
    dir.Copy(Jar("liba.jar"), "lib/liba.jar");
    ASSERT_NO_FATAL_FAILURE(PackAsNew(dir, dir.Path("app"), {"--main-jar", dir.Path("app.jar")}));

    const RunResult java = Launch(dir, JdkHome() + "/bin/java", {"-jar", "app.jar"});
    ASSERT_EQ(java.status, 0) << java;
    const RunResult r = Launch(dir, dir.Path("app"), {}, {.env = kNoJavaHome});
    EXPECT_EQ(r.status, 0) << r;
    // The same lines on the console: output, error, no invented arguments.
    EXPECT_EQ(r.out, java.out);
    EXPECT_EQ(r.err, java.err);
    EXPECT_TRUE(r.HasLine("library liba")) << r;
    EXPECT_TRUE(r.HasLine("opened java.lang true")) << r;
    EXPECT_TRUE(r.HasLine("arguments 0")) << r;
    // Nothing written beside it: no log files.
    EXPECT_FALSE(Exists(dir.Path("app.log")));
    EXPECT_FALSE(Exists(dir.Path("app_err.log")));
}

TEST(MainJar, WithoutTheManifestsOpensTheReflectionFails) {
    // The witness that the access above comes from the manifest: the same jar
    // packed with --stub-defaults as a plain class path entry.
    TestDir dir;
    dir.Copy(Jar("manifestapp.jar"), "app.jar");
    dir.MakeDir("lib");
    dir.Copy(Jar("liba.jar"), "lib/liba.jar");
    ASSERT_NO_FATAL_FAILURE(PackAsNew(dir, dir.Path("app"),
                                      {"--main-class", "kvtest.manifestapp.App", "--class-path", "app.jar;lib/liba.jar"}));
    const RunResult r = Launch(dir, dir.Path("app"), {}, {.env = kNoJavaHome});
    EXPECT_NE(r.status, 0) << r;
    EXPECT_NE(r.err.find("InaccessibleObjectException"), std::string::npos) << r;
}

// ---- the READMEs' examples --------------------------------------------------

struct Block {
    std::string file;
    int line = 0;
    std::vector<std::string> lines;
};

// Fenced (```) and indented (four spaces) code blocks of a Markdown file.
std::vector<Block> CodeBlocks(const std::string& path, const std::string& label) {
    std::ifstream in(path);
    std::vector<Block> blocks;
    std::string line;
    int number = 0;
    bool fenced = false, indented = false;
    Block current;
    auto finish = [&] {
        if (!current.lines.empty()) blocks.push_back(current);
        current = Block{label, 0, {}};
    };
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (fenced) finish();
            else current = Block{label, number + 1, {}};
            fenced = !fenced;
            continue;
        }
        if (fenced) {
            current.lines.push_back(line);
            continue;
        }
        if (line.rfind("    ", 0) == 0) {
            if (!indented) current = Block{label, number, {}};
            indented = true;
            current.lines.push_back(line.substr(4));
        } else if (indented && !line.empty()) {
            indented = false;
            finish();
        }
    }
    if (indented) finish();
    return blocks;
}

// Lines with their '\' continuations joined.
std::vector<std::string> Joined(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    std::string pending;
    for (std::string l : lines) {
        const bool more = !l.empty() && l.back() == '\\';
        if (more) l.pop_back();
        pending += l;
        if (!more) {
            out.push_back(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) out.push_back(pending);
    return out;
}

// The comment at the end of a command line ("  # text"), or "".
std::string TrailingComment(std::string* command) {
    bool quoted = false;
    for (std::size_t i = 0; i < command->size(); ++i) {
        if ((*command)[i] == '"') quoted = !quoted;
        if (!quoted && (*command)[i] == '#' && i > 0 && (*command)[i - 1] == ' ') {
            std::string comment = command->substr(i + 1);
            command->resize(i);
            while (!command->empty() && command->back() == ' ') command->pop_back();
            while (!comment.empty() && comment.front() == ' ') comment.erase(0, 1);
            return comment;
        }
    }
    return "";
}

std::string BuildDir() {
    const char* b = std::getenv("KELVORA_BUILD_DIR");
    return b && *b ? b : std::string(KV_JVM_SOURCE_DIR) + "/build";
}

// The examples run in one folder laid out as a project: the application's
// jar in build/libs, a file in lib, an icon, the stubs of every target, a
// Windows runtime folder, a GnuPG key. A block whose first
// line is "# NAME.toml" or "; NAME.ini" is that file; lines starting with
// "kelvora-pack" are run and must succeed; "./NAME ..." runs a launcher an
// example wrote, and its trailing comment is what it prints.
TEST(Readme, EveryExampleThatPacksRuns) {
    TestDir dir;
    dir.MakeDir("build/libs");
    dir.Copy(Jar("acme.jar"), "build/libs/acme.jar");
    dir.MakeDir("lib");
    dir.Write("lib/notes.txt", "the application's other files\n");
    dir.Write("acme.ico", TinyIcon());
    dir.MakeDir(".stubs/linux");
    dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
    for (const char* target : {"win32", "win64"}) {
        dir.MakeDir(std::string(".stubs/") + target);
        for (const char* name : {"kelvora.exe", "kelvora-windowed.exe"}) {
            const std::string stub = BuildDir() + "/dist/stubs/" + target + "/" + name;
            ASSERT_TRUE(Exists(stub)) << "the README's Windows examples need " << stub << " (scripts/build.sh)";
            dir.Link(stub, std::string(".stubs/") + target + "/" + name);
        }
    }
    // The Windows image's runtime folder: the test runtime laid out as an
    // unpacked Windows JDK.
    const std::string testRuntime = BuildDir() + "/win64/tests/fakejvm/jvm.dll";
    ASSERT_TRUE(Exists(testRuntime)) << "the README's Windows image needs " << testRuntime << " (scripts/build.sh)";
    dir.MakeDir("jdk-17-windows-x64/bin/server");
    dir.Copy(testRuntime, "jdk-17-windows-x64/bin/server/jvm.dll");
    dir.Write("jdk-17-windows-x64/release", "IMPLEMENTOR=\"Kelvora Tests\"\nJAVA_VERSION=\"17.0.2\"\n");
    // The repository example's signing key, in a GnuPG home of the folder's own.
    dir.MakeDir(".gnupg");
    ::chmod(dir.Path(".gnupg").c_str(), 0700);
    const RunResult key = Launch(dir, "/usr/bin/gpg", {"--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                                                       "--quick-gen-key", "Acme Packages <packages@acme.example>",
                                                       "ed25519", "sign", "1d"},
                                 {.env = {{"GNUPGHOME", dir.Path(".gnupg")}}});
    ASSERT_EQ(key.status, 0) << key;
    const RunOptions options{.env = {{"KELVORA_STUB_DIR", dir.Path(".stubs")},
                                     {"GNUPGHOME", dir.Path(".gnupg")},
                                     {"JAVA_HOME", std::nullopt},
                                     {"PATH", std::string("/usr/bin:/bin")}}};

    std::vector<Block> blocks = CodeBlocks(std::string(KV_JVM_SOURCE_DIR) + "/README.md", "README.md");
    for (const Block& b : CodeBlocks(std::string(KV_JVM_SOURCE_DIR) + "/tools/pack/README.md", "tools/pack/README.md"))
        blocks.push_back(b);
    int packed = 0, ran = 0;
    for (const Block& block : blocks) {
        const std::string where = block.file + ":" + std::to_string(block.line);
        SCOPED_TRACE(where);
        const std::string& first = block.lines.front();
        for (const char* prefix : {"# ", "; "}) {
            if (first.rfind(prefix, 0) != 0) continue;
            const std::string name = first.substr(2);
            if (name.find(' ') != std::string::npos || (name.find(".toml") == std::string::npos && name.find(".ini") == std::string::npos))
                continue;
            std::string text;
            for (const std::string& l : block.lines) text += l + "\n";
            dir.Write(name, text);
        }
        for (std::string command : Joined(block.lines)) {
            const std::string expected = TrailingComment(&command);
            if (command.rfind("kelvora-pack ", 0) == 0) {
                const RunResult r = Launch(dir, "/bin/sh", {"-c", std::string(KV_JVM_PACK) + command.substr(12)}, options);
                EXPECT_EQ(r.status, 0) << command << "\n" << r;
                ++packed;
            } else if (command.rfind("./", 0) == 0) {
                const RunResult r = Launch(dir, "/bin/sh", {"-c", command}, options);
                EXPECT_EQ(r.status, 0) << command << "\n" << r;
                if (!expected.empty()) {
                    EXPECT_NE(r.out.find(expected), std::string::npos) << command << "\n" << r;
                }
                ++ran;
            }
        }
    }
    EXPECT_GE(packed, 1);
    EXPECT_GE(ran, 1);
}

}  // namespace
}  // namespace jvmtest
