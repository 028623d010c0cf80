// The exported invocation API, the JavaVM function table, the per-thread
// environments and the VM's lifetime (creation, hooks, exit, destruction).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fakejvm.h"

namespace fakejvm {

namespace {
SRWLOCK g_hookLock = SRWLOCK_INIT;
// Guarded by g_hookLock, apart from g_lock, so registering a hook does not contend with the thread
// and property bookkeeping.
std::vector<std::string> g_shutdownHooks;
std::atomic<bool> g_hooksRun{false};

void RunShutdownHooks() {
    // Both DestroyJavaVM and VmExit come here, and the exchange lets only the first caller
    // through, so no hook prints twice.
    if (g_hooksRun.exchange(true)) return;
    AcquireSRWLockShared(&g_hookLock);
    // Works on a copy so that the lock is not held while writing. A hook added after this point is
    // stored but not run.
    const std::vector<std::string> hooks = g_shutdownHooks;
    ReleaseSRWLockShared(&g_hookLock);
    for (const std::string& text : hooks) {
        Record("vm shutdown hook " + Quote(text));
        JavaWrite(StreamId::Out, text, true);
    }
}
}  // namespace

void AddShutdownHook(const std::string& text) {
    AcquireSRWLockExclusive(&g_hookLock);
    g_shutdownHooks.push_back(text);
    ReleaseSRWLockExclusive(&g_hookLock);
}


namespace {

// Allocated in DllMain when the DLL is loaded. Each thread's slot holds its ThreadEnv, or null
// while the thread is not attached.
DWORD g_tls = TLS_OUT_OF_INDEXES;

// Guards everything below that changes after creation.
SRWLOCK g_lock = SRWLOCK_INIT;
// Signalled by DetachEnv and by an ending application thread, each after changing a count under
// g_lock. DestroyJavaVM sleeps on it until the counts allow it to go on.
CONDITION_VARIABLE g_changed = CONDITION_VARIABLE_INIT;

// Set by the first creation call and not cleared again, even if that call fails or the VM is
// destroyed later. A process gets one attempt.
std::atomic<bool> g_createCalled{false};
// Turns true as the last state change of a successful creation and false once DestroyJavaVM has
// finished waiting, so threads it waits for can still detach properly.
std::atomic<bool> g_alive{false};
std::atomic<bool> g_destroyed{false};
std::atomic<bool> g_destroying{false};  // DestroyJavaVM has been called
HANDLE g_destroyedEvent = nullptr;  // manual reset: daemon threads end on it

// Taken from extraInfo of the options with these names. While one is null, VmPrintf, VmExit and
// VmAbort use the C runtime alone.
VfprintfHook g_vfprintfHook = nullptr;
AbortHook g_abortHook = nullptr;
ExitHook g_exitHook = nullptr;

// Class-data sharing, as HotSpot does it: -XX:ArchiveClassesAtExit=<file>
// writes an archive of kArchiveBytes when the VM ends (DestroyJavaVM or
// exit); -XX:SharedArchiveFile=<file> maps one at creation, and a file of
// another size (a truncated archive) crashes the VM, as it crashes HotSpot 17.
constexpr DWORD kArchiveBytes = 12288;
std::string g_archiveAtExit;
bool g_archiveWritten = false;

void WriteArchiveAtExit() {
    if (g_archiveAtExit.empty() || g_archiveWritten) return;
    // Set before the work, so a VmExit that follows DestroyJavaVM does not write the archive a
    // second time.
    g_archiveWritten = true;
    const std::wstring path = AnsiToWide(g_archiveAtExit.c_str());
    DeleteFileW(path.c_str());  // HotSpot removes the file, then creates it anew
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Record("vm archive cannot be created " + Quote(WideToUtf8(path)) + " (error " +
               std::to_string(GetLastError()) + ")");
        fflush(nullptr);
        exit(1);  // HotSpot ends the process: "Unable to create shared archive file"
    }
    // Only the size matters when the archive is mapped: MapArchive compares it with kArchiveBytes
    // and does not read the contents.
    std::string bytes(kArchiveBytes, 'A');
    std::memcpy(bytes.data(), "FAKEJSA", 7);
    DWORD written = 0;
    WriteFile(h, bytes.data(), kArchiveBytes, &written, nullptr);
    CloseHandle(h);
    Record("vm archive written " + Quote(WideToUtf8(path)) + " " + std::to_string(written) + " bytes");
}

// -XX:DumpLoadedClassList=<file>: the list of loaded classes, written when
// the VM ends (HotSpot writes it as classes load).
std::string g_classListTo;
bool g_classListWritten = false;

// Unlike the archive, a list that cannot be created is only recorded and the VM goes on ending.
// The text is fixed and does not depend on what was loaded; being non-empty, it satisfies the
// check a later -Xshare:dump makes.
void WriteClassListAtExit() {
    if (g_classListTo.empty() || g_classListWritten) return;
    g_classListWritten = true;
    const std::wstring path = AnsiToWide(g_classListTo.c_str());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Record("vm class list cannot be created " + Quote(WideToUtf8(path)));
        return;
    }
    const std::string text = "java/lang/Object\ncom/example/Main\n";
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    Record("vm class list written " + Quote(WideToUtf8(path)));
}

// -Xshare:dump with -XX:SharedClassListFile=<list> and
// -XX:SharedArchiveFile=<file>: at creation, the archive of kArchiveBytes
// from a list that must be there, then the end of the process (HotSpot
// ends it once the archive is written).
bool g_dumping = false;
std::string g_dumpList;
std::string g_dumpTo;

// Maps an archive at creation; a damaged one ends the process.
void MapArchive(const std::string& file) {
    const std::wstring path = AnsiToWide(file.c_str());
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A missing archive is no error: it is recorded and creation carries on without one.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        Record("vm archive missing " + Quote(WideToUtf8(path)));
        return;
    }
    // The high half has to be checked too, as a file of 4 GiB plus 12288 bytes would have the
    // expected low half.
    if (data.nFileSizeHigh != 0 || data.nFileSizeLow != kArchiveBytes) {
        Record("vm CRASH damaged archive " + Quote(WideToUtf8(path)) + " " + std::to_string(data.nFileSizeLow) +
               " bytes");
        fflush(nullptr);
        abort();
    }
    Record("vm archive mapped " + Quote(WideToUtf8(path)));
}

// Only ever counts up, so an environment name such as env2 in the record stands for one
// attachment, even after it is detached.
int g_nextEnv = 1;
int g_nextThreadNumber = 0;  // Java's "Thread-N" for threads without a usable name
int g_attached = 0;          // environments currently attached
int g_liveThreads = 0;       // non-daemon application threads
int g_liveDaemons = 0;
int g_nextApplicationThread = 1;
// SetProperty and GetProperty take g_lock for this map. ApplyOption fills it without the lock,
// during creation, before g_alive is set.
std::map<std::wstring, std::wstring> g_properties;
// The -D values as the option strings gave them, before the launcher sets
// any property: what the runtime itself would open.
std::map<std::wstring, std::wstring> g_optionProperties;

JNIInvokeInterface_ g_invokeTable;
// The single JavaVM of the process. CheckVm recognises it by its address, so a copy of the
// structure does not pass.
JavaVM g_vm;

std::string EnvName(const ThreadEnv* t) { return "env" + std::to_string(t->number); }

// A daemon environment is not counted: DestroyJavaVM does not wait for it.
ThreadEnv* NewEnv(const std::string& javaName, bool daemon = false) {
    // Must run on the thread that is being attached, because both the thread id and the TLS slot
    // are those of the calling thread.
    ThreadEnv* t = new ThreadEnv();
    t->functions = EnvFunctionTable();
    t->threadId = GetCurrentThreadId();
    t->javaName = javaName;
    t->daemon = daemon;
    AcquireSRWLockExclusive(&g_lock);
    t->number = g_nextEnv++;
    if (!daemon) ++g_attached;
    ReleaseSRWLockExclusive(&g_lock);
    TlsSetValue(g_tls, t);
    return t;
}

// Does not free the ThreadEnv: DetachCurrentThread still reads its number afterwards for the
// record. It takes g_lock, which is not recursive, so the caller must not hold it.
void DetachEnv(ThreadEnv* t) {
    TlsSetValue(g_tls, nullptr);
    AcquireSRWLockExclusive(&g_lock);
    t->attached = false;
    if (!t->daemon) --g_attached;
    WakeAllConditionVariable(&g_changed);
    ReleaseSRWLockExclusive(&g_lock);
}

// The JNI versions HotSpot 17 accepts in JavaVMAttachArgs; with any other
// version it attaches the thread but ignores the name and group.
bool SupportedAttachVersion(jint v) {
    return v == JNI_VERSION_1_2 || v == JNI_VERSION_1_4 || v == JNI_VERSION_1_6 || v == JNI_VERSION_1_8 ||
           v == JNI_VERSION_9 || v == JNI_VERSION_10;
}

// GetEnv also accepts JNI 1.1, which does not count as a supported version when attaching.
bool SupportedEnvVersion(jint v) { return v == JNI_VERSION_1_1 || SupportedAttachVersion(v); }

void CheckVm(JavaVM* vm, const char* function) {
    if (vm != &g_vm) Misuse(function, "a JavaVM that JNI_CreateJavaVM did not return");
}

// ---------------------------------------------------------------- options

bool IsSize(const std::string& text) {
    // Accepts digits with at most one unit letter. For "512m" i stops at 3 and 3 + 1 equals the
    // length, so it passes; "512mb" is too long, and "m" or an empty text has no digits.
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == 0) return false;
    if (i == text.size()) return true;
    return i + 1 == text.size() && strchr("kKmMgGtT", text[i]) != nullptr;
}

// A text shorter than the prefix compares as unequal, so no length check is needed first.
bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// The result of one option: 0 when accepted, else the creation result, with
// the VM's message printed.
jint ApplyOption(const JavaVMOption& option, bool ignoreUnrecognized) {
    std::string o = option.optionString;
    // Options are applied in array order, so a hook given here receives the messages about later
    // options, while those about earlier ones have already gone to stderr.
    if (o == "vfprintf") {
        g_vfprintfHook = reinterpret_cast<VfprintfHook>(option.extraInfo);
        return 0;
    }
    if (o == "abort") {
        g_abortHook = reinterpret_cast<AbortHook>(option.extraInfo);
        return 0;
    }
    if (o == "exit") {
        g_exitHook = reinterpret_cast<ExitHook>(option.extraInfo);
        return 0;
    }
    if (StartsWith(o, "-D")) {
        std::string body = o.substr(2);
        // Only the first equals sign separates: -Da=b=c sets a to "b=c". Without one, as in -Da,
        // the value is empty. An empty name, as in -D=x, is accepted but sets nothing.
        size_t eq = body.find('=');
        std::wstring name = AnsiToWide(body.substr(0, eq).c_str());
        std::wstring value = eq == std::string::npos ? std::wstring() : AnsiToWide(body.substr(eq + 1).c_str());
        if (!name.empty()) {
            g_properties[name] = value;
            g_optionProperties[name] = value;
        }
        return 0;
    }
    struct SizeOption {
        const char* prefix;
        const char* what;
    };
    for (SizeOption s : {SizeOption{"-Xmx", "maximum heap size"}, SizeOption{"-Xms", "initial heap size"},
                         SizeOption{"-Xss", "thread stack size"}, SizeOption{"-Xmn", "young generation size"}}) {
        if (StartsWith(o, s.prefix)) {
            // The rest after the prefix must be a size, so -Xmx512m passes and a bare -Xmx is
            // refused. A bad size fails the creation even when unrecognized options are to be
            // ignored.
            if (IsSize(o.substr(strlen(s.prefix)))) return 0;
            VmPrintf("Invalid %s: %s\n", s.what, o.c_str());
            return JNI_EINVAL;
        }
    }
    static const char* const kExact[] = {"-verbose", "-ea", "-da", "-esa", "-dsa", "-enableassertions",
                                         "-disableassertions", "-enablesystemassertions", "-disablesystemassertions",
                                         "-Xcheck:jni", "-Xrs", "-Xint", "-Xmixed", "-Xbatch", "-Xnoclassgc",
                                         "-Xshare:auto", "-Xshare:on", "-Xshare:off", "-Xlog"};
    for (const char* known : kExact)
        if (o == known) return 0;
    static const char* const kPrefixes[] = {"-verbose:", "-ea:", "-da:", "-enableassertions:", "-disableassertions:",
                                            "-Xlog:"};
    for (const char* prefix : kPrefixes)
        if (StartsWith(o, prefix)) return 0;
    if (o == "-Xshare:dump") {
        g_dumping = true;
        return 0;
    }
    // The numbers passed to substr are the lengths of the prefixes, equals sign included, and have
    // to change with them. These lines do not return; the general -XX: check below then accepts
    // the option because it contains a name and an equals sign.
    if (StartsWith(o, "-XX:ArchiveClassesAtExit=")) g_archiveAtExit = o.substr(25);
    if (StartsWith(o, "-XX:DumpLoadedClassList=")) g_classListTo = o.substr(24);
    if (StartsWith(o, "-XX:SharedClassListFile=")) g_dumpList = o.substr(24);
    if (StartsWith(o, "-XX:SharedArchiveFile=")) {
        // g_dumping is true here only if -Xshare:dump stood earlier in the option array; otherwise
        // the file is treated as an archive to map at once.
        if (g_dumping)
            g_dumpTo = o.substr(22);
        else
            MapArchive(o.substr(22));
    }
    // Requires at least two characters after the colon. "+Name" and "Name=3" are accepted whatever
    // the name is, while a plain "Name" gets the message about the missing sign. A lone -XX:+
    // falls through to the unrecognized options.
    if (StartsWith(o, "-XX:") && o.size() > 5) {
        std::string flag = o.substr(4);
        if ((flag[0] == '+' || flag[0] == '-') && flag.size() > 1) return 0;
        if (flag.find('=') != std::string::npos && flag[0] != '=') return 0;
        VmPrintf("Missing +/- setting for VM option '%s'\n", flag.c_str());
        return JNI_EINVAL;
    }
    if (ignoreUnrecognized) {
        Record("vm option ignored " + Quote(o));
        return 0;
    }
    VmPrintf("Unrecognized option: %s\n", o.c_str());
    return JNI_ERR;
}

jint CreateJavaVM(JavaVM** pvm, void** penv, void* rawArgs) {
    const char* fn = "JNI_CreateJavaVM";
    JavaVMInitArgs* args = static_cast<JavaVMInitArgs*>(rawArgs);
    if (pvm == nullptr || penv == nullptr || args == nullptr) Misuse(fn, "a null argument");
    Record(std::string("vm JNI_CreateJavaVM version=") + Hex32(static_cast<unsigned long>(args->version)) +
           " nOptions=" + std::to_string(args->nOptions) +
           " ignoreUnrecognized=" + (args->ignoreUnrecognized ? "true" : "false"));
    // Comes before the version check, so a call refused for its version still uses up the one
    // attempt and the next gets JNI_EEXIST.
    if (g_createCalled.exchange(true)) {
        Record("vm JNI_CreateJavaVM -> -5 (a VM was already created in this process)");
        return JNI_EEXIST;
    }
    if (args->version != JNI_VERSION_1_2) {
        Record("vm JNI_CreateJavaVM -> -3 (the launcher asks for JNI_VERSION_1_2)");
        return JNI_EVERSION;
    }
    if (args->nOptions < 0 || (args->nOptions > 0 && args->options == nullptr))
        Misuse(fn, "the option count and array do not match");
    // A loop of its own, ahead of applying anything: the record then holds the whole option list
    // even if one of the options fails the creation or ends the process.
    for (jint i = 0; i < args->nOptions; ++i) {
        const JavaVMOption& option = args->options[i];
        if (option.optionString == nullptr) Misuse(fn, "option " + std::to_string(i) + " has no text");
        std::string text = option.optionString;
        bool hook = text == "vfprintf" || text == "abort" || text == "exit";
        std::string mark;
        if (option.extraInfo != nullptr) mark = hook ? " hook" : " extraInfo";
        Record("vm option[" + std::to_string(i) + "] " + Quote(WideToUtf8(AnsiToWide(text.c_str()))) + mark);
    }
    // Read before the options are applied, so a faulty scenario aborts the process ahead of any
    // option message or archive mapping.
    Scenario scenario = LoadScenario();
    for (jint i = 0; i < args->nOptions; ++i) {
        jint result = ApplyOption(args->options[i], args->ignoreUnrecognized != JNI_FALSE);
        if (result != 0) {
            Record("vm JNI_CreateJavaVM -> " + std::to_string(result));
            return result;
        }
    }
    // Tested only after all options are applied, because the class list may be named after
    // -Xshare:dump. A missing or empty list, or no archive name, fails the creation instead of
    // ending the process.
    if (g_dumping) {
        const std::wstring list = AnsiToWide(g_dumpList.c_str());
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (g_dumpTo.empty() || !GetFileAttributesExW(list.c_str(), GetFileExInfoStandard, &data) ||
            data.nFileSizeLow == 0) {
            VmPrintf("%s\n", "Error: loading the class list failed");
            Record("vm dump refused list=" + Quote(WideToUtf8(list)));
            return JNI_ERR;
        }
        if (scenario.dumpSleep > 0) {
            Record("vm dump sleeping " + std::to_string(scenario.dumpSleep) + " ms");
            Sleep(static_cast<DWORD>(scenario.dumpSleep));
        }
        // Reuses the writer for the end of the VM by replacing its target, so a file named by
        // -XX:ArchiveClassesAtExit is not written in a dump run.
        g_archiveAtExit = g_dumpTo;
        WriteArchiveAtExit();
        Record("vm archive dumped from " + Quote(WideToUtf8(list)) + ", the process ends");
        fflush(nullptr);
        exit(0);
    }
    // Stands after the options, so an unacceptable option decides the result before create-fail
    // does. The caller's two output slots are left unwritten.
    if (scenario.createFail) {
        VmPrintf("%s\n", "fake VM refuses");
        Record("vm JNI_CreateJavaVM -> -1");
        return JNI_ERR;
    }
    if (scenario.createSleep > 0) {
        Record("vm JNI_CreateJavaVM sleeping " + std::to_string(scenario.createSleep) + " ms");
        Sleep(static_cast<DWORD>(scenario.createSleep));
    }
    g_destroyedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitLibrary();
    ThreadEnv* t = NewEnv("main");
    // Set once the event, the library and the main environment exist, since from here on attaching
    // and GetEnv get past their checks.
    g_alive = true;
    *pvm = &g_vm;
    *penv = AsJniEnv(t);
    Record("vm JNI_CreateJavaVM -> 0 " + EnvName(t));
    return JNI_OK;
}

// ---------------------------------------------------------------- JavaVM functions

jint JNICALL DestroyJavaVM(JavaVM* vm) {
    const char* fn = "DestroyJavaVM";
    CheckVm(vm, fn);
    if (!g_alive) Misuse(fn, "the VM is not running");
    // May be null, since a detached thread can destroy the VM too. Then no environment is
    // subtracted from the count or detached at the end.
    ThreadEnv* caller = CurrentEnv();
    Record(std::string("vm DestroyJavaVM") + (caller ? " " + EnvName(caller) : std::string()));
    // Set before the sleep and the wait, so that attaching is reported as misuse from now on, even
    // though g_alive stays true.
    g_destroying = true;
    if (CurrentScenario().destroySleep > 0) {
        Record("vm DestroyJavaVM sleeping " + std::to_string(CurrentScenario().destroySleep) + " ms");
        Sleep(static_cast<DWORD>(CurrentScenario().destroySleep));
    }
    // Like HotSpot: wait while any other non-daemon thread lives, attached
    // native threads included.
    AcquireSRWLockExclusive(&g_lock);
    bool reported = false;
    for (;;) {
        // The caller's own environment must not hold it up. With only the main thread attached,
        // g_attached is 1 and others is 1 - 1 = 0, so the loop ends at once.
        int others = g_attached - (caller != nullptr ? 1 : 0);
        if (g_liveThreads == 0 && others == 0) break;
        if (!reported) {
            reported = true;
            std::string line = "vm DestroyJavaVM waiting for " + std::to_string(g_liveThreads) +
                               " application thread(s) and " + std::to_string(others) + " attached thread(s)";
            // The lock is given up while recording, so the counts may change meanwhile. The
            // continue checks them again before sleeping; otherwise the last wake-up could be
            // missed and the wait would not end.
            ReleaseSRWLockExclusive(&g_lock);
            Record(line);
            AcquireSRWLockExclusive(&g_lock);
            continue;
        }
        SleepConditionVariableSRW(&g_changed, &g_lock, INFINITE, 0);
    }
    g_alive = false;
    g_destroyed = true;
    // Releases the waiting daemon threads together, the event being manual reset. The loop below
    // then lets each of them finish; its sleep gives up g_lock, which they need to lower
    // g_liveDaemons.
    SetEvent(g_destroyedEvent);
    while (g_liveDaemons > 0) SleepConditionVariableSRW(&g_changed, &g_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&g_lock);
    // Runs after the application threads and daemons have finished, so their output precedes that
    // of the hooks. The lock is released first because DetachEnv below takes it again.
    RunShutdownHooks();
    if (caller != nullptr) DetachEnv(caller);
    WriteArchiveAtExit();
    WriteClassListAtExit();
    Record("vm DestroyJavaVM -> 0");
    return JNI_OK;
}

jint Attach(JavaVM* vm, void** penv, void* rawArgs, bool daemon) {
    const char* fn = daemon ? "AttachCurrentThreadAsDaemon" : "AttachCurrentThread";
    CheckVm(vm, fn);
    if (penv == nullptr) Misuse(fn, "a null environment slot");
    if (!g_alive) Misuse(fn, "the VM is not running");
    if (g_destroying) Misuse(fn, "called while DestroyJavaVM runs");
    JavaVMAttachArgs* args = static_cast<JavaVMAttachArgs*>(rawArgs);
    std::string call = std::string("vm ") + fn;
    std::string name;
    if (args == nullptr) {
        call += " args=null";
    } else {
        if (args->name != nullptr) name = args->name;
        call += " version=" + Hex32(static_cast<unsigned long>(args->version)) +
                " name=" + (args->name ? Quote(name) : std::string("null")) +
                " group=" + (args->group ? Render(Resolve(args->group, fn)) : std::string("null"));
    }
    // Attaching twice hands back the existing environment. Its name and daemon state stay as they
    // were and no count changes, so one detach is enough.
    if (ThreadEnv* current = CurrentEnv()) {
        Record(call + " -> 0 " + EnvName(current) + " (already attached)");
        *penv = AsJniEnv(current);
        return JNI_OK;
    }
    // Asked only for a thread that is not yet attached. The key is the requested name, or empty if
    // none was given, so a rule with a key hits just the thread of that name.
    if (InjectedFailure("AttachCurrentThread", name)) {
        Record(call + " -> -1");
        *penv = nullptr;
        return JNI_ERR;
    }
    // A name that comes with an unsupported version still shows in the recorded call but is not
    // used. Such a thread, like one without a name, is numbered from Thread-0 upwards.
    std::string javaName;
    if (args != nullptr && SupportedAttachVersion(args->version) && args->name != nullptr) {
        javaName = name;
    } else {
        AcquireSRWLockExclusive(&g_lock);
        javaName = "Thread-" + std::to_string(g_nextThreadNumber++);
        ReleaseSRWLockExclusive(&g_lock);
    }
    ThreadEnv* t = NewEnv(javaName, daemon);
    *penv = AsJniEnv(t);
    Record(call + " -> 0 " + EnvName(t) + " thread=" + Quote(javaName));
    return JNI_OK;
}

jint JNICALL AttachCurrentThread(JavaVM* vm, void** penv, void* rawArgs) { return Attach(vm, penv, rawArgs, false); }

// As HotSpot: DestroyJavaVM does not wait for the thread, and a JNI call it
// makes once the VM has ended never comes back.
jint JNICALL AttachCurrentThreadAsDaemon(JavaVM* vm, void** penv, void* rawArgs) {
    return Attach(vm, penv, rawArgs, true);
}

jint JNICALL DetachCurrentThread(JavaVM* vm) {
    const char* fn = "DetachCurrentThread";
    CheckVm(vm, fn);
    if (!g_alive) Misuse(fn, "the VM is not running");
    ThreadEnv* t = CurrentEnv();
    // Detaching a thread that is not attached succeeds and changes nothing. A pending exception
    // does not prevent a detach either; it is only noted in the record.
    if (t == nullptr) {
        Record("vm DetachCurrentThread (not attached) -> 0");
        return JNI_OK;
    }
    std::string pending = t->pending ? " (exception pending: " + Dotted(t->pending->name) + ")" : std::string();
    DetachEnv(t);
    Record("vm DetachCurrentThread " + EnvName(t) + pending + " -> 0");
    return JNI_OK;
}

// A detached thread gets JNI_EDETACHED whatever version it asks for, as that check comes first.
// The slot is cleared before both checks, so neither error leaves an old pointer in it.
jint JNICALL GetEnv(JavaVM* vm, void** penv, jint version) {
    const char* fn = "GetEnv";
    CheckVm(vm, fn);
    if (penv == nullptr) Misuse(fn, "a null environment slot");
    if (!g_alive) Misuse(fn, "the VM is not running");
    std::string call = "vm GetEnv version=" + Hex32(static_cast<unsigned long>(version));
    ThreadEnv* t = CurrentEnv();
    *penv = nullptr;
    if (t == nullptr) {
        Record(call + " -> -2");
        return JNI_EDETACHED;
    }
    if (!SupportedEnvVersion(version)) {
        Record(call + " -> -3");
        return JNI_EVERSION;
    }
    *penv = AsJniEnv(t);
    Record(call + " -> 0 " + EnvName(t));
    return JNI_OK;
}

// The reserved slots hold real functions instead of null, so a caller using a wrong table index
// reaches Unexpected with the name of the slot.
void JNICALL UnexpectedReserved0() { Unexpected("JavaVM reserved0"); }
void JNICALL UnexpectedReserved1() { Unexpected("JavaVM reserved1"); }
void JNICALL UnexpectedReserved2() { Unexpected("JavaVM reserved2"); }

void BuildInvokeTable() {
    g_invokeTable.reserved0 = reinterpret_cast<void*>(&UnexpectedReserved0);
    g_invokeTable.reserved1 = reinterpret_cast<void*>(&UnexpectedReserved1);
    g_invokeTable.reserved2 = reinterpret_cast<void*>(&UnexpectedReserved2);
    g_invokeTable.DestroyJavaVM = &DestroyJavaVM;
    g_invokeTable.AttachCurrentThread = &AttachCurrentThread;
    g_invokeTable.DetachCurrentThread = &DetachCurrentThread;
    g_invokeTable.GetEnv = &GetEnv;
    g_invokeTable.AttachCurrentThreadAsDaemon = &AttachCurrentThreadAsDaemon;
    // Three reserved slots and five functions make 8. A jni.h with a further slot stops the build
    // here instead of leaving that slot null.
    static_assert(sizeof(JNIInvokeInterface_) == 8 * sizeof(void*), "every JavaVM slot is set above");
    g_vm.functions = &g_invokeTable;
}

// ---------------------------------------------------------------- application threads

struct ThreadStart {
    int number;
    // For a plain thread this is how long it sleeps. For a daemon or a thread that waits for a
    // stop it is the longest time it waits.
    long milliseconds;
    bool daemon;
    bool untilStop;
};

// Owns the ThreadStart and deletes it at the end. The thread makes no environment for itself, so
// DestroyJavaVM knows it through the live counts and not through g_attached.
DWORD WINAPI ApplicationThread(void* raw) {
    ThreadStart* start = static_cast<ThreadStart*>(raw);
    std::string label = (start->daemon ? "app daemon#" : "app thread#") + std::to_string(start->number);
    if (start->daemon) {
        // A timeout means the daemon lived out its time and prints its line. If the event comes
        // first, the VM has ended and the daemon only records that, without Java output.
        if (WaitForSingleObject(g_destroyedEvent, static_cast<DWORD>(start->milliseconds)) == WAIT_TIMEOUT) {
            JavaWrite(StreamId::Out, "daemon done", true);
            Record(label + " done");
        } else {
            Record(label + " ended by DestroyJavaVM");
        }
    } else if (start->untilStop) {
        if (WaitForSingleObject(StopCallEvent(), static_cast<DWORD>(start->milliseconds)) == WAIT_OBJECT_0) {
            const std::string line = "thread " + StopCallLine();
            JavaWrite(StreamId::Out, line, true);
            Record(label + " " + Quote(line));
        } else {
            JavaWrite(StreamId::Out, "thread timed out", true);
            Record(label + " timed out");
        }
    } else {
        Sleep(static_cast<DWORD>(start->milliseconds));
        JavaWrite(StreamId::Out, "thread done", true);
        Record(label + " done");
    }
    AcquireSRWLockExclusive(&g_lock);
    // Done after the last output and record. Lowering the count earlier would let DestroyJavaVM go
    // on to the hooks while this thread is still writing.
    --(start->daemon ? g_liveDaemons : g_liveThreads);
    WakeAllConditionVariable(&g_changed);
    ReleaseSRWLockExclusive(&g_lock);
    delete start;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- shared with the other files

ThreadEnv* CurrentEnv() {
    // TlsAlloc returns this same value on failure, so the check covers both a slot not yet
    // allocated and one that could not be.
    if (g_tls == TLS_OUT_OF_INDEXES) return nullptr;
    return static_cast<ThreadEnv*>(TlsGetValue(g_tls));
}

bool VmAlive() { return g_alive; }

std::wstring SetProperty(const std::wstring& name, const std::wstring& value, bool* hadOld) {
    AcquireSRWLockExclusive(&g_lock);
    auto it = g_properties.find(name);
    *hadOld = it != g_properties.end();
    // The old value has to be copied before the assignment, which overwrites the entry that the
    // iterator points to. hadOld tells a missing property from one with an empty value.
    std::wstring old = *hadOld ? it->second : std::wstring();
    g_properties[name] = value;
    ReleaseSRWLockExclusive(&g_lock);
    return old;
}

// Needs no lock: only ApplyOption writes this map, during creation. Later SetProperty calls do not
// show here, so the answer remains what the options said.
bool GetOptionProperty(const std::wstring& name, std::wstring* value) {
    auto it = g_optionProperties.find(name);
    if (it == g_optionProperties.end()) return false;
    *value = it->second;
    return true;
}

bool GetProperty(const std::wstring& name, std::wstring* value) {
    AcquireSRWLockShared(&g_lock);
    auto it = g_properties.find(name);
    bool found = it != g_properties.end();
    if (found) *value = it->second;
    ReleaseSRWLockShared(&g_lock);
    return found;
}

jint VmPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    // Formatting uses up a va_list, so the two passes for the record work on copies and ap itself
    // is kept for the hook or vfprintf.
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // One byte more than the length, for the terminator that vsnprintf writes; the resize below
    // removes it. A text of 4 characters takes 5 bytes, and a negative length from a failed format
    // gives an empty text.
    std::string text(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
    va_copy(copy, ap);
    vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(text.size() - 1);
    jint result;
    if (g_vfprintfHook != nullptr) {
        // The hook gets the format and arguments, not the finished text, as a vfprintf replacement
        // expects. Its return value becomes the result.
        result = g_vfprintfHook(stderr, format, ap);
        Record("vm hook vfprintf " + Quote(text) + " -> " + std::to_string(result));
    } else {
        result = vfprintf(stderr, format, ap);
        fflush(stderr);
        Record("vm stderr " + Quote(text));
    }
    va_end(ap);
    return result;
}

void VmExit(jint code) {
    // Hooks and files come before the exit hook, because that function may end the process itself.
    // Unlike DestroyJavaVM, this does not wait for other threads. If the hook returns, the process
    // exits with the same code anyway.
    RunShutdownHooks();
    WriteArchiveAtExit();
    WriteClassListAtExit();
    if (g_exitHook != nullptr) {
        Record("vm hook exit " + std::to_string(code));
        g_exitHook(code);
        Record("vm hook exit returned");
    }
    Record("vm exit " + std::to_string(code));
    fflush(nullptr);
    exit(code);
}

// Skips the shutdown hooks, the archive and the class list, which belong to an orderly end. Should
// the hook return, the process is still aborted.
void VmAbort() {
    if (g_abortHook != nullptr) {
        Record("vm hook abort");
        g_abortHook();
        Record("vm hook abort returned");
    }
    Record("vm abort");
    fflush(nullptr);
    abort();
}

void StartApplicationThread(long milliseconds, bool daemon, bool untilStop) {
    AcquireSRWLockExclusive(&g_lock);
    ThreadStart* start = new ThreadStart{g_nextApplicationThread++, milliseconds, daemon, untilStop};
    // Counted before the thread exists. Otherwise DestroyJavaVM could find no live threads and
    // finish too early, or a short thread could lower the count before it was raised.
    ++(daemon ? g_liveDaemons : g_liveThreads);
    ReleaseSRWLockExclusive(&g_lock);
    // Reads the number before CreateThread, because the new thread deletes start and may already
    // have done so when that call returns.
    Record(std::string(daemon ? "app daemon#" : "app thread#") + std::to_string(start->number) + " started " +
           std::to_string(milliseconds) + " ms" + (untilStop ? " until a stop" : ""));
    HANDLE h = CreateThread(nullptr, 0, &ApplicationThread, start, 0, nullptr);
    if (h == nullptr) Misuse("thread", "CreateThread failed (error " + std::to_string(GetLastError()) + ")");
    // Closing the handle does not stop the thread; its end is tracked by the live counts instead.
    CloseHandle(h);
}

}  // namespace fakejvm

// ---------------------------------------------------------------- exports

extern "C" {

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM** pvm, void** penv, void* args) {
    return fakejvm::CreateJavaVM(pvm, penv, args);
}

// Takes no part in creation: the call is recorded as unexpected and fails, so a test can see in
// the record that it was made.
JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void*) {
    fakejvm::Record("vm UNEXPECTED JNI_GetDefaultJavaVMInitArgs -> -1");
    return JNI_ERR;
}

// Fails without writing the count or the buffer, even while a VM is running.
JNIEXPORT jint JNICALL JNI_GetCreatedJavaVMs(JavaVM**, jsize, jsize*) {
    fakejvm::Record("vm UNEXPECTED JNI_GetCreatedJavaVMs -> -1");
    return JNI_ERR;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Both have to be ready before an exported function runs: creation stores the environment in
    // the TLS slot and hands out g_vm with its table.
    if (reason == DLL_PROCESS_ATTACH) {
        fakejvm::g_tls = TlsAlloc();
        fakejvm::BuildInvokeTable();
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // FreeLibrary, not the end of the process.
        if (fakejvm::g_alive) {
            // Windows passes a null reserved pointer for FreeLibrary and a non-null one when the
            // process ends, which is let through silently. Unloading under a running VM would
            // leave its threads and function tables pointing at code that is gone.
            fprintf(stderr, "fakejvm: MISUSE FreeLibrary: jvm.dll unloaded while the VM is running\n");
            fflush(stderr);
            abort();
        }
        fakejvm::Record("vm unloaded");
    }
    return TRUE;
}

}  // extern "C"
