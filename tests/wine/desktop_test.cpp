// Desktop applications under Wine with the test runtime: a forwarding
// launcher hands a later start's working directory and arguments to the
// running instance over its named pipe. The test runtime has no
// org.kelvora.Instance, so the running instance writes what it received to
// the trace; its transcript shows the attempt to hand it to Java.
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

TEST(WineForwarding, ALaterStartReachesTheRunningInstanceAndEndsWithZero) {
    TestDir dir;
    const std::string exe = dir.Path("app.exe");
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    ASSERT_TRUE(PackTestApp(exe, {"--multiple-instances", "0", "--forward-arguments", "1"}));
    dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nprint-out started\nsleep 60000\n");
    dir.MakeDir("my docs");
    Process first = Start(exe, {"first"}, {.env = {{"KELVORA_TRACE", dir.WinPath("trace.txt")}}, .cwd = dir.path()});
    ASSERT_TRUE(first.WaitForOutput("started")) << first.ErrSoFar();

    RunResult second = RunWine(exe, {"two words", "caf\xc3\xa9", ""}, {.cwd = dir.Path("my docs")});
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.out, "") << second;
    EXPECT_EQ(second.err, "") << second;
    ASSERT_TRUE(WaitUntil([&] { return dir.Read("trace.txt").find("is not on the class path") != std::string::npos; }))
        << dir.Read("trace.txt");
    const std::string trace = NormalizeNewlines(dir.Read("trace.txt"));
    EXPECT_NE(trace.find("kelvora-trace: forwarded start: directory " + dir.WinPath("my docs") + ", 3 argument(s)\n"
                         "kelvora-trace: forwarded argument 0: two words\n"
                         "kelvora-trace: forwarded argument 1: caf\xe9\n"
                         "kelvora-trace: forwarded argument 2: \n"),
              std::string::npos)
        << trace;
    const std::string transcript = dir.Read("JRE/bin/client/fakejvm.transcript");
    EXPECT_NE(transcript.find("name=\"Kelvora instance listener\""), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("FindClass \"org/kelvora/Instance\" -> null"), std::string::npos) << transcript;
    EXPECT_TRUE(first.Running());
    // The first instance's own run is untouched: main had its one argument.
    EXPECT_NE(transcript.find("app main#1 [\"first\"]"), std::string::npos) << transcript;
    first.Kill();
}


// A client of this user that does not play by the rules changes nothing:
// oversized, truncated, inconsistent and foreign messages are dropped
// without an answer, a valid one from a stranger to the launcher is taken
// as any start would be, and the next start of the launcher is still heard.
TEST(WineForwarding, MalformedMessagesAreDroppedAndTheNextStartIsTaken) {
    TestDir dir;
    const std::string exe = dir.Path("app.exe");
    dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    ASSERT_TRUE(PackTestApp(exe, {"--multiple-instances", "0", "--forward-arguments", "1"}));
    dir.Write("JRE/bin/client/fakejvm.scenario", "class com/example/Main\nprint-out started\nsleep 60000\n");
    Process first = Start(exe, {}, {.env = {{"KELVORA_TRACE", dir.WinPath("trace.txt")}}, .cwd = dir.path()});
    ASSERT_TRUE(first.WaitForOutput("started")) << first.ErrSoFar();

    for (const char* kind : {"oversized", "truncated", "lying", "garbage"}) {
        RunResult r = RunWine(ProbeExe("seam"), {"instance-send", "com/example/Main", kind});
        EXPECT_EQ(NormalizeNewlines(r.out), "answer=none\n") << kind << r;
    }
    RunResult valid = RunWine(ProbeExe("seam"), {"instance-send", "com/example/Main", "valid"});
    EXPECT_EQ(NormalizeNewlines(valid.out), "answer=06\n") << valid;
    RunResult other = RunWine(ProbeExe("seam"), {"instance-send", "com/example/Other", "valid"});
    EXPECT_EQ(NormalizeNewlines(other.out), "refused\n") << other;

    RunResult later = RunWine(exe, {"after"}, {.cwd = dir.path()});
    EXPECT_EQ(later.status, 0) << later;
    ASSERT_TRUE(WaitUntil([&] { return dir.Read("trace.txt").find("forwarded argument 0: after") != std::string::npos; }))
        << dir.Read("trace.txt");
    const std::string trace = NormalizeNewlines(dir.Read("trace.txt"));
    std::size_t dropped = 0;
    for (std::size_t at = trace.find("a malformed message was dropped"); at != std::string::npos;
         at = trace.find("a malformed message was dropped", at + 1))
        ++dropped;
    EXPECT_EQ(dropped, 4u) << trace;
    EXPECT_NE(trace.find("forwarded argument 0: from valid\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("from oversized"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("from truncated"), std::string::npos) << trace;
    EXPECT_TRUE(first.Running());
    first.Kill();
}

}  // namespace
}  // namespace kvtest
