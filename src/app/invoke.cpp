#include "app/invoke.h"

#include <cstdlib>
#include <cstring>

#include "app/capture.h"
#include "app/stop.h"
#include "app/user_log.h"
#include "common/settings_table.h"
#include "directories/directories.h"
#include "jvm/options.h"
#include "jvm/runtime.h"
#include "platform/platform.h"
#include "report/failure.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

constexpr const char* kMainSignature = "([Ljava/lang/String;)V";
constexpr const char* kMainDescription = "main(java/lang/String[])";
constexpr uint32_t kPathBuffer = plat::kLongPathCapacity;
constexpr uint32_t kErrorInsufficientBuffer = 122;

constexpr int kCsidlAppData = 26;
constexpr int kCsidlLocalAppData = 28;
constexpr int kCsidlPersonal = 5;

// The variadic JNI calls go straight to the function table: the C++ wrappers
// would call the va_list forms instead of the documented ones.

// A JNI step failed: the pending exception (if any) is described and cleared
// first, then a null result counts as failure too.
bool Failed(JNIEnv* env, const void* result) {
    bool pending = CheckJavaException(env);
    return pending || result == nullptr;
}

// Owns an argument vector from SplitArguments.
struct OwnedArguments {
    ArgVector args;
    OwnedArguments() = default;
    explicit OwnedArguments(const char* text) : args(SplitArguments(text)) {}
    ~OwnedArguments() { FreeArguments(args); }
    OwnedArguments(const OwnedArguments&) = delete;
    OwnedArguments& operator=(const OwnedArguments&) = delete;
};

// Detaches the stopper thread however the attached form returns.
struct StopperGuard {
    bool attached = false;
    ~StopperGuard() {
        if (attached) DetachStopperThread();
    }
};

// A path the platform wrote into a buffer of cap bytes: usable only when the
// call succeeded and the whole path fitted (never a cut one).
bool PathFits(uint32_t length, const char* buf, uint32_t cap) {
    return length > 0 && length < cap && std::memchr(buf, '\0', cap) != nullptr;
}

bool SetPathProperty(JNIEnv* env, const char* name, uint32_t (*get)(char*, uint32_t), const char* what) {
    char path[kPathBuffer];
    std::memset(path, 0, sizeof path);
    uint32_t length = get(path, kPathBuffer);
    if (!PathFits(length, path, kPathBuffer)) {
        if (length != 0) plat::SetLastError(kErrorInsufficientBuffer);
        ReportErrorWithReason(SettingText(kMsgFileAccess), what);
        return false;
    }
    return SetSystemProperty(env, name, path);
}

bool SetShellFolderProperty(JNIEnv* env, const char* name, int csidl) {
    char path[kPathBuffer];
    std::memset(path, 0, sizeof path);
    if (!plat::ShellFolderPath(csidl, path, sizeof path)) return true;  // unknown folder: skipped
    if (std::memchr(path, '\0', sizeof path) == nullptr) return true;
    return SetSystemProperty(env, name, path);
}

bool SetSystemProperties(JNIEnv* env) {
    if (!SetPathProperty(env, "user.dir", plat::GetCurrentDir, "CURRENT_DIR")) return false;
    if (!SetPathProperty(env, "kelvora.exe.path", plat::GetExePath, "CURRENT_EXE")) return false;
    if (!SetShellFolderProperty(env, "kelvora.csidl.appdata", kCsidlAppData)) return false;
    if (!SetShellFolderProperty(env, "kelvora.csidl.local.appdata", kCsidlLocalAppData)) return false;
    if (!SetShellFolderProperty(env, "kelvora.csidl.personal", kCsidlPersonal)) return false;
    const char* extraction = ExtractionDirectory();
    if (extraction != nullptr) {
        SetSystemProperty(env, "kelvora.extract.path", extraction);  // reported; the run goes on
    }
    if (g_serviceMode.load()) {
        if (!SetSystemProperty(env, "kelvora.service.name", SettingText(kServiceName))) return false;
        if (!SetSystemProperty(env, "kelvora.service.description", SettingText(kServiceDescription))) {
            return false;
        }
        const char* startType = SettingFlag(kManualStart) ? "0" : "1";
        if (!SetSystemProperty(env, "kelvora.service.starttype", startType)) return false;
    }
    return true;
}

// Points the Java streams whose mode is 2 at the capture pipe and starts its
// reader. False only when the reader cannot be started.
bool StartCapture(JNIEnv* env) {
    if (SettingNumber(kStdOutMode) == 2 || SettingNumber(kStdErrMode) == 2) {
        if (!OpenCapturePipe()) {
            SetSettingNumber(kStdOutMode, 0);
            SetSettingNumber(kStdErrMode, 0);
        }
    }
    bool out = SettingNumber(kStdOutMode) == 2;
    bool err = SettingNumber(kStdErrMode) == 2;
    const char* pipe = CapturePipeNameText();
    // Failures here are silent: the run simply goes on without capture.
    SetErrorReportSwitch(false);
    if (!RedirectJavaStreams(env, out ? pipe : nullptr, out ? "setOut" : nullptr, err ? pipe : nullptr,
                             err ? "setErr" : nullptr)) {
        if (CapturePipeOpen()) CloseCapturePipeDirect();
        SetSettingNumber(kStdOutMode, 0);
        SetSettingNumber(kStdErrMode, 0);
    }
    SetErrorReportSwitch(true);

    if (SettingNumber(kStdOutMode) == 2 || SettingNumber(kStdErrMode) == 2) {
        if (!StartCaptureReader()) {
            ReportErrorWithReason("Internal error RC000015");
            return false;
        }
    }
    return true;
}

// A log file the Java stream can be sent to: created (or truncated) here
// first, so that one that cannot be opened is reported with its name and the
// system's reason, and the stream stays on the console where nothing the
// application prints is lost.
bool LogFileUsable(const char* name) {
    plat::File file = plat::CreateForWrite(name);
    if (file.valid()) return true;
    ReportErrorWithReason(SettingText(kMsgFileWrite), name);
    return false;
}

// A windowed launcher has no console for the Java streams: each stream not
// sent to its log file goes to the per-user log, unless it leads to a file or
// a pipe already (a script's redirection) or the settings file asked for a
// console (ShowConsole=1). A log that cannot be had is reported, and the run
// goes on.
void SendToUserLog(JNIEnv* env, bool out, bool err) {
    if (ConsoleRequested()) return;
    out = out && plat::StandardStreamKind(1) != plat::StreamKind::FileOrPipe;
    err = err && plat::StandardStreamKind(2) != plat::StreamKind::FileOrPipe;
    if (!out && !err) return;
    char path[kPathBuffer];
    if (!PrepareUserLog(path, sizeof path)) return;
    if (!RedirectJavaStreams(env, path, out ? "setOut" : nullptr, path, err ? "setErr" : nullptr, true))
        ReportError(SettingText(kMsgFileWrite), path);
}

// Builds the argument array and calls main; the body shared by both forms.
bool RunMain(JNIEnv* env, int argc, char** argv, bool attached) {
    if (!SetSystemProperties(env)) return false;

    const char* mainClass = MainClassSlash();
    jclass cls = env->FindClass(mainClass);
    if (Failed(env, cls)) {
        ReportFailure(SettingText(kMsgLocateClass), mainClass);
        return false;
    }
    jmethodID mainMethod = env->GetStaticMethodID(cls, "main", kMainSignature);
    if (Failed(env, mainMethod)) {
        ReportFailure(SettingText(kMsgLocateMethod), kMainDescription);
        return false;
    }

    OwnedArguments statics;
    const char* staticText = SettingText(kStaticOptions);
    if (staticText[0] != '\0') statics.args = SplitArguments(staticText);
    OwnedArguments appOptions;
    if (argc <= 0 || argv == nullptr) {
        appOptions.args = SplitArguments(SettingText(kAppOptions));
        argc = appOptions.args.count;
        argv = appOptions.args.items;
    }
    const int total = statics.args.count + argc;

    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray array = nullptr;
    if (!Failed(env, stringClass)) {
        array = env->NewObjectArray(total, stringClass, nullptr);
    }
    if (Failed(env, array)) {
        ReportError(SettingText(kMsgInstantiate), "java/lang/String[]");
        return false;
    }
    for (int i = 0; i < total; ++i) {
        const char* text = i < statics.args.count ? statics.args.items[i] : argv[i - statics.args.count];
        if (text == nullptr) text = "";
        jstring value = ToJavaString(env, text);
        if (value == nullptr) return false;
        env->SetObjectArrayElement(array, i, value);
        if (CheckJavaException(env)) {
            ReportError(SettingText(kMsgAssignArgument), text);
            return false;
        }
    }

    // A service is ready now (its main class is initialized; a stop
    // invocation is no start).
    if (g_serviceMode.load() && !attached) plat::ServiceMainCalled();
    // The application runs here, on this thread, until main returns.
    env->functions->CallStaticVoidMethod(env, cls, mainMethod, array);
    if (CheckJavaException(env)) {
        ReportFailure(SettingText(kMsgInvokeMethod), kMainDescription);
        return false;
    }
    return true;
}

}  // namespace

bool ConsoleControlHandler(unsigned long event) { return event == 5; }

jstring ToJavaString(JNIEnv* env, const char* text) {
    jstring result = nullptr;
    int units = plat::Utf8ToUtf16(text, nullptr, 0);
    if (units > 0) {
        char16_t* wide = static_cast<char16_t*>(std::malloc(sizeof(char16_t) * static_cast<std::size_t>(units)));
        if (wide != nullptr) {
            if (plat::Utf8ToUtf16(text, wide, units) == units) {
                static_assert(sizeof(char16_t) == sizeof(jchar), "UTF-16 units");
                result = env->NewString(reinterpret_cast<const jchar*>(wide), units - 1);
                if (Failed(env, result)) result = nullptr;
            }
            std::free(wide);
        }
    }
    if (result == nullptr) ReportError(SettingText(kMsgInstantiate), "java/lang/String");
    return result;
}

bool SetSystemProperty(JNIEnv* env, const char* name, const char* value) {
    KV_TRACE("property %s=%s", name, value);
    jstring jname = ToJavaString(env, name);
    if (jname == nullptr) return false;
    jstring jvalue = ToJavaString(env, value);
    if (jvalue == nullptr) return false;
    jclass system = env->FindClass("java/lang/System");
    if (Failed(env, system)) {
        ReportError(SettingText(kMsgLocateClass), "java/lang/System");
        return false;
    }
    jmethodID setProperty =
        env->GetStaticMethodID(system, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    if (Failed(env, setProperty)) {
        ReportError(SettingText(kMsgLocateMethod), "setProperty");
        return false;
    }
    env->functions->CallStaticObjectMethod(env, system, setProperty, jname, jvalue);  // the old value is of no interest
    if (CheckJavaException(env)) {
        ReportError(SettingText(kMsgInvokeMethod), "setProperty");
        return false;
    }
    return true;
}

jobject CreatePrintStream(JNIEnv* env, const char* name, bool append) {
    jstring jname = ToJavaString(env, name);
    if (jname == nullptr) return nullptr;
    jclass fileClass = env->FindClass("java/io/FileOutputStream");
    if (Failed(env, fileClass)) {
        ReportError(SettingText(kMsgLocateClass), "java/io/FileOutputStream");
        return nullptr;
    }
    jmethodID fileInit = env->GetMethodID(fileClass, "<init>", "(Ljava/lang/String;Z)V");
    if (Failed(env, fileInit)) {
        ReportError(SettingText(kMsgLocateMethod), "java/io/FileOutputStream(String, boolean)");
        return nullptr;
    }
    // Without append, the file is created or truncated at every start.
    jobject file = env->functions->NewObject(env, fileClass, fileInit, jname,
                                             static_cast<jboolean>(append ? JNI_TRUE : JNI_FALSE));
    if (Failed(env, file)) {
        ReportError(SettingText(kMsgInstantiate), "java/io/FileOutputStream");
        return nullptr;
    }
    jclass printClass = env->FindClass("java/io/PrintStream");
    if (Failed(env, printClass)) {
        ReportError(SettingText(kMsgLocateClass), "java/io/PrintStream");
        return nullptr;
    }
    jmethodID printInit = env->GetMethodID(printClass, "<init>", "(Ljava/io/OutputStream;)V");
    if (Failed(env, printInit)) {
        ReportError(SettingText(kMsgLocateMethod), "java/io/PrintStream(java/io/OutputStream)");
        return nullptr;
    }
    jobject stream = env->functions->NewObject(env, printClass, printInit, file);
    if (Failed(env, stream)) {
        ReportError(SettingText(kMsgInstantiate), "java/io/PrintStream");
        return nullptr;
    }
    return stream;
}

bool SetJavaStream(JNIEnv* env, jclass system, jobject stream, const char* method) {
    jmethodID setter = env->GetStaticMethodID(system, method, "(Ljava/io/PrintStream;)V");
    if (Failed(env, setter)) {
        ReportError(SettingText(kMsgLocateMethod), method);
        return false;
    }
    env->functions->CallStaticVoidMethod(env, system, setter, stream);
    if (CheckJavaException(env)) {
        ReportError(SettingText(kMsgInvokeMethod), method);
        return false;
    }
    return true;
}

bool RedirectJavaStreams(JNIEnv* env, const char* outTarget, const char* outMethod, const char* errTarget,
                         const char* errMethod, bool append) {
    if (outMethod == nullptr && errMethod == nullptr) return true;
    jclass system = env->FindClass("java/lang/System");
    if (Failed(env, system)) {
        ReportError(SettingText(kMsgLocateClass), "java/lang/System");
        return false;
    }
    if (outTarget == nullptr) outTarget = "";
    if (errTarget == nullptr) errTarget = "";
    jobject stream = nullptr;
    if (outMethod != nullptr) {
        stream = CreatePrintStream(env, outTarget, append);
        if (stream == nullptr || !SetJavaStream(env, system, stream, outMethod)) return false;
    }
    if (errMethod != nullptr) {
        // Two streams with the same target share one PrintStream and one file.
        if (stream == nullptr || std::strcmp(outTarget, errTarget) != 0) {
            stream = CreatePrintStream(env, errTarget, append);
            if (stream == nullptr) return false;
        }
        if (!SetJavaStream(env, system, stream, errMethod)) return false;
    }
    return true;
}

bool InvokeApplicationOn(JNIEnv* env, int argc, char** argv) {
    KV_TRACE("stop: the stop invocation calls main");
    const bool ran = RunMain(env, argc, argv, true);
    KV_TRACE("stop: the stop invocation returned %s", ran ? "true" : "false");
    return ran;
}

bool InvokeApplication(int argc, char** argv, bool attached) {
    JNIEnv* env = nullptr;
    StopperGuard stopper;
    if (attached) {
        if (AttachStopperThread(&env) != StopperAttach::Attached) return false;
        stopper.attached = true;
    } else {
        if (!SettingFlag(kEarlyWorkingDir) && !ChangeToWorkingDirectory(false)) return false;
        env = g_jvm.env;
        if (env == nullptr) return false;  // no VM was created on this thread

        if (g_serviceMode.load()) plat::AddConsoleCtrlHandler(ConsoleControlHandler);

        const char* outLog = SettingNumber(kStdOutMode) == 1 ? SettingText(kStdOutLog) : nullptr;
        const char* errLog = SettingNumber(kStdErrMode) == 1 ? SettingText(kStdErrLog) : nullptr;
        const bool sameLog = outLog && errLog && std::strcmp(outLog, errLog) == 0;
        if (outLog && !LogFileUsable(outLog)) outLog = nullptr;
        if (errLog && (sameLog ? outLog == nullptr : !LogFileUsable(errLog))) errLog = nullptr;
        if (!RedirectJavaStreams(env, outLog, outLog ? "setOut" : nullptr, errLog, errLog ? "setErr" : nullptr)) {
            return false;
        }
        if (!g_serviceMode.load() && plat::IsWindowedProgram()) SendToUserLog(env, outLog == nullptr, errLog == nullptr);
        if (g_serviceMode.load() && !StartCapture(env)) return false;
    }

    if (!RunMain(env, argc, argv, attached)) return false;

    if (attached) {
        DetachStopperThread();
        stopper.attached = false;
    }
    return true;
}

}  // namespace kv
