/*
 * Turns an image folder into a container image archive in two stages. PlanOci checks the options,
 * reads the launcher and runtime, finds the system libraries they need and fills an OciPlan with
 * tar entries grouped by layer. AddApplicationFile and SetSource can then change those entries.
 * WriteOciArchive packs the layers, writes the JSON that refers to them by digest, and puts it all
 * into one tar held in memory. It does not check the options again, so it must get the ones
 * PlanOci accepted.
 */
#include "oci_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "base/archive_writer.h"
#include "base/bytes.h"
#include "base/compress.h"
#include "base/digest.h"
#include "base/json_text.h"
#include "base/programs.h"
#include "base/text.h"
#include "image/elf_needs.h"
#include "image/image_folder.h"
#include "image/oci_fonts.h"
#include "image/runtime_folder.h"
#include "model/launcher_file.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Without a leading slash, as tar entry names are relative; the configuration puts the slash in
// front.
constexpr const char* kAppFolder = "app";  // the image folder's place: /app
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonString(items[i]);
    return out + "]";
}

// gmtime_r gives UTC, which the closing Z states whatever the machine's time zone: 0 becomes
// "1970-01-01T00:00:00Z".
std::string Iso8601(long long epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Splits at the first '=', so "A=b=c" gives key "A" and value "b=c"; an empty value is allowed, an
// empty key is not. Control characters are refused in both parts. The stricter name rule applies
// only with envName, so a label key may hold dots.
bool KeyValue(const std::string& text, bool envName, std::string* key, std::string* value) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *key = text.substr(0, eq);
    *value = text.substr(eq + 1);
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    if (!envName) return true;
    if (!(std::isalpha(static_cast<unsigned char>((*key)[0])) || (*key)[0] == '_')) return false;
    for (char c : *key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// The layers' entries: folders first (each once per layer), then files, by name.
class LayerBuilder {
public:
    explicit LayerBuilder(long long epoch) : epoch_(epoch) {}
    void Folder(const std::string& name, unsigned mode = 0755, unsigned uid = 0, const std::string& user = "root") {
        // Parents come first, so a folder's entry always follows those of the folders above it.
        // Parents calls Folder with ever shorter names, which ends the recursion.
        Parents(name);
        // The first call for a name decides its mode and owner. A folder that needs others than
        // 0755 and root must therefore be added before anything inside it.
        if (!folders_.insert(name).second) return;
        TarEntry e;
        e.kind = TarEntry::Kind::Folder;
        e.name = name;
        e.mode = mode;
        e.uid = e.gid = uid;
        e.uname = e.gname = user;
        e.mtime = epoch_;
        entries_.push_back(e);
    }
    // Callers give either `source`, a file on disk, or `data`, the content itself, and leave the
    // other empty.
    void File(const std::string& name, const std::string& source, const std::string& data, unsigned mode) {
        Parents(name);
        TarEntry e;
        e.name = name;
        e.source = source;
        e.data = data;
        e.mode = mode;
        e.mtime = epoch_;
        entries_.push_back(e);
    }
    void Link(const std::string& name, const std::string& target) {
        Parents(name);
        TarEntry e;
        e.kind = TarEntry::Kind::Link;
        e.name = name;
        e.linkTarget = target;
        e.mode = 0777;
        e.mtime = epoch_;
        entries_.push_back(e);
    }
    std::vector<TarEntry> Take() {
        // A name sorts before any longer name it begins, so "app" comes before "app/lib" and
        // folders still precede their contents. The order no longer depends on the order of the
        // calls.
        std::stable_sort(entries_.begin(), entries_.end(), [](const TarEntry& a, const TarEntry& b) { return a.name < b.name; });
        return std::move(entries_);
    }

private:
    void Parents(const std::string& name) {
        // For "usr/share/doc" this adds "usr" and "usr/share"; the full name itself is left to the
        // caller.
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            Folder(name.substr(0, slash));
    }
    long long epoch_;
    std::set<std::string> folders_;
    std::vector<TarEntry> entries_;
};

// The Debian package that holds `path` on the machine (or the sysroot), and
// its version; empty when dpkg knows none.
void OwningPackage(const std::string& sysroot, const std::string& path, std::string* package, std::string* version) {
    const std::string dpkgQuery = FindProgram("dpkg-query");
    package->clear();
    version->clear();
    // Without dpkg-query both results stay empty, and the caller lists the file with "-" for
    // package and version.
    if (dpkgQuery.empty()) return;
    std::vector<std::string> base = {dpkgQuery};
    if (!sysroot.empty()) base.insert(base.end(), {"--admindir", sysroot + "/var/lib/dpkg"});
    // merged /usr: dpkg may know the file under either name.
    std::vector<std::string> names = {path};
    // substr(4) drops "/usr", so "/usr/lib/x" is also tried as "/lib/x"; any other path is also
    // tried with "/usr" in front.
    if (path.rfind("/usr/", 0) == 0) names.push_back(path.substr(4));
    else names.push_back("/usr" + path);
    for (const std::string& name : names) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), {"-S", name});
        std::string said, error;
        if (RunProgram(argv, "/", &error, &said) != 0) continue;
        // The answer has the form "libc6:amd64: /lib/...". Searching for a colon and a space skips
        // the colon before the architecture, so the package is "libc6:amd64".
        const std::size_t colon = said.find(": ");
        if (colon == std::string::npos) continue;
        *package = said.substr(0, colon);
        // A path shared by several packages is answered with a comma-separated list; the first one
        // stands for it.
        if (package->find(',') != std::string::npos) package->erase(package->find(','));
        std::vector<std::string> v = base;
        v.insert(v.end(), {"-W", "-f", "${Version}", *package});
        // The exit status is not looked at: when the query gives nothing, the version stays empty
        // and is listed as "-".
        RunProgram(v, "/", &error, version);
        return;
    }
}

}  // namespace

// Expects a path relative to the runtime folder. "lib/libjsound.so" gives Sound, while
// "lib/server/libjvm.so" is in no group and gives None. Only the file name is looked up, so a
// folder below lib/ makes no difference.
DesktopPart DesktopLibrary(const std::string& runtimePath) {
    static const std::map<std::string, DesktopPart> kDesktop = {
        {"libawt_xawt.so", DesktopPart::Display}, {"libjawt.so", DesktopPart::Display},
        {"libsplashscreen.so", DesktopPart::Display}, {"libfontmanager.so", DesktopPart::Fonts},
        {"libjsound.so", DesktopPart::Sound}};
    if (runtimePath.rfind("lib/", 0) != 0) return DesktopPart::None;
    const auto it = kDesktop.find(fs::path(runtimePath).filename().string());
    return it == kDesktop.end() ? DesktopPart::None : it->second;
}

// The name goes into colon-separated account lines and into the home path, so ':', '/' and line
// breaks must not pass. The explicit ranges keep the test independent of the locale.
bool OciUserAllowed(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

// Fills the plan in order: options, launcher and runtime, the folder's entries, the system
// libraries, then the layers. *status is 2 for a refused option, 1 for trouble with the image, the
// runtime or the system files, and 0 on success. On failure the plan may be partly filled and is
// not to be used.
bool PlanOci(const OciOptions& o, OciPlan* plan, std::string* error, int* status) {
    *plan = OciPlan{};
    *status = 2;
    auto refuse = [&](int s, const std::string& text) {
        *status = s;
        return Fail(error, text);
    };
    if (!OciUserAllowed(o.user))
        return refuse(2, "--user \"" + o.user + "\": a plain account name (lower-case letters, digits, '_' and '-', "
                                                "a letter or '_' first, at most 32 characters)");
    // The upper bound is the largest signed 32-bit number.
    if (o.uid == 0 || o.uid > 2147483647u) return refuse(2, "--uid " + std::to_string(o.uid) + ": a user id other than root's 0");
    std::string key, value;
    for (const std::string& e : o.env)
        if (!KeyValue(e, true, &key, &value)) return refuse(2, "--env \"" + e + "\": NAME=VALUE, the name letters, digits and '_'");
    for (const std::string& l : o.labels)
        if (!KeyValue(l, false, &key, &value)) return refuse(2, "--label \"" + l + "\": KEY=VALUE");
    for (const std::string& p : o.ports) {
        const std::size_t slash = p.find('/');
        const std::string number = p.substr(0, slash), proto = slash == std::string::npos ? "tcp" : p.substr(slash + 1);
        // "8080/udp" splits into "8080" and "udp"; "8080" alone means tcp. At most five digits are
        // let through before std::stoul is called, so it can neither throw nor overflow.
        const bool digits = !number.empty() && number.size() <= 5 && number.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoul(number) == 0 || std::stoul(number) > 65535 || (proto != "tcp" && proto != "udp"))
            return refuse(2, "--port \"" + p + "\": a port 1-65535, optionally /tcp or /udp");
    }

    if (!ReadImageMarker(o.image, &plan->launcher))
        return refuse(1, "--image " + o.image + ": not an image written by kelvora-pack image (no " + kImageMarker + " in it)");
    const std::string launcherPath = o.image + "/" + plan->launcher;
    InputFile file;
    LauncherInfo info;
    if (!ReadInputFile(launcherPath, &file, error)) return refuse(1, *error);
    if (!ReadLauncher(file.bytes(), &info, error, false)) return refuse(1, launcherPath + ": " + *error);
    if (info.kind != LauncherKind::LinuxElf)
        return refuse(1, o.image + ": an image of a Windows launcher; a container image runs a Linux one "
                                   "(kelvora-pack image --target linux)");
    // 62 and 183 are the ELF machine numbers of x86-64 and AArch64; the names on the right are the
    // ones container platforms use.
    plan->arch = info.machine == 62 ? "amd64" : info.machine == 183 ? "arm64" : "";
    if (plan->arch.empty()) return refuse(1, launcherPath + ": a launcher for ELF machine " + std::to_string(info.machine) +
                                                 ", which has no container architecture here (amd64, arm64)");
    RuntimeFacts runtime;
    const std::string runtimeDir = o.image + "/" + kImageRuntime;
    if (!ReadRuntimeFolder(runtimeDir, &runtime, error)) return refuse(1, *error);
    // The library search below is made for info.machine alone, so launcher and runtime have to
    // agree on it.
    if (runtime.header.format != BinaryFormat::Elf || runtime.header.machine != info.machine)
        return refuse(1, runtimeDir + ": a runtime for " + std::string(DescribeMachine(runtime.header)) +
                             " machines, the launcher is for another; build the image with a runtime of the launcher's machine");
    if (!o.sysroot.empty() && !fs::is_directory(o.sysroot)) return refuse(1, "--sysroot " + o.sysroot + ": not a folder");

    // The default tag comes from the launcher's name, so this check has to wait until the marker
    // is read. A launcher named "App" needs an explicit --tag, as capitals are refused in the name
    // part.
    plan->tag = o.tag.empty() ? plan->launcher + ":latest" : o.tag;
    if (plan->tag.find(':') == std::string::npos) plan->tag += ":latest";
    {
        // The last colon separates the two: "team/app:1.2" gives "team/app" and "1.2". A further
        // colon would stay in the name part and is refused there.
        const std::string name = plan->tag.substr(0, plan->tag.rfind(':')), tag = plan->tag.substr(plan->tag.rfind(':') + 1);
        bool ok = !name.empty() && !tag.empty() && tag.size() <= 128;
        for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/');
        for (char c : tag) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
        if (!ok) return refuse(2, "--tag \"" + plan->tag + "\": NAME[:TAG], the name lower-case letters, digits and \"._-/\"");
    }

    // The image folder's entries, and its ELF files.
    std::vector<std::pair<std::string, fs::directory_entry>> entries;
    std::error_code ec;
    // The iterator does not descend into linked folders, so a link to a folder becomes one entry.
    // An error also ends the loop, which is why `ec` is tested after it.
    for (auto it = fs::recursive_directory_iterator(o.image, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(o.image).generic_string();
        if (rel == kImageMarker) continue;
        entries.push_back({rel, *it});
    }
    if (ec) return refuse(1, "cannot read " + o.image + ": " + ec.message());
    // Traversal order is unspecified; sorting makes the plan, its notes and its lists come out the
    // same for the same folder.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The runtime's desktop libraries stay out unless asked for: neither
    // their files nor the system libraries only they need.
    const std::string runtimePrefix = std::string(kImageRuntime) + "/";
    bool fontRenderer = false;
    for (const auto& e : entries)
        fontRenderer = fontRenderer || (e.first.rfind(runtimePrefix, 0) == 0 &&
                                        DesktopLibrary(e.first.substr(runtimePrefix.size())) == DesktopPart::Fonts);
    if (o.withFonts && !fontRenderer)
        return refuse(2, "--with-fonts: the image's runtime draws no text (it has no lib/libfontmanager.so: no java.desktop)");
    // --with-display brings the fonts too, but only for a runtime that has the font renderer.
    // Without one, --with-display goes on without fonts, where --with-fonts was refused above.
    const bool fonts = (o.withFonts || o.withDisplay) && fontRenderer;
    std::erase_if(entries, [&](const auto& e) {
        const DesktopPart part = e.first.rfind(runtimePrefix, 0) == 0 ? DesktopLibrary(e.first.substr(runtimePrefix.size()))
                                                                       : DesktopPart::None;
        // Display and sound libraries stay only with --with-display; the font renderer stays with
        // either option.
        const bool kept = part == DesktopPart::None || o.withDisplay || (part == DesktopPart::Fonts && fonts);
        if (!kept) plan->leftOut.push_back(e.first);
        return !kept;
    });
    std::string names;
    for (const std::string& name : plan->leftOut) names += (names.empty() ? "" : ", ") + name;
    if (!names.empty())
        plan->notes.push_back("left out the runtime's desktop libraries (a container has no display nor sound device): " + names +
                              "; --with-fonts keeps the font renderer and adds fonts, --with-display keeps them all");
    std::vector<std::string> programs, own;
    for (const auto& [rel, entry] : entries) {
        // is_regular_file follows links, so links are excluded separately; the file behind a link
        // inside the image is read under its own name.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        ElfNeeds needs;
        if (!ReadElfNeeds(entry.path().string(), &needs, error)) return refuse(1, *error);
        if (!needs.elf) continue;
        programs.push_back(entry.path().string());
        // Bare file names, since the needs of ELF files name libraries that way; what is listed
        // here is not searched for in the system.
        own.push_back(entry.path().filename().string());
    }
    std::vector<SystemLibrary> libraries;
    std::vector<std::string> loaded, fontFiles;
    if (fonts) {
        loaded.push_back(kFontconfigLibrary);
        if (!FontFiles(o.sysroot, &fontFiles, error)) return refuse(1, *error);
    }
    if (!SystemLibraryClosure(programs, loaded, own, o.sysroot, info.machine, &libraries, error)) return refuse(1, *error);

    // Layer 1: the system: accounts, /tmp, the home, the libraries with
    // their packages' copyright files and a list of them.
    LayerBuilder system(o.epoch);
    const std::string home = "home/" + o.user;
    const std::string uid = std::to_string(o.uid);
    system.Folder("etc");
    // User "app" with uid 1000 gives "app:x:1000:1000:app:/home/app:/usr/sbin/nologin". The group
    // takes the same number, as does the User field in WriteOciArchive.
    system.File("etc/passwd", "", "root:x:0:0:root:/root:/usr/sbin/nologin\n" + o.user + ":x:" + uid + ":" + uid + ":" +
                                      o.user + ":/" + home + ":/usr/sbin/nologin\n", 0644);
    system.File("etc/group", "", "root:x:0:\n" + o.user + ":x:" + uid + ":\n", 0644);
    // Tells the C library to look up accounts in the files above, and hosts in the hosts file
    // first and then by DNS.
    system.File("etc/nsswitch.conf", "", "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n", 0644);
    // World-writable with the sticky bit, so that users can remove only their own files.
    system.Folder("tmp", 01777);
    system.Folder("root", 0700);
    system.Folder("home");
    // Added before .cache: otherwise .cache would create the home as a parent, owned by root with
    // mode 0755, and the user could not write to it.
    system.Folder(home, 0700, o.uid, o.user);
    system.Folder(home + "/.cache", 0700, o.uid, o.user);
    std::map<std::string, std::string> packages;  // package -> version
    std::string list = "# The system libraries (and fonts) of this image: path, Debian package, version.\n";
    std::map<std::string, std::string> copied;  // source -> its first path in the image
    // A system file at `path` in the image, listed with its package.
    auto systemFile = [&](const std::string& path, const std::string& source) {
        // One file at two paths (the loader as PT_INTERP names it and as
        // libjvm.so needs it) is copied once and linked, as Debian does.
        if (const auto first = copied.find(source); first != copied.end()) {
            // The key is the resolved source, so two paths that lead to one file meet here. The
            // tar name loses its leading slash, while the link target keeps it and is absolute in
            // the container.
            system.Link(path.substr(1), first->second);
        } else {
            struct stat st {};
            ::stat(source.c_str(), &st);
            // Only the execute bits of the source count, so other differences in its permissions
            // do not change the layer.
            system.File(path.substr(1), source, "", (st.st_mode & 0111) ? 0755 : 0644);
            copied[source] = path;
        }
        std::string package, version;
        OwningPackage(o.sysroot, path, &package, &version);
        list += path + " " + (package.empty() ? "-" : package) + " " + (version.empty() ? "-" : version) + "\n";
        if (!package.empty()) packages[package] = version;
        else plan->notes.push_back(path + ": no Debian package holds it; its license is not listed in the image");
    };
    for (const SystemLibrary& lib : libraries) systemFile(lib.path, lib.source);
    // Text: fontconfig (in the closure above) with a configuration of the
    // image's own, and the fonts.
    if (fonts) {
        system.File("etc/fonts/fonts.conf", "", FontconfigConfiguration(), 0644);
        // canonical resolves links, so two font paths that lead to one file become one copy and a
        // link. The path listed in the image stays the one dpkg gave.
        for (const std::string& font : fontFiles) systemFile(font, fs::canonical(o.sysroot + font, ec).string());
    }
    for (const auto& [package, version] : packages) {
        // Documentation folders carry no architecture: "libc6:amd64" is looked up as "libc6".
        const std::string bare = package.substr(0, package.find(':'));
        const std::string copyright = o.sysroot + "/usr/share/doc/" + bare + "/copyright";
        if (fs::is_regular_file(copyright)) system.File("usr/share/doc/" + bare + "/copyright", copyright, "", 0644);
        else plan->notes.push_back(package + ": no copyright file in /usr/share/doc/" + bare);
    }
    system.File("usr/share/doc/kelvora-image/libraries", "", list, 0644);
    for (const auto& [package, version] : packages) plan->packages.push_back({package, version});
    plan->layers.push_back({"kelvora-pack oci: system libraries and accounts", system.Take()});

    // Layers 2-4: the runtime, the application, the launcher.
    LayerBuilder runtimeLayer(o.epoch), appLayer(o.epoch), launcherLayer(o.epoch);
    // The builders are separate, so each layer that gets an entry also holds its own "app" folder.
    // As layers are named by their content, a changed jar leaves the runtime layer's digest as it
    // was.
    for (const auto& [rel, entry] : entries) {
        const std::string name = std::string(kAppFolder) + "/" + rel;
        // The runtime test needs the folder itself or the slash after it, so a sibling such as
        // "runtime-notes" goes to the application layer.
        LayerBuilder& layer = rel == plan->launcher ? launcherLayer
                              : rel == kImageRuntime || rel.rfind(std::string(kImageRuntime) + "/", 0) == 0 ? runtimeLayer
                                                                                                             : appLayer;
        // Links are tested first, because is_directory and is_regular_file would follow them and
        // store the target's kind.
        if (entry.is_symlink()) {
            layer.Link(name, fs::read_symlink(entry.path(), ec).string());
        } else if (entry.is_directory()) {
            layer.Folder(name);
        } else if (entry.is_regular_file()) {
            struct stat st {};
            ::stat(entry.path().c_str(), &st);
            layer.File(name, entry.path().string(), "", (st.st_mode & 0111) ? 0755 : 0644);
            if (&layer == &runtimeLayer) {
                ElfNeeds needs;
                // Only ELF files of the runtime are listed, by their tar names such as
                // "app/runtime/lib/...", the form that SetSource compares with.
                if (ReadElfNeeds(entry.path().string(), &needs, error) && needs.elf) plan->strips.push_back(name);
            }
        }
    }
    // An image whose jars are embedded has no application layer.
    plan->layers.push_back({"kelvora-pack oci: the Java runtime", runtimeLayer.Take()});
    std::vector<TarEntry> application = appLayer.Take();
    if (!application.empty()) plan->layers.push_back({"kelvora-pack oci: the application", std::move(application)});
    plan->layers.push_back({"kelvora-pack oci: the launcher", launcherLayer.Take()});
    *status = 0;
    return true;
}

// Finds the application layer by its createdBy text, which must stay equal to the one in PlanOci.
// The plan must already have its layers, as the insertion point is counted back from the last one.
void AddApplicationFile(OciPlan* plan, const std::string& name, const std::string& data, long long epoch) {
    const std::string application = "kelvora-pack oci: the application";
    auto it = std::find_if(plan->layers.begin(), plan->layers.end(), [&](const OciLayer& l) { return l.createdBy == application; });
    // PlanOci puts the launcher's layer last, so inserting before the last keeps the order
    // runtime, application, launcher.
    if (it == plan->layers.end()) it = plan->layers.insert(plan->layers.end() - 1, OciLayer{application, {}});
    TarEntry e;
    e.name = std::string(kAppFolder) + "/" + name;
    e.data = data;
    e.mode = 0644;
    e.mtime = epoch;
    // Only a layer made just now is empty and needs the "app" folder; one from PlanOci has it
    // already. Folders inside `name` get no entries.
    if (it->entries.empty()) {
        TarEntry folder;
        folder.kind = TarEntry::Kind::Folder;
        folder.name = kAppFolder;
        folder.mode = 0755;
        folder.mtime = epoch;
        it->entries.push_back(folder);
    }
    it->entries.push_back(e);
    // Restores the name order that LayerBuilder gave the entries.
    std::stable_sort(it->entries.begin(), it->entries.end(), [](const TarEntry& a, const TarEntry& b) { return a.name < b.name; });
}

// Exchanges the file an entry is read from and leaves its name, mode and time alone. A name that
// matches nothing changes nothing.
void SetSource(OciPlan* plan, const std::string& name, const std::string& source) {
    for (OciLayer& layer : plan->layers)
        for (TarEntry& e : layer.entries)
            if (e.name == name) e.source = source;
}

// Works from the inside out, because each document holds the digest of the one before: layers,
// configuration, manifest, index. *digest is that of the manifest. The layers, the blobs and the
// finished archive are all in memory at once.
bool WriteOciArchive(const OciOptions& o, const OciPlan& plan, std::string* archive, std::string* digest, std::string* error) {
    struct Blob {
        std::string hex, bytes;
    };
    std::vector<Blob> blobs;
    // Returns a copy, as a reference into `blobs` would dangle when a later push_back moves the
    // elements.
    auto blob = [&](std::string bytes) {
        const std::string hex = Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        blobs.push_back({hex, std::move(bytes)});
        return blobs.back();
    };
    std::vector<std::string> diffIds, layerJson, layerPaths;
    for (const OciLayer& layer : plan.layers) {
        std::string tar;
        if (!WriteTar(layer.entries, &tar, error)) return false;
        // The configuration identifies a layer by the digest of its uncompressed tar, the manifest
        // by that of the compressed blob. The two must not be exchanged, or a loader's check of
        // the content fails.
        diffIds.push_back("sha256:" + Sha256Hex(reinterpret_cast<const uint8_t*>(tar.data()), tar.size()));
        const Blob b = blob(Gzip(tar));
        layerJson.push_back("{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:" + b.hex +
                            "\",\"size\":" + std::to_string(b.bytes.size()) + "}");
        layerPaths.push_back("blobs/sha256/" + b.hex);
    }
    const std::string created = Iso8601(o.epoch);
    const std::string home = "/home/" + o.user;
    std::vector<std::string> env = {kPath, "HOME=" + home};
    std::set<std::string> given;
    std::string k, v;
    for (const std::string& e : o.env) {
        // The result is ignored because PlanOci has already refused entries that do not split.
        KeyValue(e, true, &k, &v);
        given.insert(k);
    }
    // Drops a default whose name the caller also gives: with --env PATH=/x the list holds HOME and
    // then PATH=/x.
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return given.count(e.substr(0, e.find('='))); }),
              env.end());
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::string ports;
    // "8080" is written as "8080/tcp"; a port with a protocol stays as given. The format wants an
    // object with empty values here, not a list.
    for (const std::string& p : o.ports)
        ports += std::string(ports.empty() ? "" : ",") + JsonString(p.find('/') == std::string::npos ? p + "/tcp" : p) + ":{}";
    std::map<std::string, std::string> labels;
    for (const std::string& l : o.labels) {
        KeyValue(l, false, &k, &v);
        // A label given twice keeps its last value, as repeated keys in a JSON object are
        // ambiguous; the map also fixes their order.
        labels[k] = v;
    }
    std::string labelJson;
    for (const auto& [key, value] : labels) labelJson += std::string(labelJson.empty() ? "" : ",") + JsonString(key) + ":" + JsonString(value);
    std::string history;
    // One entry per layer in the same order as diff_ids, since readers match the two lists by
    // position.
    for (const OciLayer& layer : plan.layers)
        history += std::string(history.empty() ? "" : ",") + "{\"created\":" + JsonString(created) + ",\"created_by\":" + JsonString(layer.createdBy) + "}";
    // Numeric, so a container platform can tell that it is not root without reading etc/passwd.
    const std::string user = std::to_string(o.uid) + ":" + std::to_string(o.uid);
    // ExposedPorts and Labels are left out altogether when empty. The creation time comes from
    // o.epoch and not from the clock, so it does not differ between runs.
    const std::string config =
        "{\"architecture\":" + JsonString(plan.arch) + ",\"os\":\"linux\",\"created\":" + JsonString(created) +
        ",\"config\":{\"User\":" + JsonString(user) + ",\"Env\":" + JsonList(env) + ",\"Entrypoint\":" +
        JsonList({"/" + std::string(kAppFolder) + "/" + plan.launcher}) + ",\"WorkingDir\":" + JsonString("/" + std::string(kAppFolder)) +
        (ports.empty() ? "" : ",\"ExposedPorts\":{" + ports + "}") + (labelJson.empty() ? "" : ",\"Labels\":{" + labelJson + "}") +
        ",\"StopSignal\":\"SIGTERM\"},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":" + JsonList(diffIds) + "},\"history\":[" +
        history + "]}";
    // blob receives a copy, so config.size() still gives the length for the manifest below; the
    // manifest's own size is used the same way.
    const Blob configBlob = blob(config);
    std::string annotations = "\"org.opencontainers.image.created\":" + JsonString(created) +
                              ",\"org.opencontainers.image.title\":" + JsonString(plan.launcher);
    if (!o.version.empty()) annotations += ",\"org.opencontainers.image.version\":" + JsonString(o.version);
    if (!o.source.empty()) annotations += ",\"org.opencontainers.image.source\":" + JsonString(o.source);
    std::string layersText;
    for (const std::string& l : layerJson) layersText += std::string(layersText.empty() ? "" : ",") + l;
    const std::string manifest = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":"
                                 "{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:" +
                                 configBlob.hex + "\",\"size\":" + std::to_string(config.size()) + "},\"layers\":[" + layersText +
                                 "],\"annotations\":{" + annotations + "}}";
    const Blob manifestBlob = blob(manifest);
    *digest = "sha256:" + manifestBlob.hex;
    // The entry point for OCI readers, stored as a plain file and not as a blob. The ref.name
    // annotation is where the tag is kept.
    const std::string index = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":"
                              "[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" + *digest +
                              "\",\"size\":" + std::to_string(manifest.size()) + ",\"annotations\":{\"org.opencontainers.image.ref.name\":" +
                              JsonString(plan.tag) + "}}]}";
    // The list that docker load reads. It points to the same blobs, so nothing is stored twice;
    // its layer paths must keep the order of diff_ids.
    const std::string dockerManifest = "[{\"Config\":\"blobs/sha256/" + configBlob.hex + "\",\"RepoTags\":" + JsonList({plan.tag}) +
                                       ",\"Layers\":" + JsonList(layerPaths) + "}]";

    std::vector<TarEntry> outer;
    auto add = [&](const std::string& name, std::string data) {
        TarEntry e;
        e.name = name;
        e.data = std::move(data);
        e.mtime = o.epoch;
        outer.push_back(std::move(e));
    };
    for (const char* folder : {"blobs", "blobs/sha256"}) {
        TarEntry e;
        e.kind = TarEntry::Kind::Folder;
        e.name = folder;
        e.mode = 0755;
        e.mtime = o.epoch;
        outer.push_back(e);
    }
    // std::unique removes only neighbours, so equal digests must be brought together first. Two
    // layers with the same bytes then share one blob, while the manifest still names both. Sorting
    // here does no harm, because the layer order was already fixed in the JSON above.
    std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.hex < b.hex; });
    blobs.erase(std::unique(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.hex == b.hex; }), blobs.end());
    // Moves the bytes out, so the blobs cannot be used after this loop.
    for (Blob& b : blobs) add("blobs/sha256/" + b.hex, std::move(b.bytes));
    add("index.json", index);
    add("manifest.json", dockerManifest);
    add("oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
    return WriteTar(outer, archive, error);
}

}  // namespace kv::pack
