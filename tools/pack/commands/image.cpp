// `kelvora-pack image`: an application folder with its own Java runtime —
// the launcher, the application's jars (embedded or in lib/) and runtime/,
// which the launcher searches first (or only, with --runtime-only).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "command_line.h"
#include "commands.h"
#include "common/settings_table.h"
#include "config_options.h"
#include "image/image_folder.h"
#include "image/java_tools.h"
#include "image/runtime_folder.h"
#include "image/tree_copy.h"
#include "inputs/profile.h"
#include "base/interrupt.h"
#include "base/programs.h"
#include "base/text.h"
#include "base/archive_writer.h"
#include "installers/linux_package.h"
#include "package_steps.h"
#include "supply_options.h"
#include "training_steps.h"
#include "windows/pe_image.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

struct ImageOptions {
    std::string target, output, name;
    std::string runtime;  // --runtime DIR
    bool jlink = false;
    std::string jmods;
    std::vector<std::string> addModules;
    bool runtimeOnly = false;
    std::string jars = "embedded";  // or "lib"
    // Build options the image reads as well as passes on.
    std::string mainJar, classPath, searchOrder;
    std::vector<std::string> embeds;
    int minFeature = 0, maxFeature = 0;
    SigningOptions signing;  // as the build takes them: the launcher's, and the runtime's unsigned PE files
    std::string sbom;        // --sbom FILE
    // --train ARGS...: one training run with these arguments; --train-script
    // FILE: a run a line.
    bool train = false;
    std::string trainScript;
    Training training;
};

// Trains the written image where it stands and keeps the record of its
// training beside the archive.
bool TrainImage(const ImageOptions& o, const std::string& launcher) {
    std::error_code ec;
    const fs::path image = fs::absolute(o.output, ec);
    std::string error;
    if (!WriteTrainingRecord(image.string(), o.training, &error)) {
        PrintError("image: " + error);
        return false;
    }
    return RunTraining((image / launcher).string(), o.training, (image / kTrainedArchivePath).string());
}

// --train-script FILE: its runs into training; a usage status when it
// cannot be read or is no script, -1 when it is one.
int ReadTrainingScript(const std::string& path, Training* training) {
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in && !fs::is_directory(path, ec)) text << in.rdbuf();
    if (!in || in.bad() || fs::is_directory(path, ec)) {
        PrintError("image: --train-script " + path + " cannot be read; nothing was written");
        return kStatusUsage;
    }
    std::string error;
    if (!ParseTrainingScript(text.str(), &training->runs, &error)) {
        PrintError("image: --train-script " + path + ": " + error + "; nothing was written");
        return kStatusUsage;
    }
    return -1;
}

// --add-modules takes "a,b" as well as repeated options.
std::vector<std::string> SplitModules(const std::vector<std::string>& given) {
    // Empty pieces are dropped, so "java.sql,,java.xml," gives two modules and an empty option
    // gives none.
    std::vector<std::string> modules;
    for (const std::string& g : given)
        for (std::string& m : SplitAt(g, ','))
            if (!m.empty()) modules.push_back(std::move(m));
    return modules;
}

// The search order with method 0 (the image's runtime) first.
std::string ImageSearchOrder(const ImageOptions& o) {
    // With --runtime-only no other method is left to fall back on, whatever --search-order says.
    if (o.runtimeOnly) return "0";
    std::string rest;
    const std::string order = o.searchOrder.empty() ? NewLauncherValue(kSearchOrder, LauncherKind::LinuxElf) : o.searchOrder;
    // A 0 already in the order is skipped, so that it is not listed twice: "120" becomes "012".
    for (const char c : order)
        if (c != '0') rest += c;
    return "0" + rest;
}

// The file part of an --embed FILE[=NAME] or a path.
std::string Leaf(const std::string& path) { return fs::path(path).filename().string(); }

// Either `source` is filled (--runtime) or `jdk` and `link` are (--jlink), never both. PlanRuntime
// fills it, and WriteRuntime adds the output folder to `link`.
struct ImagePlan {
    RuntimeFacts source;  // --runtime: the folder's facts
    Jdk jdk;              // --jlink
    LinkRequest link;
};

// Everything checked before a byte is written: the runtime (its folder, or
// the JDK, jmods and modules jlink will use).
int PlanRuntime(const ImageOptions& o, ImagePlan* plan) {
    // Returns -1 to go on, like the other steps of this command, or the exit status with the
    // message already printed.
    std::string error;
    // A given folder needs no JDK, so this branch ends before one is looked for.
    if (!o.runtime.empty()) {
        if (!ReadRuntimeFolder(o.runtime, &plan->source, &error) ||
            !CheckRuntimeForTarget(plan->source, o.runtime, o.target, o.minFeature, o.maxFeature, &error)) {
            PrintError("image: --runtime " + error + "; nothing was written");
            return kStatusFailed;
        }
        return -1;
    }
    if (!FindJdk(&plan->jdk, &error)) {
        PrintError("image: --jlink: " + error);
        return kStatusFailed;
    }
    // A given --jmods wins for every target. Without it, only a linux target can use the jmods of
    // the JDK that was found, because jmods hold the native files of one platform.
    if (!o.jmods.empty()) {
        plan->link.jmods = o.jmods;
    } else if (o.target != "linux") {
        PrintError("image: --jlink for a " + o.target + " launcher needs --jmods DIR: the jmods folder of a Windows JDK "
                   "of the same version as the JDK at " + plan->jdk.home + " (Java " +
                   std::to_string(plan->jdk.feature) + ")");
        return kStatusUsage;
    } else if (!JdkJmods(plan->jdk, &plan->link.jmods, &error)) {
        PrintError("image: " + error);
        return kStatusFailed;
    }
    // Every linked runtime contains java.base, so a folder without this file cannot be the right
    // one; finding that out here spares a late failure in jlink.
    if (!fs::is_regular_file(fs::path(plan->link.jmods) / "java.base.jmod")) {
        PrintError("image: --jmods " + plan->link.jmods + ": no java.base.jmod in it (the jmods folder of a JDK for the target)");
        return kStatusFailed;
    }
    // The jars whose modules are looked up are the main jar and each embedded file with the
    // extension .jar, in exactly that spelling. Entries that are only named in --class-path are
    // not examined.
    std::vector<std::string> jars;
    if (!o.mainJar.empty()) jars.push_back(o.mainJar);
    for (const std::string& e : o.embeds) {
        // Without a '=' find gives npos and substr returns the whole text: "libs/a.jar=b.jar" and
        // "libs/a.jar" both give libs/a.jar.
        const std::string file = e.substr(0, e.find('='));
        if (fs::path(file).extension() == ".jar") jars.push_back(file);
    }
    if (!ModulesOfJars(plan->jdk, jars, SplitModules(o.addModules), &plan->link.modules, &error)) {
        PrintError("image: " + error + "; nothing was written");
        return kStatusFailed;
    }
    // The JDK's sharing archive can be made only by running the linked
    // runtime, so only for a runtime of this machine.
    plan->link.sharing = o.target == "linux";
    return -1;
}

// The runtime into <image>/runtime, then checked as a --runtime folder would be.
int WriteRuntime(const ImageOptions& o, ImagePlan& plan, const fs::path& folder) {
    std::string error;
    const fs::path runtime = folder / kImageRuntime;
    if (!o.runtime.empty()) {
        TreeCopyResult copied;
        if (!CopyTreeResolvingLinks(o.runtime, runtime.string(), RuntimeConfigFolders(), &copied, &error)) {
            PrintError("image: --runtime " + error + "; nothing was written");
            return kStatusFailed;
        }
        for (const std::string& s : copied.skipped) PrintNote("--runtime: left out " + s);
        if (!copied.configLinks.empty())
            PrintNote("--runtime: " + std::to_string(copied.configLinks.size()) + " link" +
                      (copied.configLinks.size() == 1 ? "" : "s") +
                      " into the runtime's configuration folders copied as what they lead to (e.g. " +
                      copied.configLinks[0] + ")");
        return -1;
    }
    plan.link.output = runtime.string();
    if (!LinkRuntime(plan.jdk, plan.link, &error)) {
        PrintError("image: " + error + "; nothing was written");
        return kStatusFailed;
    }
    RuntimeFacts linked;
    if (!ReadRuntimeFolder(runtime.string(), &linked, &error) ||
        !CheckRuntimeForTarget(linked, "the linked runtime", o.target, o.minFeature, o.maxFeature, &error)) {
        PrintError("image: --jlink: " + error + "; nothing was written");
        return kStatusFailed;
    }
    return -1;
}

// Copies the jars into <image>/lib and turns the build options into ones
// that name them there.
int PlaceJarsInLib(const ImageOptions& o, const fs::path& folder, std::vector<std::string>* forward) {
    // Works on the staging folder only, so a failure half way through needs no undoing here. The
    // options are appended to *forward as the jars are placed.
    const fs::path lib = folder / kImageLib;
    std::error_code ec;
    // The result is not tested here: if the folder could not be made, the first copy fails and
    // reports it.
    fs::create_directories(lib, ec);
    // The separator belongs to the platform the launcher will run on, not to this machine, because
    // the paths are stored in the launcher.
    const char separator = o.target == "linux" ? '/' : '\\';
    std::string classPath = o.classPath;
    auto place = [&](const std::string& file, const std::string& name) {
        // copy_file without options refuses an existing target, so two jars that would share a
        // name in lib/ end in an error instead of one replacing the other.
        fs::copy_file(file, lib / name, ec);
        if (ec) {
            PrintError("image: " + file + ": cannot copy into lib/: " + ec.message() + "; nothing was written");
            return false;
        }
        return true;
    };
    if (!o.mainJar.empty()) {
        if (!place(o.mainJar, Leaf(o.mainJar))) return kStatusFailed;
        // The build gets both names: the jar where it lies now, and the path under lib/ for the
        // launcher. For build/app.jar and win64 that is lib\app.jar.
        forward->insert(forward->end(), {"--main-jar", o.mainJar, "--main-jar-path", std::string(kImageLib) + separator + Leaf(o.mainJar)});
    }
    for (const std::string& e : o.embeds) {
        const std::size_t eq = e.find('=');
        const std::string file = e.substr(0, eq);
        // A NAME after the '=' also renames the file in lib/: "out/x.jar=y.jar" is copied to
        // lib/y.jar, while "out/x.jar" keeps its own name.
        const std::string name = eq == std::string::npos ? Leaf(file) : e.substr(eq + 1);
        if (!place(file, name)) return kStatusFailed;
        // Added behind the user's class path, in the order of the --embed options. For linux,
        // "conf" with a.jar and b.jar becomes "conf;lib/a.jar;lib/b.jar".
        classPath += (classPath.empty() ? "" : ";") + std::string(kImageLib) + separator + name;
    }
    if (!classPath.empty()) forward->insert(forward->end(), {"--class-path", classPath});
    // The files lie in lib/ now, so their --embed options are not passed on and the launcher is
    // asked for without an archive.
    forward->push_back("--no-archive");
    return -1;
}

// The launcher, written by the build command into the image folder.
int BuildLauncher(std::vector<std::string> build, const char* argv0) {
    // The pointers lead into the strings of `build`, which is a copy and lives until the call
    // returns. It must not grow once they are taken. The closing null is not counted in argc, as
    // for a program's main.
    std::vector<char*> args;
    for (std::string& a : build) args.push_back(a.data());
    args.push_back(nullptr);
    // The build's own report would name the temporary folder; the image
    // reports the folder it wrote.
    return RunBuild(static_cast<int>(build.size()), args.data(), argv0, false);
}

// The PE files of a Windows image's runtime that carry no signature yet,
// signed in place (a vendor's signed files are kept as they are).
int SignRuntimeFiles(const ImageOptions& o, const fs::path& folder) {
    if (!o.signing.Given() || o.target == "linux") return -1;
    Signer signer;
    std::string error;
    int status = kStatusUsage;
    if (!PrepareSigner(o.signing, &signer, &error, &status)) {
        PrintError(error);
        return status;
    }
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder / kImageRuntime, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string extension = it->path().extension().string();
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension == ".exe" || extension == ".dll") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::size_t signedCount = 0;
    for (const fs::path& file : files) {
        bool unsignedPe = false;
        {
            InputFile input;
            PeImage pe;
            unsignedPe = ReadInputFile(file.string(), &input, &error) && ParsePe(input.bytes(), &pe, &error) &&
                         pe.DirectorySize(kDirSecurity) == 0;
        }
        error.clear();
        if (!unsignedPe) continue;
        const std::string unsignedCopy = file.string() + ".unsigned";
        if (std::rename(file.c_str(), unsignedCopy.c_str()) != 0 ||
            !SignIntoPlace(signer, unsignedCopy, file.string(), true, &error)) {
            PrintError("image: " + file.string() + ": " + (error.empty() ? "cannot be renamed" : error) + "; nothing was written");
            return kStatusFailed;
        }
        ++signedCount;
    }
    if (signedCount) PrintNote("image: signed " + std::to_string(signedCount) + " unsigned PE file" + (signedCount == 1 ? "" : "s") + " of the runtime");
    return -1;
}

// The image's bill of materials: the launcher and its jars, the jars of
// lib/, the runtime.
int WriteImageSbom(const ImageOptions& o, const std::string& launcher, const RuntimeFacts& facts) {
    if (o.sbom.empty()) return -1;
    Sbom sbom;
    sbom.subject = {"application", "artifact", "", o.name, "", "", "", "", "", {}};
    std::string error;
    const fs::path root(o.output);
    bool ok = AddLauncher((root / launcher).string(), launcher, &sbom, &error);
    std::vector<fs::path> jars;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / "lib", ec); ok && !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".jar") jars.push_back(it->path());
    std::sort(jars.begin(), jars.end());
    for (const fs::path& jar : jars)
        if (ok) ok = AddJarFile(jar.string(), jar.lexically_relative(root).generic_string(), &sbom, &error);
    if (ok) {
        sbom.components.push_back(RuntimeComponent(facts.release.implementor, facts.release.javaVersion, facts.release.modules,
                                                   std::string(kImageRuntime) + "/"));
        ok = WriteSbom(o.sbom, sbom, &error);
    }
    if (!ok) {
        PrintError("image: --sbom: " + error);
        return kStatusFailed;
    }
    return -1;
}

// After each step: an interrupt ends the command, and the staging folder
// goes with it. The status is the shell's for a signal.
int StopWhenInterrupted() {
    // -1 means no signal has come; signal 15 gives 143.
    const int sig = Interrupted();
    if (sig == 0) return -1;
    PrintError("image: interrupted (signal " + std::to_string(sig) + "); nothing was written");
    return 128 + sig;
}

// A setting's text as the build options hold it ("" when not given).
std::string NamedSetting(const BuildOptions& b, unsigned id) {
    const SettingDef* def = FindSetting(id);
    if (!def) return {};
    // b.named runs parallel to kSettings, so the distance of the definition from the table's start
    // is its index in both.
    const std::optional<std::string>& value = b.named[static_cast<std::size_t>(def - kSettings)];
    return value ? *value : std::string();
}

// What the image reads of the build options, as the build will take them:
// with a configuration file (--config) its main jar, embedded jars, class
// path, search order and Java limits count as if typed. The build's own
// errors (a bad value, a file that is not there) are reported here, before
// anything is written.
int ReadForwardedOptions(ImageOptions* o, const std::vector<std::string>& forward) {
    std::vector<std::string> args = {"build", "--target", o->target, "-o", "image-launcher"};
    if (!o->mainJar.empty()) args.insert(args.end(), {"--main-jar", o->mainJar});
    for (const std::string& e : o->embeds) args.insert(args.end(), {"--embed", e});
    if (!o->classPath.empty()) args.insert(args.end(), {"--class-path", o->classPath});
    if (!o->searchOrder.empty()) args.insert(args.end(), {"--search-order", o->searchOrder});
    if (o->minFeature) args.insert(args.end(), {"--min-java-feature", std::to_string(o->minFeature)});
    if (o->maxFeature) args.insert(args.end(), {"--max-java-feature", std::to_string(o->maxFeature)});
    args.insert(args.end(), forward.begin(), forward.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    BuildOptions b;
    if (const int status = ParseBuild(static_cast<int>(args.size()), argv.data(), b); status >= 0) return status;
    o->signing = b.signing;
    if (b.config.empty()) return -1;
    if (!b.stub.empty() || b.noArchive || !NamedSetting(b, kRuntimePath).empty()) {
        PrintError("image: " + b.config + ": stub, no-archive and jvm-path are the image's own choice and cannot be given");
        return kStatusUsage;
    }
    o->mainJar = b.mainJar;
    o->embeds = b.embeds;
    o->classPath = NamedSetting(b, kClassPath);
    o->searchOrder = NamedSetting(b, kSearchOrder);
    const std::string minFeature = NamedSetting(b, kMinJavaFeature), maxFeature = NamedSetting(b, kMaxJavaFeature);
    o->minFeature = minFeature.empty() ? 0 : std::atoi(minFeature.c_str());
    o->maxFeature = maxFeature.empty() ? 0 : std::atoi(maxFeature.c_str());
    return -1;
}

constexpr const char* kImageFooter =
    "Every option of 'kelvora-pack build' may follow (settings, identity, --main-jar, --embed, --windowed);\n"
    "the image sets --jvm-path to its runtime folder and puts method 0 first in --search-order.\n"
    "The runtime: --runtime DIR copies a runtime or JDK folder (links resolved; a link out of DIR is left out\n"
    "and named unless it leads into the runtime's configuration in /etc/java-* or /etc/ssl/certs/java; a link\n"
    "loop is refused); --jlink links one with the jlink of the JDK found through JAVA_HOME,\n"
    "PATH or /usr/lib/jvm, from that JDK's jmods (Linux) or from --jmods DIR (Windows: a Windows JDK's jmods),\n"
    "with the modules jdeps finds in the jars plus --add-modules.\n"
    "The output folder is written whole: an earlier image there is replaced, any other existing folder refused.\n"
    "Exit status: 0 done, 1 a runtime, jar or tool failed or a file could not be written, 2 usage error,\n"
    "128+N interrupted by signal N (the folder being written is removed).";

}  // namespace

int RunImage(int argc, char** argv, const char* argv0) {
    CLI::App app("Writes an application folder with its own Java runtime: launcher, jars and runtime/.",
                 std::string(kToolName) + " image");
    app.footer(kImageFooter);
    ImageOptions o;
    app.add_option("--target", o.target, "win32, win64 or linux (required)")->transform(CLI::IsMember({"win32", "win64", "linux"}, CLI::ignore_case));
    app.add_option("-o,--output", o.output, "DIR: the image folder to write (required)")->type_name("DIR");
    app.add_option("--name", o.name, "the launcher's name (default: the folder's; .exe is added for Windows)");
    app.add_option("--runtime", o.runtime, "DIR: copy this runtime or JDK folder into the image")->type_name("DIR");
    app.add_flag("--jlink", o.jlink, "link a runtime of the modules the application needs");
    app.add_option("--jmods", o.jmods, "DIR: the target platform's jmods for --jlink")->type_name("DIR");
    app.add_option("--add-modules", o.addModules, "M[,M...]: modules to link beside those jdeps finds")->type_name("M,...");
    app.add_flag("--runtime-only", o.runtimeOnly, "the launcher uses the image's runtime and never an installed one");
    app.add_option("--jars", o.jars, "embedded (default): in the launcher; lib: as files in lib/")
        ->check(CLI::IsMember({"embedded", "lib"}));
    // Read here and passed on to build.
    app.add_option("--main-jar", o.mainJar)->group("");
    app.add_option("--embed", o.embeds)->group("");
    app.add_option("--class-path", o.classPath)->group("");
    app.add_option("--search-order", o.searchOrder)->group("");
    app.add_option("--min-java-feature", o.minFeature)->group("");
    app.add_option("--max-java-feature", o.maxFeature)->group("");
    AddSbomOption(app, &o.sbom);
    // --train takes every argument after it, options of the application's
    // own included: it comes last.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--train") continue;
        o.train = true;
        o.training.runs = {std::vector<std::string>(argv + i + 1, argv + argc)};
        argc = i;
        break;
    }
    app.add_flag("--train", o.train,
                 "ARGS... (last): run the application once at build time with these arguments and keep a "
                 "class-data archive (Java 25: an ahead-of-time cache) of that run in the image");
    app.add_option("--train-script", o.trainScript,
                   "FILE: train with several runs, the application's arguments of each on a line of its own "
                   "(\"...\" keeps spaces, # starts a comment line)")
        ->type_name("FILE");
    app.add_option("--train-timeout", o.training.timeoutSeconds,
                   "SECONDS: each training run's time limit (default 300)")
        ->check(CLI::Range(1, 86400));
    app.allow_extras();
    if (const int status = ParseCommand(app, argc, argv, "image"); status >= 0) return status;
    std::vector<std::string> forward = app.remaining();
    // What image does not know goes to build; an option nearly of image's own
    // and of no setting is a misspelling (--jlnk).
    for (const std::string& f : forward) {
        if (f.rfind("--", 0) != 0) continue;
        const std::string name = f.substr(2, f.find('=') == std::string::npos ? std::string::npos : f.find('=') - 2);
        if (FindSetting(name) == nullptr && !NearestOption(app, name).empty()) {
            PrintError(UnknownArgument(app, {f}, "image"));
            return kStatusUsage;
        }
    }
    for (const std::string& own : {std::string("--jvm-path"), std::string("--stub"), std::string("--no-archive")}) {
        for (const std::string& f : forward) {
            if (f == own || f.rfind(own + "=", 0) == 0) {
                PrintError("image: " + own + " is the image's own choice and cannot be given");
                return kStatusUsage;
            }
        }
    }
    if (o.target.empty() || o.output.empty()) {
        PrintError("image: give --target and --output");
        return kStatusUsage;
    }
    if (o.runtime.empty() == !o.jlink) {
        PrintError("image: give either --runtime DIR or --jlink");
        return kStatusUsage;
    }
    if (!o.jmods.empty() && !o.jlink) {
        PrintError("image: --jmods goes with --jlink");
        return kStatusUsage;
    }
    if (const int status = ReadForwardedOptions(&o, forward); status >= 0) return status;
    if (o.train && !o.trainScript.empty()) {
        PrintError("image: give either --train or --train-script");
        return kStatusUsage;
    }
    const std::string trainOption = o.train ? "--train" : "--train-script";
    if (!o.trainScript.empty()) {
        if (const int status = ReadTrainingScript(o.trainScript, &o.training); status >= 0) return status;
        o.train = true;
    }
    if (o.train && o.target != "linux") {
        PrintError("image: " + trainOption + " runs the application, which a Windows image cannot do here; its "
                   "launcher makes the per-user archive on the first run instead");
        return kStatusUsage;
    }
    if (o.train && o.jars != "lib") {
        PrintError("image: " + trainOption + " needs --jars lib (embedded jars are extracted per user, so no archive "
                   "of them would match another user's start)");
        return kStatusUsage;
    }
    if (o.train) forward.insert(forward.end(), {"--trained-archive", kTrainedArchivePath});
    if (o.name.empty()) o.name = fs::path(o.output).lexically_normal().filename().string();
    if (o.name.empty() || o.name == "." || o.name == "..") o.name = fs::absolute(o.output).lexically_normal().parent_path().filename().string();
    const std::string launcher = o.target == "linux" ? o.name : o.name + ".exe";

    CatchInterrupts();
    ImagePlan plan;
    if (const int status = PlanRuntime(o, &plan); status >= 0) {
        const int stopped = StopWhenInterrupted();  // jdeps ended by the interrupt
        return stopped >= 0 ? stopped : status;
    }
    if (const int status = StopWhenInterrupted(); status >= 0) return status;

    ImageStaging staging;
    std::string error;
    if (!staging.Begin(o.output, &error)) {
        PrintError("image: " + error);
        return kStatusFailed;
    }
    const fs::path folder = staging.folder();
    if (const int status = WriteRuntime(o, plan, folder); status >= 0) {
        const int stopped = StopWhenInterrupted();  // jlink ended by the interrupt
        return stopped >= 0 ? stopped : status;
    }
    if (const int status = StopWhenInterrupted(); status >= 0) return status;

    std::vector<std::string> build = {"build", "--target", o.target, "-o", (folder / launcher).string(),
                                      "--jvm-path", RuntimeJvmPath(o.target, kImageRuntime),
                                      "--search-order", ImageSearchOrder(o)};
    if (o.minFeature) build.insert(build.end(), {"--min-java-feature", std::to_string(o.minFeature)});
    if (o.maxFeature) build.insert(build.end(), {"--max-java-feature", std::to_string(o.maxFeature)});
    if (o.jars == "lib") {
        if (const int status = PlaceJarsInLib(o, folder, &build); status >= 0) return status;
    } else {
        if (!o.mainJar.empty()) build.insert(build.end(), {"--main-jar", o.mainJar});
        for (const std::string& e : o.embeds) build.insert(build.end(), {"--embed", e});
        if (!o.classPath.empty()) build.insert(build.end(), {"--class-path", o.classPath});
    }
    build.insert(build.end(), forward.begin(), forward.end());
    if (const int status = BuildLauncher(build, argv0); status != kStatusOk) {
        PrintError("image: the launcher could not be written; nothing was written");
        return status;
    }
    if (const int status = StopWhenInterrupted(); status >= 0) return status;
    if (const int status = SignRuntimeFiles(o, folder); status >= 0) return status;
    // One time for every file (SOURCE_DATE_EPOCH, else now), kept in the
    // marker: packages of the image keep it, and so the times the VM checks
    // against a trained archive.
    long long time = 0;
    if (!PackageTime(&time)) return kStatusUsage;
    if (!StampPackageTree(folder.string(), time, &error) || !staging.Finish(launcher, time, &error)) {
        PrintError("image: " + error);
        return kStatusFailed;
    }
    // Trained in place: a JDK 17 archive does not survive its folder being
    // renamed, so the staging folder could not train it.
    if (o.train && !TrainImage(o, launcher)) {
        std::error_code ec;
        fs::remove_all(o.output, ec);
        PrintError("image: nothing was written");
        return kStatusFailed;
    }
    RuntimeFacts facts;
    const bool runtimeRead = ReadRuntimeFolder((fs::path(o.output) / kImageRuntime).string(), &facts, &error);
    if (const int status = WriteImageSbom(o, launcher, facts); status >= 0) return status;
    if (runtimeRead) {
        std::printf("%s: wrote image %s (launcher %s, Java %s by %s, %zu modules, %.1f MB runtime)\n", kToolName,
                    o.output.c_str(), launcher.c_str(), facts.release.javaVersion.c_str(),
                    facts.release.implementor.empty() ? "an unnamed vendor" : facts.release.implementor.c_str(),
                    facts.release.modules.size(), static_cast<double>(facts.size) / (1024.0 * 1024.0));
    }
    return kStatusOk;
}

}  // namespace kv::pack
