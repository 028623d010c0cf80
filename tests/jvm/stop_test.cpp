// The stop work against a real JVM: the stop host (stop_host.cpp) runs main
// on one thread and stops it from another, as the service run-time does.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "jvm_harness.h"

namespace jvmtest {
namespace {

std::vector<std::string> HostOptions(const std::vector<std::string>& extra) {
    std::vector<std::string> options = {"--main-class",   "kvtest.Probe", "--class-path", Jar("probe.jar"),
                                        "--search-order",  "5",            "--stdout-mode", "0",
                                        "--stderr-mode",   "0",            "--static-options", "-static"};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
}

long IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

// The stop invocation calls main a second time on the stopper thread, which
// HotSpot must know by its name; the minimum Java version setting decides the
// attach version only when it is one HotSpot supports.
TEST(Stop, InvocationCallsMainAgainOnTheNamedStopperThread) {
    struct Case {
        const char* minJavaVersion;  // nullptr: as shipped (0x00010003, no JNI version)
        const char* stopArguments;   // nullptr: as shipped (empty)
        const char* expectedArgs;
    } cases[] = {
        {nullptr, "stop \"right now\"", "[-static][stop][right now]"},
        {"0x000A0000", "stop", "[-static][stop]"},
        {"0x00150000", "stop", "[-static][stop]"},
        {"not hex", "stop", "[-static][stop]"},
        // No stop arguments: the application options, after the static ones.
        {nullptr, nullptr, "[-static][-debug]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minJavaVersion ? c.minJavaVersion : "shipped version");
        SCOPED_TRACE(c.stopArguments ? c.stopArguments : "no stop arguments");
        TestDir dir;
        dir.MakeDir("bin");
        const std::string host = dir.Path("bin/stophost");
        std::vector<std::string> extra;
        // kelvora-pack writes only hexadecimal versions: a text without hex
        // digits is put in place of a placeholder of its length afterwards,
        // as a launcher edited by hand would carry it.
        const bool junk = c.minJavaVersion && std::string(c.minJavaVersion) == "not hex";
        if (c.minJavaVersion) extra.insert(extra.end(), {"--min-java-version", junk ? "0FEDCBA" : c.minJavaVersion});
        if (c.stopArguments) extra.insert(extra.end(), {"--service-stop-args", c.stopArguments});
        ASSERT_NO_FATAL_FAILURE(Pack(dir, host, HostOptions(extra), StopHost()));
        if (junk) {
            std::fstream file(host, std::ios::in | std::ios::out | std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const std::size_t at = bytes.rfind("0FEDCBA");
            ASSERT_NE(at, std::string::npos);
            file.seekp(static_cast<std::streamoff>(at));
            file.write("not hex", 7);
            ASSERT_TRUE(file.good());
        }
        RunResult r = Launch(dir, host, {"invoke", "first"},
                          {.env = {{"KVTEST_MODE", "stop-invoke"}, {"KVTEST_READY", dir.Path("ready")}}});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, JdkHome() + "/jre/lib/amd64/server/libjvm.so\n") << r;  // the JAVA_HOME notice
        const std::vector<std::string> out = r.OutLines();
        // Without a VM both stop operations refuse at once, saying nothing.
        EXPECT_EQ(IndexOf(out, "host: stop before the VM false"), 0) << r;
        EXPECT_EQ(IndexOf(out, "host: stop invocation before the VM false"), 1) << r;

        const long stopThread = IndexOf(out, "stop.thread=Kelvora stopper thread");
        const long stopArgs = IndexOf(out, std::string("stop.args=") + c.expectedArgs);
        const long released = IndexOf(out, "main.released=true");
        const long stopReturned = IndexOf(out, "host: stop invocation returned true");
        const long mainReturned = IndexOf(out, "host: main returned true");
        const long vmReleased = IndexOf(out, "host: released true");
        EXPECT_GE(stopThread, 0) << r;
        EXPECT_GE(stopArgs, 0) << r;
        EXPECT_TRUE(stopThread < released && released < mainReturned) << r;
        EXPECT_TRUE(stopReturned >= 0 && stopReturned < vmReleased) << r;
        EXPECT_TRUE(mainReturned >= 0 && mainReturned < vmReleased) << r;
        EXPECT_EQ(vmReleased, static_cast<long>(out.size()) - 1) << r;
    }
}

TEST(Stop, ByExitEndsTheProcessWithZeroWhileMainRuns) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string host = dir.Path("bin/stophost");
    ASSERT_NO_FATAL_FAILURE(Pack(dir, host, HostOptions({"--stop-by-exit", "1"}), StopHost()));
    RunResult r = Launch(dir, host, {"exit"}, {.env = {{"KVTEST_MODE", "stop-exit"}, {"KVTEST_READY", dir.Path("ready")}}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, JdkHome() + "/jre/lib/amd64/server/libjvm.so\n") << r;  // the JAVA_HOME notice
    EXPECT_TRUE(r.HasLine("main waiting")) << r;
    // The shutdown hooks run while the stopper thread, attached under its
    // name, is inside System.exit; neither main nor the stop call returns.
    const std::optional<std::string> threads = r.Value("hook.threads");
    ASSERT_TRUE(threads) << r;
    EXPECT_NE(("|" + *threads + "|").find("|Kelvora stopper thread|"), std::string::npos) << r;
    EXPECT_FALSE(r.HasLine("main timed out")) << r;
    for (const std::string& line : r.OutLines()) {
        EXPECT_EQ(line.rfind("host: main returned", 0), std::string::npos) << r;
        EXPECT_EQ(line.rfind("host: stop returned", 0), std::string::npos) << r;
    }
}

}  // namespace
}  // namespace jvmtest
