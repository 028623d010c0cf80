// Container images run by a real engine: `kelvora-pack oci` of a Rhino image
// (Debian's rhino, jlinked), loaded into podman with runc and a private
// storage, run as a user would run it: arguments and exit status, the
// unprivileged user, a stop that runs the shutdown hooks within the time-out,
// orphans reaped while the application keeps its own children's statuses,
// the desktop libraries left out or kept, text drawn with the fonts.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

const char* const kRhino = "/usr/share/java/rhino.jar";

class Container : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Exists("/usr/bin/podman") || !Exists("/usr/bin/runc") || !Exists(kRhino) || ::geteuid() != 0) return;
        suite_ = new TestDir();
        // crun (podman's default) refuses this machine's hybrid cgroups, and
        // rlimits cannot be raised here: runc and no default rlimits.
        std::ofstream(suite_->Path("containers.conf")) << "[containers]\ndefault_ulimits = []\n[engine]\nruntime = \"runc\"\n";
        // The Linux stub laid out as beside an installed kelvora-pack.
        suite_->MakeDir(".stubs/linux");
        suite_->Link(KV_JVM_STUB, ".stubs/linux/kelvora");
        RunResult image = Launch(*suite_, KV_JVM_PACK, {"image", "--target", "linux", "--jlink", "--main-jar", kRhino, "-o",
                                                        suite_->Path("rhino")},
                                 {.env = {{"KELVORA_STUB_DIR", suite_->Path(".stubs")}}, .timeoutSeconds = 300});
        ASSERT_EQ(image.status, 0) << image;
        RunResult oci = Launch(*suite_, KV_JVM_PACK, {"oci", "--image", suite_->Path("rhino"), "-o", suite_->Path("rhino.tar"),
                                                      "--tag", "kvtest/rhino:1"},
                               {.env = {{"SOURCE_DATE_EPOCH", std::string("1700000000")}}, .timeoutSeconds = 300});
        ASSERT_EQ(oci.status, 0) << oci;
        RunResult loaded = Podman({"load", "-i", suite_->Path("rhino.tar")});
        ASSERT_EQ(loaded.status, 0) << loaded;
        ready_ = true;
    }
    static void TearDownTestSuite() {
        if (suite_) Podman({"rm", "--all", "--force"});
        delete suite_;
        suite_ = nullptr;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs root, podman, runc and Debian's rhino (scripts/setup.sh installs them)";
    }
    static RunResult Podman(std::vector<std::string> args, int timeout = 120) {
        const std::vector<std::string> storage = {"--root", suite_->Path("storage"), "--runroot", suite_->Path("run"),
                                                  "--storage-driver", "vfs"};
        args.insert(args.begin(), storage.begin(), storage.end());
        return Launch(*suite_, "/usr/bin/podman", args,
                      {.env = {{"CONTAINERS_CONF", suite_->Path("containers.conf")}}, .timeoutSeconds = timeout});
    }
    static RunResult Run(const std::vector<std::string>& options, const std::string& script) {
        std::vector<std::string> args = {"run", "--rm", "--network", "none"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"localhost/kvtest/rhino:1", "-e", script});
        return Podman(args);
    }
    static TestDir* suite_;
    static bool ready_;
};

TestDir* Container::suite_ = nullptr;
bool Container::ready_ = false;

TEST_F(Container, RunsAsItsUnprivilegedUserAndEndsWithTheApplicationsStatus) {
    RunResult r = Run({}, "var s = new java.util.Scanner(new java.io.File('/proc/self/status')).useDelimiter('\\\\Z').next();"
                          "print('uid=' + s.match(/Uid:\\s+(\\d+)/)[1]);"
                          "print('user=' + java.lang.System.getProperty('user.name'));"
                          "print('home=' + java.lang.System.getProperty('user.home'));"
                          "print('dir=' + java.lang.System.getProperty('user.dir'));"
                          "print('answer=' + 6 * 7);");
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("uid"), "65532") << r;
    EXPECT_EQ(r.Value("user"), "app") << r;
    EXPECT_EQ(r.Value("home"), "/home/app") << r;
    EXPECT_EQ(r.Value("dir"), "/app") << r;
    EXPECT_EQ(r.Value("answer"), "42") << r;
    EXPECT_EQ(Run({}, "java.lang.System.exit(7)").status, 7);
}

TEST_F(Container, StopRunsTheHooksWithinTheTimeOut) {
    const std::string name = "kvtest-stop-" + std::to_string(::getpid());
    RunResult started = Podman({"run", "-d", "--network", "none", "--name", name, "localhost/kvtest/rhino:1", "-e",
                                "java.lang.Runtime.getRuntime().addShutdownHook(new java.lang.Thread(function () {"
                                " print('hook ran'); }));"
                                "print('waiting'); java.lang.System.out.flush(); java.lang.Thread.sleep(600000);"});
    ASSERT_EQ(started.status, 0) << started;
    for (int i = 0; i < 100 && Podman({"logs", name}).out.find("waiting") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = std::chrono::steady_clock::now();
    RunResult stopped = Podman({"stop", "-t", "30", name});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_EQ(stopped.status, 0) << stopped;
    // SIGTERM ran the hooks and ended the VM: 143, not the 137 of the
    // engine's SIGKILL when the time-out runs out.
    EXPECT_EQ(Podman({"inspect", name, "--format", "{{.State.ExitCode}}"}).out, "143\n");
    EXPECT_NE(Podman({"logs", name}).out.find("hook ran"), std::string::npos);
    EXPECT_LT(seconds, 30.0) << "the stop waited for the engine's time-out";
    Podman({"rm", "--force", name});
}

TEST_F(Container, OrphansAreReapedAndTheApplicationKeepsItsChildrensStatus) {
    // The host's dash and sleep (both need only the C library the image
    // carries) as the container's shell.
    RunResult r = Run({"-v", "/usr/bin/dash:/bin/sh:ro", "-v", "/usr/bin/sleep:/bin/sleep:ro"},
                      "var own = new java.lang.ProcessBuilder('/bin/sh', '-c', 'exit 3').start();"
                      "print('own=' + own.waitFor());"
                      "var p = new java.lang.ProcessBuilder('/bin/sh', '-c', 'sleep 1 & exit 0').start(); p.waitFor();"
                      "java.lang.Thread.sleep(2500);"
                      "var zombies = 0; var all = new java.io.File('/proc').listFiles();"
                      "for (var i = 0; i < all.length; i++) { var f = new java.io.File(all[i], 'stat');"
                      "  if (!/^\\d+$/.test(all[i].getName()) || !f.exists()) continue;"
                      "  var stat = String(new java.util.Scanner(f).useDelimiter('\\\\Z').next());"
                      "  if (stat.substring(stat.lastIndexOf(')') + 2).charAt(0) == 'Z') zombies++; }"
                      "print('zombies=' + zombies);");
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.Value("own"), "3") << r;
    EXPECT_EQ(r.Value("zombies"), "0") << r;
}

// Rhino's java.desktop with no display: the default image leaves the
// runtime's desktop libraries out (display, fonts, sound) and what a
// headless service does with images and sound files still works; text needs
// the font renderer and fonts: --with-fonts brings them, --with-display
// keeps every desktop library with the system libraries each needs to load.
const char* const kDesktop[] = {"libawt_xawt.so", "libjawt.so", "libsplashscreen.so", "libfontmanager.so", "libjsound.so"};

std::string FilesScript(const std::vector<std::string>& paths) {
    std::string script;
    for (const std::string& path : paths) script += "print('" + path + "=' + new java.io.File('" + path + "').exists());";
    return script;
}

TEST_F(Container, ADefaultImageLeavesTheDesktopOutAndRunsHeadless) {
    std::vector<std::string> absent = {"/lib/x86_64-linux-gnu/libX11.so.6", "/lib/x86_64-linux-gnu/libfreetype.so.6",
                                       "/lib/x86_64-linux-gnu/libasound.so.2"};
    for (const char* name : kDesktop) absent.push_back(std::string("/app/runtime/lib/") + name);
    RunResult r = Run({}, FilesScript(absent) +
        "print('headless=' + java.awt.GraphicsEnvironment.isHeadless());"
        "var B = java.awt.image.BufferedImage; var img = new B(64, 32, B.TYPE_INT_RGB); var g = img.createGraphics();"
        "g.setColor(java.awt.Color.RED); g.fillRect(8, 8, 16, 16); g.drawLine(0, 0, 63, 31); g.dispose();"
        "var png = new java.io.ByteArrayOutputStream(); javax.imageio.ImageIO.write(img, 'png', png);"
        "var back = javax.imageio.ImageIO.read(new java.io.ByteArrayInputStream(png.toByteArray()));"
        "print('png=' + java.lang.Integer.toHexString(back.getRGB(12, 12)));"
        "var jpg = new java.io.ByteArrayOutputStream(); print('jpeg=' + javax.imageio.ImageIO.write(img, 'jpg', jpg));"
        "print('jpeg-read=' + javax.imageio.ImageIO.read(new java.io.ByteArrayInputStream(jpg.toByteArray())).getWidth());"
        "var gray = java.awt.color.ColorSpace.getInstance(java.awt.color.ColorSpace.CS_GRAY);"
        "print('gray=' + new java.awt.image.ColorConvertOp(gray, null).filter(img, null).getWidth());"
        "var S = javax.sound.sampled; var format = new S.AudioFormat(8000, 16, 1, true, false);"
        "var pcm = java.lang.reflect.Array.newInstance(java.lang.Byte.TYPE, 1600);"
        "var wav = new java.io.ByteArrayOutputStream();"
        "S.AudioSystem.write(new S.AudioInputStream(new java.io.ByteArrayInputStream(pcm), format, 800), S.AudioFileFormat.Type.WAVE, wav);"
        "print('wav=' + S.AudioSystem.getAudioInputStream(new java.io.ByteArrayInputStream(wav.toByteArray())).getFrameLength());"
        "print('mixers=' + S.AudioSystem.getMixerInfo().length);"
        "print('beans=' + java.beans.Introspector.getBeanInfo(java.lang.Thread).getPropertyDescriptors().length);");
    ASSERT_EQ(r.status, 0) << r;
    for (const std::string& path : absent) EXPECT_EQ(r.Value(path), "false") << path << "\n" << r;
    EXPECT_EQ(r.Value("headless"), "true") << r;
    EXPECT_EQ(r.Value("png"), "ffff0000") << r;
    EXPECT_EQ(r.Value("jpeg"), "true") << r;
    EXPECT_EQ(r.Value("jpeg-read"), "64") << r;
    EXPECT_EQ(r.Value("gray"), "64") << r;
    EXPECT_EQ(r.Value("wav"), "800") << r;
    EXPECT_EQ(r.Value("mixers"), "0") << r;
    EXPECT_NE(r.Value("beans").value_or("0"), "0") << r;
    // Text is what does not work: the font renderer is left out.
    RunResult text = Run({}, "new java.awt.image.BufferedImage(8, 8, 1).createGraphics().drawString('x', 1, 6);");
    EXPECT_NE(text.status, 0) << text;
    EXPECT_NE(text.err.find("no fontmanager"), std::string::npos) << text;
}

TEST_F(Container, KeptDesktopLibrariesLoadAndFontsDrawText) {
    // The font renderer loads as text is drawn; the others are loaded by
    // hand, after it (which loads AWT, whose symbols they take).
    struct Case {
        const char* option;
        std::vector<std::string> loaded, absent;
    } cases[] = {
        {"--with-fonts", {}, {"/lib/x86_64-linux-gnu/libX11.so.6", "/app/runtime/lib/libawt_xawt.so", "/app/runtime/lib/libjsound.so"}},
        {"--with-display", {"libawt_xawt.so", "libjawt.so", "libsplashscreen.so", "libjsound.so"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string tag = std::string("kvtest/rhino:") + (c.option + 7);
        RunResult oci = Launch(*suite_, KV_JVM_PACK, {"oci", "--image", suite_->Path("rhino"), "-o", suite_->Path("kept.tar"),
                                                      "--tag", tag, c.option},
                               {.timeoutSeconds = 300});
        ASSERT_EQ(oci.status, 0) << oci;
        ASSERT_EQ(Podman({"load", "-i", suite_->Path("kept.tar")}, 300).status, 0);
        // Text drawn white on black: its pixels are inked.
        std::string script = FilesScript(c.absent) +
            "var img = new java.awt.image.BufferedImage(80, 24, 1); var g = img.createGraphics();"
            "g.setColor(java.awt.Color.WHITE); g.setFont(new java.awt.Font('SansSerif', 0, 16)); g.drawString('Kelvora', 2, 18);"
            "var inked = 0; for (var x = 0; x < 80; x++) for (var y = 0; y < 24; y++) if (img.getRGB(x, y) != -16777216) inked++;"
            "print('inked=' + (inked > 20));"
            "print('families=' + java.util.Arrays.asList(java.awt.GraphicsEnvironment.getLocalGraphicsEnvironment()"
            ".getAvailableFontFamilyNames()).contains('DejaVu Sans'));";
        for (const std::string& name : c.loaded)
            script += "java.lang.System.load('/app/runtime/lib/" + name + "'); print('" + name + "=loaded');";
        RunResult r = Podman({"run", "--rm", "--network", "none", tag, "-e", script});
        ASSERT_EQ(r.status, 0) << r;
        for (const std::string& path : c.absent) EXPECT_EQ(r.Value(path), "false") << path << "\n" << r;
        for (const std::string& name : c.loaded) EXPECT_EQ(r.Value(name), "loaded") << name << "\n" << r;
        EXPECT_EQ(r.Value("inked"), "true") << r;
        EXPECT_EQ(r.Value("families"), "true") << r;
        EXPECT_EQ(r.err.find("Fontconfig"), std::string::npos) << r;
        Podman({"rmi", "--force", tag});
    }
}

// An image trained at build time keeps its trained cache in the container:
// the image's files keep the image's own time through the layers, so the
// key and the VM's own checks match at /app (a Java 25 cache names its
// files relative to the launcher, and goes in as it is; a Java 17 archive
// needs the paths it was made at: the next test).
TEST_F(Container, ATrainedImageUsesItsCacheInTheContainer) {
    const std::string jdk25 = "/usr/lib/jvm/temurin-25-jdk-amd64";
    if (!Exists(jdk25 + "/release")) GTEST_SKIP() << "needs a Java 25 runtime in " << jdk25;
    RunResult image = Launch(*suite_, KV_JVM_PACK, {"image", "--target", "linux", "--runtime", jdk25, "--jars", "lib",
                                                    "--main-jar", kRhino, "-o", suite_->Path("rhino25"), "--train", "-e",
                                                    "print(1)"},
                             {.env = {{"KELVORA_STUB_DIR", suite_->Path(".stubs")}}, .timeoutSeconds = 300});
    ASSERT_EQ(image.status, 0) << image;
    RunResult oci = Launch(*suite_, KV_JVM_PACK, {"oci", "--image", suite_->Path("rhino25"), "-o", suite_->Path("rhino25.tar"),
                                                  "--tag", "kvtest/rhino:25"},
                           {.timeoutSeconds = 300});
    ASSERT_EQ(oci.status, 0) << oci;
    ASSERT_EQ(Podman({"load", "-i", suite_->Path("rhino25.tar")}, 300).status, 0);
    RunResult r = Podman({"run", "--rm", "--network", "none", "-e", "KELVORA_TRACE=1", "localhost/kvtest/rhino:25", "-e",
                          "print(6*7)"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.HasLine("42")) << r;
    EXPECT_NE(r.err.find("class-data sharing: using the trained cache /app/lib/kelvora-trained.jsa"), std::string::npos) << r;
    Podman({"rmi", "--force", "localhost/kvtest/rhino:25"});
}

// A Java 17 archive names the paths it was made at: `oci` trains the image
// again with the image as the container holds it shown at /app (the image
// itself left as it was), and the container's first start, with an empty
// cache, maps that archive.
TEST_F(Container, AJava17TrainedImageIsTrainedAgainAtApp) {
    RunResult image = Launch(*suite_, KV_JVM_PACK, {"image", "--target", "linux", "--jlink", "--jars", "lib", "--main-jar",
                                                    kRhino, "-o", suite_->Path("rhino17"), "--train", "-e", "print(1)"},
                             {.env = {{"KELVORA_STUB_DIR", suite_->Path(".stubs")}}, .timeoutSeconds = 300});
    ASSERT_EQ(image.status, 0) << image;
    const std::string key = ReadFile(suite_->Path("rhino17/lib/kelvora-trained.jsa.key"));
    ASSERT_NE(key.find("trained archive"), std::string::npos) << key;
    RunResult oci = Launch(*suite_, KV_JVM_PACK, {"oci", "--image", suite_->Path("rhino17"), "-o", suite_->Path("rhino17.tar"),
                                                  "--tag", "kvtest/rhino:17t"},
                           {.timeoutSeconds = 300});
    ASSERT_EQ(oci.status, 0) << oci;
    EXPECT_NE(oci.out.find("training the image again at /app"), std::string::npos) << oci;
    EXPECT_EQ(ReadFile(suite_->Path("rhino17/lib/kelvora-trained.jsa.key")), key) << "the image is left as it was";
    ASSERT_EQ(Podman({"load", "-i", suite_->Path("rhino17.tar")}, 300).status, 0);
    RunResult r = Podman({"run", "--rm", "--network", "none", "-e", "KELVORA_TRACE=1", "localhost/kvtest/rhino:17t", "-e",
                          "var maps = new java.util.Scanner(new java.io.File('/proc/self/maps')).useDelimiter('\\\\Z').next();"
                          "print('mapped=' + (maps.indexOf('/app/lib/kelvora-trained.jsa') >= 0)); print(6*7)"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.HasLine("42")) << r;
    EXPECT_NE(r.err.find("class-data sharing: using the trained archive /app/lib/kelvora-trained.jsa"), std::string::npos) << r;
    EXPECT_EQ(r.Value("mapped"), "true") << r;
    EXPECT_EQ(r.err.find("recording for the archive"), std::string::npos) << r;
    Podman({"rmi", "--force", "localhost/kvtest/rhino:17t"});
}

}  // namespace
}  // namespace jvmtest
