// Application images: a real Debian application (Rhino) with a runtime linked
// by jlink, or copied from the installed JDK, run where no Java is installed
// as far as the launcher may look (JAVA_HOME unset, --runtime-only).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

namespace fs = std::filesystem;

const std::string kRhino = "/usr/share/java/js.jar";
const EnvChanges kNoJava = {{"JAVA_HOME", std::nullopt}, {"PATH", std::string("/usr/bin:/bin")}};

// kelvora-pack image, with the Linux stub laid out as beside an installed
// kelvora-pack.
RunResult Image(const TestDir& dir, std::vector<std::string> options, EnvChanges env = {}) {
    const std::string stubs = dir.Path(".stubs");
    if (!Exists(stubs + "/linux/kelvora")) {
        dir.MakeDir(".stubs/linux");
        dir.Link(KV_JVM_STUB, ".stubs/linux/kelvora");
    }
    env["KELVORA_STUB_DIR"] = stubs;
    options.insert(options.begin(), "image");
    return Launch(dir, KV_JVM_PACK, options, {.env = env, .timeoutSeconds = 300});
}

// A link below `path` that leads outside it or nowhere ("" when none does):
// jlink itself links the legal notices of one module to another's.
std::string LinkLeadingOutside(const std::string& path) {
    const fs::path root = fs::canonical(path);
    for (const auto& e : fs::recursive_directory_iterator(path)) {
        if (!e.is_symlink()) continue;
        std::error_code ec;
        const fs::path target = fs::canonical(e.path(), ec);
        const std::string inside = root.string() + "/";
        if (ec || target.string().compare(0, inside.size(), inside) != 0) return e.path().string();
    }
    return "";
}

bool HasLinks(const std::string& path) {
    for (const auto& e : fs::recursive_directory_iterator(path))
        if (e.is_symlink()) return true;
    return false;
}

// One jlinked image of Rhino for the suite: linking takes a while.
class RhinoImage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Exists(kRhino)) return;
        dir_ = new TestDir;
        dir_->Copy(kRhino, "js.jar");
        built_ = new RunResult(Image(*dir_, {"--target", "linux", "--jlink", "--runtime-only", "--main-jar",
                                             dir_->Path("js.jar"), "-o", dir_->Path("rhino")}));
    }
    static void TearDownTestSuite() {
        delete built_;
        delete dir_;
        built_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << kRhino << " is missing (Debian package rhino; scripts/setup.sh installs it)";
        ASSERT_EQ(built_->status, 0) << *built_;
    }
    static TestDir* dir_;
    static RunResult* built_;
};
TestDir* RhinoImage::dir_ = nullptr;
RunResult* RhinoImage::built_ = nullptr;

TEST_F(RhinoImage, RunsOnItsOwnRuntimeWithNoJavaInstalled) {
    EnvChanges env = kNoJava;
    env["KELVORA_TRACE"] = "1";
    const RunResult r = Launch(*dir_, dir_->Path("rhino/rhino"), {"-e", "print(6*7)"}, {.cwd = "/", .env = env});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.HasLine("42")) << r;
    EXPECT_NE(r.err.find("search order \"0\""), std::string::npos) << r;
    EXPECT_NE(r.err.find("runtime: runtime/lib/server/libjvm.so"), std::string::npos) << r;
    // Linked from the JDK's jmods: only the modules Rhino needs, and the
    // JDK's sharing archive made for them.
    const std::string release = ReadFile(dir_->Path("rhino/runtime/release"));
    EXPECT_NE(release.find("java.base"), std::string::npos) << release;
    EXPECT_EQ(release.find("jdk.compiler"), std::string::npos) << release;
    EXPECT_TRUE(Exists(dir_->Path("rhino/runtime/lib/server/classes.jsa")));
    EXPECT_TRUE(Exists(dir_->Path("rhino/.kelvora-image")));
    EXPECT_EQ(LinkLeadingOutside(dir_->Path("rhino")), "");
}

TEST_F(RhinoImage, InspectNamesTheRuntime) {
    for (const std::string& target : {dir_->Path("rhino"), dir_->Path("rhino/rhino")}) {
        SCOPED_TRACE(target);
        const RunResult r = Launch(*dir_, KV_JVM_PACK, {"inspect", target});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_NE(r.out.find("version: 17."), std::string::npos) << r;
        EXPECT_NE(r.out.find("vendor: "), std::string::npos) << r;
        EXPECT_NE(r.out.find("architecture: Linux 64-bit"), std::string::npos) << r;
        EXPECT_NE(r.out.find("modules: "), std::string::npos) << r;
        EXPECT_NE(r.out.find("size: "), std::string::npos) << r;
    }
}

TEST_F(RhinoImage, WithSharingTheArchiveGoesToTheUsersCache) {
    // The image may be read-only (installed under a system folder): the
    // application's archive is written to the cache, never into the image.
    TestDir run;
    ASSERT_EQ(::system(("cp -r " + dir_->Path("rhino") + " " + run.Path("rhino") + " && chmod -R a-w " +
                        run.Path("rhino")).c_str()), 0);
    EnvChanges env = kNoJava;
    env["XDG_CACHE_HOME"] = run.Path("cache");
    for (int i = 0; i < 2; ++i) {
        const RunResult r = Launch(run, run.Path("rhino/rhino"), {"-e", "print(6*7)"}, {.env = env});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_TRUE(r.HasLine("42")) << r;
    }
    // The archive is made by a detached maker once the first run has ended.
    bool archive = false;
    for (int i = 0; i < 600 && !archive; ++i) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(run.Path("cache"), ec))
            archive = archive || e.path().extension() == ".jsa";
        if (!archive) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(archive);
    ::system(("chmod -R u+w " + run.Path("rhino")).c_str());
}

// --train: the image's own launcher runs Rhino once at build time and the
// image keeps the archive, read-only; a start with an empty cache maps it
// (the trace names it) and records nothing per user. A runtime file changed
// since the training means a start without it (and the per-user archive).
// A failing training run, or one past its time limit, refuses the image and
// leaves nothing; a Windows image or embedded jars are refused at once.
TEST(Image, TrainedWithRhinoStartsWithItsOwnArchive) {
    if (!Exists(kRhino)) GTEST_SKIP() << kRhino << " is missing";
    TestDir dir;
    dir.Copy(kRhino, "js.jar");
    const RunResult built = Image(dir, {"--target", "linux", "--jlink", "--runtime-only", "--jars", "lib", "--main-jar",
                                        dir.Path("js.jar"), "--class-data-sharing", "auto", "-o", dir.Path("rhino"),
                                        "--train", "-e", "print('trained ' + (6*7))"});
    ASSERT_EQ(built.status, 0) << built;
    EXPECT_TRUE(built.HasLine("trained 42")) << "the training run's output is shown\n" << built;
    const std::string archive = dir.Path("rhino/lib/kelvora-trained.jsa");
    ASSERT_TRUE(Exists(archive)) << built;
    ASSERT_TRUE(Exists(archive + ".key")) << built;
    for (const std::string& f : {archive, archive + ".key"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u) << f;
    }
    EnvChanges env = kNoJava;
    env["XDG_CACHE_HOME"] = dir.Path("cache");
    env["KELVORA_TRACE"] = dir.Path("trace.txt");
    RunResult r = Launch(dir, dir.Path("rhino/rhino"), {"-e", "print(6*7)"}, {.env = env});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.HasLine("42")) << r;
    std::string trace = ReadFile(dir.Path("trace.txt"));
    EXPECT_NE(trace.find("class-data sharing: using the trained archive " + archive), std::string::npos) << trace;
    EXPECT_FALSE(Exists(dir.Path("cache/kelvora"))) << "nothing recorded per user";

    // The runtime's classes changed since the training (its modules image
    // rewritten): its key no longer matches. (Its library alone, stripped in
    // a package, is the same build.)
    const std::string modules = dir.Path("rhino/runtime/lib/modules");
    fs::last_write_time(modules, fs::last_write_time(modules) + std::chrono::seconds(10));
    fs::remove(dir.Path("trace.txt"));
    r = Launch(dir, dir.Path("rhino/rhino"), {"-e", "print(6*7)"}, {.env = env});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.HasLine("42")) << r;
    trace = ReadFile(dir.Path("trace.txt"));
    EXPECT_NE(trace.find("was made for another runtime, class path or options"), std::string::npos) << trace;
    EXPECT_NE(trace.find("recording for the archive"), std::string::npos) << trace;

    struct Refused {
        const char* name;
        std::vector<std::string> options;
        int status;
        const char* message;
    } refused[] = {
        {"a failing run", {"--jars", "lib", "--train", "-e", "java.lang.System.exit(3)"}, 1,
         "the training run failed (status 3)"},
        {"past its time limit",
         {"--jars", "lib", "--train-timeout", "2", "--train", "-e", "java.lang.Thread.sleep(60000)"}, 1,
         "took longer than 2 s"},
        {"embedded jars", {"--train", "-e", "1"}, 2, "--train needs --jars lib"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--target", "linux", "--jlink", "--runtime-only", "--main-jar",
                                            dir.Path("js.jar"), "-o", dir.Path("refused")};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const RunResult no = Image(dir, options);
        EXPECT_EQ(no.status, c.status) << no;
        EXPECT_NE(no.err.find(c.message), std::string::npos) << no;
        EXPECT_FALSE(Exists(dir.Path("refused")));
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find("refused"), std::string::npos) << e.path();
    }
}

// A trained image moved to another folder (as a package installs it under
// /opt): a Java 25 cache still serves there and is used (the VM's own of one
// run, and the one dumped from a script's runs); a Java 17 archive, which
// its VM refuses once the class path has moved, is passed over by its key,
// the trace says so, and the start records for the per-user archive.
TEST(Image, AMovedTrainedImageUsesItsCacheOrSaysWhyNot) {
    if (!Exists(kRhino)) GTEST_SKIP() << kRhino << " is missing";
    const std::string jdk25 = "/usr/lib/jvm/temurin-25-jdk-amd64";
    struct Case {
        const char* name;
        std::vector<std::string> runtime;
        bool used;
        bool script;
    } cases[] = {
        {"Java 17, jlinked", {"--jlink"}, false, false},
        {"Java 25, copied", {"--runtime", jdk25}, true, false},
        {"Java 25, copied, trained by a script", {"--runtime", jdk25}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.used && !Exists(jdk25 + "/lib/server/classes.jsa")) {
            std::printf("skipped: no %s\n", jdk25.c_str());
            continue;
        }
        TestDir dir;
        dir.Copy(kRhino, "js.jar");
        std::vector<std::string> options = {"--target", "linux"};
        options.insert(options.end(), c.runtime.begin(), c.runtime.end());
        // -verbose:class shows where the application's classes come from.
        options.insert(options.end(), {"--runtime-only", "--jars", "lib", "--main-jar", dir.Path("js.jar"),
                                       "--class-data-sharing", "auto", "--jvm-options", "-verbose:class", "-o",
                                       dir.Path("rhino")});
        if (c.script) {
            options.insert(options.end(), {"--train-script", dir.Write("train.txt", "-e \"print(6*7)\"\n-e 1\n")});
        } else {
            options.insert(options.end(), {"--train", "-e", "print(6*7)"});
        }
        const RunResult built = Image(dir, options);
        ASSERT_EQ(built.status, 0) << built;
        dir.MakeDir("opt");
        fs::rename(dir.Path("rhino"), dir.Path("opt/rhino"));
        EnvChanges env = kNoJava;
        env["XDG_CACHE_HOME"] = dir.Path("cache");
        env["KELVORA_TRACE"] = dir.Path("trace.txt");
        const RunResult r = Launch(dir, dir.Path("opt/rhino/rhino"), {"-e", "print(6*7)"}, {.env = env});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_TRUE(r.HasLine("42")) << r;
        const std::string trace = ReadFile(dir.Path("trace.txt"));
        if (c.used) {
            EXPECT_NE(trace.find("class-data sharing: using the trained cache " + dir.Path("opt/rhino/lib/")),
                      std::string::npos)
                << trace;
            EXPECT_NE(r.out.find("org.mozilla.javascript.tools.shell.Main source: shared objects file"),
                      std::string::npos)
                << "the VM maps the moved cache\n" << r.out.substr(0, 4000);
        } else {
            EXPECT_NE(trace.find("was made for another runtime, class path or options"), std::string::npos) << trace;
            EXPECT_NE(trace.find("class-data sharing: the per-user archive instead"), std::string::npos) << trace;
        }
    }
}

// --train-script: a run a line. Neither way the VM trains joins runs, so the
// runs record their class lists and the trained file is dumped from their
// union: a start with an empty cache maps it, and the classes only the
// second run loaded (the XML parser's) come from it. The image's record
// keeps both runs. A failing later run refuses the image and leaves nothing;
// a script of one run trains as --train does.
TEST(Image, TrainedByAScriptOfTwoRunsHoldsTheClassesOfBoth) {
    if (!Exists(kRhino)) GTEST_SKIP() << kRhino << " is missing";
    const std::string jdk25 = "/usr/lib/jvm/temurin-25-jdk-amd64";
    const std::string xmlClass = "com.sun.org.apache.xerces.internal.jaxp.DocumentBuilderFactoryImpl";
    struct Case {
        const char* name;
        std::vector<std::string> runtime;
        const char* kind;
    } cases[] = {
        {"Java 17, jlinked", {"--jlink"}, "archive"},
        {"Java 25, copied", {"--runtime", jdk25}, "cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime[0] == "--runtime" && !Exists(jdk25 + "/lib/server/classes.jsa")) {
            std::printf("skipped: no %s\n", jdk25.c_str());
            continue;
        }
        TestDir dir;
        dir.Copy(kRhino, "js.jar");
        const std::string xml = dir.Write(
            "xml.js",
            "var f = javax.xml.parsers.DocumentBuilderFactory.newInstance();\n"
            "var d = f.newDocumentBuilder().parse(new java.io.ByteArrayInputStream("
            "new java.lang.String('<top><b/></top>').getBytes()));\n"
            "print('parsed ' + d.getDocumentElement().getTagName());\n");
        const std::string script =
            dir.Write("train.txt", "# a short start, then one that parses XML\n-e \"print('first ' + (6*7))\"\n\n"
                                   "-f " + xml + "\n");
        // -verbose:class names where each class came from; it decides
        // nothing about an archive.
        const auto build = [&](const std::string& output, const std::string& train) {
            std::vector<std::string> options = {"--target", "linux"};
            options.insert(options.end(), c.runtime.begin(), c.runtime.end());
            options.insert(options.end(), {"--runtime-only", "--jars", "lib", "--main-jar", dir.Path("js.jar"),
                                           "--class-data-sharing", "auto", "--jvm-options", "-verbose:class", "-o",
                                           dir.Path(output), "--train-script", train});
            return Image(dir, options);
        };
        const RunResult built = build("rhino", script);
        ASSERT_EQ(built.status, 0) << built;
        EXPECT_TRUE(built.HasLine("first 42")) << "each run's output is shown\n" << built;
        EXPECT_TRUE(built.HasLine("parsed top")) << built;
        EXPECT_NE(built.out.find("training run 2 of 2"), std::string::npos) << built;
        const std::string archive = dir.Path("rhino/lib/kelvora-trained.jsa");
        ASSERT_TRUE(Exists(archive + ".key")) << built;
        const std::string record = ReadFile(dir.Path("rhino/lib/kelvora-training"));
        EXPECT_NE(record.find("run \"-e\" \"print('first ' + (6*7))\"\n"), std::string::npos) << record;
        EXPECT_NE(record.find("run \"-f\" \"" + xml + "\"\n"), std::string::npos) << record;

        EnvChanges env = kNoJava;
        env["XDG_CACHE_HOME"] = dir.Path("cache");
        env["KELVORA_TRACE"] = dir.Path("trace.txt");
        const RunResult r = Launch(dir, dir.Path("rhino/rhino"), {"-f", xml}, {.env = env});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_TRUE(r.HasLine("parsed top")) << r;
        const std::string trace = ReadFile(dir.Path("trace.txt"));
        EXPECT_NE(trace.find(std::string("class-data sharing: using the trained ") + c.kind + " " + archive),
                  std::string::npos)
            << trace;
        EXPECT_NE(r.out.find(xmlClass + " source: shared objects file"), std::string::npos)
            << "the second run's classes are in the trained file\n" << r.out.substr(0, 4000);
        EXPECT_NE(r.out.find("org.mozilla.javascript.tools.shell.Main source: shared objects file"), std::string::npos);
        EXPECT_FALSE(Exists(dir.Path("cache/kelvora"))) << "nothing recorded per user";

        // A failing second run: no image, nothing left.
        const std::string failing =
            dir.Write("failing.txt", "-e \"print(1)\"\n-e \"java.lang.System.exit(3)\"\n");
        const RunResult no = build("refused", failing);
        EXPECT_EQ(no.status, 1) << no;
        EXPECT_NE(no.err.find("training run 2 of 2 failed (status 3)"), std::string::npos) << no;
        EXPECT_NE(no.err.find("nothing was written"), std::string::npos) << no;
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find("refused"), std::string::npos) << e.path();
    }
}

// A script of one run trains as --train does (on Java 25 the VM's own
// training, with that run's method profiles).
TEST(Image, AScriptOfOneRunTrainsAsTrainDoes) {
    if (!Exists(kRhino)) GTEST_SKIP() << kRhino << " is missing";
    TestDir dir;
    dir.Copy(kRhino, "js.jar");
    const std::string script = dir.Write("train.txt", "-e \"print('only ' + 1)\"\n");
    const RunResult built =
        Image(dir, {"--target", "linux", "--jlink", "--runtime-only", "--jars", "lib", "--main-jar", dir.Path("js.jar"),
                    "-o", dir.Path("rhino"), "--train-script", script},
              {{"KELVORA_TRACE", dir.Path("build-trace.txt")}});
    ASSERT_EQ(built.status, 0) << built;
    EXPECT_TRUE(built.HasLine("only 1")) << built;
    EXPECT_NE(built.out.find("the training run: "), std::string::npos) << built;
    const std::string trace = ReadFile(dir.Path("build-trace.txt"));
    EXPECT_NE(trace.find("class-data sharing: training the trained archive"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("dumping"), std::string::npos) << trace;
    EXPECT_TRUE(Exists(dir.Path("rhino/lib/kelvora-trained.jsa.key")));
}

TEST(Image, CopiesTheInstalledJdkWithLinksResolved) {
    if (!Exists(kRhino)) GTEST_SKIP() << kRhino << " is missing";
    TestDir dir;
    const RunResult built = Image(dir, {"--target", "linux", "--runtime", RealPath(JdkHome()), "--runtime-only",
                                        "--jars", "lib", "--main-jar", kRhino, "-o", dir.Path("rhino")});
    ASSERT_EQ(built.status, 0) << built;
    EXPECT_FALSE(HasLinks(dir.Path("rhino")));
    EXPECT_TRUE(Exists(dir.Path("rhino/lib/js.jar")));
    const RunResult r = Launch(dir, dir.Path("rhino/rhino"), {"-e", "print(6*7)"}, {.env = kNoJava});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.HasLine("42")) << r;
}

// What cannot make an image is refused with the reason, and nothing is left
// where the image would have gone (nor beside it).
TEST(Image, BadInputLeavesNothingHalfWritten) {
    TestDir dir;
    dir.Write("broken.jar", "this is no zip file");
    dir.Copy(Jar("probe.jar"), "probe.jar");
    dir.MakeDir("empty");
    dir.MakeDir("nojmods/bin");
    dir.Write("nojmods/release", "JAVA_VERSION=\"17.0.2\"\n");
    dir.Link(RealPath(JdkHome()) + "/bin/jlink", "nojmods/bin/jlink");
    dir.Link(RealPath(JdkHome()) + "/bin/jdeps", "nojmods/bin/jdeps");
    dir.MakeDir("loop/lib");
    dir.Write("loop/release", "JAVA_VERSION=\"17\"\n");
    dir.MakeDir("loop/lib/server");
    dir.Copy(RealPath(JdkHome()) + "/lib/server/libjvm.so", "loop/lib/server/libjvm.so");
    dir.Link("..", "loop/lib/back");
    dir.MakeDir("documents");
    dir.Write("documents/keep.txt", "mine");
    const std::string jdk = RealPath(JdkHome());
    struct Case {
        const char* name;
        std::vector<std::string> options;
        EnvChanges env;
        std::string message;
        std::string output = "out";
    };
    const std::vector<Case> cases = {
        {"empty runtime folder", {"--runtime", dir.Path("empty")}, {}, "the runtime folder is empty"},
        {"older than the minimum", {"--runtime", jdk, "--min-java-feature", "21"}, {}, "is older than --min-java-feature 21"},
        {"a link loop", {"--runtime", dir.Path("loop")}, {}, "a link loop"},
        {"a JDK without jmods", {"--jlink"}, {{"JAVA_HOME", dir.Path("nojmods")}}, "has no jmods"},
        {"jdeps fails on a broken jar", {"--jlink", "--embed", dir.Path("broken.jar")}, {}, "jdeps could not read"},
        {"an existing folder that is no image", {"--runtime", jdk}, {}, "exists and is not an image", "documents"},
        {"Windows target without jmods", {"--jlink", "--target", "win64"}, {}, "needs --jmods DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--main-jar", dir.Path("probe.jar"), "--main-class", "kvtest.Probe",
                                            "-o", dir.Path(c.output)};
        if (std::find(c.options.begin(), c.options.end(), "--target") == c.options.end()) {
            options.push_back("--target");
            options.push_back("linux");
        }
        options.insert(options.end(), c.options.begin(), c.options.end());
        const RunResult r = Image(dir, options, c.env);
        EXPECT_NE(r.status, 0) << r;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
        if (c.output == "out") {
            EXPECT_FALSE(Exists(dir.Path("out"))) << r;
        }
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
    }
    EXPECT_EQ(ReadFile(dir.Path("documents/keep.txt")), "mine");
}

}  // namespace
}  // namespace jvmtest
