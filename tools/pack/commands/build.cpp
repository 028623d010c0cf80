#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "base/archive_writer.h"
#include "base/text.h"
#include "build_settings.h"
#include "command_line.h"
#include "commands.h"
#include "config_options.h"
#include "inputs/config_file.h"
#include "inputs/jar_manifest.h"
#include "inputs/profile.h"
#include "supply_options.h"
#include "windows/identity.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// An empty list gives an empty text, so the callers supply the brackets and words around it.
std::string Listed(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The main class given (by name or by the main jar's manifest) is looked for
// in what the builder can see: not there, a warning names where it looked;
// not there while every class path entry was looked into, the build is
// refused. Classes of the Java runtime itself are not looked for.
int CheckMainClass(const BuildOptions& o, const std::string& source, const std::map<unsigned, std::string>& settings,
                   const std::vector<EmbedRequest>& embeds, const LauncherInfo& info) {
    // The position of a setting in the table is also its position in o.named. The loop has no end
    // test, so kSettings must hold kMainClass.
    std::size_t index = 0;
    while (kSettings[index].id != kMainClass) ++index;
    // DoBuild has by now stored a manifest's Main-Class here as well. A main class given by --set
    // is not in o.named and is not looked for: its text is kept in the stored form, not as a Java
    // name.
    if (!o.named[index]) return kStatusOk;
    const std::string& name = *o.named[index];
    for (const char* runtime : {"java.", "javax.", "jdk.", "sun.", "com.sun."})
        if (name.rfind(runtime, 0) == 0) return kStatusOk;
    const ByteView archive = info.ArchiveBytes();
    // An archive of one zero byte is what DoBuild writes for no files, so it counts as none. The
    // stub's archive stays in the output when there is neither --no-archive nor a new file to
    // embed; SearchMainClass is told so because it does not look into those files.
    const bool archiveKept = !o.noArchive && embeds.empty() && (archive.size() > 1 || (archive.size() == 1 && archive[0] != 0));
    const MainClassSearch search = SearchMainClass(name, o, settings, embeds, archiveKept, info.kind);
    if (search.found) return kStatusOk;
    // The refusal needs both halves: at least one place was searched and none was left out. A
    // single unreadable jar in unseen turns it into a warning, as the class may be in there.
    if (!search.searched.empty() && search.unseen.empty()) {
        PrintError(source + ": " + name + " is in none of the jars on the class path (searched: " + Listed(search.searched) +
                   "); check the class name and its package");
        return kStatusUsage;
    }
    // From here on the outcome is a warning and the build goes on. The three texts tell apart that
    // there was nowhere to look, that no place could be read, and that just a part of the class
    // path was searched.
    if (search.searched.empty() && search.unseen.empty()) {
        PrintError("warning: " + source + ": " + name + " is in no jar: nothing is embedded and the class path is empty");
    } else if (search.searched.empty()) {
        PrintError("warning: " + source + ": " + name + " was not looked for: no jar of the class path could be read here (" +
                   Listed(search.unseen) + ")");
    } else {
        PrintError("warning: " + source + ": " + name + " is in none of the jars searched (" + Listed(search.searched) +
                   "); the launcher may still find it in " + Listed(search.unseen));
    }
    return kStatusOk;
}

// The main jar's SplashScreen-Image, shown as `java -jar` shows it: unless
// --splash-image is given, the image is taken out of the jar, embedded under
// its base name and named by splash-image. A name the jar does not hold, or
// one another embedded file has, is left out with a note.
bool TakeSplashImage(BuildOptions& o, ByteView jar, const JarManifest& manifest, std::optional<EmbedRequest>* embed,
                     std::string* error) {
    // True means that the build can go on, not that an image was taken. The caller learns that
    // from embed, which stays empty on the paths that leave the image out.
    if (manifest.splashImage.empty()) return true;
    std::size_t index = 0;
    while (kSettings[index].id != kSplashImage) ++index;
    if (o.named[index]) return true;
    const std::string& entry = manifest.splashImage;
    auto contents = std::make_shared<Bytes>();
    std::string text;
    bool found = false;
    // The flag found tells two failures apart: an entry the jar holds but that cannot be read
    // stops the build, while an absent one costs just the splash image.
    if (!ReadJarEntry(jar, entry, &text, &found, error)) {
        if (found) {
            *error = o.mainJar + ": SplashScreen-Image: " + *error;
            return false;
        }
        PrintNote(o.mainJar + ": SplashScreen-Image names " + entry + ", which the jar does not hold; no splash image");
        return true;
    }
    // For example img/splash.png becomes splash.png. Without a slash find_last_of gives npos and
    // the whole entry name is kept.
    const std::string name = entry.substr(entry.find_last_of('/') == std::string::npos ? 0 : entry.find_last_of('/') + 1);
    for (const std::string& e : o.embeds) {
        const std::string other = ParseEmbedArgument(e).name;
        // A main jar that is to be embedded is already in o.embeds at this point, so its name is
        // compared too. Case is ignored, as Logo.png and logo.png would be one file on Windows.
        // The lambda takes unsigned char because tolower is undefined for negative values.
        if (other.size() == name.size() &&
            std::equal(name.begin(), name.end(), other.begin(), [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
            PrintNote(o.mainJar + ": SplashScreen-Image: another embedded file is named " + name +
                      "; no splash image (give --splash-image)");
            return true;
        }
    }
    // The bytes go into shared storage because the request outlives the jar: DoBuild's InputFile
    // ends with its main jar block, while the archive is planned much later.
    contents->assign(text.begin(), text.end());
    uint64_t fileTime = 0;
    // The image has no file of its own on disk, so it takes the time stamp of the jar.
    if (!FileTimeOf(o.mainJar, &fileTime, error)) return false;
    *embed = EmbedRequest{o.mainJar + "!/" + entry, name, contents, fileTime};
    // From here on the name counts as if --splash-image had been given. CollectSettings reads it
    // from o.named, so this has to happen before that call.
    o.named[index] = name;
    return true;
}

int DoBuild(BuildOptions& o, const char* argv0, bool report) {
    std::string error;
    if (o.output.empty()) {
        PrintError("build: --output is required");
        return kStatusUsage;
    }
    if (!o.mainJarPath.empty() && o.mainJar.empty()) {
        PrintError("--main-jar-path names where the --main-jar lies; give --main-jar too");
        return kStatusUsage;
    }
    // The main jar: its manifest is read before anything else is checked, as
    // its Main-Class counts as given.
    JarManifest manifest;
    std::string mainClassSource = "--main-class";
    std::optional<EmbedRequest> splashEmbed;
    if (!o.mainJar.empty()) {
        InputFile jar;
        if (!ReadInputFile(o.mainJar, &jar, &error) || !ReadJarManifest(o.mainJar, jar.bytes(), &manifest, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
        std::size_t index = 0;
        while (kSettings[index].id != kMainClass) ++index;
        if (!o.named[index]) {
            if (manifest.mainClass.empty()) {
                PrintError(o.mainJar + ": the manifest names no Main-Class; give --main-class");
                return kStatusUsage;
            }
            if (!CheckClassName(manifest.mainClass, o.mainJar + ": Main-Class", &error)) {
                PrintError(error);
                return kStatusUsage;
            }
            o.named[index] = manifest.mainClass;
            mainClassSource = o.mainJar + ": Main-Class";
        }
        if (o.mainJarPath.empty()) {
            if (o.noArchive) {
                PrintError("--no-archive: the main jar would be embedded; give --main-jar-path to name where it lies instead");
                return kStatusUsage;
            }
            o.embeds.insert(o.embeds.begin(), o.mainJar + "=" + fs::path(o.mainJar).filename().string());
        }
        if (!TakeSplashImage(o, jar.bytes(), manifest, &splashEmbed, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
    }

    std::map<unsigned, std::string> given;
    if (!CollectSettings(o, &given, &error)) {
        PrintError(error);
        return kStatusUsage;
    }
    if (o.target.empty() && o.stub.empty()) {
        PrintError("give --target or --stub");
        return kStatusUsage;
    }
    if (!CheckIdentityTexts(o.identity, &error)) {
        PrintError(error);
        return kStatusUsage;
    }
    const std::string windowsOnly = o.identity.Given();
    const std::string linuxRefusal = windowsOnly + ": Windows launchers only; a Linux launcher carries no icon, "
                                                   "version information or manifest";
    if (o.target == "linux" && !windowsOnly.empty()) {
        PrintError(linuxRefusal);
        return kStatusUsage;
    }
    const char* const windowedLinux = "--windowed: Windows launchers only; a Linux launcher opens no console window";
    if (o.windowed && o.target == "linux") {
        PrintError(windowedLinux);
        return kStatusUsage;
    }
    // SOURCE_DATE_EPOCH dates the embedded files too: the same inputs give
    // the same launcher, whatever the files' own times.
    std::optional<uint32_t> epoch;
    if (!SourceDateEpoch(&epoch, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    std::vector<EmbedRequest> embeds;
    for (const std::string& e : o.embeds) embeds.push_back(ParseEmbedArgument(e));
    if (splashEmbed) embeds.push_back(*splashEmbed);
    if (!CheckArchiveNames(embeds, &error)) {
        PrintError(error);
        return kStatusUsage;
    }

    const std::string stubPath = o.stub.empty() ? StubForTarget(o.target, argv0, o.windowed).string() : o.stub;
    InputFile stubFile;
    if (!ReadInputFile(stubPath, &stubFile, &error)) {
        PrintError("stub: " + error);
        return kStatusFailed;
    }
    const ByteView stub = stubFile.bytes();
    LauncherInfo info;
    if (!ReadLauncher(stub, &info, &error, false)) {
        PrintError(stubPath + ": " + error);
        return kStatusFailed;
    }
    if (!StubMatchesTarget(info, o.target)) {
        PrintError(stubPath + ": not a " + o.target + " launcher");
        return kStatusFailed;
    }
    if (info.kind == LauncherKind::LinuxElf && !windowsOnly.empty()) {
        PrintError(linuxRefusal);
        return kStatusUsage;
    }
    // The kind is the stub's (its subsystem): re-packing keeps it, and a
    // console launcher is not turned into a windowed one.
    if (o.windowed && info.kind == LauncherKind::LinuxElf) {
        PrintError(windowedLinux);
        return kStatusUsage;
    }
    if (o.windowed && info.subsystem != 2) {
        PrintError("--windowed: " + stubPath + " is a console launcher; start from the windowed stub (--target " +
                   std::string(info.pe32Plus ? "win64" : "win32") + " --windowed) or a launcher packed from it");
        return kStatusUsage;
    }
    // The key and its certificate are checked before anything is written.
    Signer signer;
    const bool signing = o.signing.Given();
    if (signing) {
        if (info.kind != LauncherKind::WindowsPe) {
            PrintError("signing: Windows launchers only; a Linux launcher carries no Authenticode signature");
            return kStatusUsage;
        }
        int status = kStatusUsage;
        if (!PrepareSigner(o.signing, &signer, &error, &status)) {
            PrintError(error);
            return status;
        }
    }
    WindowsIdentity identity;
    if (info.kind == LauncherKind::WindowsPe &&
        !PrepareIdentity(o.identity, info.resources, fs::path(o.output).filename().string(), &identity, &error)) {
        PrintError(error);
        return kStatusFailed;
    }

    // Every setting of the table: given, else for a new launcher the
    // builder's profile, else the stub's (or the configured launcher's).
    const bool newLauncher = IsUnconfiguredStub(info) && !o.stubDefaults;
    if (newLauncher && !given.count(kMainClass)) {
        PrintError(std::string("give --main-class or --main-jar: a new launcher has no main class of its own "
                               "(--stub-defaults takes the stub's sample class ") +
                   kShippedMainClass + ")");
        return kStatusUsage;
    }
    std::map<unsigned, std::string> settings;
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const unsigned id = kSettings[i].id;
        const auto g = given.find(id);
        if (g != given.end()) {
            settings[id] = g->second;
        } else if (newLauncher) {
            settings[id] = NewLauncherValue(id, info.kind);
        } else {
            const auto s = info.settings.find(id);
            settings[id] = s != info.settings.end() ? s->second : std::string();
        }
    }
    // Stop arguments ask for the stop invocation: System.exit would leave them
    // unused, unless --stop-by-exit says so itself.
    if (given.count(kServiceStopArgs) && !given[kServiceStopArgs].empty() && !given.count(kStopByExit))
        settings[kStopByExit] = "0";
    if (!o.mainJar.empty()) {
        ApplyManifest(o, manifest, info.kind, given.count(kMinJavaFeature) != 0, embeds, &settings);
        if (!CheckLength(settings, kClassPath, o.mainJar, &error) || !CheckLength(settings, kJvmOptions, o.mainJar, &error)) {
            PrintError(error);
            return kStatusUsage;
        }
    }
    // A later start is handed to the running instance only when one instance
    // runs: --forward-arguments 1 brings single instance with it, unless
    // --multiple-instances 1 is given as well.
    if (settings[kForwardArguments] == "1" && settings[kMultipleInstances] != "0" && given.count(kForwardArguments)) {
        if (given.count(kMultipleInstances)) {
            PrintError("--forward-arguments 1 needs --multiple-instances 0 (a later start is handed to the running "
                       "instance only when one instance runs): give --multiple-instances 0, or leave it out");
            return kStatusUsage;
        }
        settings[kMultipleInstances] = "0";
        PrintNote("--forward-arguments 1: the launcher runs a single instance (multiple-instances 0), which forwarding needs");
    }
    // A class path entry that names a file named before (the manifest's
    // Class-Path repeating --class-path) is kept once, in its first place.
    if (given.count(kClassPath) || !o.mainJar.empty()) settings[kClassPath] = WithoutDoubledEntries(settings[kClassPath], info.kind);
    if (const int status = CheckMainClass(o, mainClassSource, settings, embeds, info); status != kStatusOk) return status;
    if (!o.noArchive && !CheckArchiveNamesForLocation(embeds, Number(settings, kExtractLocation), &error)) {
        PrintError(error);
        return kStatusUsage;
    }
    if (const std::string note = LongExtractionPathNote(settings, embeds, info.kind); !note.empty()) PrintNote(note);

    // The output is written piece by piece: the embedded files are copied
    // from disk straight into it, never held in memory.
    OutputPlan archive;
    const uint8_t emptyArchive = 0;
    if (o.noArchive || (embeds.empty() && info.ArchiveBytes().empty())) {
        archive.Append(&emptyArchive, 1);
    } else if (!embeds.empty()) {
        if (!PlanArchive(embeds, &archive, &error, epoch)) {
            PrintError(error);
            return kStatusFailed;
        }
    } else {
        archive.AppendBorrowed(info.ArchiveBytes().data(), info.ArchiveBytes().size());
    }

    OutputPlan output;
    if (!PlanLauncher(stub, info, settings, archive, &output, &error, identity)) {
        PrintError(stubPath + ": " + error);
        return kStatusFailed;
    }
    // Signed, the launcher is written beside the output and signed into
    // place: the unsigned file never stands under the output's name.
    const std::string unsignedPath = signing ? TemporaryBeside(o.output, "unsigned") : o.output;
    // The bill of materials is read from what is written (the jars as
    // embedded); a Windows launcher then carries it as a resource, written
    // anew with it (before signing), and it goes beside the launcher once
    // the launcher stands in place.
    Sbom sbom;
    const bool carriesSbom = !o.sbom.empty() && info.kind == LauncherKind::WindowsPe;
    const std::string firstPath = carriesSbom ? TemporaryBeside(o.output, "sbom") : unsignedPath;
    if (!WritePlanAtomically(firstPath, output, &error)) {
        PrintError(error);
        return kStatusFailed;
    }
    if (!o.sbom.empty()) {
        const std::string name = fs::path(o.output).filename().string();
        sbom.subject = {"application", "artifact", "", name, "", "", "", "", "", {}};
        const bool read = AddLauncher(firstPath, name, &sbom, &error);
        if (carriesSbom) ::unlink(firstPath.c_str());
        if (!read) {
            if (signing && !carriesSbom) ::unlink(unsignedPath.c_str());
            PrintError("--sbom: " + error);
            return kStatusFailed;
        }
    }
    if (carriesSbom) {
        identity.sbom = SbomJson(sbom);
        OutputPlan carrying;
        if (!PlanLauncher(stub, info, settings, archive, &carrying, &error, identity) ||
            !WritePlanAtomically(unsignedPath, carrying, &error)) {
            PrintError(error);
            return kStatusFailed;
        }
    }
    if (signing && !SignIntoPlace(signer, unsignedPath, o.output, true, &error)) {
        PrintError(o.output + ": " + error + "; nothing was written");
        return kStatusFailed;
    }
    if (!o.sbom.empty() && !WriteSbom(o.sbom, sbom, &error)) {
        PrintError("--sbom: " + error);
        return kStatusFailed;
    }
    const std::string embedded = std::to_string(embeds.size()) + (embeds.size() == 1 ? " file" : " files") + " embedded";
    if (report)
        std::printf("%s: wrote %s (%zu setting%s given, %s)\n", kToolName, o.output.c_str(), given.size(),
                    given.size() == 1 ? "" : "s",
                    o.noArchive ? "no archive" : !embeds.empty() ? embedded.c_str() : "archive kept from the stub");
    if (signing && report) std::printf("%s: signed %s (%s)\n", kToolName, o.output.c_str(), signer.subject.c_str());
    if (info.signatureSize != 0 && !signing)
        PrintError("note: " + stubPath + " was signed; " + o.output +
                   " carries no signature (the old one would not match it): sign it again");
    return kStatusOk;
}

// Fixed text that repeats values kept elsewhere, such as the search order 056789, the id 1200 and
// the exit statuses, so it has to be edited along with them. The [default: ...] texts it refers to
// are computed by DefaultsHelp.
constexpr const char* kBuildFooter =
    "A new launcher (written from a stub as shipped) starts from the builder's defaults, shown above as\n"
    "[default: ...]: output on the console, no arguments or VM options of its own, the class path only from\n"
    "what is given and embedded, the installed runtimes found. --stub-defaults takes every setting not given\n"
    "from the stub instead. Re-packing a configured launcher (--stub) keeps its values.\n"
    "Without --embed the stub's embedded archive is kept as it is (re-packing keeps the files already\n"
    "embedded); --no-archive writes an empty archive. --set 1200=TEXT stores TEXT as it is, --main-class NAME\n"
    "stores NAME scrambled. A setting may be given only once (by name or by --set).\n"
    "--embed FILE=NAME: an argument that names an existing file as a whole is a FILE even if it holds '=';\n"
    "otherwise it is split at its last '='.\n"
    "--main-jar FILE: Main-Class, Class-Path, Add-Opens, Add-Exports and Enable-Native-Access of its manifest\n"
    "apply as `java -jar` applies them; the jar is embedded, or with --main-jar-path PATH expected at PATH.\n"
    "--config FILE: the same options in a TOML (*.toml) or INI file, keys named as the options; the command\n"
    "line overrides the file. Relative file names in the file are taken from the file's folder.\n"
    "Numbers, flags (1 or 0) and --min-java-version (hexadecimal) are checked wherever they are given.\n"
    "Windows identity: --icon replaces every icon of the stub; version fields not given keep those of a\n"
    "launcher packed before; the PE time stamp is the stub's, or SOURCE_DATE_EPOCH when that is set.\n"
    "Where a launcher looks for Java, in the order of a new launcher (--search-order 056789; shipped 01234);\n"
    "the first place that holds a suitable runtime ends the search:\n"
    "  0  the configured runtime libraries (--jvm-path), relative to the executable\n"
    "  5  JAVA_HOME: its jre\\bin\\client\\jvm.dll (Linux lib/server/libjvm.so), else the JDK layouts of 6-9\n"
    "  6  registry: the JavaSoft keys of Java 9 and later        7  registry: the vendors' keys\n"
    "  8  the keys of 6 and 7 under HKEY_CURRENT_USER\n"
    "  9  well-known folders (Windows: %ProgramFiles%\\Java, ...; Linux: /usr/lib/jvm, the java on PATH,\n"
    "     /opt/java, ~/.sdkman); new launchers take the system's choice first (--system-java-first 1:\n"
    "     default-java, then the java on PATH) unless the version limits exclude it\n"
    "  1-4  the registry keys of Java 1.x (the shipped order)\n"
    "Within one of 6-9 the highest version wins, among the runtimes nobody chose.\n"
    "Exit status: 0 done, 1 a file could not be read or written or is not a valid launcher, 2 usage error.";

// An empty value appears as the bare word empty, which cannot be mixed up with a value spelled
// that way, since that one has quotes.
std::string Quoted(const std::string& text) { return text.empty() ? "empty" : "\"" + Printable(text) + "\""; }

// "[default: X]" for a setting's help, with the stub's value when it differs.
std::string DefaultsHelp(const SettingDef& def) {
    auto shown = [&](LauncherKind kind, bool stub) {
        const std::string v = stub ? StubValue(def.id, kind) : NewLauncherValue(def.id, kind);
        return def.kind == SettingKind::Scrambled ? (stub ? std::string(kShippedMainClass) : std::string("none, required"))
                                                  : Quoted(v);
    };
    std::string text = " [default: " + shown(LauncherKind::WindowsPe, false);
    if (shown(LauncherKind::LinuxElf, false) != shown(LauncherKind::WindowsPe, false))
        text += ", Linux " + shown(LauncherKind::LinuxElf, false);
    if (shown(LauncherKind::WindowsPe, true) != shown(LauncherKind::WindowsPe, false)) {
        text += "; --stub-defaults: " + shown(LauncherKind::WindowsPe, true);
        if (shown(LauncherKind::LinuxElf, true) != shown(LauncherKind::WindowsPe, true))
            text += ", Linux " + shown(LauncherKind::LinuxElf, true);
    }
    return text + "]";
}

}  // namespace

int ParseBuild(int argc, char** argv, BuildOptions& o) {
    CLI::App app("Writes settings and embedded files into a Kelvora launcher.", std::string(kToolName) + " build");
    app.footer(kBuildFooter);
    app.add_option("--target", o.target, "the stub shipped beside kelvora-pack: win32, win64 or linux")
        ->transform(CLI::IsMember({"win32", "win64", "linux"}, CLI::ignore_case));
    app.add_option("-o,--output", o.output, "the launcher to write (required)");
    app.add_option("--stub", o.stub, "any launcher to start from, configured ones too");
    app.add_option("--config", o.config, "FILE: read options from a TOML (*.toml) or INI file (keys are option names)")
        ->type_name("FILE");
    app.add_flag("--windowed", o.windowed,
                 "Windows: start from the windowed stub (no console window; messages in a message box, Java's "
                 "output in a per-user log); with --stub, the stub must be a windowed launcher");
    app.add_flag("--stub-defaults", o.stubDefaults,
                 "settings not given keep the stub's shipped values instead of the new-launcher defaults");
    app.add_option("--main-jar", o.mainJar,
                   "FILE: the application's jar; its manifest gives the main class, Class-Path and module options")
        ->type_name("FILE");
    app.add_option("--main-jar-path", o.mainJarPath,
                   "PATH: do not embed the main jar; the launcher finds it at PATH (relative to the executable)")
        ->type_name("PATH");
    app.add_option("--set", o.sets,
                   "ID=TEXT: set the setting with that id (a multiple of 16, " + std::to_string(kFirstSettingId) +
                       ".." + std::to_string(kLastSettingId) + ")")
        ->type_name("ID=TEXT")
        ->check(CLI::Validator(
            [](std::string& argument) {
                std::string why;
                return CheckSetArgument(argument, &why) ? std::string() : argument.substr(0, argument.find('=')) + ": " + why;
            },
            "", "setting value"));
    app.add_option("--embed", o.embeds, "FILE[=NAME]: add FILE to the embedded archive (as NAME)")
        ->type_name("FILE[=NAME]");
    app.add_flag("--no-archive", o.noArchive, "write an empty archive")->excludes("--embed");
    const char* identity = "Windows identity";
    IdentityOptions& id = o.identity;
    app.add_option("--icon", id.icon, "FILE.ico: the program's icon (every size in the file)")->group(identity)->type_name("FILE");
    app.add_option("--file-version", id.fileVersion, "the file version: one to four numbers up to 65535, such as 1.2.3.4")
        ->group(identity)->type_name("N.N.N.N");
    app.add_option("--product-version", id.productVersion, "the product version (default: the file version)")
        ->group(identity)->type_name("N.N.N.N");
    app.add_option("--company", id.company, "the company name")->group(identity)->type_name("TEXT");
    app.add_option("--product-name", id.productName, "the product name")->group(identity)->type_name("TEXT");
    app.add_option("--file-description", id.fileDescription, "the file description Windows shows")->group(identity)->type_name("TEXT");
    app.add_option("--copyright", id.copyright, "the copyright notice")->group(identity)->type_name("TEXT");
    app.add_option("--original-filename", id.originalFilename, "the original file name (default: the output's file name)")
        ->group(identity)->type_name("TEXT");
    app.add_option("--internal-name", id.internalName, "the internal name")->group(identity)->type_name("TEXT");
    app.add_option("--manifest", id.manifest, "FILE: the application manifest to use instead of the stub's")
        ->group(identity)->type_name("FILE");
    app.add_option("--execution-level", id.executionLevel, "the manifest's requested execution level")
        ->group(identity)
        ->check(CLI::IsMember({"asInvoker", "highestAvailable", "requireAdministrator"}));
    AddSigningOptions(app, &o.signing);
    AddSbomOption(app, &o.sbom);
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingDef& def = kSettings[i];
        std::string help = std::to_string(def.id) + ": " + def.summary;
        if (def.kind == SettingKind::Scrambled) help = std::to_string(def.id) + ": the Java main class, dotted (stored scrambled)";
        if (def.kind == SettingKind::Message) help = std::to_string(def.id) + ":";
        help += DefaultsHelp(def);
        const char* group = def.kind == SettingKind::Message ? "Messages" : "Settings";
        app.add_option(std::string("--") + def.name, o.named[i], help)
            ->group(group)
            ->type_name("TEXT")
            ->check(CLI::Validator(
                [&def](std::string& value) {
                    std::string why;
                    return CheckSettingValue(def, value, &why) ? std::string() : why;
                },
                "", "setting value"));
    }
    app.allow_extras();
    if (const int status = ParseCommand(app, argc, argv, "build"); status >= 0) return status;
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
        PrintError(UnknownArgument(app, extras, "build"));
        return kStatusUsage;
    }
    if (!o.config.empty()) {
        std::vector<ConfigEntry> entries;
        std::string error;
        std::map<std::string, ConfigValue> values = {
            {"stub", ConfigValue::InputFile},     {"main-jar", ConfigValue::InputFile}, {"icon", ConfigValue::InputFile},
            {"manifest", ConfigValue::InputFile}, {"output", ConfigValue::OutputFile}, {"embed", ConfigValue::EmbedFile},
            {"sign-pkcs12", ConfigValue::InputFile}, {"sign-cert", ConfigValue::InputFile}, {"sbom", ConfigValue::OutputFile},
        };
        for (std::size_t i = 0; i < kSettingCount; ++i) {
            const SettingDef& def = kSettings[i];
            if (def.kind == SettingKind::Number) values[def.name] = ConfigValue::Number;
            if (def.kind == SettingKind::Flag) values[def.name] = ConfigValue::Flag;
            if (def.kind == SettingKind::Hex) values[def.name] = ConfigValue::Hex;
        }
        if (!ReadConfigFile(o.config, &entries, &error) || !ApplyConfig(app, o.config, entries, values, &error)) {
            PrintError(error);
            return kStatusUsage;
        }
    }
    return -1;
}

int RunBuild(int argc, char** argv, const char* argv0, bool report) {
    BuildOptions o;
    // A status of 0 ends the command as well; it takes a negative one to reach DoBuild.
    if (const int status = ParseBuild(argc, argv, o); status >= 0) return status;
    return DoBuild(o, argv0, report);
}

}  // namespace kv::pack
