// `kelvora-pack apt-repo`: the repository as apt and gpg read it (a real
// apt-get update against it with a private state, signatures checked by
// gpgv and by apt itself), versions kept and dropped, and every refusal
// leaving the folder exactly as it was.
#include <sys/stat.h>

#include <map>

#include <fstream>
#include <functional>

#include "installers/apt_repository.h"
#include "linux_package_fixture.h"

namespace kv::pack::test {
namespace {

// AptRepo passes this user id as --sign-key, and gpg looks it up among the keys reachable through
// key.env, so it has to match the identity that a SigningKey made without arguments carries.
const std::string kKeyUser = "tests@kelvora.invalid";

// The paths are absolute because the tests start gpg and apt-get by these same paths, whatever
// PATH says. xz is here because a Packages.xz index is expected in every new repository.
bool HaveTools() {
    return fs::exists("/usr/bin/gpg") && fs::exists("/usr/bin/apt-get") && fs::exists("/usr/bin/xz");
}

// This is a macro because GTEST_SKIP returns from the function it stands in: inside a helper it
// would leave only the helper and the test would run on. Use it as the first statement of a test
// body.
#define KV_REQUIRE_APT_TOOLS() \
    if (!HaveTools()) GTEST_SKIP() << "gpg, apt-get or xz is not installed"

// A Debian package of a launcher named `name`, at `version`.
fs::path MakeDeb(const ScratchDir& dir, const std::string& name, const std::string& version) {
    // The launcher is written into `dir` under `name`, so two versions of one package need a
    // scratch folder each, while packages of different names can share one.
    const fs::path exe = MakeLinuxLauncher(dir, name);
    const fs::path deb = dir / (name + "_" + version + ".deb");
    // The fixed SOURCE_DATE_EPOCH keeps the build time out of the package, so a difference between
    // two packages comes from their contents and not from when they were built.
    RunResult r = RunProgram(ToolPath(), {"deb", "--launcher", exe.string(), "-o", deb.string(), "--version", version,
                                          "--maintainer", "Jane Doe <jane@example.org>", "--description", "An application"},
                             {}, {{"SOURCE_DATE_EPOCH", "1700000000"}});
    // An ASSERT cannot be used in a function that returns a value. After a failed build the path
    // is returned all the same, and the caller's own checks on the repository fail next.
    EXPECT_EQ(r.status, 0) << r.err;
    return deb;
}

// Runs the tool on `repo` with the caller's arguments after the folder. The result comes back
// unchecked, since many callers expect a refusal.
RunResult AptRepo(const SigningKey& key, const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> all{"apt-repo", repo.string()};
    all.insert(all.end(), args.begin(), args.end());
    // The default key is added only when the caller names none. An empty value counts as named:
    // {"--sign-key", ""} reaches the tool as it is, which the "no key" case below depends on.
    if (std::find(args.begin(), args.end(), "--sign-key") == args.end()) all.insert(all.end(), {"--sign-key", kKeyUser});
    return RunProgram(ToolPath(), all, {}, key.env);
}

// apt-get and apt-cache with a state of their own: the repository as the
// one source, trusted through `keyring` (signed-by).
struct PrivateApt {
    ScratchDir root;
    // Pairs of "-o" and "Name=value" filled once by the constructor. They hold paths below `root`,
    // so they are of use only as long as that folder exists.
    std::vector<std::string> options;
    PrivateApt(const fs::path& repo, const fs::path& keyring) {
        // The folders come first because the files written below go into them, and apt expects its
        // "partial" folders to exist before it downloads.
        for (const char* folder : {"etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/trusted.gpg.d",
                                   "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg"})
            fs::create_directories(root / folder);
        // An empty status file means that no package is installed, so a candidate reported by
        // apt-cache can only come from the repository.
        WriteText(root / "var/lib/dpkg/status", "");
        WriteText(root / "etc/apt/apt.conf", "");
        // signed-by limits trust for this source to the one keyring, which lets a test swap the
        // key and nothing else. "stable main" has to match the suite and component the tool writes
        // by default.
        WriteText(root / "etc/apt/sources.list",
                  "deb [signed-by=" + keyring.string() + "] file:" + repo.string() + " stable main\n");
        // Dir moves apt's folders below `root`. The architecture is fixed so that binary-amd64 is
        // read on any host, and the sandbox user is root so that apt does not switch to an account
        // that may lack access to the scratch folder.
        for (const std::string& o : std::vector<std::string>{"Dir=" + root.path().string(), "Dir::State::status=" + (root / "var/lib/dpkg/status").string(),
                                     "Debug::NoLocking=1", "APT::Sandbox::User=root", "APT::Architecture=amd64", "APT::Architectures=amd64"})
            options.insert(options.end(), {"-o", o});
    }
    // The options go in front of the command, giving for example "apt-get -o Dir=... update".
    // `args` is taken by value because it is extended here.
    RunResult Run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), options.begin(), options.end());
        return RunProgram(program, args, {}, {{"APT_CONFIG", (root / "etc/apt/apt.conf").string()}});
    }
};

// An independent digest, not the tool's own code. sha256sum prints 64 hex digits and then the file
// name, so the first 64 characters are the digest; if the program prints nothing the result is
// empty and the comparison fails.
std::string Sha256(const fs::path& file) { return RunProgram("/usr/bin/sha256sum", {file.string()}).out.substr(0, 64); }

TEST(PackAptRepo, NewRepositoryIsSignedListedAndReadByApt) {
    KV_REQUIRE_APT_TOOLS();
    ScratchDir dir;
    SigningKey key;
    const fs::path acme = MakeDeb(dir, "acme", "1.0");
    // The name and version are picked for their special cases: a "lib" prefix, an epoch (2:) and a
    // revision (-1).
    const fs::path tool = MakeDeb(dir, "libacme-tool", "2:0.5-1");
    const fs::path repo = dir / "repo";
    RunResult r = AptRepo(key, repo, {"--add", acme.string(), "--add", tool.string(), "--origin", "Acme", "--label", "Acme apps",
                                      "--export-key", (dir / "acme.gpg").string(), "--url", "https://apt.acme.example"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(suite stable: 2 packages, 2 added)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("deb [signed-by=/etc/apt/keyrings/acme.gpg] https://apt.acme.example stable main"), std::string::npos) << r.out;

    // The pool folder is the first letter of the name, or its first four for a "lib" name: acme
    // goes to a/acme, libacme-tool to liba/libacme-tool. The epoch stays out of the file name, so
    // 2:0.5-1 becomes 0.5-1, and the package bytes are copied unchanged.
    EXPECT_EQ(ReadBytes(repo / "pool/main/a/acme/acme_1.0_amd64.deb"), ReadBytes(acme));
    EXPECT_EQ(ReadBytes(repo / "pool/main/liba/libacme-tool/libacme-tool_0.5-1_amd64.deb"), ReadBytes(tool));
    const std::string release = ReadText(repo / "dists/stable/Release");
    // The date is 1700000000 seconds after the Unix epoch, the same value MakeDeb builds with.
    for (const char* field : {"Origin: Acme\n", "Label: Acme apps\n", "Suite: stable\n", "Codename: stable\n",
                              "Architectures: amd64\n", "Components: main\n", "Acquire-By-Hash: yes\n",
                              "Date: Tue, 14 Nov 2023 22:13:20 UTC\n"})
        EXPECT_NE(release.find(field), std::string::npos) << field << release;
    // Each index: listed with its size and digest, and there by hash too.
    for (const char* index : {"main/binary-amd64/Packages", "main/binary-amd64/Packages.gz", "main/binary-amd64/Packages.xz"}) {
        SCOPED_TRACE(index);
        const fs::path file = repo / "dists/stable" / index;
        const std::string hash = Sha256(file);
        std::string size = std::to_string(fs::file_size(file));
        // Release right-aligns sizes in 16 columns: a size of 1234 gets 12 spaces in front.
        size.insert(0, 16 - size.size(), ' ');
        // The newline at the end matters: without it the entry for Packages could be confused with
        // a longer name such as Packages.gz.
        EXPECT_NE(release.find(" " + hash + " " + size + " " + index + "\n"), std::string::npos) << release;
        EXPECT_EQ(ReadBytes(repo / "dists/stable/main/binary-amd64/by-hash/SHA256" / hash), ReadBytes(file));
    }
    const std::string packages = ReadText(repo / "dists/stable/main/binary-amd64/Packages");
    EXPECT_NE(packages.find("Package: acme\nVersion: 1.0\n"), std::string::npos) << packages;
    EXPECT_NE(packages.find("Filename: pool/main/a/acme/acme_1.0_amd64.deb\nSize: " + std::to_string(fs::file_size(acme)) +
                            "\nSHA256: " + Sha256(acme) + "\n"),
              std::string::npos)
        << packages;
    // A pipeline returns the status of its last command, here cmp. Damaged gzip data still fails
    // the check, because cmp then sees other or fewer bytes than the plain index has.
    RunResult gz = RunProgram("/bin/sh", {"-c", "gzip -dc '" + (repo / "dists/stable/main/binary-amd64/Packages.gz").string() +
                                                    "' | cmp - '" + (repo / "dists/stable/main/binary-amd64/Packages").string() + "'"});
    EXPECT_EQ(gz.status, 0) << gz.out << gz.err;

    // Both signatures check out against the exported key alone.
    EXPECT_EQ(RunProgram("/usr/bin/gpgv", {"--keyring", (dir / "acme.gpg").string(), (repo / "dists/stable/InRelease").string()}).status, 0);
    // Release.gpg is a detached signature, so gpgv takes the signature first and the signed file
    // second; InRelease above carries both in one file.
    EXPECT_EQ(RunProgram("/usr/bin/gpgv", {"--keyring", (dir / "acme.gpg").string(), (repo / "dists/stable/Release.gpg").string(),
                                           (repo / "dists/stable/Release").string()}).status, 0);

    // apt reads it: no warning, no error, both packages there.
    PrivateApt apt(repo, dir / "acme.gpg");
    RunResult update = apt.Run("/usr/bin/apt-get", {"update"});
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    // The exit status alone is not enough: apt-get update can report an index it failed to fetch
    // as a warning and still return 0.
    EXPECT_EQ(update.err.find("W:"), std::string::npos) << update.err;
    EXPECT_EQ(update.err.find("E:"), std::string::npos) << update.err;
    RunResult policy = apt.Run("/usr/bin/apt-cache", {"policy", "acme", "libacme-tool"});
    EXPECT_NE(policy.out.find("Candidate: 1.0"), std::string::npos) << policy.out;
    // The full version with its epoch is read from the index, although the file name in the pool
    // leaves the epoch out.
    EXPECT_NE(policy.out.find("Candidate: 2:0.5-1"), std::string::npos) << policy.out;

    // Trusted through another key, the same repository is refused: the
    // signature is what apt checks.
    SigningKey other("Someone Else <else@kelvora.invalid>");
    ASSERT_EQ(RunProgram("/usr/bin/gpg", {"--batch", "--output", (dir / "other.gpg").string(), "--export", "else@kelvora.invalid"}, {},
                         other.env).status, 0);
    PrivateApt wrong(repo, dir / "other.gpg");
    RunResult refused = wrong.Run("/usr/bin/apt-get", {"update"});
    EXPECT_NE(refused.err.find("NO_PUBKEY"), std::string::npos) << refused.out << refused.err;
    // With the signature refused, apt has taken no index from this source, so the package has no
    // candidate.
    EXPECT_EQ(wrong.Run("/usr/bin/apt-cache", {"policy", "acme"}).out.find("Candidate: 1.0"), std::string::npos);
}

TEST(PackAptRepo, NewerVersionsJoinAndKeepDropsTheOldest) {
    KV_REQUIRE_APT_TOOLS();
    ScratchDir dir;
    SigningKey key;
    const fs::path repo = dir / "repo";
    ScratchDir v1, v2, v3;
    const fs::path one = MakeDeb(v1, "acme", "1.0"), two = MakeDeb(v2, "acme", "2.0"), three = MakeDeb(v3, "acme", "10.0");
    ASSERT_EQ(AptRepo(key, repo, {"--add", one.string()}).status, 0);
    // Kept in memory now, because the next run replaces this file.
    const std::string firstRelease = ReadText(repo / "dists/stable/Release");
    RunResult second = AptRepo(key, repo, {"--add", two.string()});
    ASSERT_EQ(second.status, 0) << second.err;
    std::string packages = ReadText(repo / "dists/stable/main/binary-amd64/Packages");
    EXPECT_NE(packages.find("Version: 1.0\n"), std::string::npos);
    EXPECT_NE(packages.find("Version: 2.0\n"), std::string::npos);
    // The indexes the previous Release named are still there by hash, for a
    // reader who fetched it a moment ago.
    std::map<std::string, std::pair<unsigned long long, std::string>> listed;
    // Maps each index path to its size and digest; the digest, `second`, is also the file name
    // below by-hash.
    ASSERT_TRUE(ReadReleaseIndexes(firstRelease, &listed));
    for (const auto& [path, facts] : listed)
        EXPECT_TRUE(fs::exists(repo / "dists/stable/main/binary-amd64/by-hash/SHA256" / facts.second)) << path;

    // The same bytes again change nothing; other bytes under a published
    // version are refused.
    RunResult again = AptRepo(key, repo, {"--add", two.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("0 added"), std::string::npos) << again.out;
    ScratchDir changed;
    // This first build also puts the launcher at changed/acme, which the build below reuses. That
    // one writes over the same .deb with another description, so name and version stay equal while
    // the bytes differ.
    const fs::path otherTwo = MakeDeb(changed, "acme", "2.0");
    {
        // A package of the same version with other contents.
        RunResult r = RunProgram(ToolPath(), {"deb", "--launcher", (changed / "acme").string(), "-o", otherTwo.string(), "--version",
                                              "2.0", "--maintainer", "Jane Doe <jane@example.org>", "--description", "Another text"},
                                 {}, {{"SOURCE_DATE_EPOCH", "1700000000"}});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Taken after the last successful run, so that any file the refused run adds, removes or
    // changes shows up in the comparison.
    const auto before = FilesBelow(repo);
    RunResult clash = AptRepo(key, repo, {"--add", otherTwo.string()});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("a published version does not change"), std::string::npos) << clash.err;
    EXPECT_EQ(FilesBelow(repo), before);

    // --keep 2: 10.0 and 2.0 stay (dpkg's order, not the text's), 1.0 goes.
    RunResult kept = AptRepo(key, repo, {"--add", three.string(), "--keep", "2"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_NE(kept.out.find("1 dropped by --keep"), std::string::npos) << kept.out;
    packages = ReadText(repo / "dists/stable/main/binary-amd64/Packages");
    // The newline ends the version, and "Version: 10.0" does not contain "Version: 1.0", so the
    // version that stays cannot be mistaken for the dropped one.
    EXPECT_EQ(packages.find("Version: 1.0\n"), std::string::npos) << packages;
    EXPECT_NE(packages.find("Version: 10.0\n"), std::string::npos) << packages;
    // Dropping a version removes its package from the pool as well as its entry from the index.
    EXPECT_FALSE(fs::exists(repo / "pool/main/a/acme/acme_1.0_amd64.deb"));
    EXPECT_TRUE(fs::exists(repo / "pool/main/a/acme/acme_2.0_amd64.deb"));
}

TEST(PackAptRepo, DamagedForeignOrUnsignableInputLeavesTheRepositoryAsItWas) {
    KV_REQUIRE_APT_TOOLS();
    ScratchDir dir;
    SigningKey key;
    const fs::path deb = MakeDeb(dir, "acme", "1.0");
    ScratchDir newer;
    // The version added to each damaged repository is a new one, so a refusal cannot come from a
    // clash with the published 1.0.
    const fs::path deb2 = MakeDeb(newer, "acme", "2.0");
    WriteText(dir / "junk.deb", "not a package");
    // `damage` changes a repository that was just published, `args` follow the folder on the
    // command line, and `says` is part of the expected error text. Status 1 stands for input that
    // cannot be used, 2 for a wrong command line.
    struct Case {
        const char* what;
        std::function<void(const fs::path& repo)> damage;
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"a foreign file", [](const fs::path& repo) { WriteText(repo / "notes.txt", "mine"); }, {"--add", deb2.string()}, 1,
         "a file this repository does not have"},
        {"a damaged pool file", [](const fs::path& repo) { WriteText(repo / "pool/main/a/acme/acme_1.0_amd64.deb", "x"); },
         {"--add", deb2.string()}, 1, "not a Debian package"},
        {"a changed index", [](const fs::path& repo) {
             // Appending keeps the original entries readable, so only the size and digest in
             // Release give the change away. The temporary stream closes at the end of the
             // statement, which puts the text on disk before the snapshot is taken.
             std::ofstream(repo / "dists/stable/main/binary-amd64/Packages", std::ios::app) << "\nPackage: evil\n";
         }, {"--add", deb2.string()}, 1, "does not match its Release"},
        {"a package that is no package", [](const fs::path&) {}, {"--add", (dir / "junk.deb").string()}, 1, "not a Debian package"},
        {"a key that cannot sign", [](const fs::path&) {}, {"--add", deb2.string(), "--sign-key", "nobody@nowhere.invalid"}, 1,
         "gpg could not sign"},
        {"a suite that is a path", [](const fs::path&) {}, {"--add", deb2.string(), "--suite", "../up"}, 2, "--suite"},
        {"no key", [](const fs::path&) {}, {"--add", deb2.string(), "--sign-key", ""}, 2, "--sign-key is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case publishes into a folder of its own, so the damage of one row cannot reach the
        // next.
        ScratchDir place;
        const fs::path repo = place / "repo";
        ASSERT_EQ(AptRepo(key, repo, {"--add", deb.string()}).status, 0);
        c.damage(repo);
        // The snapshot follows the damage: a refused run must leave even the damaged or foreign
        // file in place and not repair or delete it.
        const auto before = FilesBelow(repo);
        RunResult r = AptRepo(key, repo, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(FilesBelow(repo), before);
    }
    // A folder of other files is no repository to write into.
    ScratchDir other;
    WriteText(other / "photo.jpg", "jpeg");
    RunResult r = AptRepo(key, other.path(), {"--add", deb.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not an apt repository written by kelvora-pack"), std::string::npos) << r.err;
    // One file means the photo alone: the refused run has left no pool, index or temporary file
    // beside it.
    EXPECT_EQ(FilesBelow(other.path()).size(), 1u);
}

}  // namespace
}  // namespace kv::pack::test
