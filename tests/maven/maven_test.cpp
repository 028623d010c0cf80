// The Maven plugin as a user runs it: tools/maven is built and installed with
// Debian's Maven 3.8.7 offline (tools/maven/offline-settings.xml: the only
// mirror is file:///usr/share/maven-repo; a private local repository in the
// suite's folder), then `mvn package` runs on examples/maven
// and on small fixture projects. The launchers it writes are read back with
// `kelvora-pack inspect` and the Linux ones run on the real OpenJDK.
//
// Uses build/dist (scripts/build.sh) for kelvora-pack and its stubs;
// KELVORA_BUILD_DIR names another build tree. KVTEST_KEEP=1 keeps the folders.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jvm_harness.h"

namespace fs = std::filesystem;

namespace jvmtest {
namespace {

// The version enters the fixture pom, the repository path that SetUpTestSuite looks for and the
// error texts the tests expect. It has to equal the version that tools/maven builds: otherwise the
// jar is not found under the expected path, installed_ stays false and each test stops in SetUp.
const std::string kPluginVersion = "1.0.0";
const std::string kMvn = "/usr/bin/mvn";
// The limit in seconds for a single mvn run, not for a whole test. Mvn hands it to Launch; the
// other Launch calls here give no limit of their own and get the harness's default.
constexpr int kMavenSeconds = 600;

// The macro must come from the build's compile definitions. The tests expect tools/maven and
// examples/maven below this folder, and BuildDir falls back to the build folder in it.
std::string SourceDir() { return KV_MAVEN_SOURCE_DIR; }

std::string BuildDir() {
    const char* b = std::getenv("KELVORA_BUILD_DIR");
    // A variable that is set but empty counts as unset. The dereference is guarded by the null
    // test before it, as getenv returns null for a missing variable.
    return b && *b ? b : SourceDir() + "/build";
}

std::string PackTool() { return BuildDir() + "/dist/kelvora-pack"; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A source folder copied without any build output it may hold.
void CopyTree(const std::string& from, const std::string& to) {
    // Creates missing parents too and accepts a folder that already exists, so the caller need not
    // prepare the destination.
    fs::create_directories(to);
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
        const std::string name = e.path().filename().string();
        // The recursion applies this at each depth, so a module's own target folder is left out as
        // well. A copied target could hand Maven classes from an earlier build and hide a source
        // that no longer compiles. Only the name is compared, so a plain file called target would
        // be skipped too.
        if (name == "target") continue;
        if (e.is_directory())
            CopyTree(e.path().string(), to + "/" + name);
        else
            fs::copy_file(e.path(), to + "/" + name, fs::copy_options::overwrite_existing);
    }
}

// An executable shell script that appends its name and arguments, one per
// line, to `calls` in the folder, so a test sees whether and how it ran.
std::string RecorderScript(const TestDir& dir, const std::string& name) {
    // The braces group the echo and the loop so that one redirection appends all their lines. A
    // call with the arguments "build" and "a b" adds three lines: the name, build, and a b. The
    // name is written as passed, with its folder if it has one, and must hold no single quote, nor
    // may the folder's path. The script ends with status 0 and writes no launcher.
    const std::string path = dir.Write(name, "#!/bin/sh\n"
                                             "{ echo '" + name + "'; for a in \"$@\"; do echo \"$a\"; done; } >> '" +
                                                 dir.Path("calls") + "'\n");
    // The plugin refuses a kelvora-pack that is not an executable file, so the script needs its
    // execute bits before Maven runs.
    chmod(path.c_str(), 0755);
    return path;
}

// A project for the plugin: one class using commons-lang3, the plugin with
// the configuration given.
struct Fixture {
    // Pasted into the pom as it stands, so it must be well-formed XML with < and > in values
    // written as &lt; and &gt;. It must list <targets>, since the plugin has no default for them.
    std::string configuration;          // the plugin's <configuration> body
    // When false, the main class has to come from <mainClass> or from the configuration file; with
    // neither, the plugin fails the build.
    bool manifestMainClass = true;      // the jar's manifest names fixture.App
    // Also names the main jar, fixture-1.0.jar by default, and is the source of the version in the
    // launchers and packages where no other is configured.
    std::string version = "1.0";
    // Raw XML like the configuration. The tests use it for project.build.outputTimestamp, which
    // Maven reads as a property and not from a plugin's configuration.
    std::string properties;             // extra <properties> body
    std::string description;            // <description>, when not empty
    // The build is offline, so the version must be in the Debian repository or already in the
    // suite's local one. Another version than the default has to be put there first.
    std::string lang3Version = "3.12.0";
};

// Writes the project below the test's folder and returns its full path, ready to be Mvn's project
// argument. Calling it again for the same folder rewrites the source and the pom but leaves
// target/ alone, which is how the dependency update is tested.
std::string WriteFixture(const TestDir& dir, const std::string& folder, const Fixture& f) {
    dir.MakeDir(folder + "/src/main/java/fixture");
    // The three printed lines are what the tests match. The arguments a and b give "fixture A,B",
    // which proves that commons-lang3 was loaded; the second line tells which jar it came from, a
    // copy in lib/ or an extracted one; the third shows a JVM option, or "option null" when none
    // was set.
    dir.Write(folder + "/src/main/java/fixture/App.java",
              "package fixture;\n"
              "public final class App {\n"
              "    public static void main(String[] args) {\n"
              "        System.out.println(\"fixture \" + org.apache.commons.lang3.StringUtils.upperCase(String.join(\",\", args)));\n"
              "        System.out.println(\"lang3 \" + org.apache.commons.lang3.StringUtils.class.getProtectionDomain()\n"
              "            .getCodeSource().getLocation().getPath());\n"
              "        System.out.println(\"option \" + System.getProperty(\"fixture.option\"));\n"
              "    }\n"
              "}\n");
    // The jar plugin is built up apart from the pom because its manifest configuration is
    // optional. Its version is fixed, as are those of the other plugins in the pom: without that
    // Maven would choose its own defaults, which an offline repository need not hold.
    std::string jarPlugin = "<plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-jar-plugin</artifactId>"
                            "<version>3.3.0</version>";
    if (f.manifestMainClass)
        jarPlugin += "<configuration><archive><manifest><mainClass>fixture.App</mainClass></manifest></archive></configuration>";
    jarPlugin += "</plugin>";
    // The project's name and organization come back in the tests as ProductName, CompanyName or
    // Manufacturer, so changing them here means changing those expectations. junit is there at
    // test scope to show that it is not shipped. The pack execution names no phase, so it runs in
    // the one the goal itself declares. The parentheses around the description's choice are needed
    // because + binds tighter than ?:.
    const std::string pom =
        "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n"
        "  <modelVersion>4.0.0</modelVersion>\n"
        "  <groupId>org.kelvora.fixture</groupId><artifactId>fixture</artifactId><version>" + f.version + "</version>\n"
        "  <name>Fixture App</name>\n" +
        (f.description.empty() ? "" : "  <description>" + f.description + "</description>\n") +
        "  <organization><name>Fixture Org</name></organization>\n"
        "  <properties><project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>"
        "<maven.compiler.release>11</maven.compiler.release>" + f.properties + "</properties>\n"
        "  <dependencies><dependency><groupId>org.apache.commons</groupId><artifactId>commons-lang3</artifactId>"
        "<version>" + f.lang3Version + "</version></dependency>\n"
        "    <dependency><groupId>junit</groupId><artifactId>junit</artifactId><version>4.13.2</version>"
        "<scope>test</scope></dependency></dependencies>\n"
        "  <build><pluginManagement><plugins>\n"
        "    <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-resources-plugin</artifactId><version>3.3.0</version></plugin>\n"
        "    <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-compiler-plugin</artifactId><version>3.10.1</version></plugin>\n"
        "    <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-surefire-plugin</artifactId><version>2.22.3</version></plugin>\n"
        "  </plugins></pluginManagement><plugins>\n"
        "    " + jarPlugin + "\n"
        "    <plugin><groupId>org.kelvora</groupId><artifactId>kelvora-maven-plugin</artifactId><version>" + kPluginVersion +
        "</version>\n"
        "      <executions><execution><goals><goal>pack</goal></goals></execution></executions>\n"
        "      <configuration>" + f.configuration + "</configuration></plugin>\n"
        "  </plugins></build>\n"
        "</project>\n";
    dir.Write(folder + "/pom.xml", pom);
    return dir.Path(folder);
}

// The inspect output's line that starts with the text given, or "".
std::string LineStarting(const RunResult& r, const std::string& start) {
    // The comparison is anchored at the line's start and the first match wins. Callers end the
    // prefix with a blank, so that "1200 " cannot match a longer number. A result other than ""
    // therefore proves that such a line exists.
    for (const std::string& line : r.OutLines())
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

// The tests share the installed plugin and the local Maven repository through the static members,
// while each makes its own TestDir for its project. What a test adds to the repository stays there
// for the tests that run after it, so additions need a version that the others do not use.
class MavenPlugin : public ::testing::Test {
protected:
    // One private local repository for the suite, with the plugin installed.
    static void SetUpTestSuite() {
        // Must come first: Mvn takes the path of the local repository from suite_, and the install
        // below already goes through Mvn.
        suite_ = std::make_unique<TestDir>();
        // The plugin is built from a copy, so Maven writes its target folder into the suite's
        // folder and not into the source tree.
        CopyTree(SourceDir() + "/tools/maven", suite_->Path("plugin"));
        // The entry without a value removes KELVORA_PACK for this run. It also keeps Mvn from
        // filling in its default, so the plugin's own build runs without the variable.
        install_ = Mvn(*suite_, suite_->Path("plugin"), {"install"}, {{"KELVORA_PACK", std::nullopt}});
        // A failure is only recorded here; SetUp reports it in each test with the install's
        // output. Status 0 alone is not enough: the jar must also lie where Maven looks for it,
        // with the dots of the group id turned into folders.
        installed_ = install_.status == 0 &&
                     Exists(suite_->Path("repository/org/kelvora/kelvora-maven-plugin/" + kPluginVersion +
                                         "/kelvora-maven-plugin-" + kPluginVersion + ".jar"));
    }
    // Releases the shared folder when the suite ends and not at the program's exit, when other
    // static objects may already be gone.
    static void TearDownTestSuite() { suite_.reset(); }

    void SetUp() override {
        // The order gives the most useful message: without mvn the install fails as well, and the
        // last check alone would hide the reason. A failed ASSERT in SetUp keeps googletest from
        // running the test's body.
        ASSERT_TRUE(Exists(kMvn)) << kMvn << " is missing: run scripts/setup.sh";
        ASSERT_TRUE(Exists(PackTool())) << PackTool() << " is missing: run scripts/build.sh";
        ASSERT_TRUE(installed_) << "the plugin was not built and installed" << install_;
    }

    // mvn -B in the project folder with the suite's settings; KELVORA_PACK is
    // the kelvora-pack of this build unless the changes say otherwise.
    static RunResult Mvn(const TestDir& dir, const std::string& project, const std::vector<std::string>& goals,
                         EnvChanges env = {}) {
        // -B turns off prompts and -ntp the download progress, which keeps the output fit for text
        // searches. The local repository is the suite's own, so the user's ~/.m2/repository is
        // neither read nor changed. suite_ must be set when this runs.
        std::vector<std::string> args = {"-B", "-ntp", "-s", SourceDir() + "/tools/maven/offline-settings.xml",
                                         "-Dmaven.repo.local=" + suite_->Path("repository")};
        args.insert(args.end(), goals.begin(), goals.end());
        // try_emplace adds the default only when the key is absent. A caller's entry wins even if
        // it has no value, so {"KELVORA_PACK", std::nullopt} still means that the variable is
        // unset.
        env.try_emplace("KELVORA_PACK", PackTool());
        return Launch(dir, kMvn, args, {.cwd = project, .env = env, .timeoutSeconds = kMavenSeconds});
    }

    // Maven puts the jar there when it resolves the fixture's dependency, so use this path only
    // after a build that did so. The version is the default of Fixture::lang3Version and has to
    // change along with it.
    static std::string Lang3InRepository() {
        return suite_->Path("repository/org/apache/commons/commons-lang3/3.12.0/commons-lang3-3.12.0.jar");
    }

    // Reads a launcher's settings without starting it, which also works for the Windows ones that
    // cannot run on this system.
    static RunResult Inspect(const TestDir& dir, const std::string& launcher) {
        return Launch(dir, PackTool(), {"inspect", launcher});
    }

    static std::unique_ptr<TestDir> suite_;
    // Kept beyond the suite's setup so that SetUp can print Maven's output in each test that a
    // failed install stops.
    static RunResult install_;
    // False until the install has proved itself, so a setup that ended early also stops the tests.
    static bool installed_;
};

std::unique_ptr<TestDir> MavenPlugin::suite_;
RunResult MavenPlugin::install_;
bool MavenPlugin::installed_ = false;

// The example of the README: `mvn package` leaves a Linux launcher that runs
// the application with its dependency, and a win64 launcher carrying both jars.
TEST_F(MavenPlugin, ExamplePackageWritesLaunchersThatRun) {
    TestDir dir;
    const std::string project = dir.Path("example");
    CopyTree(SourceDir() + "/examples/maven", project);
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string out = project + "/target/kelvora/";

    // Run from another folder, without JAVA_HOME: the launcher finds the runtime.
    const RunResult run = Launch(dir, out + "greeter", {"ada", "lovelace"},
                                 {.env = {{"JAVA_HOME", std::nullopt}}});
    ASSERT_EQ(run.status, 0) << run;
    const std::vector<std::string> lines = run.OutLines();
    // An ASSERT because the checks below index both lines. The exact count also catches extra
    // output from the launcher on the standard output.
    ASSERT_EQ(lines.size(), 2u) << run;
    EXPECT_EQ(lines[0], "**Hello, Ada Lovelace!**");  // StringUtils.center, WordUtils, -Dgreeter.style
    // The class came from the embedded jar, extracted for this run.
    EXPECT_TRUE(lines[1].rfind("commons-lang3 from /", 0) == 0) << run;
    EXPECT_TRUE(Contains(lines[1], "/commons-lang3-3.12.0.jar")) << run;
    // The suite's repository holds a jar of the same name, so the name alone would not tell the
    // embedded copy from that one. A path without /repository/ rules it out.
    EXPECT_FALSE(Contains(lines[1], "/repository/")) << run;
    // A normal start prints nothing on the standard error, neither a warning of the launcher nor
    // one of the JVM.
    EXPECT_EQ(run.err, "");

    const RunResult win = Inspect(dir, out + "greeter.exe");
    ASSERT_EQ(win.status, 0) << win;
    EXPECT_TRUE(Contains(win.out, "Format: PE32+")) << win.out;
    // Only the start is compared: the line goes on after "(stored ", and the test leaves the rest
    // open.
    EXPECT_TRUE(LineStarting(win, "1200 ").rfind("1200 main-class org.kelvora.example.Greeter (stored ", 0) == 0)
        << win.out;
    EXPECT_EQ(LineStarting(win, "1056 "), "1056 jvm-options -Xmx128m -Dgreeter.style=title");
    EXPECT_EQ(LineStarting(win, "1072 "), "1072 class-path  [default]");  // the embedded jars are the class path
    EXPECT_EQ(LineStarting(win, "1936 "), "1936 min-java-feature 11 (11)");
    // The two entries are the project's own jar and commons-lang3, whose lines are looked up next.
    EXPECT_TRUE(Contains(win.out, "Archive: 2 entries")) << win.out;
    // The two leading blanks are the indentation of archive entries and the trailing one ends the
    // name, so a longer file name that merely begins alike does not match.
    EXPECT_NE(LineStarting(win, "  greeter-1.4.2-SNAPSHOT.jar "), "") << win.out;
    EXPECT_NE(LineStarting(win, "  commons-lang3-3.12.0.jar "), "") << win.out;
    // The version information from the project: its version without the
    // qualifier, its name, the configured company.
    EXPECT_TRUE(Contains(win.out, "  file 1.4.2.0, product 1.4.2.0")) << win.out;
    // The newline at the end of the text pins the whole value; a name with something added after
    // it would not match.
    EXPECT_TRUE(Contains(win.out, "  ProductName: Kelvora Greeter\n")) << win.out;
    EXPECT_TRUE(Contains(win.out, "  CompanyName: Kelvora Examples\n")) << win.out;
    EXPECT_TRUE(Contains(win.out, "  OriginalFilename: greeter.exe\n")) << win.out;

    // Only the two launchers, at most one folder below target/.
    std::vector<std::string> written;
    // Folders are listed too, so the comparison below also proves that no lib/ was made when the
    // dependencies are embedded.
    for (const fs::directory_entry& e : fs::directory_iterator(out)) written.push_back(e.path().filename().string());
    // directory_iterator promises no order; sorting gives the comparison a fixed one.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"greeter", "greeter.exe"}));
}

// Dependencies copied into lib/ and named on the class path; with both Windows
// targets the launchers' names carry the target.
TEST_F(MavenPlugin, DependenciesInLibBesideTheLaunchers) {
    TestDir dir;
    // embedDependencies set to false moves only the dependencies out of the launcher; the main jar
    // stays inside. The conf folder is never created, as only its place in the stored class path
    // matters here.
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>linux</target><target>win32</target><target>win64</target></targets>"
        "<embedDependencies>false</embedDependencies>"
        "<classPath>conf</classPath>"
        "<jvmOptions>-Dfixture.option=lib-mode</jvmOptions>"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string out = project + "/target/kelvora/";
    ASSERT_TRUE(Exists(out + "lib/commons-lang3-3.12.0.jar"));
    EXPECT_FALSE(Exists(out + "lib/junit-4.13.2.jar"));   // test scope: not shipped
    EXPECT_FALSE(Exists(out + "lib/fixture-1.0.jar"));    // the main jar is embedded

    const RunResult run = Launch(dir, out + "fixture", {"a", "b"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_TRUE(run.HasLine("fixture A,B")) << run;
    // App prints the location the class was loaded from. The expected path is resolved first, so a
    // symbolic link on the way to the test's folder does not make the two differ.
    EXPECT_TRUE(run.HasLine("lang3 " + RealPath(out + "lib/commons-lang3-3.12.0.jar"))) << run;
    EXPECT_TRUE(run.HasLine("option lib-mode")) << run;

    for (const char* name : {"fixture-win32.exe", "fixture-win64.exe"}) {
        SCOPED_TRACE(name);
        const RunResult win = Inspect(dir, out + name);
        ASSERT_EQ(win.status, 0) << win;
        // Windows launchers get backslashes and semicolons although the build runs on Linux. The
        // jars of lib/ come before the configured entries. The doubled backslash in the source is
        // a single one in the text.
        EXPECT_EQ(LineStarting(win, "1072 "), "1072 class-path lib\\commons-lang3-3.12.0.jar;conf");
        // One entry, the main jar: the dependency must not be embedded as well as copied.
        EXPECT_TRUE(Contains(win.out, "Archive: 1 entry")) << win.out;
        EXPECT_NE(LineStarting(win, "  fixture-1.0.jar "), "") << win.out;
    }
    // The architecture is part of the text because "Format: PE32" alone would also match a 64-bit
    // launcher's "PE32+".
    EXPECT_TRUE(Contains(Inspect(dir, out + "fixture-win32.exe").out, "Format: PE32 i386"));
    EXPECT_TRUE(Contains(Inspect(dir, out + "fixture-win64.exe").out, "Format: PE32+"));
    // The name without a target is for a single Windows target; with two of them neither may take
    // it.
    EXPECT_FALSE(Exists(out + "fixture.exe"));
}

// A dependency update: lib/ holds the new version alone (the MSI installs the
// whole folder); a file put there by hand stays.
TEST_F(MavenPlugin, ADependencyUpdateLeavesOneJarInLib) {
    TestDir dir;
    // Not const, as the dependency's version is changed below for the second build.
    Fixture fixture{.configuration = "<targets><target>linux</target></targets>"
                                     "<embedDependencies>false</embedDependencies>"};
    const std::string project = WriteFixture(dir, "p", fixture);
    RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string lib = project + "/target/kelvora/lib/";
    ASSERT_TRUE(Exists(lib + "commons-lang3-3.12.0.jar"));
    // Written between the two builds, so the second one meets a file in lib/ that the plugin did
    // not put there.
    dir.Write("p/target/kelvora/lib/notes.txt", "mine");

    // The newer version: the same classes under another version number in
    // the suite's local repository.
    const std::string newer = suite_->Path("repository/org/apache/commons/commons-lang3/3.12.1/");
    // The folder follows Maven's repository layout, group/artifact/version, so Maven finds the
    // invented version locally without asking the mirror, which does not need to have it.
    fs::create_directories(newer);
    fs::copy_file(Lang3InRepository(), newer + "commons-lang3-3.12.1.jar", fs::copy_options::overwrite_existing);
    // This pom has no parent and no dependencies, so Maven has nothing further to resolve for it.
    suite_->Write("repository/org/apache/commons/commons-lang3/3.12.1/commons-lang3-3.12.1.pom",
                  "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion>"
                  "<groupId>org.apache.commons</groupId><artifactId>commons-lang3</artifactId>"
                  "<version>3.12.1</version></project>\n");
    fixture.lang3Version = "3.12.1";
    // The same folder again: the pom now names 3.12.1 while target/ still holds the first build's
    // lib/.
    WriteFixture(dir, "p", fixture);
    // The goal is package without clean. With clean the old jar would vanish anyway and the test
    // would show nothing.
    build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    std::vector<std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(lib)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    // The one comparison covers three rules: the old jar is gone, the new one is there and the
    // foreign file was kept. The names are in sorted order.
    EXPECT_EQ(files, (std::vector<std::string>{"commons-lang3-3.12.1.jar", "notes.txt"}));
    const RunResult run = Launch(dir, project + "/target/kelvora/fixture", {"x"});
    ASSERT_EQ(run.status, 0) << run;
    // Shows that the launcher was written anew as well. One with the old class path would look for
    // the 3.12.0 jar that is gone.
    EXPECT_TRUE(run.HasLine("lang3 " + RealPath(lib + "commons-lang3-3.12.1.jar"))) << run;
}

// <image> with <jlink>: `mvn package` leaves an application folder whose
// launcher runs on its own linked runtime, the dependency in its lib/; with
// <oci> also its container image, tagged with the project's version, here
// with <withDisplay>: its runtime keeps the desktop libraries (java.beans
// brings java.desktop in), which a container image leaves out by default,
// and the image has fonts.
TEST_F(MavenPlugin, ImageWithALinkedRuntimeRunsWithoutAnInstalledJava) {
    TestDir dir;
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>linux</target></targets><image>true</image><jlink>true</jlink>"
        "<runtimeOnly>true</runtimeOnly><embedDependencies>false</embedDependencies>"
        "<oci><ports><p>8080</p></ports><labels><l>team=orders</l></labels><withDisplay>true</withDisplay></oci>"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    // With <image> the launcher's name becomes a folder below target/kelvora, and the launcher
    // lies inside it under the same name: fixture/fixture.
    const std::string image = project + "/target/kelvora/fixture/";
    ASSERT_TRUE(Exists(image + "lib/commons-lang3-3.12.0.jar"));
    // The release file lies at the top of a Java runtime, so its presence shows that jlink's
    // result is in place.
    ASSERT_TRUE(Exists(image + "runtime/release"));
    // JAVA_HOME is removed and PATH cut down to the system folders, so a Java set up only in the
    // developer's environment cannot take part in the run.
    const RunResult run = Launch(dir, image + "fixture", {"a", "b"},
                                 {.env = {{"JAVA_HOME", std::nullopt}, {"PATH", std::string("/usr/bin:/bin")}}});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_TRUE(run.HasLine("fixture A,B")) << run;
    EXPECT_TRUE(run.HasLine("lang3 " + RealPath(image + "lib/commons-lang3-3.12.0.jar"))) << run;

    // The container image is a tar file beside the application folder, named after the launcher.
    const std::string tar = project + "/target/kelvora/fixture.tar";
    ASSERT_TRUE(Exists(tar)) << build;
    // The O option makes tar write the member to the standard output, so nothing is unpacked for
    // this check. index.json is the entry point of an OCI image layout, and the annotation holds
    // the image's name and tag.
    const RunResult index = Launch(dir, "/bin/tar", {"xOf", tar, "index.json"});
    EXPECT_TRUE(Contains(index.out, "\"org.opencontainers.image.ref.name\":\"fixture:")) << index.out;
    // Checked in the image folder first: if the linked runtime lacked this library, the search in
    // the layers below would fail for a reason that has nothing to do with <withDisplay>.
    ASSERT_TRUE(Exists(image + "runtime/lib/libawt_xawt.so")) << "java.desktop linked";
    // MakeDir runs while the arguments are put together, so the folder exists before tar is told
    // to unpack into it.
    ASSERT_EQ(Launch(dir, "/bin/tar", {"xf", tar, "-C", dir.MakeDir("layout")}).status, 0);
    std::string layers;
    // The blobs are named by digest only, so layers cannot be told from the JSON manifest and
    // configuration by name. Each is tried as a compressed tar; for a JSON blob tar fails and
    // lists nothing, which is why the status is not checked here.
    for (const auto& blob : std::filesystem::directory_iterator(dir.Path("layout/blobs/sha256")))
        layers += Launch(dir, "/bin/tar", {"tzf", blob.path().string()}).out;
    EXPECT_TRUE(Contains(layers, "app/runtime/lib/libawt_xawt.so\n")) << build;
    // The folder before the name is left open. The newline ends the name, so a longer one such as
    // libX11.so.6.4.0 would not do.
    EXPECT_TRUE(Contains(layers, "/libX11.so.6\n")) << layers;
    EXPECT_TRUE(Contains(layers, "usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\n")) << layers;
    // skopeo is optional: without it the exposed port and the label go unchecked, and the test can
    // still pass.
    if (Exists("/usr/bin/skopeo")) {
        const RunResult config = Launch(dir, "/usr/bin/skopeo", {"inspect", "--config", "oci-archive:" + tar});
        // The configured 8080 has no protocol and appears as 8080/tcp, the form an image
        // configuration uses for ports.
        EXPECT_TRUE(Contains(config.out, "\"8080/tcp\"")) << config;
        EXPECT_TRUE(Contains(config.out, "\"team\": \"orders\"")) << config;
    }
}

// <train>: the Linux image is trained at build time with those arguments and
// keeps its archive, which a start with an empty cache uses; <trainScript>
// trains with each line's arguments.
TEST_F(MavenPlugin, TrainedImageStartsWithItsOwnArchive) {
    TestDir dir;
    // Three lines but two training runs, as the # line is a comment. The first run gets the
    // argument t. The second gets u and v w, because the quotes keep the blank inside one
    // argument.
    const std::string script = dir.Write("train.txt", "t\n# the second run\nu \"v w\"\n");
    struct Case {
        const char* name;
        const char* train;
        std::vector<std::string> shown;  // in the build's output
    };
    // Must outlive the cases: the second one keeps only the pointer from c_str(), so a temporary
    // string there would leave it dangling.
    const std::string scriptElement = "<trainScript>" + script + "</trainScript>";
    // The expected texts are App's own lines from the training runs. The script's second run has
    // the arguments u and v w, which App joins with a comma and turns into upper case: "fixture
    // U,V W". It is also announced as run 2 of 2.
    const Case cases[] = {
        {"<train>", "<train><argument>t</argument></train>", {"fixture T"}},
        {"<trainScript>", scriptElement.c_str(), {"fixture T", "fixture U,V W", "training run 2 of 2"}},
    };
    // Gives each case a project folder of its own, p1 and p2, so the archive of the first case
    // cannot pass for that of the second.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string project = WriteFixture(dir, "p" + std::to_string(++n), {.configuration =
            "<targets><target>linux</target></targets><image>true</image><jlink>true</jlink>"
            "<runtimeOnly>true</runtimeOnly><embedDependencies>false</embedDependencies>"
            "<classDataSharing>auto</classDataSharing>" + std::string(c.train) + "<trainTimeout>120</trainTimeout>"});
        const RunResult build = Mvn(dir, project, {"package"});
        ASSERT_EQ(build.status, 0) << build;
        for (const std::string& shown : c.shown)
            EXPECT_NE(build.out.find(shown), std::string::npos) << "the training's output is shown\n" << build;
        const std::string image = project + "/target/kelvora/fixture/";
        // Its presence alone does not show that a start uses it; the run below checks that through
        // the trace.
        ASSERT_TRUE(Exists(image + "lib/kelvora-trained.jsa")) << build;
        // XDG_CACHE_HOME points into the test's folder, so an archive in the user's own cache
        // plays no part. KELVORA_TRACE makes the launcher tell on the standard error which archive
        // it takes, the text searched for below.
        const RunResult run = Launch(dir, image + "fixture", {"a"},
                                     {.env = {{"JAVA_HOME", std::nullopt}, {"PATH", std::string("/usr/bin:/bin")},
                                              {"XDG_CACHE_HOME", dir.Path("cache")}, {"KELVORA_TRACE", std::string("1")}}});
        ASSERT_EQ(run.status, 0) << run;
        EXPECT_TRUE(run.HasLine("fixture A")) << run;
        // image ends in a slash and the resolved path does not, so the slash is added again before
        // lib.
        EXPECT_NE(run.err.find("class-data sharing: using the trained archive " + RealPath(image) +
                               "/lib/kelvora-trained.jsa"),
                  std::string::npos)
            << run;
    }
}

// Every parameter reaches the launcher as the option it is named after (the
// real kelvora-pack refuses a misnamed one); the Windows identity goes only
// into Windows launchers.
TEST_F(MavenPlugin, ParametersBecomeTheirOptions) {
    TestDir dir;
    // The icon comes back in the inspect output as "1x1 32-bit".
    dir.Write("app.ico", TinyIcon());
    // This manifest asks for asInvoker while <executionLevel> below says highestAvailable. Finding
    // the latter in the launcher shows that the parameter replaces the level in a given manifest.
    dir.Write("app.manifest",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
              "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
              "    <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
              "  </requestedPrivileges></security></trustInfo>\n"
              "</assembly>\n");
    // The identity values differ from what the pom would supply, so each one found in the launcher
    // must come from its parameter. The manifest of the jar names no class, which leaves
    // <mainClass> as the only source. Designated initializers have to keep the order of Fixture's
    // members.
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>win64</target><target>linux</target></targets>"
        "<launcherName>orders</launcherName>"
        "<mainClass>fixture.App</mainClass>"
        "<jvmOptions>-Xmx64m -Dfixture.option=set</jvmOptions>"
        "<appOptions>-verbose first</appOptions>"
        "<staticOptions>--always</staticOptions>"
        "<searchOrder>95</searchOrder>"
        "<jvmPath>rt\\bin\\server\\jvm.dll</jvmPath>"
        "<minJavaFeature>11</minJavaFeature>"
        "<maxJavaFeature>21</maxJavaFeature>"
        "<extractLocation>1</extractLocation>"
        "<classDataSharing>off</classDataSharing>"
        "<serviceName>OrdersService</serviceName>"
        "<serviceDescription>Order intake</serviceDescription>"
        "<serviceAccount>NT AUTHORITY\\LocalService</serviceAccount>"
        "<servicePasswordEnv>ORDERS_PASSWORD</servicePasswordEnv>"
        "<serviceFailureCodes>true</serviceFailureCodes>"
        "<serviceRecovery>restart:10;none</serviceRecovery>"
        "<serviceRecoveryReset>600</serviceRecoveryReset>"
        "<serviceRecoveryOnExit>true</serviceRecoveryOnExit>"
        "<serviceDelayedStart>true</serviceDelayedStart>"
        "<icon>" + dir.Path("app.ico") + "</icon>"
        "<fileVersion>2.5.1-RC1</fileVersion>"
        "<productVersion>2.5</productVersion>"
        "<company>Acme</company>"
        "<productName>Acme Orders</productName>"
        "<fileDescription>Acme order intake</fileDescription>"
        "<copyright>(c) Acme</copyright>"
        "<internalName>orders-internal</internalName>"
        "<originalFilename>orders-original.exe</originalFilename>"
        "<manifest>" + dir.Path("app.manifest") + "</manifest>"
        "<executionLevel>highestAvailable</executionLevel>",
        .manifestMainClass = false,
        .properties = "<project.build.outputTimestamp>2024-05-01T09:30:12Z</project.build.outputTimestamp>"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string out = project + "/target/kelvora/";

    const RunResult win = Inspect(dir, out + "orders.exe");
    ASSERT_EQ(win.status, 0) << win;
    // Each pair holds the prefix that finds a line and the full text it must have, so a value that
    // is cut short or has something added fails too.
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"1040 ", "1040 jvm-path rt\\bin\\server\\jvm.dll"},
        {"1056 ", "1056 jvm-options -Xmx64m -Dfixture.option=set"},
        {"1104 ", "1104 extract-location 1 (1)"},
        {"1120 ", "1120 search-order 95"},
        {"1216 ", "1216 app-options -verbose first"},
        {"1280 ", "1280 service-name OrdersService"},
        {"1296 ", "1296 service-description Order intake"},
        {"1568 ", "1568 static-options --always"},
        {"1936 ", "1936 min-java-feature 11 (11)"},
        {"1952 ", "1952 max-java-feature 21 (21)"},
        {"1984 ", "1984 class-data-sharing off [stub default]"},
    };
    for (const auto& [start, line] : settings) EXPECT_EQ(LineStarting(win, start), line) << win.out;
    // These lines are searched by name and value only; the numbers that inspect prints before them
    // are not fixed by this test.
    for (const char* text : {" service-account NT AUTHORITY\\LocalService\n", " service-password-env ORDERS_PASSWORD\n",
                             " service-failure-codes 1", " service-recovery restart:10;none\n",
                             " service-recovery-reset 600", " service-recovery-on-exit 1", " service-delayed-start 1"})
        EXPECT_TRUE(Contains(win.out, text)) << text << "\n" << win.out;
    EXPECT_TRUE(Contains(LineStarting(win, "1200 "), "1200 main-class fixture.App ")) << win.out;
    for (const char* text : {"  1x1 32-bit", "  file 2.5.1.0, product 2.5.0.0", "  CompanyName: Acme\n",
                             "  ProductName: Acme Orders\n", "  FileDescription: Acme order intake\n",
                             "  LegalCopyright: (c) Acme\n", "  InternalName: orders-internal\n",
                             "  OriginalFilename: orders-original.exe\n", "level=\"highestAvailable\""}) {
        EXPECT_TRUE(Contains(win.out, text)) << text << "\n" << win.out;
    }
    EXPECT_FALSE(Contains(win.out, "Fixture Org")) << win.out;  // a given company replaces the project's
    // project.build.outputTimestamp became SOURCE_DATE_EPOCH: the PE header's TimeDateStamp.
    const std::string exe = ReadFile(out + "orders.exe");
    // u32(0x3C) reads the bytes 0x3C to 0x3F, so the file must be at least 0x40 bytes long.
    ASSERT_GT(exe.size(), 0x40u);
    // Puts four bytes together in little-endian order: 00 01 00 00 gives 256. The cast to unsigned
    // char comes first because a plain char of 0x80 or more may be negative and would set the
    // upper bits. It checks no bounds; the ASSERTs around its calls do.
    const auto u32 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(exe[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(exe[at + 1])) << 8 |
               static_cast<unsigned>(static_cast<unsigned char>(exe[at + 2])) << 16 |
               static_cast<unsigned>(static_cast<unsigned char>(exe[at + 3])) << 24;
    };
    // In a PE file the four bytes at 0x3C hold the offset of the PE header.
    const std::size_t pe = u32(0x3C);
    // Covers the signature and the time stamp, whose last byte is at pe + 11.
    ASSERT_LT(pe + 12, exe.size());
    // The length is given because the literal contains zero bytes; without it the string would end
    // after "PE".
    EXPECT_EQ(exe.substr(pe, 4), std::string("PE\0\0", 4));
    // 2024-05-01T09:30:12Z in seconds since 1970: 19844 days of 86400 seconds make 1714521600, and
    // 09:30:12 adds 34212. The field lies 8 bytes in, after the signature (4), the machine (2) and
    // the number of sections (2).
    EXPECT_EQ(u32(pe + 8), 1714555812u);

    // The Linux launcher: the same settings, and no identity (kelvora-pack
    // would refuse it for linux).
    const RunResult linux = Inspect(dir, out + "orders");
    ASSERT_EQ(linux.status, 0) << linux;
    EXPECT_EQ(LineStarting(linux, "1280 "), "1280 service-name OrdersService");
    EXPECT_EQ(LineStarting(linux, "1120 "), "1120 search-order 95");
    // The Windows launcher's version information would show here if the plugin passed the identity
    // options for linux too.
    EXPECT_FALSE(Contains(linux.out, "Version:")) << linux.out;
}

// With project.build.outputTimestamp two builds of the same sources give the
// same jar and the same launchers, although the jar is written anew (its own
// file time differs) by each.
TEST_F(MavenPlugin, TwoBuildsWithAnOutputTimestampAreByteIdentical) {
    TestDir dir;
    const Fixture fixture{.configuration = "<targets><target>linux</target><target>win64</target></targets>",
                          .properties = "<project.build.outputTimestamp>2024-05-01T09:30:12Z</project.build.outputTimestamp>"};
    const std::string project = WriteFixture(dir, "p", fixture);
    std::map<std::string, std::string> first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first build" : "second build");
        // The pause is longer than one second, so even file times kept in whole seconds differ
        // between the rounds.
        if (round == 1) {
            // Everything written anew, the jar with another file time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            // Without this Maven could find its outputs up to date and keep the first jar, and the
            // comparison would prove nothing.
            fs::remove_all(project + "/target");
        }
        const RunResult build = Mvn(dir, project, {"package"});
        ASSERT_EQ(build.status, 0) << build;
        const std::map<std::string, std::string> files = {
            {"jar", ReadFile(project + "/target/fixture-1.0.jar")},
            {"linux launcher", ReadFile(project + "/target/kelvora/fixture")},
            {"windows launcher", ReadFile(project + "/target/kelvora/fixture.exe")},
        };
        for (const auto& [what, bytes] : files) {
            // Two empty reads would compare equal, so an empty result fails in either round before
            // the comparison.
            ASSERT_FALSE(bytes.empty()) << what;
            if (round == 1) {
                // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both
                // binaries when they differ.
                EXPECT_TRUE(bytes == first[what]) << what << " differs between the two builds";
            }
        }
        // The second round compares with this. In the first round the map is still empty and is
        // not consulted.
        first = files;
    }
}

// <msi>: a Windows Installer package beside the Windows launcher, holding the
// launcher and the dependencies of lib/, installing its service; msiinfo
// reads its tables.
TEST_F(MavenPlugin, MsiPackagesTheWindowsLauncherWithItsLib) {
    TestDir dir;
    // The service needs its name, which is stored in the launcher, and <msiService> to have the
    // package install it. The version carries a qualifier to show what becomes of it in the
    // package.
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>win64</target></targets>"
        "<embedDependencies>false</embedDependencies>"
        "<serviceName>FixtureService</serviceName>"
        "<msi>true</msi><msiService>true</msiService>",
        .version = "2.3.4-SNAPSHOT"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string msi = project + "/target/kelvora/fixture.msi";
    ASSERT_TRUE(Exists(msi)) << build;
    const RunResult files = Launch(dir, "/usr/bin/msiinfo", {"export", msi, "File"});
    ASSERT_EQ(files.status, 0) << files;
    // msiinfo separates columns with tabs, so the tabs on both sides make the text match a whole
    // column and not a part of a longer name.
    EXPECT_TRUE(Contains(files.out, "\tfixture.exe\t")) << files.out;
    EXPECT_TRUE(Contains(files.out, "\tcommons-lang3-3.12.0.jar\t")) << files.out;
    const RunResult properties = Launch(dir, "/usr/bin/msiinfo", {"export", msi, "Property"});
    EXPECT_TRUE(Contains(properties.out, "ProductName\tFixture App")) << properties.out;
    // The qualifier of 2.3.4-SNAPSHOT is dropped, as a Windows Installer version consists of
    // numbers only.
    EXPECT_TRUE(Contains(properties.out, "ProductVersion\t2.3.4")) << properties.out;
    EXPECT_TRUE(Contains(properties.out, "Manufacturer\tFixture Org")) << properties.out;
    const RunResult actions = Launch(dir, "/usr/bin/msiinfo", {"export", msi, "CustomAction"});
    // The columns are the action's name, its type, its source and its target: the package starts
    // the installed launcher with -install, so the launcher registers the service itself.
    EXPECT_TRUE(Contains(actions.out, "KvInstallService\t3090\tlauncher\t-install")) << actions.out;
}

// Signing and the SBOM: the Windows launcher and its package signed with a
// PKCS#12 key whose password only the environment holds (the pom names the
// variable), both verified by osslsigncode; an SBOM beside each artifact
// lists the dependency with its Maven purl.
TEST_F(MavenPlugin, SigningAndSbomParametersSignTheLauncherAndThePackage) {
    ASSERT_TRUE(Exists("/usr/bin/osslsigncode") && Exists("/usr/bin/openssl")) << "run scripts/setup.sh";
    TestDir dir;
    const std::string key = dir.Path("key.pem"), cert = dir.Path("cert.pem"), p12 = dir.Path("signer.p12");
    // Makes a self-signed certificate for code signing that is valid for two days. -nodes leaves
    // the key without a password, so openssl does not prompt for one.
    RunResult made = Launch(dir, "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                                      "/CN=Fixture Signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
                                                      key, "-out", cert});
    ASSERT_EQ(made.status, 0) << made;
    // Packs the key and the certificate into the one file that <signPkcs12> names. The password
    // contains a blank, so it also shows that the value is taken whole from the environment.
    made = Launch(dir, "/usr/bin/openssl", {"pkcs12", "-export", "-in", cert, "-inkey", key, "-out", p12, "-passout", "pass:fixture pw"});
    ASSERT_EQ(made.status, 0) << made;
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>win64</target></targets>"
        "<embedDependencies>false</embedDependencies>"
        "<msi>true</msi><sbom>true</sbom>"
        "<signPkcs12>" + p12 + "</signPkcs12><signPasswordEnv>FIXTURE_PFX_PASSWORD</signPasswordEnv>"
        "<signDescription>Fixture App</signDescription>",
        .version = "2.3.4"});
    // Only the password is given here; Mvn adds KELVORA_PACK, since the changes do not mention it.
    const RunResult build = Mvn(dir, project, {"package"}, {{"FIXTURE_PFX_PASSWORD", "fixture pw"}});
    ASSERT_EQ(build.status, 0) << build;
    // Neither Maven's nor the plugin's output may show the password, even though the signing has
    // used it by now.
    EXPECT_FALSE(Contains(build.out + build.err, "fixture pw")) << build;
    for (const char* artifact : {"fixture.exe", "fixture.msi"}) {
        const std::string path = project + "/target/kelvora/" + artifact;
        // The certificate is self-signed and therefore serves as its own authority for the
        // verification.
        const RunResult verified = Launch(dir, "/usr/bin/osslsigncode", {"verify", "-CAfile", cert, "-in", path});
        EXPECT_EQ(verified.status, 0) << artifact << verified;
        EXPECT_TRUE(Contains(verified.out, "Signature verification: ok")) << artifact << verified.out;
        // The bill of materials takes the full artifact name plus .cdx.json, fixture.exe.cdx.json
        // for the launcher, so those of the launcher and the package do not collide.
        const std::string sbom = ReadFile(path + ".cdx.json");
        EXPECT_TRUE(Contains(sbom, "\"specVersion\": \"1.6\"")) << artifact << sbom;
    }
    EXPECT_TRUE(Contains(ReadFile(project + "/target/kelvora/fixture.msi.cdx.json"),
                         "\"purl\": \"pkg:maven/org.apache.commons/commons-lang3@3.12.0?type=jar\""));
}

// <deb>: a Debian package beside the Linux launcher, holding the launcher,
// the dependencies of lib/ and the service's unit; dpkg-deb reads it back.
TEST_F(MavenPlugin, DebPackagesTheLinuxLauncherWithItsLib) {
    TestDir dir;
    // The names of the elements inside a list parameter do not matter, only their contents do. The
    // &lt; and &gt; are XML escapes and come back as < and > in the package's fields.
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>linux</target></targets>"
        "<embedDependencies>false</embedDependencies>"
        "<serviceName>fixture</serviceName>"
        "<deb>true</deb><debMaintainer>Fixture Org &lt;ops@fixture.invalid&gt;</debMaintainer>"
        "<debDepends><d>libfoo1 (&gt;= 2)</d></debDepends>",
        .version = "2.3.4-SNAPSHOT"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string deb = project + "/target/kelvora/fixture.deb";
    ASSERT_TRUE(Exists(deb)) << build;
    const RunResult fields = Launch(dir, "/usr/bin/dpkg-deb", {"--field", deb, "Package", "Version", "Maintainer"});
    ASSERT_EQ(fields.status, 0) << fields;
    // With several fields dpkg-deb prints each with its name, in contrast to the single field
    // below. The version keeps its -SNAPSHOT, unlike in the MSI.
    EXPECT_EQ(fields.out, "Package: fixture\nVersion: 2.3.4-SNAPSHOT\nMaintainer: Fixture Org <ops@fixture.invalid>\n");
    const RunResult depends = Launch(dir, "/usr/bin/dpkg-deb", {"--field", deb, "Depends"});
    // The text starts with a comma because other dependencies come before it, and these are left
    // open. The newline shows that the configured one is last, after the Java runtime and its
    // alternative.
    EXPECT_TRUE(Contains(depends.out, ", default-jre-headless | java-runtime-headless, libfoo1 (>= 2)\n")) << depends.out;
    const RunResult contents = Launch(dir, "/usr/bin/dpkg-deb", {"--contents", deb});
    ASSERT_EQ(contents.status, 0) << contents;
    // The contents are listed like those of a tar file, so the link in /usr/bin appears with its
    // arrow and target. It puts the command on the PATH while the files stay in /opt/fixture.
    for (const char* path : {"./opt/fixture/fixture", "./opt/fixture/lib/commons-lang3-3.12.0.jar",
                             "./lib/systemd/system/fixture.service", "./usr/bin/fixture -> /opt/fixture/fixture"})
        EXPECT_TRUE(Contains(contents.out, path)) << path << "\n" << contents.out;
}

// <rpm>: an rpm package beside the Linux launcher, its header from the
// element's children and the project's version (its '-' as '~'), holding
// the launcher, lib/, the unit and (<sbom>) its bill of materials, also
// written beside it; rpm reads it back.
TEST_F(MavenPlugin, RpmPackagesTheLinuxLauncherWithItsLib) {
    // Unlike the Debian tools, rpm is optional here: the test counts as skipped, not as failed,
    // when rpmbuild is missing.
    if (!Exists("/usr/bin/rpmbuild")) GTEST_SKIP() << "rpm is not installed";
    TestDir dir;
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>linux</target></targets>"
        "<embedDependencies>false</embedDependencies>"
        "<serviceName>fixture</serviceName>"
        "<rpm><license>Apache-2.0</license><packager>Fixture Org &lt;ops@fixture.invalid&gt;</packager>"
        "<requires><r>libfoo &gt;= 2</r></requires></rpm><sbom>true</sbom>",
        .version = "2.3.4-SNAPSHOT"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string rpm = project + "/target/kelvora/fixture.rpm";
    ASSERT_TRUE(Exists(rpm)) << build;
    // The format ends without a newline, so neither does the expected text. An rpm version may not
    // contain '-', which separates it from the release. With '~' in its place, 2.3.4~SNAPSHOT
    // sorts before the final 2.3.4.
    const RunResult fields = Launch(dir, "/usr/bin/rpm", {"-qp", "--queryformat", "%{NAME} %{VERSION} %{RELEASE} %{LICENSE} %{PACKAGER}", rpm});
    EXPECT_EQ(fields.out, "fixture 2.3.4~SNAPSHOT 1 Apache-2.0 Fixture Org <ops@fixture.invalid>") << fields;
    const RunResult needs = Launch(dir, "/usr/bin/rpm", {"-qpR", rpm});
    EXPECT_TRUE(Contains(needs.out, "libfoo >= 2")) << needs.out;
    const RunResult files = Launch(dir, "/usr/bin/rpm", {"-qpl", rpm});
    // The newline ends each path, so a longer one that begins alike does not count.
    for (const char* path : {"/opt/fixture/fixture\n", "/opt/fixture/lib/commons-lang3-3.12.0.jar\n",
                             "/usr/lib/systemd/system/fixture.service\n", "/usr/bin/fixture\n", "/opt/fixture/sbom.cdx.json\n"})
        EXPECT_TRUE(Contains(files.out, path)) << path << "\n" << files.out;
    // The purl joins version and release with '-', so 2.3.4~SNAPSHOT and release 1 give
    // 2.3.4~SNAPSHOT-1.
    const std::string sbom = ReadFile(rpm + ".cdx.json");
    EXPECT_TRUE(Contains(sbom, "\"purl\": \"pkg:rpm/fixture@2.3.4~SNAPSHOT-1?arch=x86_64\"")) << sbom;
}

// <fileAssociations>, <desktopShortcut> and <perUser> become the msi options:
// the package registers the types below HKCU with the launcher's quoted open
// command, has a desktop shortcut, and installs below the user's folders.
TEST_F(MavenPlugin, MsiFileTypesDesktopShortcutAndPerUser) {
    TestDir dir;
    // The two file types show both forms. fxd=Fixture document gives an extension and its
    // description. .FXE has a leading dot and capitals, which become plain fxe, and no
    // description, so it gets the product's name: "Fixture App file".
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>win64</target></targets>"
        "<msi>true</msi><desktopShortcut>true</desktopShortcut><perUser>true</perUser>"
        "<fileAssociations><fileAssociation>fxd=Fixture document</fileAssociation>"
        "<fileAssociation>.FXE</fileAssociation></fileAssociations>"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string msi = project + "/target/kelvora/fixture.msi";
    const RunResult registry = Launch(dir, "/usr/bin/msiinfo", {"export", msi, "Registry"});
    ASSERT_EQ(registry.status, 0) << registry;
    // The 1 in the root column stands for HKEY_CURRENT_USER. The extension points to a type named
    // after the product without its blank, FixtureApp.fxd, which holds the description and the
    // command. Windows Installer replaces [#launcher] with the installed path of that file; the
    // quotes keep paths with blanks whole, both for the launcher and for the document in %1.
    for (const char* row : {"\t1\tSoftware\\Classes\\.fxd\t\tFixtureApp.fxd\t",
                            "\t1\tSoftware\\Classes\\FixtureApp.fxd\t\tFixture document\t",
                            "\t1\tSoftware\\Classes\\FixtureApp.fxd\\shell\\open\\command\t\t\"[#launcher]\" \"%1\"\t",
                            "\t1\tSoftware\\Classes\\.fxe\t\tFixtureApp.fxe\t",
                            "\t1\tSoftware\\Classes\\FixtureApp.fxe\t\tFixture App file\t"})
        EXPECT_TRUE(Contains(registry.out, row)) << row << "\n" << registry.out;
    const RunResult shortcuts = Launch(dir, "/usr/bin/msiinfo", {"export", msi, "Shortcut"});
    // The desktop shortcut comes in addition to the one in the start menu, not in its place.
    EXPECT_TRUE(Contains(shortcuts.out, "\tDesktopFolder\tFixture App\t")) << shortcuts.out;
    EXPECT_TRUE(Contains(shortcuts.out, "\tProgramMenuFolder\tFixture App\t")) << shortcuts.out;
    const RunResult directories = Launch(dir, "/usr/bin/msiinfo", {"export", msi, "Directory"});
    EXPECT_TRUE(Contains(directories.out, "UserPrograms\tLocalAppDataFolder\tPrograms")) << directories.out;
    const RunResult properties = Launch(dir, "/usr/bin/msiinfo", {"export", msi, "Property"});
    // Windows Installer installs for the current user when the ALLUSERS property is not set, so it
    // must not appear in the table at all.
    EXPECT_FALSE(Contains(properties.out, "ALLUSERS")) << properties.out;
}

// A configuration file is handed through: it may name the main class (so the
// plugin does not ask for one) and the version; parameters override its keys.
// (Its identity keys make it a file for Windows targets: kelvora-pack refuses
// them for linux.)
TEST_F(MavenPlugin, ConfigFileIsHandedThrough) {
    TestDir dir;
    dir.Write("kelvora.toml",
              "main-class = \"fixture.App\"\n"
              "jvm-options = \"-Dfixture.option=from-file\"\n"
              "app-options = \"from-file\"\n"
              "file-version = \"7.7\"\n"
              "service-name = \"FromFile\"\n");
    // app-options is set in both places to show which one wins. The jar's manifest names no main
    // class, so the build succeeds only if the plugin leaves that question to the file.
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>win64</target></targets>"
        "<configFile>" + dir.Path("kelvora.toml") + "</configFile>"
        "<appOptions>from-pom</appOptions>",
        .manifestMainClass = false, .version = "3.1.4"});
    const RunResult build = Mvn(dir, project, {"package"});
    ASSERT_EQ(build.status, 0) << build;
    const std::string out = project + "/target/kelvora/";

    const RunResult win = Inspect(dir, out + "fixture.exe");
    ASSERT_EQ(win.status, 0) << win;
    EXPECT_TRUE(LineStarting(win, "1200 ").rfind("1200 main-class fixture.App (stored ", 0) == 0) << win.out;
    EXPECT_EQ(LineStarting(win, "1216 "), "1216 app-options from-pom");  // the parameter wins over the file
    EXPECT_EQ(LineStarting(win, "1056 "), "1056 jvm-options -Dfixture.option=from-file");
    EXPECT_EQ(LineStarting(win, "1280 "), "1280 service-name FromFile");
    // The file's version, not the project's 3.1.4: the project's identity
    // defaults would override the file's keys.
    EXPECT_TRUE(Contains(win.out, "  file 7.7.0.0, product 7.7.0.0")) << win.out;
    // The project's name is kept out too: with a configuration file the plugin passes no product
    // name of its own.
    EXPECT_FALSE(Contains(win.out, "Fixture App")) << win.out;
}

// What the plugin checks itself fails the build with its own message before
// kelvora-pack runs (a recording stand-in shows it was not started).
TEST_F(MavenPlugin, WrongConfigurationsFailWithThePluginsMessage) {
    struct Case {
        const char* name;
        Fixture fixture;
        const char* message;
        bool recorder;  // KELVORA_PACK names the recording stand-in; else none is anywhere
    };
    // Each configuration is wrong in one point only, because another mistake could be reported in
    // its place. The Debian package without a Linux target therefore still has its maintainer.
    // WIN64 after win64 counts as the same target, so capitals do not hide a repetition.
    const std::vector<Case> cases = {
        {"no main class anywhere", {.configuration = "<targets><target>linux</target></targets>", .manifestMainClass = false},
         "kelvora: no main class: fixture-1.0.jar has no Main-Class in its manifest and no <mainClass> is configured", true},
        {"unknown target", {.configuration = "<targets><target>linux</target><target>win65</target></targets>"},
         "kelvora: unknown target 'win65': the targets are win32, win64 and linux", true},
        {"no target", {.configuration = "<jvmOptions>-Xmx1g</jvmOptions>"},
         "kelvora: no targets: list them, e.g. <targets><target>linux</target><target>win64</target></targets>", true},
        {"a target twice", {.configuration = "<targets><target>win64</target><target>WIN64</target></targets>"},
         "kelvora: target win64 is listed twice", true},
        {"a launcher name with a folder", {.configuration = "<targets><target>linux</target></targets>"
                                                            "<launcherName>bin/app</launcherName>"},
         "kelvora: launcherName must be a file name: 'bin/app'", true},
        {"an MSI without a Windows target", {.configuration = "<targets><target>linux</target></targets><msi>true</msi>"},
         "kelvora: <msi> packages a Windows launcher: list win32 or win64 in <targets>", true},
        {"a Debian package without a Linux target", {.configuration = "<targets><target>win64</target></targets><deb>true</deb>"
                                                                     "<debMaintainer>A &lt;a@b.c&gt;</debMaintainer>"},
         "kelvora: <deb> packages a Linux launcher: list linux in <targets>", true},
        {"a container image without an image", {.configuration = "<targets><target>linux</target></targets><oci/>"},
         "kelvora: <oci> makes a container image of a Linux image", true},
        {"an rpm package without a license", {.configuration = "<targets><target>linux</target></targets>"
                                                               "<rpm><packager>A &lt;a@b.c&gt;</packager></rpm>"},
         "kelvora: <rpm> needs <license> and <packager>", true},
        {"a Debian package without a maintainer", {.configuration = "<targets><target>linux</target></targets><deb>true</deb>"},
         "kelvora: <deb> needs <debMaintainer>", true},
        {"file types without an MSI", {.configuration = "<targets><target>win64</target></targets>"
                                                        "<fileAssociations><a>fxd</a></fileAssociations>"},
         "kelvora: <fileAssociations>, <desktopShortcut> and <perUser> need <msi>true</msi>", true},
        {"a per-user package with a service", {.configuration = "<targets><target>win64</target></targets>"
                                                                "<serviceName>S</serviceName><msi>true</msi>"
                                                                "<msiService>true</msiService><perUser>true</perUser>"},
         "kelvora: <perUser> cannot be used with <msiService>: a service is installed for the whole machine", true},
        {"a runtime without an image", {.configuration = "<targets><target>linux</target></targets><jlink>true</jlink>"},
         "kelvora: <runtime>, <jlink>, <jmods>, <addModules> and <runtimeOnly> need <image>true</image>", true},
        {"an image without a runtime", {.configuration = "<targets><target>linux</target></targets><image>true</image>"},
         "kelvora: <image> needs its runtime: <runtime>DIR</runtime> or <jlink>true</jlink>", true},
        {"training without an image", {.configuration = "<targets><target>linux</target></targets><train/>"},
         "kelvora: <train>, <trainScript> and <trainTimeout> need <image>true</image>", true},
        {"a training script without an image", {.configuration = "<targets><target>linux</target></targets>"
                                                                 "<trainScript>t.txt</trainScript>"},
         "kelvora: <train>, <trainScript> and <trainTimeout> need <image>true</image>", true},
        {"both ways of training", {.configuration = "<targets><target>linux</target></targets><image>true</image>"
                                                    "<jlink>true</jlink><embedDependencies>false</embedDependencies>"
                                                    "<train/><trainScript>t.txt</trainScript>"},
         "kelvora: give either <train> or <trainScript>", true},
        {"training with embedded jars", {.configuration = "<targets><target>linux</target></targets><image>true</image>"
                                                          "<jlink>true</jlink><train><argument>x</argument></train>"},
         "kelvora: <train> and <trainScript> need <embedDependencies>false</embedDependencies> (embedded jars are "
         "extracted per user)", true},
        {"kelvora-pack missing", {.configuration = "<targets><target>linux</target></targets>"},
         "kelvora: kelvora-pack was not found: set <kelvoraPack> (-Dkelvora.pack=...), the KELVORA_PACK environment "
         "variable, or put it on PATH", false},
    };
    TestDir dir;
    const std::string recorder = RecorderScript(dir, "kelvora-pack");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string project = WriteFixture(dir, "p" + std::to_string(++n), c.fixture);
        // Without a recorder the variable is unset, and Mvn does not put its default back. PATH is
        // left as it is, so this case needs a machine that has no kelvora-pack on it.
        EnvChanges env = {{"KELVORA_PACK", c.recorder ? std::optional<std::string>(recorder) : std::nullopt}};
        const RunResult build = Mvn(dir, project, {"package"}, env);
        EXPECT_NE(build.status, 0) << build;
        // Maven names the plugin's coordinates and the goal before the message, which shows that
        // the failure came from pack and not from an earlier plugin.
        EXPECT_TRUE(Contains(build.out, "[ERROR] Failed to execute goal org.kelvora:kelvora-maven-plugin:" +
                                            kPluginVersion + ":pack")) << build;
        EXPECT_TRUE(Contains(build.out, c.message)) << build;
        // The file is shared by the cases and never removed here, so one wrong start also fails
        // the cases after it.
        EXPECT_FALSE(Exists(dir.Path("calls"))) << ReadFile(dir.Path("calls"));
    }
}

// kelvora-pack is the kelvoraPack parameter, else KELVORA_PACK, else the first
// on PATH; a named one that is not there is an error, not a reason to look on.
TEST_F(MavenPlugin, KelvoraPackIsFoundByParameterThenVariableThenPath) {
    TestDir dir;
    dir.MakeDir("bin");
    const std::string onPath = RecorderScript(dir, "bin/kelvora-pack");
    const std::string byVariable = RecorderScript(dir, "by-variable");
    const std::string byParameter = RecorderScript(dir, "by-parameter");
    // The folder with the recorder comes first, and the system folders follow because mvn and the
    // scripts need their tools. It applies to all cases, so a kelvora-pack on PATH is at hand even
    // where the parameter or the variable must win, or where a wrong one must end the build.
    const std::string path = dir.Path("bin") + ":/usr/bin:/bin";
    struct Case {
        const char* name;
        std::vector<std::string> goals;
        std::optional<std::string> variable;
        const char* called;    // the recorder that ran, or the start of the build's message
        bool fails;
    };
    // The first case offers all three sources, the second the variable and PATH, the third PATH
    // alone. In the two missing cases a lower source would work, so a failure shows that the
    // plugin did not fall back to it.
    const std::vector<Case> cases = {
        {"parameter", {"package", "-Dkelvora.pack=" + byParameter}, byVariable, "by-parameter", false},
        {"variable", {"package"}, byVariable, "by-variable", false},
        {"path", {"package"}, std::nullopt, "bin/kelvora-pack", false},
        {"missing parameter", {"package", "-Dkelvora.pack=" + dir.Path("nothing")}, byVariable,
         "which is not an executable file", true},
        {"missing variable", {"package"}, dir.Path("nothing"), "which is not an executable file", true},
    };
    // The quoted blank in the options would show up as extra lines in the record if the value were
    // split on its way.
    const std::string project = WriteFixture(dir, "p", {.configuration =
        "<targets><target>linux</target></targets><jvmOptions>-Da=\"1 2\" -Db</jvmOptions>"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the record of the case before, as the recorders append. In the first case there
        // is none and the failed removal does not matter.
        std::remove(dir.Path("calls").c_str());
        const RunResult build = Mvn(dir, project, c.goals, {{"KELVORA_PACK", c.variable}, {"PATH", path}});
        if (c.fails) {
            EXPECT_NE(build.status, 0) << build;
            EXPECT_TRUE(Contains(build.out, c.called)) << build;
            EXPECT_FALSE(Exists(dir.Path("calls"))) << ReadFile(dir.Path("calls"));
            continue;
        }
        ASSERT_EQ(build.status, 0) << build;
        // The whole record is compared, so a second start or one more argument would fail. --embed
        // joins the source file and its name in the archive with '='. The recorder writes no
        // launcher and the build still succeeds, so the plugin goes by the exit status here.
        const std::string calls = ReadFile(dir.Path("calls"));
        // One run, its arguments each as one (no shell splits or joins them).
        EXPECT_EQ(calls, std::string(c.called) + "\nbuild\n--target\nlinux\n-o\n" + project +
                             "/target/kelvora/fixture\n--main-jar\n" + project +
                             "/target/fixture-1.0.jar\n--embed\n" + Lang3InRepository() + "=commons-lang3-3.12.0.jar\n" +
                             "--jvm-options\n-Da=\"1 2\" -Db\n")
            << calls;
    }
}

// kelvora-pack's own refusals fail the build with its message and status:
// status 2 (a wrong value) as a failure of the configuration, status 1 (a
// file it cannot use) as an error.
TEST_F(MavenPlugin, KelvoraPackRefusalsBecomeTheBuildsMessage) {
    struct Case {
        const char* name;
        std::string configuration;
        std::vector<std::string> messages;
    };
    TestDir dir;
    // The file exists and only its contents are wrong, so the refusal comes from kelvora-pack when
    // it reads the icon.
    dir.Write("not-an-icon.ico", "plain text");
    // The first text of each case is the plugin's part, with the target and the status; the second
    // comes from what kelvora-pack itself printed. Together they show that the reason reaches
    // Maven's output and not only the status.
    const std::vector<Case> cases = {
        {"service name with a slash", "<targets><target>linux</target></targets><serviceName>a/b</serviceName>",
         {"[ERROR] Failed to execute goal org.kelvora:kelvora-maven-plugin:" + kPluginVersion +
              ":pack (default) on project fixture: kelvora-pack failed for linux (status 2):",
          "kelvora-pack: "}},
        {"icon that is no icon", "<targets><target>win64</target></targets><icon>" + dir.Path("not-an-icon.ico") + "</icon>",
         {"[ERROR] Failed to execute goal org.kelvora:kelvora-maven-plugin:" + kPluginVersion +
              ":pack (default) on project fixture: kelvora-pack failed for win64 (status 1):",
          "not-an-icon.ico"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string project = WriteFixture(dir, "p" + std::to_string(++n), {.configuration = c.configuration});
        const RunResult build = Mvn(dir, project, {"package"});
        EXPECT_NE(build.status, 0) << build;
        for (const std::string& m : c.messages) EXPECT_TRUE(Contains(build.out, m)) << m << build;
        // Each case has a single target, so one of the two names is its launcher. A refused run
        // must not leave a file there that could pass for a usable result.
        EXPECT_FALSE(Exists(project + "/target/kelvora/fixture")) << build;
        EXPECT_FALSE(Exists(project + "/target/kelvora/fixture.exe")) << build;
    }
}

}  // namespace
}  // namespace jvmtest
