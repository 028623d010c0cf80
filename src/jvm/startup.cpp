#include "jvm/startup.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/extract.h"
#include "common/list_token.h"
#include "common/string_builder.h"
#include "directories/directories.h"
#include "jvm/class_data_sharing.h"
#include "jvm/locate.h"
#include "jvm/options.h"
#include "jvm/runtime.h"
#include "jvm/splash.h"
#include "platform/platform.h"
#include "report/capture_buffer.h"
#include "report/failure.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {

namespace {

// How "PATH" is written on this platform.
struct PathLayout {
    char separator;      // between directories of a path
    char foreign;        // the other platform's separator, rewritten
    char listSeparator;  // between the entries of "PATH"
};
#ifdef _WIN32
constexpr PathLayout kPathLayout{'\\', '/', ';'};
#else
constexpr PathLayout kPathLayout{'/', '\\', ':'};
#endif

constexpr uint32_t kEnvironmentCapacity = 32767;
constexpr std::size_t kHookTextCapacity = 4096;
constexpr std::size_t kHookCapturedCapacity = 8192;
constexpr const char* kVersionFailure = "Internal error RC0000040";
constexpr const char* kAbortMessage = "JVM has aborted due to an internal error.";

char kVfprintfOption[] = "vfprintf";
char kAbortOption[] = "abort";
char kExitOption[] = "exit";
#ifndef _WIN32
// A service's stop signals are the launcher's (its handler passes them to a
// thread of the service run-time): HotSpot otherwise installs handlers for SIGTERM,
// SIGINT and SIGHUP and unblocks them in every thread it makes or attaches,
// so a SIGTERM would end the VM through System.exit(143) past the stop path.
char kReduceSignalsOption[] = "-Xrs";
constexpr int kServiceOptions = 4;
#else
constexpr int kServiceOptions = 3;
#endif

// Handed to the VM; kept for the life of the process.
ArgVector g_optionArguments;
JavaVMOption* g_optionArray = nullptr;
int g_optionTexts = 0;  // the entries of g_optionArray whose text is our own copy

// Steps 2 and 3 of the abort hook, shared with the exit hook: the remover,
// then, when the service is running, the stop event and the wait for
// ServiceMain's last report.
void FinishServiceBeforeEnd() {
    StartRemoverWhenAsked();
    if (g_runSuccess.load()) {
        SignalStopEvent();
        while (!g_serviceFinished.load()) plat::SleepMs(100);
    }
}

// The VM refuses an empty option ("Unrecognized option: "), and a stray
// space in the option text gives one: they are dropped here (application
// arguments keep theirs).
void DropEmptyArguments(ArgVector& args) {
    int kept = 0;
    for (int i = 0; i < args.count; ++i) {
        if (args.items[i][0] == '\0') {
            std::free(args.items[i]);
        } else {
            args.items[kept++] = args.items[i];
        }
    }
    args.count = kept;
    if (kept == 0) {
        std::free(args.items);
        args.items = nullptr;
    }
}

// Outside service mode: when System.exit ends the process from inside the
// VM, a recording run of class-data sharing hands its record to the maker,
// and the
// process ends through this C runtime's exit, so that a windowed launcher
// still shows the messages it collected.
void JNICALL ExitHook(jint code) {
    FinishClassDataSharing();
    ShowCollectedMessages();
    std::exit(static_cast<int>(code));
}

// An option that reaches the VM with '?' for characters the code page
// cannot hold is named, never passed on in silence: each such entry of the
// class path (the paths that had no short name), else the whole option.
void ReportOptionOutsideCodePage(const char* option) {
    if (plat::FitsPlatformEncoding(option)) return;
    constexpr const char kClassPathOption[] = "-Djava.class.path=";
    if (std::strncmp(option, kClassPathOption, sizeof kClassPathOption - 1) != 0) {
        ReportError(SettingText(kMsgOptionCodePage), option);
        return;
    }
    StringBuilder entries;
    entries.Append(option + sizeof kClassPathOption - 1);
    char* list = entries.Release();
    char* cursor = nullptr;
    while (char* entry = NextListToken(list, kClassPathSeparatorText, &cursor)) {
        if (!plat::FitsPlatformEncoding(entry)) ReportError(SettingText(kMsgOptionCodePage), entry);
    }
    std::free(list);
}

// The option entries: every argument of the option string, then in service
// mode the three hooks and on Linux -Xrs (outside it, the exit hook of a
// sharing first run or of a windowed launcher).
JavaVMOption* BuildOptionArray(const ArgVector& args, bool serviceMode, int* count) {
    const bool withExitHook = !serviceMode && (SharingRecording() || plat::IsWindowedProgram());
    const int total = args.count + (serviceMode ? kServiceOptions : 0) + (withExitHook ? 1 : 0);
    *count = total;
    if (total == 0) return nullptr;
    auto* options = static_cast<JavaVMOption*>(std::calloc(static_cast<std::size_t>(total), sizeof(JavaVMOption)));
    if (!options) std::abort();
    // The VM reads option strings in the platform encoding; the copies live
    // as long as the process.
    for (int i = 0; i < args.count; ++i) {
        options[i].optionString = plat::ToPlatformEncoding(args.items[i]);
        if (!options[i].optionString) std::abort();
        ReportOptionOutsideCodePage(args.items[i]);
    }
    g_optionTexts = args.count;
    if (serviceMode) {
        options[args.count + 0] = {kVfprintfOption, reinterpret_cast<void*>(&JvmOutputHook)};
        options[args.count + 1] = {kAbortOption, reinterpret_cast<void*>(&JvmAbortHook)};
        options[args.count + 2] = {kExitOption, reinterpret_cast<void*>(&JvmExitHook)};
#ifndef _WIN32
        options[args.count + 3] = {kReduceSignalsOption, nullptr};
#endif
    }
    if (withExitHook) options[args.count] = {kExitOption, reinterpret_cast<void*>(&ExitHook)};
    return options;
}

}  // namespace

void ExtendPath(const char* locatedPath, bool absolute) {
    char* path = static_cast<char*>(std::calloc(kEnvironmentCapacity, 1));
    if (!path) return;
    uint32_t length = plat::GetEnv("PATH", path, kEnvironmentCapacity);
    if (length >= kEnvironmentCapacity) {
        // Cannot be read whole; writing back a part would lose the rest.
        std::free(path);
        return;
    }
    path[length] = '\0';
    length = static_cast<uint32_t>(std::strlen(path));
    const uint32_t originalLength = length;

    auto append = [&](const char* text, std::size_t n) {
        if (length + n + 1 > kEnvironmentCapacity - 1) return false;
        std::memcpy(path + length, text, n);
        length += static_cast<uint32_t>(n);
        path[length++] = kPathLayout.listSeparator;
        path[length] = '\0';
        return true;
    };
    bool room = true;
    if (length > 0 && path[length - 1] != kPathLayout.listSeparator) {
        if (length + 1 <= kEnvironmentCapacity - 1) {
            path[length++] = kPathLayout.listSeparator;
            path[length] = '\0';
        } else {
            room = false;
        }
    }

    const std::size_t n = locatedPath ? std::strlen(locatedPath) : 0;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) {
        std::free(path);
        return;
    }
    if (n) std::memcpy(copy, locatedPath, n);
    copy[n] = '\0';
    for (std::size_t i = 0; i < n; ++i) {
        if (copy[i] == kPathLayout.foreign) copy[i] = kPathLayout.separator;
    }
    // Every ancestor, the deepest first; the first character is never a cut.
    for (std::size_t i = n; room && i-- > 1;) {
        if (copy[i] != kPathLayout.separator) continue;
        copy[i] = '\0';
        char full[plat::kLongPathCapacity];
        const uint32_t fullLength = absolute ? plat::AbsolutePath(copy, full, sizeof full) : 0;
        room = fullLength > 0 ? append(full, fullLength) : append(copy, i);
    }
#ifndef _WIN32
    // On Linux an empty entry of "PATH" names the current directory, so the
    // list never ends in a separator of ours (one the value had stays).
    if (length > originalLength && path[length - 1] == kPathLayout.listSeparator) path[--length] = '\0';
#endif
    plat::SetEnv("PATH", path);
    KV_TRACE("PATH: added %s", path + originalLength);
    std::free(copy);
    std::free(path);
}

void PrepareLibrarySearch(const char* located, const char* library) {
#ifdef _WIN32
    // The runtime's DLLs find each other through PATH.
    ExtendPath(located, true);
#else
    // The dynamic loader finds the runtime's libraries by their own paths:
    // the application's PATH stays as the user set it, as with java.
    KV_TRACE("PATH: left as it is");
#endif
    // The runtime's folder, never the current directory, for the libraries
    // it loads by name.
    char folder[plat::kLongPathCapacity];
    std::snprintf(folder, sizeof folder, "%s", library);
    if (plat::CutToDirectory(folder) && plat::SetLibraryDirectory(folder)) {
        KV_TRACE("library directory: %s", folder);
    } else {
        KV_TRACE("library directory: not set (error %u)", plat::LastError());
    }
}

bool StartJvm() {
    // Without its embedded jars the application cannot run: the extraction
    // has said why, and the VM is not started to fail on a missing class.
    if (ExtractionFailed()) {
        KV_TRACE("runtime: not started (the embedded files are not there)");
        return false;
    }
    if (!plat::PlatformVersionKnown()) {
        ReportErrorWithReason(kVersionFailure);
        return false;
    }
    const bool serviceMode = g_serviceMode.load();
    if (serviceMode) {
        InitCaptureLock();
        plat::AttachNewConsole();
    } else if (ConsoleRequested() && plat::IsWindowedProgram()) {
        // ShowConsole=1: a console of its own, before the VM takes its
        // standard handles.
        if (plat::OpenOwnConsole())
            KV_TRACE("console: opened for the Java streams");
        else
            KV_TRACE("console: none could be opened (error %u)", static_cast<unsigned>(plat::LastError()));
    }
    if (SettingFlag(kEarlyWorkingDir) && !ChangeToWorkingDirectory(true)) return false;

    char located[kPathCapacity] = {};
    if (!LocateRuntime(located, sizeof located)) {
        ReportNoRuntime();
        return false;
    }
    ReplaceSettingText(kRuntimePath, located);
    // The library, "PATH" and the library directory are taken in their full
    // form: a relative one would be searched for, or later be read against
    // whatever directory is current then.
    char library[kPathCapacity] = {};
    if (plat::AbsolutePath(located, library, sizeof library) == 0) std::snprintf(library, sizeof library, "%s", located);
    PrepareLibrarySearch(located, library);

    g_jvm.library = plat::LoadLib(library);
    if (!g_jvm.library) {
        ReportLoadFailure(located);
        return false;
    }
    g_jvm.createJavaVM = reinterpret_cast<CreateJavaVMFn>(plat::LibSymbol(g_jvm.library, "JNI_CreateJavaVM"));
    g_jvm.getDefaultInitArgs =
        reinterpret_cast<GetDefaultJavaVMInitArgsFn>(plat::LibSymbol(g_jvm.library, "JNI_GetDefaultJavaVMInitArgs"));
    if (!g_jvm.createJavaVM || !g_jvm.getDefaultInitArgs) {
        ReportError(SettingText(kMsgJniInterfaces), located);
        return false;
    }

    if (!AssembleJvmOptions()) return false;

    // A start that failed earlier in this process leaves nothing the VM holds.
    if (!g_jvm.vm) {
        FreeArguments(g_optionArguments);
        for (int i = 0; g_optionArray && i < g_optionTexts; ++i) std::free(g_optionArray[i].optionString);
        g_optionTexts = 0;
        std::free(g_optionArray);
        g_optionArray = nullptr;
    }
    g_optionArguments = SplitArguments(SettingText(kJvmOptions));
    DropEmptyArguments(g_optionArguments);
    AddSharingOptions(g_optionArguments, located);
    for (int i = 0; TraceOn() && i < g_optionArguments.count; ++i) TraceLine("VM option: %s", g_optionArguments.items[i]);
    // The splash library after the VM library it depends on, before the VM.
    ShowSplashScreen(library, g_optionArguments, serviceMode);
    int count = 0;
    g_optionArray = BuildOptionArray(g_optionArguments, serviceMode, &count);

    JavaVMInitArgs init{};
    init.version = JNI_VERSION_1_2;
    init.nOptions = count;
    init.options = g_optionArray;
    init.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (g_jvm.createJavaVM(&vm, reinterpret_cast<void**>(&env), &init) != 0) {
        ReportFailure(SettingText(kMsgCreateJvm), located);
        return false;
    }
    g_jvm.vm = vm;
    g_jvm.env = env;
    return true;
}

jint JNICALL JvmOutputHook(FILE* /*stream*/, const char* format, va_list args) {
    char text[kHookTextCapacity] = {};
    int result = 0;
    if (format) {
        result = std::vsnprintf(text, sizeof text, format, args);
        text[sizeof text - 1] = '\0';
        // Some C runtimes answer the full length, others -1, for a cut text.
        if (result < 0 || result > static_cast<int>(sizeof text) - 1) result = -1;
    }
    plat::SleepMs(100);

    char captured[kHookCapturedCapacity] = {};
    std::size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') captured[n++] = '\r';
        captured[n++] = *p;
    }
    AppendCapturedOutput(captured, n);
    return result;
}

void JNICALL JvmAbortHook() {
    ReportFailure(kAbortMessage);
    FinishServiceBeforeEnd();
    std::abort();
}

void JNICALL JvmExitHook(jint code) {
    g_javaExitStatus.store(static_cast<int>(code));
    FinishClassDataSharing();
    FinishServiceBeforeEnd();
#ifndef _WIN32
    // The exit status keeps the low 8 bits: a failure that would read as 0
    // (256, 512, ...) ends with 1, so that systemd still sees a failure.
    if (code != 0 && (code & 0xFF) == 0) code = 1;
#endif
    std::exit(static_cast<int>(code));
}

}  // namespace kv
