// The names class-data sharing reads and writes: archive names that record
// their size, the application folder's name, and the user's own options
// that turn the automatic mode off. The whole cycle runs against the real
// OpenJDK in tests/jvm and under Wine in tests/wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jvm/discover.h"
#include "jvm/sharing_key.h"

namespace kv {
namespace {

// Checks the naming and keying functions by tables of inputs and expected results, so that a
// change in what they accept or cover shows as a named row. ParseArchiveName, ApplicationKey,
// IsSharingOption and IsKeyOption are given text alone. ArchiveKey also gets the option lists, a
// library path and a feature version, and its result depends on files around that library. The
// tests share no state and can run in any order; the two that need real files make their own
// folder under /tmp and remove it as their last step.
TEST(ClassDataSharingNames, ArchiveNamesRecordTheirSize) {
    const char* key = "0123456789abcdef";
    struct Case {
        const char* name;
        bool ok;
        // The only accepted form is the key, a dot, decimal digits and ".jsa" at the very end. The
        // 17-digit size passes; the 20-digit one is refused although 12345678901234567890 would
        // still fit in 64 bits, so the limit is on digits and not on overflow.
        uint64_t size;
    } cases[] = {
        {"0123456789abcdef.6303744.jsa", true, 6303744},
        {"0123456789abcdef.0.jsa", true, 0},
        {"0123456789abcdef.18446744073709551.jsa", true, 18446744073709551ull},
        {"0123456789abcdef.12345678901234567890.jsa", false, 0},  // more digits than any size
        {"0123456789abcdef..jsa", false, 0},
        {"0123456789abcdef.12.jsa.tmp", false, 0},
        {"0123456789abcdef.12a.jsa", false, 0},
        {"0123456789abcdef.123.tmp", false, 0},
        {"0123456789abcdeF.12.jsa", false, 0},  // another key
        {"0123456789abcde.12.jsa", false, 0},
        {"0123456789abcdef12.jsa", false, 0},
        {"0123456789abcdef.-12.jsa", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects. A parse that returned true without storing the size
        // would leave 7 here and fail even the row whose size is 0.
        uint64_t size = 7;
        EXPECT_EQ(ParseArchiveName(c.name, key, &size), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.name;
        }
    }
    uint64_t size = 0;
    // The name is well formed and would pass with its own key, so the refusal comes from the empty
    // key alone.
    EXPECT_FALSE(ParseArchiveName("0123456789abcdef.12.jsa", "", &size)) << "no key matches nothing";
}

// The name part keeps the folder readable and the digest of 16 characters keeps apart applications
// whose executables share a name. Both the full path of the executable and the main class must
// reach the digest: each of the two comparisons changes one of them and leaves "acme-" as it was.
TEST(ClassDataSharingNames, TheApplicationFolderIsTheExecutablesNameAndADigest) {
    char a[64];
    char b[64];
    ApplicationKey("/opt/acme/bin/acme", "org/acme/Main", a, sizeof a);
    EXPECT_EQ(std::string(a).substr(0, 5), "acme-");
    EXPECT_EQ(std::strlen(a), 5u + 16u);
    ApplicationKey("/opt/acme/bin/acme", "org/acme/Other", b, sizeof b);
    EXPECT_STRNE(a, b) << "another main class, another folder";
    ApplicationKey("/opt/acme2/bin/acme", "org/acme/Main", b, sizeof b);
    EXPECT_STRNE(a, b) << "another installation, another folder";

    // Each prefix is the last path component after cleaning. Both kinds of slash separate, ".exe"
    // goes in either case, and a space, a leading dot, a colon or a star becomes an underscore.
    // "ä" gives two underscores because it is two bytes in UTF-8. An empty name becomes "app", and
    // a long one is cut at 40 characters, so the longest result is 40 + 1 + 16 = 57 characters and
    // fits the buffer of 64 with its terminator.
    struct Case {
        const char* exe;
        const char* prefix;
    } cases[] = {
        {"C:\\Program Files\\Acme\\Acme Tool.exe", "Acme_Tool-"},
        {"C:\\x\\APP.EXE", "APP-"},
        {"/x/.hidden", "_hidden-"},
        {"/x/ä", "__-"},
        {"/x/", "app-"},
        {"/x/a/b/c:d*e", "c_d_e-"},
        {"/x/0123456789012345678901234567890123456789-more", "0123456789012345678901234567890123456789-"},
    };
    for (const Case& c : cases) {
        ApplicationKey(c.exe, "M", a, sizeof a);
        EXPECT_EQ(std::string(a).substr(0, std::strlen(c.prefix)), c.prefix) << c.exe;
        EXPECT_EQ(std::strlen(a), std::strlen(c.prefix) + 16) << c.exe;
        // None of the characters Windows forbids in file names may remain. The loop stops before
        // the terminator, which matters because strchr would find a null character at the end of
        // the list.
        for (const char* p = a; *p; ++p) EXPECT_EQ(std::strchr("/\\:*?\"<>|", *p), nullptr) << a;
    }
}

// Options that pick, dump or switch off an archive count, and so does -Xlog with or without a
// value, while -verbose:class does not. -XX:SharedBaseAddress=0 shows that a flag starting with
// "Shared" is not enough: it names no archive. The empty string is an ordinary "no".
TEST(ClassDataSharingNames, TheUsersOwnSharingAndLoggingOptionsAreRecognised) {
    for (const char* option : {"-Xshare:off", "-Xshare:auto", "-Xlog:disable", "-Xlog:gc", "-Xlog",
                               "-XX:SharedArchiveFile=a.jsa", "-XX:ArchiveClassesAtExit=b.jsa",
                               "-XX:+AutoCreateSharedArchive", "-XX:SharedClassListFile=x",
                               "-XX:DumpLoadedClassList=x", "-XX:-UseSharedSpaces", "-XX:AOTMode=off",
                               "-XX:AOTCache=app.aot", "-XX:AOTConfiguration=app.conf"})
        EXPECT_TRUE(IsSharingOption(option)) << option;
    for (const char* option : {"-Xmx64m", "-Dshare=1", "-XX:+UseG1GC", "-Xss1m", "-verbose:class", "",
                               "-XX:SharedBaseAddress=0"})
        EXPECT_FALSE(IsSharingOption(option)) << option;
}

// What decides whether an archive can be used is in its key; what changes
// from run to run (the start directory, ordinary properties) is not, so one
// archive serves every run of the application.
TEST(ClassDataSharingNames, OnlyOptionsThatShapeTheArchiveAreInItsKey) {
    // Properties are left out unless their whole name is one that matters, so java.class.pathology
    // does not pass for java.class.path. Other options are the reverse: they count unless known to
    // be harmless. That is why -eager, which merely begins like -ea, is in the key; an option
    // wrongly left out could let two different setups share one archive.
    struct Case {
        const char* option;
        bool inKey;
    } cases[] = {
        {"-Djava.class.path=/a.jar", true},
        {"-Djdk.module.path=/mods", true},
        {"-Djava.system.class.loader=x.Loader", true},
        {"-Duser.dir=/home/me/somewhere", false},
        {"-Dkelvora.exe.path=/opt/app/app", false},
        {"-Dapp.mode=fast", false},
        {"-Djava.class.pathology=1", false},
        {"-ea", false},
        {"-ea:com.acme...", false},
        {"-disableassertions", false},
        {"-verbose:gc", false},
        {"-Xss2m", false},
        {"-Xmx64m", true},
        {"-XX:+UseSerialGC", true},
        {"-XX:-UseCompressedOops", true},
        {"--add-modules=java.sql", true},
        {"--enable-preview", true},
        {"-javaagent:/agent.jar", true},
        {"-eager", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsKeyOption(c.option), c.inKey) << c.option;
}

// Archives and folders already in users' caches stay theirs only while the
// keys come out byte for byte as before (a change of what a key covers comes
// with a new version line, "kelvora class-data sharing 3" since the runtime's
// modules image and release file joined it): these values were computed by
// the hash's definition (FNV-1a, 64 bits, over the lines below), not by this
// code.
TEST(ClassDataSharingNames, KeysStayTheSameFromOneReleaseToTheNext) {
    char application[64];
    ApplicationKey("/opt/acme/bin/acme", "org/acme/Main", application, sizeof application);
    EXPECT_STREQ(application, "acme-aced386eebc15ce4");

    // Neither this library nor the jars below exist, so no file on the test machine can shift the
    // fixed key.
    constexpr const char* kLibrary = "/nonexistent/jdk/lib/server/libjvm.so";
    char xmx[] = "-Xmx64m";
    char property[] = "-Dapp.mode=fast";
    char assertions[] = "-ea";
    char classPath[] = "-Djava.class.path=/nonexistent/a.jar:/nonexistent/b.jar";
    char* options[] = {xmx, property, assertions, classPath};
    const ArgVector args{4, options};
    char toolOption[] = "-Dx=1";
    char* toolOptions[] = {toolOption};
    // Two further option lists besides the command line; the second is empty, with a count of 0
    // and a null pointer.
    const ArgVector variables[2] = {{1, toolOptions}, {0, nullptr}};
    StringBuilder makeOptions;
    uint64_t classPathBytes = 0;
    const char* filled = nullptr;
    const uint64_t key =
        ArchiveKey("archive", args, variables, kLibrary, 17, &makeOptions, &classPathBytes, &filled);
    EXPECT_EQ(key, 0x36443535ddd8924ull);
    // The kept options stand in their given order, each ended by a newline. -Dapp.mode, -ea and
    // the tool option's -Dx are all absent.
    EXPECT_STREQ(makeOptions.c_str(), "-Xmx64m\n-Djava.class.path=/nonexistent/a.jar:/nonexistent/b.jar\n")
        << "the maker's VM takes the options that shape the archive, not ordinary properties";
    EXPECT_EQ(classPathBytes, 0u);
    EXPECT_EQ(filled, nullptr);
    StringBuilder again;
    // The feature version changes too, from 17 to 25, but below 26 that number alone does not move
    // a key, as the end of the next test checks. The difference therefore comes from the word
    // "cache".
    EXPECT_NE(ArchiveKey("cache", args, variables, kLibrary, 25, &again, &classPathBytes, &filled), key)
        << "the kind of sharing is in the key";

    // The runtime's modules image and release file beside the library count:
    // a runtime relinked in place (same libjvm) gets another key.
    char dir[] = "/tmp/kvcdskey-XXXXXX";
    // mkdtemp writes the final name into the array, so it must be a writable buffer and not a
    // string literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string home = dir;
    ASSERT_EQ(system(("mkdir -p " + home + "/lib/server && echo jvm > " + home + "/lib/server/libjvm.so && echo m1 > " +
                      home + "/lib/modules && echo r > " + home + "/release").c_str()),
              0);
    const std::string library = home + "/lib/server/libjvm.so";
    StringBuilder sink;
    // The reference for the comparisons below, each of which changes the files on disk and not the
    // arguments. The builder is only a place for output here and is not checked.
    const uint64_t before = ArchiveKey("archive", args, variables, library.c_str(), 17, &sink, &classPathBytes, &filled);
    EXPECT_EQ(ArchiveKey("archive", args, variables, library.c_str(), 17, &sink, &classPathBytes, &filled), before);
    // A library stripped in a package (another size and time) is the same build.
    ASSERT_EQ(system(("echo jvm-stripped-in-a-package > " + home + "/lib/server/libjvm.so").c_str()), 0);
    EXPECT_EQ(ArchiveKey("archive", args, variables, library.c_str(), 17, &sink, &classPathBytes, &filled), before);
    // The new content is 10 bytes where the old was 3, so the file differs in size even if both
    // writes get the same time.
    ASSERT_EQ(system(("echo m2-longer > " + home + "/lib/modules").c_str()), 0);
    EXPECT_NE(ArchiveKey("archive", args, variables, library.c_str(), 17, &sink, &classPathBytes, &filled), before);
    ASSERT_EQ(system(("rm -rf " + home).c_str()), 0);
}

// From feature version 26 on, a key holds whether the VM counts the machine
// as server class (at least 2 processors and 1792 MiB), which its default
// collector follows, unless an option names the collector; keys of earlier
// runtimes never depend on the machine.
TEST(ClassDataSharingNames, ARuntimeOf26OnKeysTheFactItsDefaultCollectorFollows) {
    constexpr const char* kLibrary = "/nonexistent/jdk/lib/server/libjvm.so";
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // Builds one key for a described machine instead of the real one. The options come by value
    // because the class path is added to them, and this must happen before their pointers are
    // collected: a later push_back could move the strings and leave the pointers dangling.
    auto key = [&](int feature, std::vector<std::string> options, plat::MachineSize machine,
                   std::vector<std::string> toolOptions = {}) {
        options.push_back("-Djava.class.path=/nonexistent/a.jar");
        std::vector<char*> items;
        for (std::string& o : options) items.push_back(o.data());
        std::vector<char*> tool;
        for (std::string& o : toolOptions) tool.push_back(o.data());
        const ArgVector args{static_cast<int>(items.size()), items.data()};
        const ArgVector variables[2] = {{static_cast<int>(tool.size()), tool.data()}, {0, nullptr}};
        StringBuilder sink;
        uint64_t bytes = 0;
        const char* filled = nullptr;
        return ArchiveKey("cache", args, variables, kLibrary, feature, &sink, &bytes, &filled, nullptr, &machine);
    };
    // These sit around the limits of 2 processors and 1792 MiB: leastServer meets both exactly,
    // oneProcessor misses only the first, and littleMemory misses only the second, by 1 MiB.
    const plat::MachineSize server{4, 8192 * kMiB};
    const plat::MachineSize biggerServer{64, 262144 * kMiB};
    const plat::MachineSize leastServer{2, 1792 * kMiB};
    const plat::MachineSize oneProcessor{1, 8192 * kMiB};
    const plat::MachineSize littleMemory{4, 1791 * kMiB};
    // Each row gives the same options to machines a and b and says whether their keys part. With
    // ActiveProcessorCount=2 the given count replaces the real one, and both machines have 8192
    // MiB, so both are server class and the keys agree; with 1 both are client class and agree
    // again. A collector switched on and then off names none, so the machine counts once more.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        plat::MachineSize a;
        plat::MachineSize b;
        bool differs;
        // Has a default so that rows without tool options can leave it out.
        std::vector<std::string> toolOptions = {};
    } cases[] = {
        {"a server and a machine of one processor", {}, server, oneProcessor, true},
        {"a server and a machine of 1791 MiB", {}, server, littleMemory, true},
        {"two servers", {}, server, biggerServer, false},
        {"the least server is one", {}, server, leastServer, false},
        {"one processor and little memory: both client class", {}, oneProcessor, littleMemory, false},
        {"a collector named", {"-XX:+UseG1GC"}, server, oneProcessor, false},
        {"a collector named in JAVA_TOOL_OPTIONS", {}, server, oneProcessor, false, {"-XX:+UseSerialGC"}},
        {"a collector named, then taken back", {"-XX:+UseZGC", "-XX:-UseZGC"}, server, oneProcessor, true},
        {"a flag that is no collector", {"-XX:+UseMaximumCompactionOnSystemGC"}, server, oneProcessor, true},
        {"always server class", {"-XX:+AlwaysActAsServerClassMachine"}, server, oneProcessor, false},
        {"never server class", {"-XX:+NeverActAsServerClassMachine"}, server, oneProcessor, false},
        {"the processor count given", {"-XX:ActiveProcessorCount=2"}, server, oneProcessor, false},
        {"one processor given", {"-XX:ActiveProcessorCount=1"}, server, oneProcessor, false},
    };
    for (const Case& c : cases) {
        const uint64_t a = key(26, c.options, c.a, c.toolOptions);
        const uint64_t b = key(26, c.options, c.b, c.toolOptions);
        EXPECT_EQ(a != b, c.differs) << c.what;
        // 27 must answer as 26 does, which shows the rule holds from 26 on and not for that one
        // version.
        EXPECT_EQ(key(27, c.options, c.a, c.toolOptions) != key(27, c.options, c.b, c.toolOptions), c.differs)
            << c.what << " (27)";
        EXPECT_EQ(key(25, c.options, c.a, c.toolOptions), key(25, c.options, c.b, c.toolOptions))
            << c.what << ": a 25 key does not depend on the machine";
    }
    EXPECT_EQ(key(26, {"-XX:+NeverActAsServerClassMachine"}, server), key(26, {"-XX:+NeverActAsServerClassMachine"}, oneProcessor));
    // The rows compare two machines under equal options; this compares one machine with and
    // without an option, so the two sides can differ.
    EXPECT_NE(key(26, {"-XX:ActiveProcessorCount=1"}, server), key(26, {}, server))
        << "one processor given makes a server a client class machine";
    EXPECT_EQ(key(25, {}, server), key(24, {}, server)) << "the feature version alone is not in a key before 26";
}

// Only the path of the library is used; no libjvm.so is created here. The release file lies above
// lib/server in "a" but above jre/lib/amd64/server in "b", so the search has to cope with both
// depths.
TEST(ClassDataSharingNames, TheRuntimesVersionComesFromTheReleaseFileAboveItsLibrary) {
    char dir[] = "/tmp/kvcds-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string home = dir;
    ASSERT_EQ(system(("mkdir -p " + home + "/a/lib/server " + home + "/b/jre/lib/amd64/server " + home +
                      "/c/lib/server && printf 'JAVA_VERSION=\"17.0.2\"\\n' > " + home +
                      "/a/release && printf 'JAVA_VERSION=\"1.8.0_392\"\\n' > " + home + "/b/release")
                         .c_str()),
              0);
    EXPECT_EQ(RuntimeFeatureVersion((home + "/a/lib/server/libjvm.so").c_str()), 17);
    // Old version strings start with "1.", and the feature is the number after it: 1.8.0_392 gives
    // 8, while 17.0.2 gives its first number.
    EXPECT_EQ(RuntimeFeatureVersion((home + "/b/jre/lib/amd64/server/libjvm.so").c_str()), 8);
    // Folder "c" has no release file, and the next two inputs have no folder to look in; all of
    // them give -1, the answer for an unknown version.
    EXPECT_EQ(RuntimeFeatureVersion((home + "/c/lib/server/libjvm.so").c_str()), -1);
    EXPECT_EQ(RuntimeFeatureVersion("libjvm.so"), -1);
    EXPECT_EQ(RuntimeFeatureVersion(""), -1);
    ASSERT_EQ(system(("rm -rf " + home).c_str()), 0);
}

}  // namespace
}  // namespace kv
