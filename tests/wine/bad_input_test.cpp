// Bad input to the Windows launcher under Wine, row by row: damaged and
// unsafe embedded archives (written into a packed launcher's RT_RCDATA
// 16000 here, since the builder refuses to make them), oversized setting
// texts and settings-file values, a huge class path, class path entries and
// working directories that name nothing usable, an extracted file another
// process holds, and a long quoted JAVA_HOME. Every row must end with the
// launcher's own texts and documented status, never a crash, must leave
// every file outside the extraction directory as it was, and must never
// leave a half-written copy behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

// ---- the archive resource of a packed launcher ---------------------------

uint32_t Get32(const std::string& b, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
    return v;
}
uint16_t Get16(const std::string& b, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                 (static_cast<unsigned char>(b.at(at + 1)) << 8));
}
void Put32(std::string& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<char>(v >> (8 * i));
}
void Append32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// The first entry of a resource directory with integer id `id`, or -1.
long FindResourceEntry(const std::string& pe, std::size_t section, std::size_t directory, uint32_t id) {
    const std::size_t at = section + directory;
    const unsigned named = Get16(pe, at + 12), ids = Get16(pe, at + 14);
    for (unsigned i = 0; i < named + ids; ++i) {
        const std::size_t entry = at + 16 + 8 * i;
        if (Get32(pe, entry) == id) return static_cast<long>(Get32(pe, entry + 4));
    }
    return -1;
}

// Where RT_RCDATA 16000 lives in the file: the offset of its data entry
// (RVA, size) and of its bytes. Fails the test when the file has none.
struct ArchiveSlot {
    std::size_t dataEntry = 0;
    std::size_t bytes = 0;
    uint32_t size = 0;
};
std::optional<ArchiveSlot> LocateArchive(const std::string& pe) {
    const std::size_t header = Get32(pe, 0x3C);
    if (pe.compare(header, 4, std::string("PE\0\0", 4)) != 0) return std::nullopt;
    const unsigned sections = Get16(pe, header + 6);
    const std::size_t optional = header + 24;
    const bool plus = Get16(pe, optional) == 0x20B;
    const std::size_t directories = optional + (plus ? 112 : 96);
    const uint32_t resourceRva = Get32(pe, directories + 2 * 8);
    const std::size_t table = optional + Get16(pe, header + 20);
    auto fileOffset = [&](uint32_t rva) -> std::optional<std::size_t> {
        for (unsigned i = 0; i < sections; ++i) {
            const std::size_t s = table + 40 * i;
            const uint32_t va = Get32(pe, s + 12), raw = Get32(pe, s + 16), pointer = Get32(pe, s + 20);
            if (rva >= va && rva < va + raw) return pointer + (rva - va);
        }
        return std::nullopt;
    };
    const auto section = fileOffset(resourceRva);
    if (!section) return std::nullopt;
    const long type = FindResourceEntry(pe, *section, 0, 10);  // RT_RCDATA
    if (type < 0 || !(type & 0x80000000L)) return std::nullopt;
    const long name = FindResourceEntry(pe, *section, type & 0x7FFFFFFF, 16000);
    if (name < 0 || !(name & 0x80000000L)) return std::nullopt;
    const std::size_t languages = *section + (name & 0x7FFFFFFF);
    if (Get16(pe, languages + 12) + Get16(pe, languages + 14) == 0) return std::nullopt;
    const uint32_t language = Get32(pe, languages + 16 + 4);
    if (language & 0x80000000u) return std::nullopt;
    ArchiveSlot slot;
    slot.dataEntry = *section + language;
    const auto bytes = fileOffset(Get32(pe, slot.dataEntry));
    if (!bytes) return std::nullopt;
    slot.bytes = *bytes;
    slot.size = Get32(pe, slot.dataEntry + 4);
    return slot;
}

// Writes `archive` over the launcher's archive resource and gives the
// resource that size; the packed archive must be at least as large.
void ReplaceArchive(const std::string& exe, const std::string& archive) {
    std::string pe = ReadFile(exe);
    const auto slot = LocateArchive(pe);
    ASSERT_TRUE(slot.has_value()) << exe << ": no RT_RCDATA 16000";
    ASSERT_LE(archive.size(), slot->size) << "the packed placeholder archive is too small";
    std::copy(archive.begin(), archive.end(), pe.begin() + static_cast<std::ptrdiff_t>(slot->bytes));
    Put32(pe, slot->dataEntry + 4, static_cast<uint32_t>(archive.size()));
    WriteFile(exe, pe);
}

// FILETIME of 2020-09-13 12:26:40 UTC (Unix 1600000000): whole seconds.
constexpr uint64_t kEntryTime = 1600000000ULL * 10000000ULL + 116444736000000000ULL;

// One entry; `declared` is the length field, `contents` what follows it.
std::string Entry(const std::string& name, const std::string& contents, uint32_t declared) {
    std::string b = name;
    b.push_back('\0');
    Append32(b, static_cast<uint32_t>(kEntryTime));
    Append32(b, static_cast<uint32_t>(kEntryTime >> 32));
    Append32(b, declared);
    return b + contents;
}
std::string Entry(const std::string& name, const std::string& contents) {
    return Entry(name, contents, static_cast<uint32_t>(contents.size()));
}
std::string Archive(int32_t count, const std::vector<std::string>& entries) {
    std::string b;
    Append32(b, static_cast<uint32_t>(count));
    for (const std::string& e : entries) b += e;
    return b;
}

// ---- files that must not change ------------------------------------------

// Every path below root with its size and last-write time (directories
// marked), minus the paths in `ignored`.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::vector<std::string>& ignored = {}) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (std::find(ignored.begin(), ignored.end(), relative) != ignored.end()) continue;
        std::error_code e2;
        if (it->is_directory(e2)) {
            out[relative] = "dir";
        } else {
            out[relative] = std::to_string(it->file_size(e2)) + "@" +
                            std::to_string(it->last_write_time(e2).time_since_epoch().count());
        }
    }
    return out;
}

std::string Repeat(const std::string& piece, std::size_t length) {
    std::string text;
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}

// ---- the table -------------------------------------------------------------

constexpr const char* kTranscript = "JRE/bin/client/fakejvm.transcript";
constexpr const char* kNoRuntime = "Unable to locate suitable Java Runtime Environment on this machine.\n";
// The system's texts as Wine words them, after "Reason: ".
constexpr const char* kInvalidData = "Invalid data.\r\n";
constexpr const char* kNameTooLong = "File name is too long.\r\n";
const std::string kCorrupt = "Internal error RC000007\n\nReason: ";

struct Row;

// What a row's set-up and checks see: the launcher's folder, the prefix,
// and the extraction directory of the row's location.
struct Context {
    const Row& row;
    TestDir& dir;
    const IsolatedPrefix& prefix;
    std::string temp;           // Linux path of the prefix's temporary directory
    std::vector<Process> held;  // probes that hold files during the run
    std::vector<std::pair<std::string, std::string>> env;
};

// Expected texts write the launcher's folder as "<dir>": the VM gets class
// path entries absolute.
std::string InDir(std::string text, const TestDir& dir) {
    const std::string folder = dir.WinPath();
    for (std::size_t at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>", at + folder.size()))
        text.replace(at, 5, folder);
    return text;
}

struct Row {
    std::string what;
    std::vector<std::string> pack{};          // kelvora-pack options after the base ones
    std::optional<std::string> archive{};     // replaces the packed archive's bytes
    std::string scenario = "print-prop java.class.path\n";
    std::function<void(Context&)> setup{};    // files, probes, environment
    int status = 0;
    std::string out{};
    std::string err{};
    bool errInCheck = false;  // standard error depends on the row's folder: `check` compares it
    // The files the row may write below the launcher's folder and the
    // temporary directory (relative paths), compared byte by byte.
    std::map<std::string, std::string> written{};
    std::function<void(Context&, const RunResult&)> check{};
};

// The launcher's folder holds app.exe, the test runtime and nothing else.
// Archive rows are packed with a 16 KB placeholder entry whose bytes the row
// then replaces.
void PackRow(Context& c) {
    c.dir.CopyIn(FakeJvmDll(), "JRE/bin/client/jvm.dll");
    std::vector<std::string> args = {"--stdout-mode", "0", "--stderr-mode", "0"};
    // Base values the row may replace.
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"--main-class", "com.example.Main"},
             {"--search-order", "0"},
             {"--app-options", ""},
             {"--class-path", "app.jar"},
             {"--extract-location", "0"}}) {
        if (std::find(c.row.pack.begin(), c.row.pack.end(), option) == c.row.pack.end())
            args.insert(args.end(), {option, value});
    }
    TestDir source(" source");
    if (c.row.archive) {
        source.Write("pad.jar", std::string(16384, 'p'));
        args.insert(args.end(), {"--embed", source.Path("pad.jar")});
    }
    args.insert(args.end(), c.row.pack.begin(), c.row.pack.end());
    ASSERT_TRUE(Pack(c.dir.Path("app.exe"), args));
    if (c.row.archive) ReplaceArchive(c.dir.Path("app.exe"), *c.row.archive);
    // A row with a main class of its own names it in its scenario.
    const bool ownClass = c.row.scenario.rfind("class ", 0) == 0;
    c.dir.Write("JRE/bin/client/fakejvm.scenario", (ownClass ? "" : "class com/example/Main\n") + c.row.scenario);
}

// The stored main class text of com.example.Main: the extraction
// sub-directory's name of locations 1 and 2.
std::string StoredMainClass(const TestDir& dir) {
    for (const std::string& line : Lines(Inspect(dir.Path("app.exe")))) {
        const std::size_t at = line.find("(stored ");
        if (line.rfind("1200 ", 0) == 0 && at != std::string::npos)
            return line.substr(at + 8, line.find(')', at) - at - 8);
    }
    ADD_FAILURE() << "no stored main class";
    return "";
}

std::vector<Row> Rows() {
    const std::string good = Entry("good.jar", "PK good");
    const std::string escapedName = "kv-escaped.jar";
    std::vector<Row> rows;

    // The patched resource is read as written: a sound archive made the same
    // way is extracted whole, to the temporary directory.
    rows.push_back({.what = "control: a sound archive written over the packed one",
                    .pack = {"--extract-location", "2"},
                    .archive = Archive(2, {good, Entry(std::string(150, 'n') + ".jar", "")}),
                    .out = "",  // checked below: the class path names the two copies
                    .check = [](Context& c, const RunResult& r) {
                        // The folder of this archive content: "<stored>-<digest>".
                        std::string stored;
                        for (const auto& e : std::filesystem::directory_iterator(c.temp))
                            if (e.path().filename().string().rfind(StoredMainClass(c.dir) + "-", 0) == 0)
                                stored = e.path().filename().string();
                        ASSERT_FALSE(stored.empty());
                        EXPECT_EQ(ReadFile(c.temp + "/" + stored + "/good.jar"), "PK good");
                        EXPECT_TRUE(FileExists(c.temp + "/" + stored + "/" + std::string(150, 'n') + ".jar"));
                        EXPECT_NE(r.Out().find("\\good.jar;"), std::string::npos) << r;
                    }});

    // Damaged or unsafe archives: reported once, nothing written, the class
    // path as configured, and the VM still starts.
    struct Corrupt {
        std::string what;
        std::string archive;
        std::string location;
        const char* reason = kInvalidData;
    };
    const std::vector<Corrupt> corrupt = {
        {"two bytes, too short for the count", std::string("\x01\x00", 2), "0"},
        {"truncated inside an entry's header", Archive(1, {good.substr(0, 12)}), "0"},
        {"truncated inside the contents", Archive(1, {Entry("a.jar", "abc", 10)}), "1"},
        {"the second entry cut short", Archive(2, {good, Entry("b.jar", "xy", 3)}), "2"},
        {"count past the end", Archive(3, {good}), "1"},
        {"count of 2^31 - 1", Archive(0x7FFFFFFF, {good}), "2"},
        {"negative count", Archive(-1, {good}), "0"},
        {"the most negative count", Archive(INT32_MIN, {good}), "2"},
        {"entry length past the end", Archive(1, {Entry("a.jar", "abc", 0xFFFFFFF0u)}), "0"},
        {"name of 272 bytes", Archive(1, {Entry(std::string(268, 'n') + ".jar", "x")}), "0"},
        {"name of 4 KB", Archive(1, {Entry(std::string(4092, 'n') + ".jar", "x")}), "1"},
        {"name without its terminator", Archive(1, {std::string(300, 'n')}), "0"},
        {"empty name", Archive(2, {good, Entry("", "x")}), "0"},
        {"parent directory", Archive(2, {good, Entry("..\\" + escapedName, "x")}), "1"},
        {"parent of the parent", Archive(1, {Entry("..\\..\\" + escapedName, "x")}), "2"},
        {"parent directory behind a sub-directory", Archive(1, {Entry("sub\\..\\..\\" + escapedName, "x")}), "1"},
        {"parent directory written with '/'", Archive(1, {Entry("../" + escapedName, "x")}), "1"},
        {"drive-absolute name", Archive(1, {Entry("C:\\" + escapedName, "x")}), "2"},
        {"drive-relative name", Archive(1, {Entry("C:" + escapedName, "x")}), "0"},
        {"rooted name", Archive(1, {Entry("\\" + escapedName, "x")}), "2"},
        {"alternate data stream", Archive(1, {Entry("good.jar:hidden", "x")}), "0"},
        {"device name NUL", Archive(2, {good, Entry("NUL", "x")}), "0"},
        {"device name CON with an extension", Archive(2, {good, Entry("con.jar", "x")}), "0"},
        {"device name behind a sub-directory", Archive(1, {Entry("sub\\Aux .txt", "x")}), "1"},
    };
    for (const Corrupt& k : corrupt) {
        rows.push_back({.what = "archive: " + k.what,
                        .pack = {"--extract-location", k.location},
                        .archive = k.archive,
                        .out = "java.class.path=<dir>\\app.jar\n",
                        .err = kCorrupt + k.reason + "\n"});
    }

    // Setting texts of the largest size a string resource holds: options
    // and arguments arrive whole; a message is cut to the report's 8191
    // characters.
    const std::string bigValue = Repeat("0123456789abcdef", 65535 - 9);
    const std::string bigArgument = Repeat("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 65535);
    rows.push_back({.what = "64 KB option and argument texts",
                    .pack = {"--jvm-options", "-Dkv.big=" + bigValue, "--app-options", bigArgument},
                    .scenario = "print-prop kv.big\nprint-args\n",
                    .out = "kv.big=" + bigValue + "\nargc=1\narg[0]=" + bigArgument + "\n"});
    const std::string bigMessage = Repeat("no runtime here, ", 65535);
    rows.push_back({.what = "64 KB message text",
                    .pack = {"--jvm-path", "nowhere\\jvm.dll", "--msg-no-runtime", bigMessage},
                    .status = 255,
                    .err = bigMessage.substr(0, 8191) + "\n"});

    // A settings file value of 10 000 characters is read up to 1023: the
    // option that starts beyond never reaches the VM.
    {
        std::string value = "-Dkv.pad=" + std::string(1023 - 9, 'p');
        value += " -Dkv.after=x ";
        value += std::string(10000 - value.size(), 'q');
        rows.push_back({.what = "settings file value of 10 000 characters",
                        .pack = {"--settings-file", "app.ini"},
                        .scenario = "print-prop kv.pad\nprint-prop kv.after\n",
                        .setup = [value](Context& c) {
                            c.dir.Write("app.ini", "[Application Configuration]\r\nJvmOptions=" + value + "\r\n");
                        },
                        .out = "kv.pad=" + std::string(1014, 'p') + "\nkv.after unset\n"});
    }

    // 50 000 archives in one class path directory: the option reaches the
    // VM whole, in the listing's order.
    {
        std::string expected = "java.class.path=<dir>\\app.jar;<dir>\\lib";
        for (int i = 0; i < 50000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "lib\\e%05d.jar", i);
            expected += ";<dir>\\";
            expected += name;
        }
        rows.push_back({.what = "class path of 50 000 entries",
                        .pack = {"--class-path", "app.jar;lib"},
                        .setup = [](Context& c) {
                            c.dir.MakeDir("lib");
                            for (int i = 0; i < 50000; ++i) {
                                char name[32];
                                std::snprintf(name, sizeof name, "lib/e%05d.jar", i);
                                std::FILE* f = std::fopen(c.dir.Path(name).c_str(), "w");
                                ASSERT_NE(f, nullptr);
                                std::fclose(f);
                            }
                        },
                        .out = expected + "\n",
                        .check = [expected](Context& c, const RunResult&) {
                            const std::string transcript = c.dir.Read(kTranscript);
                            EXPECT_NE(transcript.find("\"-D" + InDir(expected, c.dir) + "\""), std::string::npos)
                                << "the option as the VM received it";
                        }});
    }

    // Class path entries that name nothing go in, made absolute.
    rows.push_back({.what = "class path directories that do not exist",
                    .pack = {"--class-path", "missing\\;missing\\sub;also missing.jar;%KV_BAD_INPUT_UNSET%dir;C:\\kv-nowhere\\"},
                    .out = "java.class.path=<dir>\\missing\\;<dir>\\missing\\sub;<dir>\\also missing.jar;<dir>\\dir;"
                           "C:\\kv-nowhere\\\n"});

    // A working directory that is a file: the early step stops the start
    // before the VM exists, the late one after.
    for (const char* early : {"1", "0"}) {
        rows.push_back({.what = std::string("working directory that is a file, early step ") + early,
                        .pack = {"--working-dir", "app.exe", "--early-working-dir", early, "--return-to-start-dir", "0"},
                        .scenario = "print-out ran\n",
                        .status = 255,
                        .err = "Error accessing file/directory: app.exe\n\nReason: Directory name invalid.\r\n\n",
                        .check = [early](Context& c, const RunResult&) {
                            EXPECT_EQ(c.dir.Read(kTranscript).find("JNI_CreateJavaVM") != std::string::npos,
                                      std::string(early) == "0");
                        }});
    }

    // An extracted copy another process holds without sharing: it can be
    // neither checked nor rewritten, is taken as present (stale as it is)
    // and listed; nothing is reported.
    rows.push_back({.what = "extracted file held by another process",
                    .archive = Archive(2, {Entry("a.jar", "alpha"), good}),
                    .setup = [](Context& c) {
                        c.dir.Write("a.jar", "stale, and of another size");
                        Process hold = Start(ProbeExe("hold"), {"hold", c.dir.WinPath("a.jar"), "60000"},
                                             {.prefix = &c.prefix});
                        ASSERT_TRUE(hold.WaitForOutput("held")) << hold.OutSoFar() << hold.ErrSoFar();
                        c.held.push_back(std::move(hold));
                    },
                    .out = "java.class.path=<dir>\\app.jar;<dir>\\a.jar;<dir>\\good.jar\n",
                    .written = {{"a.jar", "stale, and of another size"}, {"good.jar", "PK good"}}});

    // JAVA_HOME is read up to 4095 characters, quotes left out; the
    // candidate is then too long for the result and is passed over, never
    // cut, although the directory it names holds a runtime.
    rows.push_back({.what = "JAVA_HOME of 5000 characters with quotes",
                    .pack = {"--search-order", "5"},
                    .setup = [](Context& c) {
                        c.dir.CopyIn(FakeJvmDll(), "home/jre/bin/client/jvm.dll");
                        std::string home = "\"" + c.dir.WinPath("home");
                        while (home.size() < 4999) home += "\\.";
                        home.resize(4999);
                        home += "\"";
                        c.env.push_back({"JAVA_HOME", home});
                    },
                    .status = 255,
                    .errInCheck = true,
                    .check = [](Context& c, const RunResult& r) {
                        std::string home = "\"" + c.dir.WinPath("home");
                        while (home.size() < 4999) home += "\\.";
                        home.resize(4999);
                        // The candidate line on standard error, then the failure.
                        EXPECT_EQ(r.Out(), "");
                        EXPECT_EQ(r.Err(), home.substr(1, 4094) + "\\jre\\bin\\client\\jvm.dll\n" + kNoRuntime);
                        EXPECT_FALSE(FileExists(c.dir.Path("home/jre/bin/client/fakejvm.transcript")));
                    }});
    // A folder name no file system takes (the stored main class and the
    // digest pass 255 characters): the folder is named, not the
    // damaged-archive text, and the VM is not started without the jars.
    const std::string longClass(250, 'C');
    rows.push_back({.what = "archive: a folder name longer than a folder's",
                    .pack = {"--extract-location", "2", "--main-class", longClass},
                    .archive = Archive(1, {Entry("a.jar", "x")}),
                    .scenario = "class " + longClass + "\nprint-prop java.class.path\n",
                    .status = 255,
                    .out = "",
                    .errInCheck = true,
                    .check = [longClass](Context& c, const RunResult& r) {
                        const std::string err = r.Err();
                        const std::string head = "Error accessing file/directory: C:\\users\\";
                        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
                        EXPECT_NE(err.find("\\Temp\\" + StoredMainClass(c.dir) + "-"), std::string::npos) << err;
                        const std::string tail = "\n\nReason: " + std::string(kNameTooLong) + "\n";
                        ASSERT_GE(err.size(), tail.size()) << err;
                        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
                    }});
    return rows;
}

TEST(WineBadInput, EveryRowEndsWithItsOwnTextAndTouchesNothingElse) {
    IsolatedPrefix prefix;  // location 2 writes below C:\users
    ASSERT_TRUE(prefix.ok());
    const std::string users = prefix.DriveC() + "/users";
    std::string temp;
    for (const auto& user : fs::directory_iterator(users)) {
        if (fs::exists(user.path() / "Temp")) temp = (user.path() / "Temp").string();
    }
    ASSERT_FALSE(temp.empty()) << "no Temp folder below " << users;

    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.what);
        TestDir dir;
        Context c{row, dir, prefix, temp, {}, {}};
        PackRow(c);
        if (::testing::Test::HasFatalFailure()) return;
        if (row.setup) row.setup(c);
        if (::testing::Test::HasFatalFailure()) return;

        std::vector<std::string> ignored{kTranscript};
        for (const auto& w : row.written) ignored.push_back(w.first);
        const auto appBefore = Snapshot(dir.path(), ignored);
        const auto usersBefore = Snapshot(users);
        const std::string driveBefore = [&] {
            std::string names;
            for (const auto& e : fs::directory_iterator(prefix.DriveC())) names += e.path().filename().string() + "\n";
            return names;
        }();

        RunResult r = RunWine(dir.Path("app.exe"), {}, {.env = c.env, .cwd = dir.path(), .timeout = 120s, .prefix = &prefix});
        for (Process& p : c.held) p.Kill();
        EXPECT_FALSE(r.timedOut) << r;
        EXPECT_EQ(r.status, row.status) << r;
        if (!row.out.empty() || !row.check) {
            EXPECT_EQ(r.Out(), InDir(row.out, dir)) << r.Out().substr(0, 2000);
        }
        if (!row.errInCheck) {
            EXPECT_EQ(r.Err(), row.err) << r.Err().substr(0, 2000);
        }
        EXPECT_EQ(dir.Read(kTranscript).find("MISUSE"), std::string::npos) << dir.Read(kTranscript);

        // Nothing outside the extraction directory changed; what was
        // written is whole.
        for (const auto& w : row.written) EXPECT_EQ(dir.Read(w.first), w.second) << w.first;
        EXPECT_EQ(Snapshot(dir.path(), ignored), appBefore);
        auto usersAfter = Snapshot(users);
        const std::string tempRelative = fs::relative(temp, users).string();
        if (row.what.rfind("control", 0) == 0) {
            // The control row's copies; everything else as before.
            const std::string stored = StoredMainClass(dir);
            for (auto it = usersAfter.begin(); it != usersAfter.end();) {
                if (it->first.rfind(tempRelative + "/" + stored, 0) == 0) {
                    it = usersAfter.erase(it);
                } else {
                    ++it;
                }
            }
        }
        EXPECT_EQ(usersAfter, usersBefore);
        const fs::path parent = fs::path(dir.path()).parent_path();
        EXPECT_FALSE(fs::exists(parent / "kv-escaped.jar"));
        EXPECT_FALSE(fs::exists(parent.parent_path() / "kv-escaped.jar"));
        std::string driveAfter;
        for (const auto& e : fs::directory_iterator(prefix.DriveC())) driveAfter += e.path().filename().string() + "\n";
        EXPECT_EQ(driveAfter, driveBefore);
        if (row.check) row.check(c, r);
    }
}

}  // namespace
}  // namespace kvtest
