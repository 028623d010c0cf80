// `kelvora-pack oci`: the layout as skopeo and umoci read it (without a
// container engine: the jvm suite runs the images with podman), the same
// digest for the same input, the system libraries with their packages, and
// input refused before anything is written.
#include <map>

#include "linux_package_fixture.h"

namespace kv::pack::test {
namespace {

// 1700000000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the text the first test looks
// for in the config and in the manifest. Change the number and those strings together.
const EnvList kEpoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};

// An image folder whose runtime has the library the builder looks for.
fs::path MakeRuntimeImage(const ScratchDir& dir, const std::string& name) {
    const fs::path image = MakeImage(dir, name);
    fs::create_directories(image / "runtime/lib/server");
    // copy_file without options throws when the target exists, so give each image in one
    // ScratchDir its own name, as "app" and "foreign" do below.
    fs::copy_file(UnstrippedElf(), image / "runtime/lib/server/libjvm.so");
    return image;
}

// Runs the tool with "oci" ahead of the given arguments. The calls below leave env at its default,
// so they all build with the same fixed time.
RunResult Oci(const std::vector<std::string>& args, const EnvList& env = kEpoch) {
    std::vector<std::string> all{"oci"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(ToolPath(), all, {}, env);
}

// The files of a layout's layers, as `tar tv` lists them, and the list of
// the system libraries the image carries.
struct LayerListing {
    // Both strings gather the text of several layers in the order directory_iterator yields the
    // blobs, which is unspecified. Callers therefore search for substrings and don't compare whole
    // listings.
    std::string files, libraries;
};
LayerListing ListLayers(const fs::path& archive) {
    ScratchDir layout;
    LayerListing listing;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a listing. If unpacking fails, the directory_iterator below throws when blobs/sha256
    // isn't there.
    EXPECT_EQ(RunProgram("/bin/tar", {"xf", archive.string(), "-C", layout.path().string()}).status, 0);
    for (const auto& e : fs::directory_iterator(layout / "blobs/sha256")) {
        RunResult t = RunProgram("/bin/tar", {"tzvf", e.path().string()});
        // Layers, config and manifest lie side by side here under their digests, with nothing in
        // the name to tell them apart. Listing each as a gzipped tar sorts them: tar fails on the
        // JSON blobs, and they are skipped.
        if (t.status != 0) continue;
        listing.files += t.out;
        // O sends the member to standard output. tar exits non-zero when the layer has no such
        // member, so only a layer with the list adds to it. The name must be written as the
        // archive stores it, without a leading slash.
        RunResult list = RunProgram("/bin/tar", {"xzOf", e.path().string(), "usr/share/doc/kelvora-image/libraries"});
        if (list.status == 0) listing.libraries += list.out;
    }
    return listing;
}

TEST(PackOci, LayoutReadsBackAndTheSameInputGivesTheSameDigest) {
    if (!fs::exists("/usr/bin/skopeo")) GTEST_SKIP() << "skopeo is not installed (scripts/setup.sh installs it)";
    ScratchDir dir;
    const fs::path image = MakeRuntimeImage(dir, "app");
    std::vector<std::string> digests;
    // The two runs differ only in the name of the output and in when they start. The sleep of a
    // second at the end puts them in different clock seconds, so a timestamp taken from the clock
    // instead of SOURCE_DATE_EPOCH would make the digests differ.
    for (const char* out : {"one.tar", "two.tar"}) {
        RunResult r = Oci({"--image", image.string(), "-o", (dir / out).string(), "--tag", "acme/app:1.2", "--env", "MODE=fast",
                           "--port", "8080", "--port", "53/udp", "--label", "team=orders", "--image-version", "1.2",
                           "--source", "https://git.acme.example/app"});
        ASSERT_EQ(r.status, 0) << r.err;
        RunResult inspect = RunProgram("/usr/bin/skopeo", {"inspect", "--format", "{{.Digest}}", "oci-archive:" + (dir / out).string()});
        ASSERT_EQ(inspect.status, 0) << inspect.err;
        digests.push_back(inspect.out);
        // skopeo ends the digest with a newline, which is cut off before the search in the tool's
        // own output. Without a newline, find gives npos and substr keeps the whole string.
        EXPECT_NE(r.out.find(inspect.out.substr(0, inspect.out.find('\n'))), std::string::npos) << r.out;  // the digest it names
        ::sleep(1);
    }
    EXPECT_EQ(digests[0], digests[1]);
    // The digest covers the manifest and, through it, the config and the layers. Comparing bytes
    // also covers the outer tar: the order of its entries and their headers.
    EXPECT_EQ(ReadBytes(dir / "one.tar"), ReadBytes(dir / "two.tar"));

    RunResult config = RunProgram("/usr/bin/skopeo", {"inspect", "--config", "oci-archive:" + (dir / "one.tar").string()});
    ASSERT_EQ(config.status, 0) << config.err;
    // --port 8080 names no protocol and is expected back as 8080/tcp, while 53/udp keeps its own.
    // The user, HOME and the working directory weren't passed above, so these strings pin the
    // defaults.
    for (const char* want : {"\"User\": \"65532:65532\"", "\"HOME=/home/app\"", "\"MODE=fast\"", "\"/app/acme\"",
                             "\"WorkingDir\": \"/app\"", "\"8080/tcp\"", "\"53/udp\"", "\"team\": \"orders\"",
                             "\"created\": \"2023-11-14T22:13:20Z\"", "\"architecture\": \"amd64\""})
        EXPECT_NE(config.out.find(want), std::string::npos) << want << "\n" << config.out;
    // --raw prints the manifest as it is stored, so the strings wanted here have no space after
    // the colon, unlike those for the config, which skopeo prints indented.
    RunResult raw = RunProgram("/usr/bin/skopeo", {"inspect", "--raw", "oci-archive:" + (dir / "one.tar").string()});
    for (const char* want : {"\"org.opencontainers.image.version\":\"1.2\"",
                             "\"org.opencontainers.image.source\":\"https://git.acme.example/app\"",
                             "\"org.opencontainers.image.created\":\"2023-11-14T22:13:20Z\""})
        EXPECT_NE(raw.out.find(want), std::string::npos) << want << "\n" << raw.out;

    // The layers' files: the accounts, /tmp, the home, the loader and the C
    // library with their package, the image below /app.
    const std::string listing = ListLayers(dir / "one.tar").files;
    // The space before a path and the newline after it bound the name: " tmp/\n" doesn't match
    // "var/tmp/", and " etc/passwd\n" doesn't match a longer name. Modes and owners are entries of
    // their own, found anywhere in the listing. A symbolic link is listed as name, arrow and
    // target.
    for (const char* want : {"-rw-r--r-- root/root", " etc/passwd\n", " etc/group\n", "drwxrwxrwt root/root", " tmp/\n",
                             "drwx------ app/app", " home/app/\n", "lib/x86_64-linux-gnu/libc.so.6\n",
                             // the loader once, linked where PT_INTERP names it
                             " lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n",
                             " lib64/ld-linux-x86-64.so.2 -> /lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n",
                             " usr/share/doc/libc6/copyright\n", " usr/share/doc/kelvora-image/libraries\n", " app/acme\n",
                             " app/runtime/lib/server/libjvm.so\n", " app/lib/app.jar\n"})
        EXPECT_NE(listing.find(want), std::string::npos) << want;
    // The dot matters: usr/share/doc/kelvora-image/libraries is expected in the listing and would
    // match without it.
    EXPECT_EQ(listing.find(".kelvora-image"), std::string::npos);
    // umoci is optional: without it only this part is passed over, while a missing skopeo skips
    // the whole test.
    if (fs::exists("/usr/bin/umoci")) {
        ScratchDir layout;
        ASSERT_EQ(RunProgram("/bin/tar", {"xf", (dir / "one.tar").string(), "-C", layout.path().string()}).status, 0);
        RunResult ls = RunProgram("/usr/bin/umoci", {"ls", "--layout", layout.path().string()});
        // umoci prints one tag to a line, so equality also shows that the layout has this one
        // reference and keeps the whole of --tag, not just the part after the colon.
        EXPECT_EQ(ls.out, "acme/app:1.2\n") << ls.err;
    }
}

// The real runtime's desktop libraries (display, fonts, sound) stay out of
// a container image with the system libraries only they need, and out of
// its package list and bill of materials; --with-fonts keeps the font
// renderer and adds fontconfig and fonts; --with-display keeps them all.
TEST(PackOci, DesktopLibrariesStayOutUnlessKept) {
    const fs::path jdk = "/usr/lib/jvm/java-17-openjdk-amd64";
    if (!fs::exists(jdk / "jmods/java.desktop.jmod")) GTEST_SKIP() << "needs Debian's openjdk-17-jdk-headless";
    ScratchDir dir;
    // The libraries as a jlinked java.desktop carries them.
    ASSERT_EQ(RunProgram((jdk / "bin/jmod").string(), {"extract", "--dir", (dir / "desktop").string(),
                                                         (jdk / "jmods/java.desktop.jmod").string()}).status, 0);
    const fs::path image = MakeRuntimeImage(dir, "app");
    for (const char* name : {"libawt.so", "libawt_headless.so", "libjavajpeg.so", "libawt_xawt.so", "libjawt.so",
                             "libsplashscreen.so", "libfontmanager.so", "libjsound.so"})
        fs::copy_file(dir / "desktop/lib" / name, image / "runtime/lib" / name);
    // Each part: what the layers hold, the package list says and the bill of
    // materials names when it is in.
    struct Part {
        const char* name;
        // Files are matched against the tar listing, listed against the "path package" lines of
        // the library list, packages against the bill of materials. Package URLs stop at the @ so
        // that no version is pinned.
        std::vector<std::string> files, listed, packages;
    };
    const Part display = {"display",
                          {" app/runtime/lib/libawt_xawt.so\n", " app/runtime/lib/libjawt.so\n", " app/runtime/lib/libsplashscreen.so\n",
                           " lib/x86_64-linux-gnu/libX11.so.6\n", " lib/x86_64-linux-gnu/libXext.so.6\n",
                           " usr/share/doc/libx11-6/copyright\n"},
                          {"/lib/x86_64-linux-gnu/libX11.so.6 libx11-6"},
                          {"pkg:deb/debian/libx11-6@", "\"/app/runtime/lib/libawt_xawt.so\""}};
    const Part sound = {"sound",
                        {" app/runtime/lib/libjsound.so\n", " lib/x86_64-linux-gnu/libasound.so.2\n"},
                        {"/lib/x86_64-linux-gnu/libasound.so.2 libasound2"},
                        {"pkg:deb/debian/libasound2@"}};
    // libexpat is needed by fontconfig, not by the font renderer itself, so it stands for a
    // library reached through another one. The space after "fonts-dejavu-core" in the list entry
    // closes the package name, so a longer name with the same start doesn't match.
    const Part fonts = {"fonts",
                        {" app/runtime/lib/libfontmanager.so\n", " lib/x86_64-linux-gnu/libfreetype.so.6\n",
                         " lib/x86_64-linux-gnu/libfontconfig.so.1\n", " lib/x86_64-linux-gnu/libexpat.so.1\n",
                         " etc/fonts/fonts.conf\n", " usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\n",
                         " usr/share/doc/fonts-dejavu-core/copyright\n"},
                        {"/lib/x86_64-linux-gnu/libfontconfig.so.1 libfontconfig1",
                         "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf fonts-dejavu-core "},
                        {"pkg:deb/debian/fonts-dejavu-core@", "pkg:deb/debian/libfreetype6@"}};
    const Part headless = {"headless",
                           {" app/runtime/lib/libawt.so\n", " app/runtime/lib/libawt_headless.so\n",
                            " lib/x86_64-linux-gnu/libjpeg.so.62\n", " usr/share/doc/libjpeg62-turbo/copyright\n"},
                           {"/lib/x86_64-linux-gnu/libjpeg.so.62 libjpeg62-turbo"},
                           {"pkg:deb/debian/libjpeg62-turbo@"}};
    // In each case every part stands in exactly one of the two lists, so each is checked either
    // for presence or for absence. A new Part has to be added to all the cases.
    struct Case {
        const char* option;
        std::vector<const Part*> in, out;
    } cases[] = {
        {"", {&headless}, {&display, &sound, &fonts}},
        {"--with-fonts", {&headless, &fonts}, {&display, &sound}},
        {"--with-display", {&headless, &display, &sound, &fonts}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.option ? c.option : "by default");
        // The option becomes part of the file name, for example "--with-fontsimage.tar", so the
        // cases don't overwrite each other's output. Joined to dir, the path doesn't begin with a
        // dash and can't be taken for an option.
        const fs::path out = dir / (std::string(c.option) + "image.tar"), sbom = dir / (std::string(c.option) + "sbom.json");
        std::vector<std::string> args = {"--image", image.string(), "-o", out.string(), "--sbom", sbom.string()};
        // The default case has an empty option, which must not be passed on as an empty argument.
        if (*c.option) args.push_back(c.option);
        RunResult r = Oci(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string(c.option) == "--with-fonts") {  // the fonts and their configuration: the same bytes again
            std::vector<std::string> again = args;
            // Index 3 is the value after "-o" in args above; putting anything before it there
            // moves the index. --sbom still names the same file, so the bill read below is the one
            // from this second run.
            again[3] = (dir / "again.tar").string();
            ASSERT_EQ(Oci(again).status, 0);
            EXPECT_EQ(ReadBytes(out), ReadBytes(dir / "again.tar"));
        }
        const LayerListing listing = ListLayers(out);
        const std::string bom = ReadText(sbom);
        // The flag picks the list and is also the expected result: a string must be found when in
        // is true and must not be when it is false.
        for (const bool in : {true, false})
            for (const Part* part : in ? c.in : c.out) {
                SCOPED_TRACE(part->name);
                for (const std::string& f : part->files) EXPECT_EQ(listing.files.find(f) != std::string::npos, in) << f;
                for (const std::string& l : part->listed) EXPECT_EQ(listing.libraries.find(l) != std::string::npos, in) << l;
                for (const std::string& p : part->packages) EXPECT_EQ(bom.find(p) != std::string::npos, in) << p;
            }
        // The note names what was left out.
        for (const char* name : {"libawt_xawt.so", "libjsound.so", "libfontmanager.so"}) {
            // By default all three names are expected in the note; with --with-fonts the first
            // two, as libfontmanager.so is kept; with --with-display none. The name is compared as
            // a std::string because == on two char pointers would compare addresses.
            const bool left = std::string(c.option).empty() || (std::string(c.option) == "--with-fonts" && name != std::string("libfontmanager.so"));
            EXPECT_EQ(r.err.find(std::string("runtime/lib/") + name) != std::string::npos, left) << name << "\n" << r.err;
        }
    }
}

// An image's trained file in the container image: a trained cache as it
// is; a trained archive that cannot be trained again at /app (no record of
// its training, a run that fails there) is left out with a warning, the
// image still written and the image folder left as it was.
TEST(PackOci, ATrainedFileGoesInAsItIsOrIsLeftOut) {
    struct Case {
        const char* name;
        const char* kind;
        // Text of lib/kelvora-training; null means that the file isn't written.
        const char* record;
        bool shipped;
    } cases[] = {
        {"a trained cache", "trained cache", nullptr, true},
        {"an archive without its record", "trained archive", nullptr, false},
        {"an archive whose training fails there", "trained archive", "kelvora training 1\ntimeout 30\nrun \"x\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path image = MakeRuntimeImage(dir, "app");
        WriteText(image / "lib/kelvora-trained.jsa", std::string(70000, 'a'));
        // The kind becomes the second line of the key file, and that is all that tells the cache
        // from the archive without a record. The 70000 repeats the length of the file written
        // above, so change both together.
        WriteText(image / "lib/kelvora-trained.jsa.key", std::string("kelvora trained archive 1\n") + c.kind + "\n0123456789abcdef\n70000\n");
        if (c.record) WriteText(image / "lib/kelvora-training", c.record);
        RunResult r = Oci({"--image", image.string(), "-o", (dir / "app.tar").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // Checked both ways: the warning must appear when the file is left out and must be absent
        // when it is shipped. The exit status is 0 in either case.
        EXPECT_EQ(r.err.find("warning: oci: the image's trained archive is left out: ") != std::string::npos, !c.shipped) << r.err;
        const std::string listing = ListLayers(dir / "app.tar").files;
        // The newline keeps the line of the .jsa.key file from matching here, so the archive and
        // its key are checked separately and must go in or stay out together.
        EXPECT_EQ(listing.find(" app/lib/kelvora-trained.jsa\n") != std::string::npos, c.shipped) << listing;
        EXPECT_EQ(listing.find(" app/lib/kelvora-trained.jsa.key\n") != std::string::npos, c.shipped) << listing;
        EXPECT_NE(listing.find(" app/lib/app.jar\n"), std::string::npos);
        EXPECT_TRUE(fs::exists(image / "lib/kelvora-trained.jsa")) << "the image folder was changed";
    }
}

TEST(PackOci, BadInputIsRefusedAndNothingIsWritten) {
    ScratchDir dir;
    // A good image, so that in the rows using it only the option under test can be the reason for
    // the refusal.
    const fs::path image = MakeRuntimeImage(dir, "app");
    // A Windows image: its marker names a Windows launcher.
    const fs::path windows = dir / "win";
    fs::create_directories(windows);
    ASSERT_EQ(Pack({"build", "--target", "win64", "-o", (windows / "acme.exe").string(), "--main-class", "a.B"}).status, 0);
    WriteText(windows / ".kelvora-image", "kelvora-pack image\nlauncher=acme.exe\n");
    // A runtime of another machine: its library says AArch64.
    const fs::path foreign = MakeRuntimeImage(dir, "foreign");
    Bytes library = ReadBytes(foreign / "runtime/lib/server/libjvm.so");
    // Bytes 18 and 19 of an ELF header are e_machine, low byte first here: 183 + 0 * 256 = 183,
    // which is AArch64. The rest of the library stays as it was, so only the machine differs.
    library[18] = 183;
    library[19] = 0;
    WriteBytes(foreign / "runtime/lib/server/libjvm.so", library);
    // Used as --sysroot: with nothing in it, the libraries the image needs can't be found.
    ScratchDir emptyRoot;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // In this table 1 goes with an image, runtime or library that can't be used, and 2 with an
        // option that is malformed or doesn't fit the image. Port 70000, for example, is past
        // 65535 and gives 2.
        int status;
        const char* says;
    } cases[] = {
        {"a Windows image", {"--image", windows.string()}, 1, "an image of a Windows launcher"},
        {"a runtime of another machine", {"--image", foreign.string()}, 1, "a runtime for"},
        {"a missing library", {"--image", image.string(), "--sysroot", emptyRoot.path().string()}, 1, "which " },
        {"no image", {"--image", (dir / "none").string()}, 1, "not an image written by kelvora-pack image"},
        {"a user that is no plain name", {"--image", image.string(), "--user", "Bad User"}, 2, "--user \"Bad User\""},
        {"root's id", {"--image", image.string(), "--uid", "0"}, 2, "--uid 0"},
        {"a port out of range", {"--image", image.string(), "--port", "70000"}, 2, "--port \"70000\""},
        {"a protocol that is none", {"--image", image.string(), "--port", "80/sctp"}, 2, "--port \"80/sctp\""},
        {"an environment entry without a value", {"--image", image.string(), "--env", "NOVALUE"}, 2, "--env \"NOVALUE\""},
        {"an environment name with a space", {"--image", image.string(), "--env", "A B=1"}, 2, "--env \"A B=1\""},
        {"a tag with capitals", {"--image", image.string(), "--tag", "Acme:1"}, 2, "--tag \"Acme:1\""},
        {"fonts for a runtime without a font renderer", {"--image", image.string(), "--with-fonts"}, 2,
         "--with-fonts: the image's runtime draws no text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // Each row gets the same output path. That works because no row may leave the file behind;
        // one that did would also fail the check in the rows after it.
        args.insert(args.end(), {"-o", (dir / "out.tar").string()});
        RunResult r = Oci(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.tar"));
    }
    // Searches for the name as a substring, so a partial file such as "out.tar.tmp" left beside
    // the output is caught too, which the exists check above would miss.
    for (const std::string& name : dir.Entries()) EXPECT_EQ(name.find("out.tar"), std::string::npos) << name;
}

}  // namespace
}  // namespace kv::pack::test
