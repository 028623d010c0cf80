// What `build` makes of its options: the settings given, checked and stored
// as the launcher reads them; the main jar's manifest applied to them; the
// stub matched to the target.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/archive_writer.h"
#include "common/settings_table.h"
#include "inputs/jar_manifest.h"
#include "model/launcher_file.h"
#include "supply/signing.h"
#include "windows/identity.h"

namespace kv::pack {

struct BuildOptions {
    std::string target;
    std::string output;
    std::string stub;
    std::string config;
    std::vector<std::string> sets;
    std::vector<std::string> embeds;
    bool noArchive = false;
    bool stubDefaults = false;
    bool windowed = false;
    std::string mainJar;
    std::string mainJarPath;
    IdentityOptions identity;
    SigningOptions signing;
    std::string sbom;  // --sbom FILE
    std::vector<std::optional<std::string>> named = std::vector<std::optional<std::string>>(kSettingCount);
};

// Checks a Java class name (dotted); the message starts with `source`.
bool CheckClassName(const std::string& name, const std::string& source, std::string* error);

// Whether `text` is a value the builder writes for the setting: for Number
// settings a decimal whole number within the setting's range, for Flag
// settings 1 or 0, for Hex settings one to eight hexadecimal digits with or
// without 0x. Other kinds take any text. `why` says what was wrong and what
// is accepted; it starts with the quoted value.
bool CheckSettingValue(const SettingDef& def, const std::string& text, std::string* why);

// The same for an `ID=TEXT` argument of --set; an id that names no setting
// passes here (CollectSettings says what is wrong with it).
bool CheckSetArgument(const std::string& argument, std::string* why);

// The settings given on the command line, by id, as stored texts.
bool CollectSettings(const BuildOptions& o, std::map<unsigned, std::string>* given, std::string* error);

// Whether a stub is of the target (win32, win64, linux; any when empty).
bool StubMatchesTarget(const LauncherInfo& info, const std::string& target);

// A Number setting as the launcher reads it (0 when absent).
int Number(const std::map<unsigned, std::string>& settings, unsigned id);

// What the main jar's manifest adds to the settings (class path, module
// options), with a note for each part it leaves out.
void ApplyManifest(const BuildOptions& o, const JarManifest& m, LauncherKind kind, bool minGiven,
                   const std::vector<EmbedRequest>& embeds, std::map<unsigned, std::string>* settings);

// A class path with each entry that names a file named before left out:
// entries are compared with '/' and '\' taken as one and a trailing
// separator dropped, for Windows targets also without regard to case. The
// first place wins; the rest (empty entries, the trailing ';') is kept as
// written.
std::string WithoutDoubledEntries(const std::string& classPath, LauncherKind kind);

// Where the builder looked for the main class: the embedded jars (the main
// jar among them), the main jar where it is referenced, and the class path
// entries found beside the output (as the launcher takes them beside the
// executable); a folder entry is searched for the class file and the jars in it.
struct MainClassSearch {
    bool found = false;
    std::vector<std::string> searched;  // the jars and folders looked into
    std::vector<std::string> unseen;    // what the launcher may find that could not be looked into, with why
};
MainClassSearch SearchMainClass(const std::string& className, const BuildOptions& o,
                                const std::map<unsigned, std::string>& settings, const std::vector<EmbedRequest>& embeds,
                                bool archiveKept, LauncherKind kind);

// Windows: a note when an embedded file's extracted path would pass 259
// characters in a typical place (a user's temporary folder, or a folder below
// Program Files), where programs that keep to the classic path limit fail;
// "" when it fits or nothing is embedded.
std::string LongExtractionPathNote(const std::map<unsigned, std::string>& settings,
                                   const std::vector<EmbedRequest>& embeds, LauncherKind kind);

// Fails, naming the setting and `why`, when a setting would pass 65535 UTF-16 units.
bool CheckLength(const std::map<unsigned, std::string>& settings, unsigned id, const std::string& why, std::string* error);

}  // namespace kv::pack
