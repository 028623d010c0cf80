// Desktop applications on Linux with the installed OpenJDK: the splash
// screen under Xvfb (apps/splashapp), and a forwarding launcher that hands
// later starts to the running instance (apps/forwardapp and the shipped API
// jar).
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

// ---- The splash screen ----

// An X server of its own (Xvfb, 640x480, 24 bits), on the display number it
// picks itself (-displayfd); killed at the end.
class XServer {
public:
    XServer() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char number[16] = {};
        std::size_t got = 0;
        // The number and a line end; Xvfb keeps the descriptor open.
        for (ssize_t n; got < sizeof number - 1 && (got == 0 || number[got - 1] != '\n') &&
                        (n = read(fds[0], number + got, sizeof number - 1 - got)) > 0;)
            got += static_cast<std::size_t>(n);
        close(fds[0]);
        if (got > 0 && number[0] >= '0' && number[0] <= '9') display_ = ":" + std::to_string(std::stoi(number));
    }
    ~XServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Where pixels of exactly one colour lie on the screen.
struct ColourArea {
    long count = 0;
    int width = 0, height = 0;  // of the rectangle around them
};

uint32_t Big32(const std::string& d, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

int Shift(uint32_t mask) {
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// A screenshot of the whole screen through xwd, searched for the colour.
ColourArea FindColour(const TestDir& dir, const std::string& display, uint8_t r, uint8_t g, uint8_t b) {
    ColourArea area;
    const std::string shot = dir.Path("shot.xwd");
    RunResult xwd = Launch(dir, "/usr/bin/xwd", {"-root", "-silent", "-display", display, "-out", shot});
    EXPECT_EQ(xwd.status, 0) << xwd;
    const std::string d = ReadFile(shot);
    if (d.size() < 100) return area;
    // The XWD header: 25 big-endian numbers, the window name, the colour map.
    const uint32_t headerSize = Big32(d, 0), width = Big32(d, 16), height = Big32(d, 20), byteOrder = Big32(d, 28),
                   bitsPerPixel = Big32(d, 44), bytesPerLine = Big32(d, 48), redMask = Big32(d, 56),
                   greenMask = Big32(d, 60), blueMask = Big32(d, 64), colours = Big32(d, 76);
    const std::size_t pixels = headerSize + 12u * colours;
    EXPECT_EQ(bitsPerPixel, 32u);
    if (bitsPerPixel != 32 || d.size() < pixels + static_cast<std::size_t>(bytesPerLine) * height) return area;
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const std::size_t at = pixels + static_cast<std::size_t>(y) * bytesPerLine + 4u * x;
            uint32_t p = 0;
            for (int i = 0; i < 4; ++i) {
                const uint32_t byte = static_cast<unsigned char>(d[at + i]);
                p |= byteOrder == 0 ? byte << (8 * i) : byte << (8 * (3 - i));
            }
            if (((p & redMask) >> Shift(redMask)) != r || ((p & greenMask) >> Shift(greenMask)) != g ||
                ((p & blueMask) >> Shift(blueMask)) != b)
                continue;
            ++area.count;
            left = std::min(left, static_cast<int>(x));
            right = std::max(right, static_cast<int>(x));
            top = std::min(top, static_cast<int>(y));
            bottom = std::max(bottom, static_cast<int>(y));
        }
    }
    if (area.count > 0) {
        area.width = right - left + 1;
        area.height = bottom - top + 1;
    }
    return area;
}

// Polls screenshots until the colour covers `count` pixels (the splash
// window is painted by a thread of its own).
ColourArea WaitForColourCount(const TestDir& dir, const std::string& display, long count) {
    ColourArea area;
    for (int i = 0; i < 100; ++i) {
        area = FindColour(dir, display, 255, 0, 255);
        if (area.count == count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return area;
}

// A 240x120 PNG of one colour (magenta), written by Python's zlib.
void WriteSplashPng(const TestDir& dir, const std::string& path) {
    const char* script = R"PY(
import struct, sys, zlib
w, h = 240, 120
raw = b''.join(b'\x00' + b'\xff\x00\xff' * w for _ in range(h))
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
    + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
)PY";
    RunResult r = Launch(dir, "/usr/bin/python3", {"-c", script, path});
    ASSERT_EQ(r.status, 0) << r;
}

#define SKIP_WITHOUT_XVFB(server)                                                     \
    if ((server).display().empty()) {                                                 \
        std::printf("[ skipped  ] no Xvfb (/usr/bin/Xvfb; Debian package xvfb)\n"); \
        GTEST_SKIP();                                                                 \
    }

// The image shows in a window of its size while main waits, the
// application's SplashScreen is that image, and its close() removes it: with
// splash-image naming a file beside the executable, and with the main jar's
// SplashScreen-Image (the builder embeds the jar's entry).
TEST(Splash, TheImageShowsUntilTheApplicationClosesIt) {
    XServer server;
    SKIP_WITHOUT_XVFB(server);
    struct Case {
        const char* what;
        bool fromManifest;
    } cases[] = {{"splash-image beside the executable", false}, {"the main jar's SplashScreen-Image", true}};
    for (const Case& c : cases) {
        TestDir dir;
        const std::string exe = dir.Path("app");
        std::string image = dir.Path("splash.png");
        if (!c.fromManifest) {
            WriteSplashPng(dir, image);
            ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, {"--main-class", "kvtest.SplashApp", "--class-path",
                                                    Jar("splashapp.jar"), "--search-order", "5", "--stdout-mode", "0",
                                                    "--stderr-mode", "0", "--splash-image", "splash.png",
                                                    "--quiet-java-home", "1"}));
        } else {
            dir.MakeDir("jar/images");
            WriteSplashPng(dir, dir.Path("jar/images/splash.png"));
            dir.Write("jar/manifest.txt", "Main-Class: kvtest.SplashApp\nSplashScreen-Image: images/splash.png\n");
            const std::string jar = dir.Copy(Jar("splashapp.jar"), "jar/splashapp.jar");
            RunResult update = Launch(dir, JdkHome() + "/bin/jar",
                                      {"--update", "--file", jar, "--manifest", dir.Path("jar/manifest.txt"), "-C",
                                       dir.Path("jar"), "images/splash.png"});
            ASSERT_EQ(update.status, 0) << update;
            ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, {"--main-jar", jar, "--search-order", "5", "--stdout-mode", "0",
                                                    "--stderr-mode", "0", "--extract-location", "0",
                                                    "--quiet-java-home", "1"}));
        }
        Running app(dir, exe, {dir.path()}, {.env = {{"DISPLAY", server.display()}}});
        ASSERT_TRUE(WaitForFile(dir.Path("main"), 60)) << c.what;
        EXPECT_EQ(ReadFile(dir.Path("main")), "shown 240x120 file:" + RealPath(image)) << c.what;
        ColourArea shown = WaitForColourCount(dir, server.display(), 240 * 120);
        EXPECT_EQ(shown.count, 240 * 120) << c.what;
        EXPECT_EQ(shown.width, 240) << c.what;
        EXPECT_EQ(shown.height, 120) << c.what;

        dir.Write("close", "");
        ASSERT_TRUE(WaitForFile(dir.Path("closed"), 60)) << c.what;
        EXPECT_EQ(WaitForColourCount(dir, server.display(), 0).count, 0) << c.what;
        dir.Write("stop", "");
        RunResult ended = app.Wait();
        EXPECT_EQ(ended.status, 0) << c.what << ended;
        EXPECT_EQ(ended.err, "") << c.what << ended;
    }
}

// A runtime that lays out its folders like the JDK, linked to it, without the
// splash library.
std::string RuntimeWithoutSplash(const TestDir& dir) {
    const std::string jdk = JdkHome();
    dir.MakeDir("rt/lib");
    for (const std::string& top : {std::string(""), std::string("lib/")}) {
        DIR* d = opendir((jdk + "/" + top).c_str());
        for (dirent* e; d && (e = readdir(d)) != nullptr;) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || (top.empty() && name == "lib") || name == "libsplashscreen.so") continue;
            dir.Link(jdk + "/" + top + name, "rt/" + top + name);
        }
        if (d) closedir(d);
    }
    return dir.Path("rt/lib/server/libjvm.so");
}

// No splash, and the start goes on: a headless VM and a runtime without the
// splash library say so in the trace; an image that cannot be read is
// reported once.
TEST(Splash, WithoutASplashTheStartGoesOn) {
    XServer server;
    SKIP_WITHOUT_XVFB(server);
    struct Case {
        const char* what;
        const char* image;
        const char* jvmOptions;
        bool ownRuntime;
        const char* state;
        std::string traced;  // a trace line's text
        std::string err;
    } cases[] = {
        {"headless", "splash.png", "-Djava.awt.headless=true", false, "headless",
         "splash: none, the VM runs headless (-Djava.awt.headless=true)", ""},
        {"no splash library", "splash.png", "", true, "none", "splash: none, the runtime has no splash library", ""},
        {"no image", "missing.png", "", false, "none", "", "Unable to show the splash image: missing.png\n"},
        {"not an image", "text.png", "", false, "none", "", "Unable to show the splash image: "},
    };
    for (const Case& c : cases) {
        TestDir dir;
        const std::string exe = dir.Path("app");
        WriteSplashPng(dir, dir.Path("splash.png"));
        dir.Write("text.png", "not an image\n");
        std::vector<std::string> options = {"--main-class", "kvtest.SplashApp", "--class-path", Jar("splashapp.jar"),
                                            "--stdout-mode", "0", "--stderr-mode", "0", "--splash-image", c.image,
                                            "--jvm-options", c.jvmOptions, "--quiet-java-home", "1"};
        if (c.ownRuntime)
            options.insert(options.end(), {"--jvm-path", RuntimeWithoutSplash(dir), "--search-order", "0"});
        else
            options.insert(options.end(), {"--search-order", "5"});
        ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, options));
        Running app(dir, exe, {dir.path()},
                    {.env = {{"DISPLAY", server.display()}, {"KELVORA_TRACE", dir.Path("trace.log")}}});
        ASSERT_TRUE(WaitForFile(dir.Path("main"), 60)) << c.what;
        EXPECT_EQ(ReadFile(dir.Path("main")), c.state) << c.what;
        EXPECT_EQ(FindColour(dir, server.display(), 255, 0, 255).count, 0) << c.what;
        dir.Write("stop", "");
        RunResult ended = app.Wait();
        EXPECT_EQ(ended.status, 0) << c.what << ended;
        const std::string trace = ReadFile(dir.Path("trace.log"));
        if (!c.traced.empty()) {
            EXPECT_NE(trace.find("kelvora-trace: " + c.traced), std::string::npos) << c.what << trace;
        }
        if (c.err.empty()) {
            EXPECT_EQ(ended.err, "") << c.what << ended;
        } else {
            EXPECT_EQ(ended.err.rfind(c.err, 0), 0u) << c.what << ended;
            EXPECT_EQ(ended.err.find('\n'), ended.err.size() - 1) << c.what << ended;  // one line
        }
    }
}

// ---- Forwarding ----

// Polls a file until it holds `needle` `times` times (the first instance
// appends to it from another process).
bool WaitForText(const std::string& path, const std::string& needle, int times = 1, int seconds = 60) {
    for (int i = 0; i < seconds * 50; ++i) {
        const std::string text = ReadFile(path);
        int found = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
        if (found >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> ForwardOptions(const std::string& classPath) {
    return {"--main-class",  "kvtest.ForwardApp", "--class-path",        classPath, "--search-order", "5",
            "--stdout-mode", "0",                 "--stderr-mode",       "0",       "--multiple-instances", "0",
            "--forward-arguments", "1", "--quiet-java-home", "1"};
}

std::string SocketOf(const TestDir& dir) {
    glob_t found{};
    std::string path;
    if (glob(dir.Path("run/kelvora/instance-*.sock").c_str(), 0, nullptr, &found) == 0 && found.gl_pathc == 1)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

// A client of the channel that does not play by the rules: it sends what
// `kind` names, half-closes, and prints the instance's answer ("answer=b''":
// nothing was accepted) or "refused" when it cannot connect.
const char* const kHostileClient = R"PY(
import socket, struct, sys
path, kind = sys.argv[1], sys.argv[2]
def message(texts):
    body = b''.join(struct.pack('<I', len(t)) + t for t in texts)
    return b'KVA1' + struct.pack('<II', len(texts), len(body)) + body
valid = message([b'/evil', b'from ' + kind.encode()])
payload = {
    'valid': valid,
    'oversized': b'KVA1' + struct.pack('<II', 2, 64 * 1024 * 1024) + b'x' * 4096,
    'truncated': valid[:-3],
    'lying': b'KVA1' + struct.pack('<II', 3, 14) + struct.pack('<I', 2) + b'/d' + struct.pack('<I', 200) + b'xyzw',
    'garbage': b'GET / HTTP/1.0\r\n\r\n',
}[kind]
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(path)
except OSError:
    print('refused')
    sys.exit(0)
try:
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    print('answer=' + repr(s.recv(16)))
except OSError as e:
    print('answer=' + repr(b''))
)PY";

RunResult Hostile(const TestDir& dir, const std::string& socket, const std::string& kind, bool asNobody = false) {
    std::vector<std::string> args = {"-c", kHostileClient, socket, kind};
    if (!asNobody) return Launch(dir, "/usr/bin/python3", args, {.cwd = "/"});
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"});
    return Launch(dir, "/usr/bin/setpriv", args, {.cwd = "/"});
}

// The application sets its listener only after a first forwarded start has
// arrived: that one is kept and handed over (on the thread that sets the
// listener), later ones go to it as they come. Texts with spaces, non-ASCII
// and empty ones arrive as given, with the later start's working directory,
// and each later start ends with 0 and says nothing.
TEST(Forwarding, LaterStartsReachTheRunningInstancesListener) {
    TestDir dir;
    const std::string exe = dir.Path("app");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ForwardOptions(Jar("forwardapp.jar") + ";" + Jar("kelvora-instance.jar"))));
    const std::string docs = RealPath(dir.MakeDir("my docs"));
    const std::string trace = dir.Path("trace.log");
    Running first(dir, exe, {dir.path(), "listen"}, {.env = {{"KELVORA_TRACE", trace}}});
    ASSERT_TRUE(WaitForFile(dir.Path("started"), 60));

    RunResult second = Launch(dir, exe, {"two words", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", ""}, {.cwd = docs});
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.out, "") << second;
    EXPECT_EQ(second.err, "") << second;
    // Handed to Java before the application has a listener: kept there.
    ASSERT_TRUE(WaitForText(trace, "forwarded start: handed to org/kelvora/Instance")) << ReadFile(trace);
    EXPECT_FALSE(Exists(dir.Path("received.txt")));
    dir.Write("listen", "");
    ASSERT_TRUE(WaitForText(dir.Path("received.txt"), "end\n"));

    RunResult third = Launch(dir, exe, {"--open", "b.txt"});
    EXPECT_EQ(third.status, 0) << third;
    EXPECT_EQ(third.err, "") << third;
    ASSERT_TRUE(WaitForText(dir.Path("received.txt"), "end\n", 2));
    EXPECT_EQ(ReadFile(dir.Path("received.txt")),
              "start " + docs + "\narg [two words]\narg [caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac]\narg []\n"
              "thread main\nend\n"
              "start " + RealPath(dir.path()) + "\narg [--open]\narg [b.txt]\nthread Kelvora instance listener\nend\n");

    dir.Write("stop", "");
    RunResult ended = first.Wait();
    EXPECT_EQ(ended.status, 0) << ended;
    EXPECT_EQ(ended.err, "") << ended;
}

// What does not come from this user's launcher changes nothing: another
// user cannot reach the channel (its folder is this user's alone), nor be
// heard when the folder is opened up (the peer's uid is checked); oversized,
// truncated, inconsistent and foreign messages are dropped without an
// answer. A start that follows is still taken.
TEST(Forwarding, HostileAndForeignClientsChangeNothing) {
    TestDir dir;
    const std::string exe = dir.Path("app");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ForwardOptions(Jar("forwardapp.jar") + ";" + Jar("kelvora-instance.jar"))));
    Running first(dir, exe, {dir.path(), "listen"}, {});
    ASSERT_TRUE(WaitForFile(dir.Path("started"), 60));
    dir.Write("listen", "");
    const std::string socket = SocketOf(dir);
    ASSERT_FALSE(socket.empty());

    for (const char* kind : {"oversized", "truncated", "lying", "garbage"}) {
        RunResult r = Hostile(dir, socket, kind);
        EXPECT_EQ(r.out, "answer=b''\n") << kind << r;
    }
    if (geteuid() == 0) {
        RunResult closed = Hostile(dir, socket, "valid", true);
        EXPECT_EQ(closed.out, "refused\n") << closed;
        for (const std::string& folder : {dir.path(), dir.Path("run"), dir.Path("run/kelvora")})
            chmod(folder.c_str(), 0711);
        chmod(socket.c_str(), 0666);
        RunResult foreign = Hostile(dir, socket, "valid", true);
        EXPECT_EQ(foreign.out, "answer=b''\n") << foreign;
        for (const std::string& folder : {dir.Path("run"), dir.Path("run/kelvora")}) chmod(folder.c_str(), 0700);
    } else {
        std::printf("[ skipped  ] another uid: the tests do not run as root\n");
    }

    RunResult later = Launch(dir, exe, {"after"});
    EXPECT_EQ(later.status, 0) << later;
    ASSERT_TRUE(WaitForText(dir.Path("received.txt"), "end\n"));
    // Only the launcher's start: the valid message of the other uid too was dropped.
    EXPECT_EQ(ReadFile(dir.Path("received.txt")),
              "start " + RealPath(dir.path()) + "\narg [after]\nthread Kelvora instance listener\nend\n");
    dir.Write("stop", "");
    EXPECT_EQ(first.Wait().status, 0);
}

// Without the API jar on the class path the running instance writes what it
// received to the trace, and the later start still ends cleanly.
TEST(Forwarding, WithoutTheApiTheInstanceTracesWhatItReceived) {
    TestDir dir;
    const std::string exe = dir.Path("app");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, exe, ForwardOptions(Jar("forwardapp.jar"))));
    const std::string trace = dir.Path("trace.log");
    Running first(dir, exe, {dir.path()}, {.env = {{"KELVORA_TRACE", trace}}});
    ASSERT_TRUE(WaitForFile(dir.Path("started"), 60));

    RunResult second = Launch(dir, exe, {"x y", "\xc3\xa9"});
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.err, "") << second;
    ASSERT_TRUE(WaitForText(trace, "is not on the class path"));
    const std::string text = ReadFile(trace);
    EXPECT_NE(text.find("kelvora-trace: forwarded start: directory " + RealPath(dir.path()) + ", 2 argument(s)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kelvora-trace: forwarded argument 0: x y\nkelvora-trace: forwarded argument 1: \xc3\xa9\n"),
              std::string::npos)
        << text;
    dir.Write("stop", "");
    EXPECT_EQ(first.Wait().status, 0);
}

}  // namespace
}  // namespace jvmtest
