#include "jvm/splash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {

namespace {

constexpr std::size_t kSplashPathCapacity = plat::kLongPathCapacity;

// The exports the JDK's own launcher uses.
using SplashInitFn = void (*)();
using SplashSetFileJarNameFn = void (*)(const char*, const char*);
using SplashLoadFileFn = int (*)(const char*);
using SplashCloseFn = void (*)();

bool IsAbsolute(const char* path) {
    return path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

bool Join(const char* folder, const char* name, char* buf, std::size_t cap) {
    const std::size_t n = std::strlen(folder);
    const bool separated = n > 0 && (folder[n - 1] == '/' || folder[n - 1] == '\\');
    const int written = std::snprintf(buf, cap, "%s%s%s", folder, separated ? "" : "/", name);
    if (written < 0 || static_cast<std::size_t>(written) >= cap) return false;
#ifdef _WIN32
    for (char* p = buf; *p; ++p)
        if (*p == '/') *p = '\\';
#endif
    return true;
}

// The image: an absolute path as given; otherwise beside the executable,
// then among the embedded files. False when none of these is a file.
bool FindImage(const char* setting, char* buf, std::size_t cap) {
    if (IsAbsolute(setting)) {
        std::snprintf(buf, cap, "%s", setting);
        return plat::FileAttributes(buf) != plat::kInvalidAttributes;
    }
    char folder[kSplashPathCapacity];
    if (plat::GetExePath(folder, sizeof folder) != 0 && plat::CutToDirectory(folder) &&
        Join(folder, setting, buf, cap) && plat::FileAttributes(buf) != plat::kInvalidAttributes)
        return true;
    const char* extracted = ExtractionDirectory();
    if (extracted && Join(extracted, setting, buf, cap) && plat::FileAttributes(buf) != plat::kInvalidAttributes)
        return true;
    std::snprintf(buf, cap, "%s", setting);
    return false;
}

bool Readable(const char* path) {
    const uint32_t attributes = plat::FileAttributes(path);
    if (attributes == plat::kInvalidAttributes || (attributes & plat::kAttributeDirectory) != 0) return false;
    return plat::OpenForRead(path).valid();
}

bool HeadlessRequested(const ArgVector& options) {
    bool headless = false;  // the last one given wins, as the VM takes it
    for (int i = 0; i < options.count; ++i) {
        const char* option = options.items[i];
        constexpr char kPrefix[] = "-Djava.awt.headless=";
        if (std::strncmp(option, kPrefix, sizeof kPrefix - 1) == 0) {
            const char* value = option + sizeof kPrefix - 1;
            headless = (value[0] == 't' || value[0] == 'T') && (value[1] == 'r' || value[1] == 'R') &&
                       (value[2] == 'u' || value[2] == 'U') && (value[3] == 'e' || value[3] == 'E') && value[4] == '\0';
        }
    }
    return headless;
}

}  // namespace

bool SplashLibraryPath(const char* vmLibrary, char* buf, std::size_t cap) {
    char folder[kSplashPathCapacity];
    const int n = std::snprintf(folder, sizeof folder, "%s", vmLibrary);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof folder) return false;
    // <runtime>/lib/server/libjvm.so -> <runtime>/lib; <runtime>\bin\server\jvm.dll -> <runtime>\bin
    if (!plat::CutToDirectory(folder) || !plat::CutToDirectory(folder)) return false;
    return Join(folder, kSplashLibraryName, buf, cap);
}

void ShowSplashScreen(const char* vmLibrary, const ArgVector& vmOptions, bool serviceMode) {
    const char* setting = SettingText(kSplashImage);
    if (!*setting) return;
    if (serviceMode) {
        KV_TRACE("splash: none in service mode");
        return;
    }
    if (HeadlessRequested(vmOptions)) {
        KV_TRACE("splash: none, the VM runs headless (-Djava.awt.headless=true)");
        return;
    }
    char image[kSplashPathCapacity];
    if (!FindImage(setting, image, sizeof image) || !Readable(image)) {
        ReportError(SettingText(kMsgSplashImage), image);
        return;
    }
    char library[kSplashPathCapacity];
    plat::Handle splash = SplashLibraryPath(vmLibrary, library, sizeof library) ? plat::LoadLib(library) : nullptr;
    if (!splash) {
        KV_TRACE("splash: none, the runtime has no splash library %s (error %u)", library,
                 static_cast<unsigned>(plat::LastError()));
        return;
    }
    auto init = reinterpret_cast<SplashInitFn>(plat::LibSymbol(splash, "SplashInit"));
    auto setNames = reinterpret_cast<SplashSetFileJarNameFn>(plat::LibSymbol(splash, "SplashSetFileJarName"));
    auto load = reinterpret_cast<SplashLoadFileFn>(plat::LibSymbol(splash, "SplashLoadFile"));
    if (!init || !setNames || !load) {
        KV_TRACE("splash: none, %s lacks SplashInit, SplashSetFileJarName or SplashLoadFile", library);
        return;  // the library stays loaded: the runtime may load it itself later
    }
    // The library stays loaded for the life of the process: the runtime's
    // java.awt.SplashScreen finds the splash in this same library.
    // The names after the image, as the JDK's launcher hands them: loading
    // starts the splash afresh.
    init();
    // The library reads the path in the platform encoding; the text is kept
    // while the splash may still use it.
    static char* imageText = nullptr;
    std::free(imageText);
    imageText = plat::ToPlatformEncoding(image);
    if (imageText == nullptr || load(imageText) == 0) {
        // Not an image the library can show: its splash is ended, so the
        // application sees none.
        auto close = reinterpret_cast<SplashCloseFn>(plat::LibSymbol(splash, "SplashClose"));
        if (close) close();
        ReportError(SettingText(kMsgSplashImage), image);
        return;
    }
    setNames(imageText, nullptr);
    KV_TRACE("splash: %s shown by %s", image, library);
}

}  // namespace kv
