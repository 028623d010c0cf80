// The image modules: a runtime folder read and judged, its copy with links
// resolved, the image folder written whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <fstream>

#include "image/image_folder.h"
#include "image/java_tools.h"
#include "image/runtime_folder.h"
#include "image/tree_copy.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// The first bytes of a library of the given machine: a PE file or an ELF
// file, just enough for the header reader.
Bytes LibraryHeader(bool pe, uint16_t machine) {
    // The buffer is 0x100 bytes of zeros, so a field not set below reads as 0. The length matters
    // too: the size check in ReadsFactsOfAFolder counts these 0x100 bytes.
    Bytes b(0x100, 0);
    if (pe) {
        b[0] = 'M';
        b[1] = 'Z';
        // In a PE file the four bytes at 0x3C give the offset of the PE header, here 0x80. The
        // signature there is P, E and two zero bytes, which the zero fill supplies, so the machine
        // field follows at 0x84.
        Set32(b, 0x3C, 0x80);
        b[0x80] = 'P';
        b[0x81] = 'E';
        Set16(b, 0x84, machine);
    } else {
        b[0] = 0x7F;
        b[1] = 'E';
        b[2] = 'L';
        b[3] = 'F';
        // Byte 4 is the ELF class, where 2 means 64-bit, and byte 5 the byte order, where 1 means
        // little-endian. The ELF headers made here are therefore 64-bit whatever machine is
        // passed.
        b[4] = 2;
        b[5] = 1;
        // The machine field of an ELF header lies at offset 18, behind the 16 identification bytes
        // and the two-byte file type.
        Set16(b, 18, machine);
    }
    return b;
}

// A runtime folder: release file and library, as the target's layout has it.
void MakeRuntime(const fs::path& dir, const std::string& version, bool pe, uint16_t machine,
                 const std::string& library = "") {
    // A library path given by the caller wins. Otherwise the format decides: a PE runtime gets
    // bin/server/jvm.dll, an ELF one lib/server/libjvm.so.
    const std::string lib = !library.empty() ? library : pe ? "bin/server/jvm.dll" : "lib/server/libjvm.so";
    // This creates dir itself as well, since the library lies below it. The release file can then
    // be written without another step, and callers may pass a path that does not exist yet.
    fs::create_directories((dir / lib).parent_path());
    WriteBytes(dir / lib, LibraryHeader(pe, machine));
    WriteText(dir / "release", "IMPLEMENTOR=\"Test Vendor\"\nJAVA_VERSION=\"" + version +
                                   "\"\nOS_ARCH=\"x86_64\"\nMODULES=\"java.base java.logging\"\n");
}

// One text holds the awkward forms together: lines ending in CRLF and in LF, a quoted and an
// unquoted value, a repeated key, two spaces between modules, and a line without an equals sign.
TEST(ImageRuntime, ReleaseFileLines) {
    const RuntimeRelease r = ParseRelease(
        "IMPLEMENTOR=\"Eclipse Adoptium\"\r\nJAVA_VERSION=\"21.0.5\"\r\nMODULES=\"java.base  java.sql\"\r\nOS_NAME=Linux\n"
        "JAVA_VERSION=\"8\"\nnoise without equals\n");
    EXPECT_EQ(r.javaVersion, "21.0.5");  // the first JAVA_VERSION counts
    EXPECT_EQ(r.feature, 21);
    EXPECT_EQ(r.implementor, "Eclipse Adoptium");
    EXPECT_EQ(r.osName, "Linux");
    // The two spaces between the names in the input must not yield an empty third module.
    EXPECT_EQ(r.modules, (std::vector<std::string>{"java.base", "java.sql"}));
    // A version that does not start with a number and a missing version both give -1, so a caller
    // can tell an unknown feature from a real one.
    EXPECT_EQ(ParseRelease("JAVA_VERSION=\"abc\"\n").feature, -1);
    EXPECT_EQ(ParseRelease("").feature, -1);
}

TEST(ImageRuntime, ReadsFactsOfAFolder) {
    ScratchDir dir;
    MakeRuntime(dir / "rt", "17.0.2", true, kPeMachineAmd64);
    // MakeRuntime created only bin/server for this PE runtime, so lib has to be made before the
    // modules file can go in.
    fs::create_directories(dir / "rt" / "lib");
    WriteText(dir / "rt" / "lib" / "modules", std::string(1000, 'x'));
    RuntimeFacts facts;
    std::string error;
    ASSERT_TRUE(ReadRuntimeFolder((dir / "rt").string(), &facts, &error)) << error;
    EXPECT_EQ(facts.library, "bin/server/jvm.dll");
    EXPECT_EQ(facts.header.machine, kPeMachineAmd64);
    EXPECT_EQ(facts.release.feature, 17);
    // The size is the sum of the three files: 1000 bytes of modules, 256 of the library header,
    // and the release file, measured on disk because its length varies with the version text.
    EXPECT_EQ(facts.size, 1000u + 0x100u + fs::file_size(dir / "rt" / "release"));
    // The runtime is Java 17 and the maximum is 17 as well, so the upper limit is inclusive.
    EXPECT_TRUE(CheckRuntimeForTarget(facts, "rt", "win64", 11, 17, &error)) << error;
    // The second argument is put in front of each line, which is why the expected texts below
    // begin with two spaces.
    const std::string text = DescribeRuntime(facts, "  ");
    EXPECT_NE(text.find("  version: 17.0.2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  vendor: Test Vendor\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  architecture: Windows 64-bit"), std::string::npos) << text;
    EXPECT_NE(text.find("  modules: 2 (java.base java.logging)\n"), std::string::npos) << text;
}

// Every refusal names the folder and the reason.
TEST(ImageRuntime, RefusesWhatCannotServeTheTarget) {
    // A row describes one runtime and the request it must fail. The make function receives a path
    // that does not exist yet, so the row for a missing folder simply does nothing.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string target;
        // The Java feature limits passed to CheckRuntimeForTarget. Rows that are refused for
        // another reason pass 0 for both.
        int min, max;
        std::string message;
    };
    const Case cases[] = {
        {"empty folder", [](const fs::path& d) { fs::create_directories(d); }, "win64", 0, 0, "the runtime folder is empty"},
        {"no folder", [](const fs::path&) {}, "win64", 0, 0, "no such folder"},
        {"no release file",
         [](const fs::path& d) {
             MakeRuntime(d, "17", true, kPeMachineAmd64);
             // The runtime is built complete and then loses one part, so the refusal can only come
             // from that part.
             fs::remove(d / "release");
         },
         "win64", 0, 0, "no release file"},
        {"no library",
         [](const fs::path& d) {
             MakeRuntime(d, "17", true, kPeMachineAmd64);
             // Removing the whole bin folder leaves no place for either a server or a client
             // jvm.dll.
             fs::remove_all(d / "bin");
         },
         "win64", 0, 0, "no runtime library"},
        {"32-bit runtime, 64-bit launcher", [](const fs::path& d) { MakeRuntime(d, "17", true, kPeMachineI386); },
         "win64", 0, 0, "the runtime is Windows 32-bit (bin/server/jvm.dll), a win64 launcher needs a Windows 64-bit runtime"},
        {"64-bit runtime, 32-bit launcher",
         [](const fs::path& d) { MakeRuntime(d, "17", true, kPeMachineAmd64, "bin/client/jvm.dll"); }, "win32", 0, 0,
         "a win32 launcher needs a Windows 32-bit runtime"},
        {"Linux runtime, Windows launcher", [](const fs::path& d) { MakeRuntime(d, "17", false, kElfMachineX86_64); },
         "win64", 0, 0, "the runtime is Linux 64-bit"},
        {"ARM64 runtime, Linux x86-64 launcher", [](const fs::path& d) { MakeRuntime(d, "17", false, kElfMachineAarch64); },
         "linux", 0, 0, "a linux launcher needs a Linux 64-bit runtime"},
        {"older than the minimum", [](const fs::path& d) { MakeRuntime(d, "11.0.2", false, kElfMachineX86_64); },
         "linux", 17, 0, "Java 11.0.2 is older than --min-java-feature 17"},
        {"newer than the maximum", [](const fs::path& d) { MakeRuntime(d, "21", false, kElfMachineX86_64); },
         "linux", 0, 17, "Java 21 is newer than --max-java-feature 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scratch folder for each row keeps the files of one runtime from completing the
        // next one.
        ScratchDir dir;
        const fs::path rt = dir / "rt";
        c.make(rt);
        RuntimeFacts facts;
        std::string error;
        // The second call runs only if the first succeeded, because it needs the filled facts.
        // Either way error holds the message of the step that refused, so one table covers both
        // functions.
        const bool ok = ReadRuntimeFolder(rt.string(), &facts, &error) &&
                        CheckRuntimeForTarget(facts, rt.string(), c.target, c.min, c.max, &error);
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Searching backwards from position 0 can match only at position 0, so this checks that
        // the message begins with the folder's path.
        EXPECT_EQ(error.rfind(rt.string(), 0), 0u) << error;
    }
}

// For Linux the result is a single path. For Windows it is a list separated by semicolons, with
// backslashes, naming the server library before the client one.
TEST(ImageRuntime, JvmPathOfTheImageLayout) {
    EXPECT_EQ(RuntimeJvmPath("linux", "runtime"), "runtime/lib/server/libjvm.so");
    EXPECT_EQ(RuntimeJvmPath("win64", "runtime"), "runtime\\bin\\server\\jvm.dll;runtime\\bin\\client\\jvm.dll");
}

// ---- copying with links resolved -----------------------------------------

TEST(ImageTreeCopy, ResolvesLinksAndKeepsToItsFolder) {
    ScratchDir dir;
    const fs::path src = dir / "src";
    // This folder lies beside src, not in it, so links to it do leave the runtime. They are
    // followed only because it is passed to the copy as an allowed folder below.
    const fs::path etc = dir / "etc" / "java-17-openjdk";  // the runtime's configuration folder
    fs::create_directories(src / "lib" / "server");
    fs::create_directories(src / "conf");
    fs::create_directories(dir / "outside" / "docs");
    fs::create_directories(etc / "security");
    WriteText(src / "lib" / "server" / "libjvm.so", "library");
    WriteText(dir / "outside" / "secret.txt", "a file of the machine");
    WriteText(dir / "outside" / "docs" / "index.html", "docs");
    WriteText(etc / "security" / "java.security", "security");
    WriteText(etc / "jvm.cfg", "-server KNOWN");
    // The owner's execute bit is set here so that the check after the copy can show that
    // permissions are carried over with the contents.
    fs::permissions(src / "lib" / "server" / "libjvm.so", fs::perms::owner_all);
    // A relative link is read from the folder that holds it: from lib, server/libjvm.so leads to
    // lib/server/libjvm.so. The same rule takes the conf/secret.txt link two levels up, out of src
    // and into outside.
    fs::create_symlink("server/libjvm.so", src / "lib" / "alias.so");          // a file inside
    fs::create_symlink("lib/server", src / "server-link");                     // a folder inside
    fs::create_symlink(etc / "jvm.cfg", src / "lib" / "jvm.cfg");              // a file in the configuration folder
    fs::create_symlink(etc / "security", src / "conf" / "security");           // a folder there
    fs::create_symlink("../../outside/secret.txt", src / "conf" / "secret.txt");  // a file outside
    fs::create_symlink("../outside/docs", src / "docs");                       // a folder outside
    fs::create_symlink("nowhere", src / "dangling");
    TreeCopyResult result;
    std::string error;
    // The copy succeeds although three of the links cannot be followed: links that lead outside or
    // nowhere are reported in the result and are no error.
    ASSERT_TRUE(CopyTreeResolvingLinks(src.string(), (dir / "dst").string(), {etc.string()}, &result, &error)) << error;
    const fs::path dst = dir / "dst";
    for (const char* file :
         {"lib/alias.so", "server-link/libjvm.so", "lib/server/libjvm.so", "lib/jvm.cfg", "conf/security/java.security"}) {
        // Both checks are needed, because is_regular_file follows a link and would also accept a
        // link that was copied as a link.
        EXPECT_FALSE(fs::is_symlink(dst / file)) << file;
        EXPECT_TRUE(fs::is_regular_file(dst / file)) << file;
    }
    EXPECT_FALSE(fs::is_symlink(dst / "server-link"));
    EXPECT_EQ(ReadText(dst / "lib" / "alias.so"), "library");
    EXPECT_EQ(ReadText(dst / "conf" / "security" / "java.security"), "security");
    EXPECT_EQ(fs::status(dst / "lib" / "server" / "libjvm.so").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Nothing of the machine beyond the runtime and its configuration.
    for (const char* left : {"docs", "dangling", "conf/secret.txt"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / left))) << left;
    // The lists are compared position by position, so the copy has to report the links in path
    // order: conf before dangling before docs. The target appears as it is written in the link,
    // not as a resolved path.
    const std::vector<std::string> expected = {
        "conf/secret.txt -> ../../outside/secret.txt (a file outside the runtime)",
        "dangling -> nowhere (leads nowhere)",
        "docs -> ../outside/docs (a folder outside the runtime)",
    };
    // This stops the test on a wrong count, since the loop below indexes skipped by the expected
    // length.
    ASSERT_EQ(result.skipped.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(result.skipped[i].find(expected[i]), std::string::npos) << result.skipped[i];
    ASSERT_EQ(result.configLinks.size(), 2u);
    // Configuration links are reported with the resolved target. The expected text uses the
    // canonical form of etc, because the scratch path may itself run through a link.
    EXPECT_NE(result.configLinks[0].find("conf/security -> " + (fs::canonical(etc) / "security").string()),
              std::string::npos)
        << result.configLinks[0];
    EXPECT_NE(result.configLinks[1].find("lib/jvm.cfg -> " + (fs::canonical(etc) / "jvm.cfg").string()), std::string::npos)
        << result.configLinks[1];
}

// Without configuration folders every link out of the runtime is left out,
// a file's as a folder's.
TEST(ImageTreeCopy, RefusesEveryLinkOutOfTheRuntime) {
    ScratchDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "etc" / "java-17-openjdk");
    WriteText(dir / "etc" / "java-17-openjdk" / "net.properties", "net");
    fs::create_symlink(dir / "etc" / "java-17-openjdk" / "net.properties", dir / "src" / "net.properties");
    TreeCopyResult result;
    std::string error;
    // The empty list is the only difference in kind from the jvm.cfg link of the previous test,
    // which was copied. The call still returns true, as leaving out a link does not fail the copy.
    ASSERT_TRUE(CopyTreeResolvingLinks((dir / "src").string(), (dir / "dst").string(), {}, &result, &error)) << error;
    // The status of the link itself is asked for, because a plain exists would follow a link and
    // miss one that was copied but leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst" / "net.properties")));
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_NE(result.skipped[0].find("net.properties -> "), std::string::npos) << result.skipped[0];
    EXPECT_NE(result.skipped[0].find("(a file outside the runtime)"), std::string::npos) << result.skipped[0];
}

TEST(ImageTreeCopy, RefusesLinkLoops) {
    // The first two links lead back to src, so following them would nest src/lib inside itself
    // without end. The last pair has no file at its end at all: a names b and b names a.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> loops = {
        {"a folder link to its own parent", [](const fs::path& s) { fs::create_symlink("..", s / "lib" / "up"); }},
        {"a folder link to the root", [](const fs::path& s) { fs::create_symlink(s, s / "lib" / "root"); }},
        {"two links pointing at each other",
         [](const fs::path& s) {
             fs::create_symlink("b", s / "a");
             fs::create_symlink("a", s / "b");
         }},
    };
    for (const auto& [name, make] : loops) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        fs::create_directories(dir / "src" / "lib");
        make(dir / "src");
        TreeCopyResult result;
        std::string error;
        // Unlike a dangling link, which is skipped and listed, a loop makes the whole copy fail.
        EXPECT_FALSE(CopyTreeResolvingLinks((dir / "src").string(), (dir / "dst").string(), {}, &result, &error));
        EXPECT_NE(error.find("a link loop"), std::string::npos) << error;
    }
}

// ---- the image folder as a whole ------------------------------------------

TEST(ImageFolder, WritesWholeAndReplacesAnEarlierImage) {
    ScratchDir dir;
    const std::string out = (dir / "app").string();
    std::string error;
    {
        // The inner block ends the life of this staging object before the finished image is
        // examined and before a second one is begun on the same path.
        ImageStaging staging;
        ASSERT_TRUE(staging.Begin(out, &error)) << error;
        // Content goes into the folder that staging names, not into out. Finish is the step that
        // puts it in place.
        WriteText(fs::path(staging.folder()) / "old-only", "1");
        EXPECT_FALSE(fs::exists(out));  // nothing in place before the end
        ASSERT_TRUE(staging.Finish("app", 1700000000, &error)) << error;
    }
    std::string launcher;
    ASSERT_TRUE(ReadImageMarker(out, &launcher));
    EXPECT_EQ(launcher, "app");
    {
        ImageStaging staging;
        // Begin accepts the existing folder here because the first Finish left an image marker in
        // it; RefusesWhatIsNotAnImage shows the refusal without a valid one.
        ASSERT_TRUE(staging.Begin(out, &error)) << error;
        WriteText(fs::path(staging.folder()) / "new-only", "2");
        ASSERT_TRUE(staging.Finish("app2", 1700000000, &error)) << error;
    }
    EXPECT_FALSE(fs::exists(dir / "app" / "old-only"));  // replaced, not merged
    EXPECT_TRUE(fs::exists(dir / "app" / "new-only"));
    ASSERT_TRUE(ReadImageMarker(out, &launcher));
    EXPECT_EQ(launcher, "app2");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"app"});  // no temporary or old folder left
}

TEST(ImageFolder, AFailedWriteLeavesNothing) {
    ScratchDir dir;
    std::string error;
    {
        ImageStaging staging;
        ASSERT_TRUE(staging.Begin((dir / "app").string(), &error)) << error;
        // The nested folders make the staging folder non-empty, so the cleanup has to be
        // recursive. Finish is not called, and leaving the block destroys the object, which is
        // what must remove everything.
        fs::create_directories(fs::path(staging.folder()) / "runtime" / "lib");
    }
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(ImageFolder, RefusesWhatIsNotAnImage) {
    ScratchDir dir;
    fs::create_directories(dir / "documents");
    WriteText(dir / "documents" / "thesis.txt", "keep me");
    WriteText(dir / "file", "a file");
    fs::create_directories(dir / "fake");
    // This folder has a file with the marker's name but other contents. The name alone must not be
    // enough, or a stranger's folder would be replaced.
    WriteText(dir / "fake" / kImageMarker, "something else\n");
    for (const char* name : {"documents", "file", "fake"}) {
        SCOPED_TRACE(name);
        ImageStaging staging;
        std::string error;
        EXPECT_FALSE(staging.Begin((dir / name).string(), &error));
        EXPECT_NE(error.find("exists and is not an image written by kelvora-pack image"), std::string::npos) << error;
    }
    EXPECT_EQ(ReadText(dir / "documents" / "thesis.txt"), "keep me");
    // The three entries are the ones made above, so the refused attempts added no staging folder
    // beside them.
    EXPECT_EQ(dir.Entries().size(), 3u);
}

// ---- the JDK's tools -------------------------------------------------------

TEST(ImageJdk, JavaHomeWithoutToolsOrJmods) {
    ScratchDir dir;
    fs::create_directories(dir / "jdk" / "bin");
    WriteText(dir / "jdk" / "release", "JAVA_VERSION=\"17.0.1\"\n");
    Jdk jdk;
    std::string error;
    // The same JAVA_HOME is refused first and accepted once both tools are there, so FindJdk has
    // to look at the folder again at each call.
    setenv("JAVA_HOME", (dir / "jdk").c_str(), 1);
    EXPECT_FALSE(FindJdk(&jdk, &error));
    EXPECT_NE(error.find("has no bin/jlink and bin/jdeps"), std::string::npos) << error;
    for (const char* tool : {"jlink", "jdeps"}) {
        WriteText(dir / "jdk" / "bin" / tool, "#!/bin/sh\nexit 3\n");
        fs::permissions(dir / "jdk" / "bin" / tool, fs::perms::owner_all);
    }
    ASSERT_TRUE(FindJdk(&jdk, &error)) << error;
    unsetenv("JAVA_HOME");
    EXPECT_EQ(jdk.feature, 17);
    std::string jmods;
    EXPECT_FALSE(JdkJmods(jdk, &jmods, &error));
    EXPECT_NE(error.find("has no jmods"), std::string::npos) << error;
    EXPECT_NE(error.find("openjdk-17-jdk-headless"), std::string::npos) << error;
    // A tool that fails: its status and output in the message.
    std::vector<std::string> modules;
    EXPECT_FALSE(ModulesOfJars(jdk, {(dir / "app.jar").string()}, {}, &modules, &error));
    EXPECT_NE(error.find("jdeps could not read the application's jars (exit status 3)"), std::string::npos) << error;
    // With no jars the call succeeds although this jdeps fails whenever it runs, so the result
    // comes from the extra modules alone. The name given twice appears once.
    EXPECT_TRUE(ModulesOfJars(jdk, {}, {"java.sql", "java.sql"}, &modules, &error)) << error;
    EXPECT_EQ(modules, std::vector<std::string>{"java.sql"});
    // There are no jars here either, so the refusal is due to the module name with its semicolon
    // and not to the failing jdeps.
    EXPECT_FALSE(ModulesOfJars(jdk, {}, {"java.sql;rm"}, &modules, &error));
}

// ---- the commands' usage ----------------------------------------------------

TEST(ImageCommand, UsageErrorsAndFoldersThatAreNoImage) {
    ScratchDir dir;
    // The runtime suits the linux target, so a linux row that uses it fails for the reason it
    // names and not for its runtime.
    MakeRuntime(dir / "rt", "17", false, kElfMachineX86_64);
    fs::create_directories(dir / "plain");
    const std::string rt = (dir / "rt").string(), out = (dir / "out").string();
    // Training scripts that are none.
    WriteText(dir / "empty.train", "# nothing to run\n\n");
    WriteText(dir / "quote.train", "-e \"print(1)\"\n-f \"open.js\n");
    WriteText(dir / "good.train", "-e \"print(1)\"\n-f a.js\n");
    // The shared start of the training rows: a request complete but for the training script, so
    // that the added arguments decide the outcome.
    const std::vector<std::string> trained = {"image", "--target", "linux", "-o", out, "--runtime", rt,
                                              "--jars", "lib", "--main-class", "a.B"};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = trained;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Status 2 stands for arguments that do not fit together or name an unusable script. The
        // one row with status 1 has well-formed arguments but points at a folder that is no image.
        int status;
        std::string message;
    };
    // Two rows also fix the order of checks. An msi of an image and a launcher ends with 2
    // although out does not exist, so the conflict is seen before the folder is read. The script
    // given beside --train has a bad quote, yet the conflict is what gets reported.
    const Case cases[] = {
        {"no runtime", {"image", "--target", "linux", "-o", out, "--main-class", "a.B"}, 2, "give either --runtime DIR or --jlink"},
        {"both runtimes", {"image", "--target", "linux", "-o", out, "--runtime", rt, "--jlink"}, 2, "give either --runtime DIR or --jlink"},
        {"the image's own setting", {"image", "--target", "linux", "-o", out, "--runtime", rt, "--jvm-path", "x"}, 2,
         "--jvm-path is the image's own choice"},
        {"jmods without jlink", {"image", "--target", "linux", "-o", out, "--runtime", rt, "--jmods", rt}, 2,
         "--jmods goes with --jlink"},
        {"msi of a folder that is no image", {"msi", "--image", (dir / "plain").string(), "-o", (dir / "x.msi").string()}, 1,
         "not an image written by kelvora-pack image"},
        {"msi of an image and a launcher", {"msi", "--image", out, "--launcher", "a.exe", "-o", (dir / "x.msi").string()}, 2,
         "excludes"},
        {"a training script that is missing", with({"--train-script", (dir / "none.train").string()}), 2,
         "--train-script " + (dir / "none.train").string() + " cannot be read; nothing was written"},
        {"a training script that is a folder", with({"--train-script", (dir / "plain").string()}), 2, "cannot be read"},
        {"a training script of no run", with({"--train-script", (dir / "empty.train").string()}), 2,
         "empty.train: it names no run; nothing was written"},
        {"a training script with a bad quote", with({"--train-script", (dir / "quote.train").string()}), 2,
         "quote.train: line 2: a quote is not closed"},
        {"a training script and --train", with({"--train-script", (dir / "quote.train").string(), "--train", "-e", "1"}),
         2, "give either --train or --train-script"},
        {"a training script for Windows",
         {"image", "--target", "win64", "-o", out, "--runtime", rt, "--jars", "lib", "--train-script",
          (dir / "good.train").string()},
         2, "--train-script runs the application, which a Windows image cannot do here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Pack(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No row may create the output folder, which also keeps the rows independent although they
        // share one scratch folder.
        EXPECT_FALSE(fs::exists(out));
    }
}

// What jlink is asked for: compressed resources in the form the JDK's jlink
// takes, and the vendor lines of the jmods' own JDK (jlink writes only
// JAVA_VERSION and MODULES); a value jlink's add: form would split is left out.
TEST(ImageJdk, JlinkCompressesAndNamesTheVendor) {
    ScratchDir dir;
    fs::create_directories(dir / "jdk" / "jmods");
    // The release file lies beside the jmods folder, so the vendor lines are found through the
    // parent of the path given in the request.
    WriteText(dir / "jdk" / "release",
              "IMPLEMENTOR=\"Acme Java\"\nJAVA_RUNTIME_VERSION=\"17.0.9+9\"\nJAVA_VERSION=\"17.0.9\"\n");
    fs::create_directories(dir / "odd" / "jmods");
    // The add: form separates its entries with colons, so the value a:b would be cut in two. It is
    // the only vendor line in this file, and with it left out the whole option disappears.
    WriteText(dir / "odd" / "release", "IMPLEMENTOR=\"a:b\"\nJAVA_VERSION=\"21\"\n");
    struct Case {
        // The feature of the JDK whose jlink runs, set apart from the release file beside the
        // jmods. It alone picks the compression form: 17 gives 2 and 21 gives zip-6, even with the
        // 17.0.9 jmods.
        int feature;
        fs::path jmods;
        std::string compress;
        std::string releaseInfo;  // empty: no --release-info
    } cases[] = {
        {17, dir / "jdk" / "jmods", "--compress=2", "add:IMPLEMENTOR=Acme Java:JAVA_RUNTIME_VERSION=17.0.9+9"},
        {21, dir / "jdk" / "jmods", "--compress=zip-6", "add:IMPLEMENTOR=Acme Java:JAVA_RUNTIME_VERSION=17.0.9+9"},
        {21, dir / "odd" / "jmods", "--compress=zip-6", ""},
        {17, dir / "nowhere" / "jmods", "--compress=2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jmods.string() + " " + std::to_string(c.feature));
        Jdk jdk;
        jdk.jlink = "jlink";
        jdk.feature = c.feature;
        LinkRequest request;
        request.jmods = c.jmods.string();
        request.modules = {"java.base"};
        request.output = (dir / "out").string();
        const std::vector<std::string> argv = JlinkArguments(jdk, request);
        EXPECT_NE(std::find(argv.begin(), argv.end(), c.compress), argv.end());
        const auto info = std::find(argv.begin(), argv.end(), "--release-info");
        if (c.releaseInfo.empty()) {
            // With nothing to add, the option must be missing altogether and not be passed with an
            // empty value. A jmods folder that does not exist ends the same way, without an error.
            EXPECT_EQ(info, argv.end());
        } else {
            ASSERT_NE(info, argv.end());
            // The value is a separate argument behind the option, so its presence is checked
            // before it is read.
            ASSERT_NE(info + 1, argv.end());
            EXPECT_EQ(*(info + 1), c.releaseInfo);
        }
    }
}

// A configuration file given to `image` counts as if typed: its Java limits
// judge the runtime before anything is written, and its jars (named from
// its own folder) go into lib/ with --jars lib, from any directory.
TEST(ImageCommand, AConfigurationFileCountsAsIfTyped) {
    ScratchDir dir;
    MakeRuntime(dir / "rt", "17", false, kElfMachineX86_64);
    fs::create_directories(dir / "project" / "cfg");
    fs::create_directories(dir / "project" / "jars");
    WriteText(dir / "project" / "jars" / "dep.jar", "dep");
    // The limit of 21 lies above the runtime's Java 17, so the image is refused only if the file's
    // setting really reaches the runtime check.
    WriteText(dir / "project" / "cfg" / "new.toml", "main-class = \"a.B\"\nmin-java-feature = \"21\"\n");
    // The jar's path holds only when read from the cfg folder: one level up and into jars. The
    // command is run from the root folder, where the same path would lead elsewhere.
    WriteText(dir / "project" / "cfg" / "lib.toml", "main-class = \"a.B\"\nembed = [\"../jars/dep.jar\"]\n");
    const std::string rt = (dir / "rt").string();

    const RunResult tooOld = Pack({"image", "--target", "linux", "--runtime", rt, "--config",
                                   (dir / "project" / "cfg" / "new.toml").string(), "-o", (dir / "old").string()},
                                  "/");
    // The status is 1 and not 2, because the arguments are in order and it is the runtime that
    // fails.
    EXPECT_EQ(tooOld.status, 1) << tooOld.err;
    EXPECT_NE(tooOld.err.find("21"), std::string::npos) << tooOld.err;
    EXPECT_FALSE(fs::exists(dir / "old"));

    const RunResult lib = Pack({"image", "--target", "linux", "--runtime", rt, "--jars", "lib", "--config",
                                (dir / "project" / "cfg" / "lib.toml").string(), "-o", (dir / "app").string()},
                               "/");
    ASSERT_EQ(lib.status, 0) << lib.err;
    EXPECT_EQ(ReadText(dir / "app" / "lib" / "dep.jar"), "dep");
    // The launcher carries the name of the output folder, so for an image at app it is the file
    // app/app.
    const RunResult shown = Pack({"inspect", (dir / "app" / "app").string()});
    EXPECT_NE(shown.out.find("class-path lib/dep.jar"), std::string::npos) << shown.out;
    // The jar holds the three bytes of dep, so an embedded copy would be listed with that size. A
    // jar laid in lib must not be in the launcher a second time.
    EXPECT_EQ(shown.out.find("dep.jar (3 bytes"), std::string::npos) << "embedded as well:\n" << shown.out;

    // The setting refused as an option in the usage test is refused from a file too, again with
    // status 2.
    WriteText(dir / "project" / "cfg" / "own.toml", "main-class = \"a.B\"\njvm-path = \"x\"\n");
    const RunResult own = Pack({"image", "--target", "linux", "--runtime", rt, "--config",
                                (dir / "project" / "cfg" / "own.toml").string(), "-o", (dir / "own").string()});
    EXPECT_EQ(own.status, 2) << own.err;
    EXPECT_NE(own.err.find("the image's own choice"), std::string::npos) << own.err;
}

// An image is made to be handed out: a --runtime link to a file of this
// machine outside the runtime is left out of it and named.
TEST(ImageCommand, LeavesOutAndNamesLinksOutOfTheRuntime) {
    ScratchDir dir;
    MakeRuntime(dir / "rt", "17", false, kElfMachineX86_64);
    fs::create_directories(dir / "rt" / "conf");
    WriteText(dir / "home-of-the-maker.txt", "private");
    // The link is absolute, so the message below repeats the full path of the target.
    fs::create_symlink(dir / "home-of-the-maker.txt", dir / "rt" / "conf" / "net.properties");
    const RunResult r = Pack({"image", "--target", "linux", "--runtime", (dir / "rt").string(), "--main-class", "a.B",
                              "-o", (dir / "app").string()});
    // The command succeeds: a link left out is a notice on the error output and does not stop the
    // image.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "app" / "runtime" / "conf" / "net.properties")));
    EXPECT_NE(r.err.find("--runtime: left out " + (dir / "rt").string() + "/conf/net.properties -> " +
                         (dir / "home-of-the-maker.txt").string() + " (a file outside the runtime)"),
              std::string::npos)
        << r.err;
}

TEST(ImageCommand, WritesIntoFoldersThatDoNotExistYet) {
    ScratchDir dir;
    MakeRuntime(dir / "rt", "17", false, kElfMachineX86_64);
    // Neither dist nor linux exists yet, so the missing parents have to be created on the way to
    // app.
    const fs::path out = dir / "dist" / "linux" / "app";
    const RunResult r = Pack({"image", "--target", "linux", "--runtime", (dir / "rt").string(), "--main-class", "a.B",
                              "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(out / "app"));
    EXPECT_TRUE(fs::is_directory(out / "runtime"));
}

// Ctrl-C or a termination while jlink runs: jlink is ended, and neither the
// image nor its staging folder is left behind.
TEST(ImageCommand, AnInterruptLeavesNothingBehind) {
    ScratchDir dir;
    fs::create_directories(dir / "jdk" / "bin");
    fs::create_directories(dir / "jdk" / "jmods");
    // An empty file is enough, since the jlink used here does not read it. The jmods folder has to
    // exist, because JdkJmods refuses a JDK without one.
    WriteText(dir / "jdk" / "jmods" / "java.base.jmod", "");
    WriteText(dir / "jdk" / "release", "JAVA_VERSION=\"17.0.1\"\n");
    const std::string started = (dir / "jlink-started").string();
    WriteText(dir / "jdk" / "bin" / "jdeps", "#!/bin/sh\necho java.base\n");
    // jlink writes into its output, says it has started, and takes its time.
    WriteText(dir / "jdk" / "bin" / "jlink",
              "#!/bin/sh\nfor a; do out=$a; done\nmkdir -p \"$out/lib\"\ntouch " + started + "\nexec sleep 60\n");
    for (const char* tool : {"jlink", "jdeps"}) fs::permissions(dir / "jdk" / "bin" / tool, fs::perms::owner_all);
    WriteText(dir / "main.jar", "");
    const std::string out = (dir / "app").string();
    const std::string tool = ToolPath().string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The variable is set after the fork, in the child only, so the environment of the test
        // process stays as it was.
        setenv("JAVA_HOME", (dir / "jdk").c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // The argument list of execl must end with a null pointer of type char*, and the cast
        // gives it that type in a variadic call.
        execl(tool.c_str(), tool.c_str(), "image", "--target", "linux", "--jlink", "--main-jar",
              (dir / "main.jar").c_str(), "--main-class", "a.B", "-o", out.c_str(), static_cast<char*>(nullptr));
        // This is reached only if execl failed. The direct exit keeps the child from running on
        // into the test and from destroying the ScratchDir it shares with the parent.
        _exit(127);
    }
    bool running = false;
    // The wait lasts at most 600 rounds of 50 ms, about 30 seconds. The script sleeps for 60, so
    // it is still busy when the signal is sent.
    for (int i = 0; i < 600 && !running; ++i) {
        running = fs::exists(started);
        if (!running) usleep(50 * 1000);
    }
    EXPECT_TRUE(running) << "jlink never started";
    // The signal goes to the tool's process alone, so ending jlink is left to the tool. It is sent
    // even if jlink did not start, so that the wait below does not depend on the tool finishing by
    // itself.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The tool has to catch the signal, clean up and exit by itself. A death by the signal would
    // skip the cleanup, and WEXITSTATUS has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // SIGTERM is 15, so the expected status is 143, the number a shell reports for a command ended
    // by that signal.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(out));
    // A leftover staging folder is looked for by the text app. in its name. The names the test
    // made itself, jdk, main.jar and jlink-started, do not contain it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("app."), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace kv::pack::test
