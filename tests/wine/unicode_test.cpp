// Text beyond the ANSI code page: the packed win64 launcher under Wine, whose
// ANSI code page is 1252 with LC_ALL=C.UTF-8 (the harness sets it). Greek,
// CJK, Cyrillic and emoji arguments, folder names and settings texts reach
// Java exactly; the test runtime records and prints Java strings as UTF-8.
#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// A launcher with the test runtime beside it, in `folder` below the test's
// directory (empty: the directory itself).
struct UnicodeApp {
    explicit UnicodeApp(const std::string& folder = "") : sub(folder) {}
    TestDir dir;
    std::string sub;
    std::string Rel(const std::string& name) const { return sub.empty() ? name : sub + "/" + name; }
    std::string Exe() const { return dir.Path(Rel("app.exe")); }

    bool Pack(const std::vector<std::string>& options) {
        dir.CopyIn(FakeJvmDll(), Rel("JRE/bin/client/jvm.dll"));
        return PackTestApp(Exe(), options);
    }
    void Scenario(const std::string& steps) const {
        dir.Write(Rel("JRE/bin/client/fakejvm.scenario"), "class com/example/Main\n" + steps);
    }
    std::string Transcript() const { return dir.Read(Rel("JRE/bin/client/fakejvm.transcript")); }
    RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = dir.Path(sub);
        return RunWine(Exe(), args, options);
    }
};

// The UTF-16 units of a UTF-8 text: Windows' measure of a path.
std::size_t Utf16Length(const std::string& utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;   // a sequence's first byte
        if ((c & 0xF8) == 0xF0) ++units;   // four bytes: a surrogate pair
    }
    return units;
}

// print-args output for these arguments.
std::string ArgsOutput(const std::vector<std::string>& args) {
    std::string out = "argc=" + std::to_string(args.size()) + "\n";
    for (std::size_t i = 0; i < args.size(); ++i) out += "arg[" + std::to_string(i) + "]=" + args[i] + "\n";
    return out;
}

// The argument lines of print-args output, sorted (the order of a wildcard's
// matches is the file system's).
std::vector<std::string> SortedArgs(const std::string& out) {
    std::vector<std::string> args;
    for (const std::string& line : Lines(out))
        if (line.rfind("arg[", 0) == 0) args.push_back(line.substr(line.find("]=") + 2));
    std::sort(args.begin(), args.end());
    return args;
}

TEST(WineUnicode, ArgumentsReachMainExactly) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"Greek, CJK and an emoji, none in the code page", {"Ελληνικά", "日本語", "😀"}},
        {"Cyrillic with a space and quotes", {"Привет мир", "\"цитата\"", "a\\\"b"}},
        {"text the code page holds is unchanged", {"café", "Grüße", "naïve", "100%"}},
        {"a character the code page would map to a lookalike", {"Ā", "ő"}},
    };
    UnicodeApp app;
    ASSERT_TRUE(app.Pack({}));
    app.Scenario("print-args\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = app.Run(c.args);
        EXPECT_EQ(r.status, 0) << r << app.Transcript();
        EXPECT_EQ(r.Out(), ArgsOutput(c.args)) << r;
    }
}

// Wildcards are expanded as before, now with names beyond the code page; a
// pattern that matches nothing stays as written, and a quoted one (Wine
// quotes an argument with a space) is never expanded.
TEST(WineUnicode, WildcardArgumentsExpandToNamesBeyondTheCodePage) {
    UnicodeApp app;
    ASSERT_TRUE(app.Pack({}));
    app.Scenario("print-args\n");
    app.dir.Write("docs/日本語.txt", "");
    app.dir.Write("docs/Ж.txt", "");
    app.dir.Write("docs/plain.txt", "");
    app.dir.Write("docs/other.md", "");
    struct Case {
        const char* what;
        std::string argument;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a folder's matches", "docs\\*.txt", {"docs\\plain.txt", "docs\\Ж.txt", "docs\\日本語.txt"}},
        {"a pattern with a non-ASCII part", "docs\\Ж*", {"docs\\Ж.txt"}},
        {"no match stays as written", "docs\\нет*.xyz", {"docs\\нет*.xyz"}},
        {"a quoted pattern stays as written", "docs\\* .txt", {"docs\\* .txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = app.Run({c.argument});
        EXPECT_EQ(r.status, 0) << r;
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(SortedArgs(r.out), expected) << r;
    }
}

// Today's launcher in such a folder cannot even form its own path.
TEST(WineUnicode, ALauncherInACyrillicFolderStartsAndPublishesItsPathExactly) {
    UnicodeApp app("Приложение 日本");
    ASSERT_TRUE(app.Pack({}));
    app.Scenario("print-prop kelvora.exe.path\nprint-prop user.dir\n");
    RunResult r = app.Run({});
    ASSERT_EQ(r.status, 0) << r << app.Transcript();
    EXPECT_EQ(r.Out(), "kelvora.exe.path=" + app.dir.WinPath("Приложение 日本/app.exe") + "\n" +
                           "user.dir=" + app.dir.WinPath("Приложение 日本") + "\n")
        << r;
}

// Embedded files extracted beside a launcher in a folder named in Cyrillic,
// also where the extraction folder (the launcher's folder, the
// application's folder and the jar's name) passes 260 characters, and
// where the launcher's own path does: the jars are there and reach the VM in
// a form that opens; the launcher publishes its path exactly.
TEST(WineUnicode, ALauncherInACyrillicFolderExtractsItsEmbeddedFiles) {
    std::string deep = "Приложение";
    while (deep.size() < 200) deep += "/папка-с-длинным-именем";
    // The launcher's own path passes 260 UTF-16 units too.
    std::string deeper = deep;
    while (Utf16Length(deeper) < 300) deeper += "/папка-с-длинным-именем";
    for (const std::string& folder : {std::string("Приложение"), deep, deeper}) {
        UnicodeApp app(folder);
        app.dir.Write("src/a.jar", "alpha");
        ASSERT_TRUE(app.Pack({"--extract-location", "1", "--class-path", "", "--embed",
                              app.dir.Path("src/a.jar") + "=a.jar"}));
        app.Scenario("print-prop kelvora.extract.path\nopen-option-paths java.class.path\nprint-prop kelvora.exe.path\n");
        RunResult r = app.Run({});
        ASSERT_EQ(r.status, 0) << r << app.Transcript();
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r;
        EXPECT_EQ(lines[2], "kelvora.exe.path=" + app.dir.WinPath(app.Rel("app.exe")));
        const std::string key = "kelvora.extract.path=.\\";
        ASSERT_EQ(lines[0].rfind(key, 0), 0u) << r;
        const std::string stored = lines[0].substr(key.size());
        const std::string jar = app.Rel(stored + "/a.jar");
        if (folder == deep) {
            EXPECT_GT(Utf16Length(app.dir.WinPath(jar)), 260u) << jar;
        }
        EXPECT_EQ(app.dir.Read(jar), "alpha") << stored;
        EXPECT_EQ(lines[1], "java.class.path[0] exists") << r << app.Transcript();
    }
}

// The string table is read as UTF-16; the settings file as UTF-8 with or
// without a byte order mark, as UTF-16 with its mark, and as ANSI (1252
// here) when it is not valid UTF-8. Options reach the VM in the code page
// (the test runtime reads -D options so); arguments reach main exactly.
TEST(WineUnicode, SettingsTextsFromTheTableAndEveryFileEncoding) {
    const std::string section = "[Application Configuration]\r\n";
    const std::string utf8File = section + "JvmOptions=-Dkv.text=café\r\nAppOptions=Ελληνικά 日本語\r\n";
    std::u16string utf16Text = u"\uFEFF[Application Configuration]\r\nJvmOptions=-Dkv.text=café\r\n"
                               u"AppOptions=Ελληνικά 日本語\r\n";
    std::string utf16File;
    for (char16_t u : utf16Text) {
        utf16File.push_back(static_cast<char>(u & 0xFF));
        utf16File.push_back(static_cast<char>(u >> 8));
    }
    struct Case {
        const char* what;
        std::vector<std::string> packOptions;
        std::string file;  // app.ini beside the launcher; empty: none
        std::string expected;
    };
    const std::string greek = "kv.text=café\nargc=2\narg[0]=Ελληνικά\narg[1]=日本語\n";
    const Case cases[] = {
        {"string table", {"--jvm-options", "-Dkv.text=café", "--app-options", "Ελληνικά 日本語"}, "", greek},
        {"UTF-8 file with a byte order mark", {"--settings-file", "app.ini"}, "\xEF\xBB\xBF" + utf8File, greek},
        {"UTF-8 file without one", {"--settings-file", "app.ini"}, utf8File, greek},
        {"UTF-16 file", {"--settings-file", "app.ini"}, utf16File, greek},
        {"ANSI file", {"--settings-file", "app.ini"},
         section + "JvmOptions=-Dkv.text=caf\xE9\r\nAppOptions=na\xEFve \x93quoted\x94\r\n",
         "kv.text=café\nargc=2\narg[0]=naïve\narg[1]=“quoted”\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnicodeApp app;
        ASSERT_TRUE(app.Pack(c.packOptions));
        if (!c.file.empty()) app.dir.Write("app.ini", c.file);
        app.Scenario("print-prop kv.text\nprint-args\n");
        RunResult r = app.Run({});
        EXPECT_EQ(r.status, 0) << r << app.Transcript();
        EXPECT_EQ(r.Out(), c.expected) << r;
    }
}

// A temporary folder named in Cyrillic receives the embedded files (the
// shipped extraction location is a folder in the temporary directory).
TEST(WineUnicode, ATemporaryFolderNamedInCyrillicReceivesTheEmbeddedFiles) {
    IsolatedPrefix prefix;  // writes below C:\users
    ASSERT_TRUE(prefix.ok());
    const std::string temp = "C:\\users\\Public\\Временные файлы";
    MakeDirs(prefix.LinuxPathOf(temp));
    // Wine takes the user's TEMP and TMP from the registry, not from Linux.
    ASSERT_TRUE(RegAdd(prefix, "HKCU\\Environment", "TEMP", "REG_SZ", temp));
    ASSERT_TRUE(RegAdd(prefix, "HKCU\\Environment", "TMP", "REG_SZ", temp));
    UnicodeApp app;
    app.dir.Write("src/a.jar", "alpha");
    ASSERT_TRUE(app.Pack({"--class-path", "", "--embed", app.dir.Path("src/a.jar") + "=a.jar"}));
    app.Scenario("print-prop kelvora.extract.path\n");
    RunResult r = app.Run({}, {.prefix = &prefix});
    ASSERT_EQ(r.status, 0) << r << app.Transcript();
    const std::string key = "kelvora.extract.path=";
    ASSERT_EQ(r.Out().rfind(key, 0), 0u) << r;
    const std::string where = Lines(r.out).at(0).substr(key.size());
    EXPECT_EQ(where.rfind(temp + "\\", 0), 0u) << where;
    EXPECT_EQ(ReadFile(prefix.LinuxPathOf(where + "\\a.jar")), "alpha") << where;
}

// The VM reads option strings in the ANSI code page: a class path entry and
// user.dir in folders the code page cannot name reach it as their short
// names, which open the same files; names the code page holds stay as they
// are. What has no short name (an entry that does not exist, an option that
// is no path) reaches the VM with '?' and is named on standard error.
TEST(WineUnicode, PathOptionsBeyondTheCodePageReachTheVmAsNamesThatOpen) {
    UnicodeApp app("Приложение 日本");
    app.dir.Write("Приложение 日本/lib/библиотека.jar", "jar");
    app.dir.Write("Приложение 日本/café/plain.jar", "jar");
    ASSERT_TRUE(app.Pack({"--class-path", "lib\\библиотека.jar;café\\plain.jar;lib;нет\\пропавший.jar",
                          "--jvm-options", "-Dkv.greeting=Привет"}));
    app.Scenario("open-option-paths java.class.path\nopen-option-paths user.dir\nprint-prop user.dir\n");
    RunResult r = app.Run({});
    ASSERT_EQ(r.status, 0) << r << app.Transcript();
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(out.size(), 7u) << r;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], "java.class.path[" + std::to_string(i) + "] exists") << r;
    EXPECT_EQ(out[4].rfind("java.class.path[4] missing ", 0), 0u) << r;
    EXPECT_EQ(out[5], "user.dir[0] exists") << r << app.Transcript();
    EXPECT_EQ(out[6], "user.dir=" + app.dir.WinPath("Приложение 日本")) << r;
    // Messages reach a pipe in the code page, as the names do.
    const std::string message = "The Java VM reads its options in this system's code page, which cannot hold ";
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r;
    EXPECT_EQ(err[0], message + "-Dkv.greeting=??????; it reaches the VM with '?' in place of those characters.");
    EXPECT_EQ(err[1].rfind(message + "Z:\\", 0), 0u) << r;
    EXPECT_NE(err[1].find("\\???\\?????????.jar;"), std::string::npos) << r;
}

}  // namespace
}  // namespace kvtest
