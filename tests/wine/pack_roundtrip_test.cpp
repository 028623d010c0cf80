// What kelvora-pack writes into the win64 launcher arrives whole when
// Windows reads the resources: the settings table through LoadStringA /
// LoadStringW and the archive as RT_RCDATA 16000 (read by a probe that loads
// the packed launcher as a data file).
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

struct ProbedString {
    int count = -1;
    std::string text;
};

struct ProbedResources {
    unsigned codePage = 0;
    std::map<unsigned, ProbedString> ansi;  // LoadStringA, ANSI code page bytes
    std::map<unsigned, ProbedString> wide;  // LoadStringW, as UTF-8
    std::string archive;                    // size, or "missing"
};

// Runs the resource probe on a launcher; its output is binary (no CRLF).
ProbedResources Probe(const std::string& exe, const std::vector<unsigned>& ids) {
    std::vector<std::string> args{WinPath(exe)};
    for (unsigned id : ids) args.push_back(std::to_string(id));
    RunResult r = RunWine(ProbeExe("resources"), args);
    EXPECT_EQ(r.status, 0) << r;
    ProbedResources result;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) nl = r.out.size();
        std::string line = r.out.substr(start, nl - start);
        start = nl + 1;
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "acp") {
            in >> result.codePage;
        } else if (word == "rcdata") {
            std::string id;
            in >> id >> result.archive;
        } else if (word == "string") {
            unsigned id = 0;
            std::string kind;
            ProbedString s;
            in >> id >> kind >> s.count;
            // The text is everything after "string ID K COUNT ".
            size_t textStart = static_cast<size_t>(in.tellg()) + 1;
            s.text = textStart <= line.size() ? line.substr(textStart) : "";
            (kind == "A" ? result.ansi : result.wide)[id] = s;
        }
    }
    return result;
}

std::string Repeat(const std::string& piece, size_t length) {
    std::string text;
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}

std::string LineOf(const std::string& listing, const std::string& prefix) {
    for (const auto& line : Lines(listing))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

TEST(PackRoundTrip, InspectShowsTheConfiguredValues) {
    TestDir dir;
    const std::string exe = dir.Path("x.exe");
    ASSERT_TRUE(Pack(exe, {"--set", "1232=app.ini", "--main-class", "com.example.Main"}));
    std::string listing = Inspect(exe);
    EXPECT_EQ(LineOf(listing, "1232 "), "1232 settings-file app.ini") << listing;
    EXPECT_EQ(LineOf(listing, "1200 ").rfind("1200 main-class com.example.Main ", 0), 0u) << listing;
    // Settings not given keep the stub's values (here also a new launcher's default).
    EXPECT_EQ(LineOf(listing, "1440 "), "1440 stdout-log app.log [default]") << listing;
}

// Values of the boundary lengths of the launcher's 1024-character loading
// buffer, a long one and non-ASCII text reach the Windows resource loader
// whole: LoadStringW gives back exactly the UTF-8 given to the builder, and
// LoadStringA the same text in the ANSI code page.
TEST(PackRoundTrip, WindowsReadsEveryValueWhole) {
    TestDir dir;
    const std::string exe = dir.Path("x.exe");
    struct Case {
        unsigned id;
        std::string value;
        std::string ansi;  // expected LoadStringA bytes (code page 1252)
    };
    const std::string jvmOptions = Repeat("-Dkelvora.long=abcdefghij ", 1500);
    // Distinct entries: the builder writes an entry that repeats another once.
    std::string classPath;
    for (int i = 0; classPath.size() < 1023; ++i) classPath += "lib\\a" + std::to_string(i) + ".jar;";
    classPath.resize(1023);
    const std::string appOptions = Repeat("x", 1024);
    const std::vector<Case> cases = {
        {1232, "app.ini", "app.ini"},
        {1056, jvmOptions, jvmOptions},
        {1072, classPath, classPath},
        {1216, appOptions, appOptions},
        {1568, Repeat("y", 1), "y"},
        {1296, "Dienst f\u00fcr Gr\u00fc\u00dfe \u00e9\u00e8 \u20ac", "Dienst f\xfcr Gr\xfc\xdf" "e \xe9\xe8 \x80"},
    };
    // Beyond the ANSI code page: only the wide form can hold it.
    const std::string wideOnly = "\u65e5\u672c \U0001F600 \u0416";
    std::vector<std::string> args;
    std::vector<unsigned> ids;
    for (const auto& c : cases) {
        args.insert(args.end(), {"--set", std::to_string(c.id) + "=" + c.value});
        ids.push_back(c.id);
    }
    args.insert(args.end(), {"--set", "1600=" + wideOnly});
    ids.push_back(1600);
    ids.push_back(1440);  // not given: the stub's value
    ids.push_back(1472);  // shipped empty
    ASSERT_TRUE(Pack(exe, args));

    ProbedResources res = Probe(exe, ids);
    ASSERT_EQ(res.codePage, 1252u) << "the ANSI expectations below are for code page 1252";
    for (const auto& c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id));
        EXPECT_EQ(res.wide[c.id].text, c.value);
        EXPECT_EQ(res.ansi[c.id].text, c.ansi);
        EXPECT_EQ(res.ansi[c.id].count, static_cast<int>(c.ansi.size()));
    }
    EXPECT_EQ(res.wide[1600].text, wideOnly);
    EXPECT_EQ(res.wide[1600].count, 7);  // UTF-16 units: the emoji takes two
    EXPECT_EQ(res.wide[1440].text, "app.log");
    EXPECT_EQ(res.ansi[1472].count, 0);
    EXPECT_EQ(res.archive, "1");  // the stub's empty archive: one zero byte
}

// The archive resource holds exactly what the builder's layout says:
// int32 count, then name + NUL, FILETIME, uint32 length and the contents.
TEST(PackRoundTrip, EmbeddedArchiveResourceHasTheExpectedSize) {
    TestDir dir;
    dir.Write("lib/one.jar", std::string(1000, 'a'));
    dir.Write("two.jar", "bb");
    const std::string exe = dir.Path("x.exe");
    // A name with a folder part is taken where the folder may exist: beside the executable.
    ASSERT_TRUE(Pack(exe, {"--embed", dir.Path("lib/one.jar"), "--embed", dir.Path("two.jar") + "=sub/renamed.jar",
                           "--extract-location", "0"}));
    ProbedResources res = Probe(exe, {});
    const size_t expected = 4 + (sizeof "one.jar" + 8 + 4 + 1000) + (sizeof "sub/renamed.jar" + 8 + 4 + 2);
    EXPECT_EQ(res.archive, std::to_string(expected));

    // Re-packing the packed launcher replaces the values given and keeps the rest.
    const std::string again = dir.Path("again.exe");
    ASSERT_TRUE(Pack(again, {"--stub", exe, "--set", "1232=other.ini"}));
    ProbedResources second = Probe(again, {1232, 1440});
    EXPECT_EQ(second.wide[1232].text, "other.ini");
    EXPECT_EQ(second.wide[1440].text, "app.log");
    EXPECT_EQ(second.archive, std::to_string(expected));
}

}  // namespace
}  // namespace kvtest
