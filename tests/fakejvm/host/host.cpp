// fakejvm_host: a small JNI host for testing the test runtime itself. It
// loads a jvm.dll, creates the VM and runs a main class the way the
// launcher does, with switches that make it do what a faulty launcher would.
//
//   fakejvm_host <jvm.dll> [switches] [VM options] [-- main arguments]
//     --hooks              add the "vfprintf", "abort" and "exit" hooks
//     --class NAME         the main class (slash form) [com/example/Main]
//     --method NAME SIG    look up NAME SIG instead of main([Ljava/lang/String;)V
//     --out FILE           System.setOut to a PrintStream on FILE
//     --err FILE           System.setErr likewise (the same FILE shares the stream)
//     --pipe-out           System.setOut to a named pipe the host reads; what
//                          arrived is printed at the end as: pipe: "<bytes>"
//     --prop NAME=VALUE    System.setProperty before main
//     --stop ARGS          from a second thread, attached as "Kelvora stopper
//                          thread", call main again with ARGS (split at spaces)
//     --attach-version HEX the version given when attaching [0x00010002]
//     --exit-from-stopper  the second thread calls System.exit(0) instead
//     --unexpected SLOT    call a function the launcher never uses: GetVersion,
//                          NewStringUTF, ExceptionOccurred
//     --skip-check         leave a FindClass exception pending and go on
//     --no-destroy         end without DestroyJavaVM
//
// Exit status: 0 done; 10 library or entry point missing; 11 creation
// failed; 12 class not found; 13 method not found; 14 main threw; 15 another
// JNI step failed; 16 attach failed.
#include <windows.h>

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using CreateFn = jint(JNICALL*)(JavaVM**, void**, void*);
using DefaultArgsFn = jint(JNICALL*)(void*);

JavaVM* g_vm = nullptr;
std::string g_className = "com/example/Main";
std::string g_stopArgs;
bool g_haveStop = false;
bool g_exitFromStopper = false;
jint g_attachVersion = JNI_VERSION_1_2;

// The --pipe-out reader: collects everything written into the pipe until
// the writer closes it.
CRITICAL_SECTION g_pipeLock;
std::string g_pipeData;

DWORD WINAPI PipeReader(void* pipe) {
    char buffer[512];
    DWORD n = 0;
    ConnectNamedPipe(pipe, nullptr);
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        EnterCriticalSection(&g_pipeLock);
        g_pipeData.append(buffer, n);
        LeaveCriticalSection(&g_pipeLock);
    }
    return 0;
}

std::string Escaped(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

jint JNICALL VfprintfHook(FILE*, const char* format, va_list args) {
    char buffer[8192];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    printf("host vfprintf: %s", buffer);
    fflush(stdout);
    return n;
}

void JNICALL AbortHook() {
    printf("host abort hook\n");
    fflush(stdout);
}

void JNICALL ExitHook(jint code) {
    printf("host exit hook %ld\n", static_cast<long>(code));
    fflush(stdout);
    exit(code);
}

// ExceptionCheck; when pending, describe and clear it. True when one was pending.
bool Failed(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

jstring ToJava(JNIEnv* env, const char* text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::vector<wchar_t> units(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, text, -1, units.data(), n);
    jstring s = env->NewString(reinterpret_cast<const jchar*>(units.data()), n - 1);
    return Failed(env) ? nullptr : s;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

jobjectArray StringArray(JNIEnv* env, const std::vector<std::string>& items) {
    jclass stringClass = env->FindClass("java/lang/String");
    if (Failed(env) || stringClass == nullptr) return nullptr;
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(items.size()), stringClass, nullptr);
    if (Failed(env) || array == nullptr) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        jstring s = ToJava(env, items[i].c_str());
        if (s == nullptr) return nullptr;
        env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
        if (Failed(env)) return nullptr;
    }
    return array;
}

// Returns 0 or the exit status for the failed step.
int CallMain(JNIEnv* env, const std::string& methodName, const std::string& signature,
             const std::vector<std::string>& arguments) {
    jclass mainClass = env->FindClass(g_className.c_str());
    if (Failed(env) || mainClass == nullptr) return 12;
    jmethodID main = env->GetStaticMethodID(mainClass, methodName.c_str(), signature.c_str());
    if (Failed(env) || main == nullptr) return 13;
    jobjectArray array = StringArray(env, arguments);
    if (array == nullptr) return 15;
    env->CallStaticVoidMethod(mainClass, main, array);
    return Failed(env) ? 14 : 0;
}

jobject PrintStreamOn(JNIEnv* env, const char* file) {
    jstring name = ToJava(env, file);
    if (name == nullptr) return nullptr;
    jclass fos = env->FindClass("java/io/FileOutputStream");
    if (Failed(env) || fos == nullptr) return nullptr;
    jmethodID fosInit = env->GetMethodID(fos, "<init>", "(Ljava/lang/String;Z)V");
    if (Failed(env) || fosInit == nullptr) return nullptr;
    jobject stream = env->NewObject(fos, fosInit, name, JNI_FALSE);
    if (Failed(env) || stream == nullptr) return nullptr;
    jclass ps = env->FindClass("java/io/PrintStream");
    if (Failed(env) || ps == nullptr) return nullptr;
    jmethodID psInit = env->GetMethodID(ps, "<init>", "(Ljava/io/OutputStream;)V");
    if (Failed(env) || psInit == nullptr) return nullptr;
    jobject print = env->NewObject(ps, psInit, stream);
    return Failed(env) ? nullptr : print;
}

bool CallSystem(JNIEnv* env, const char* method, const char* signature, jobject a, jobject b) {
    jclass system = env->FindClass("java/lang/System");
    if (Failed(env) || system == nullptr) return false;
    jmethodID m = env->GetStaticMethodID(system, method, signature);
    if (Failed(env) || m == nullptr) return false;
    if (signature[strlen(signature) - 1] == 'V')
        env->CallStaticVoidMethod(system, m, a);
    else
        env->CallStaticObjectMethod(system, m, a, b);
    return !Failed(env);
}

// A line of the stopper thread, written in one piece: it runs beside the
// application's own output, and printf may write a line in several parts.
void StopperSays(const char* format, int value) {
    char line[128];
    const int n = snprintf(line, sizeof line, format, value);
    fflush(stdout);
    DWORD written = 0;
    if (n > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
}

DWORD WINAPI StopperThread(void*) {
    JNIEnv* env = nullptr;
    JavaVMAttachArgs args;
    args.version = g_attachVersion;
    args.name = const_cast<char*>("Kelvora stopper thread");
    args.group = nullptr;
    if (g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) != 0) {
        StopperSays("host: attach failed (%d)\n", 16);
        return 16;
    }
    int result = 0;
    if (g_exitFromStopper) {
        jclass system = env->FindClass("java/lang/System");
        jmethodID exitMethod = system && !Failed(env) ? env->GetStaticMethodID(system, "exit", "(I)V") : nullptr;
        if (exitMethod != nullptr && !Failed(env)) {
            env->CallStaticVoidMethod(system, exitMethod, 0);
            result = Failed(env) ? 14 : 0;
        } else {
            result = 15;
        }
    } else {
        result = CallMain(env, "main", "([Ljava/lang/String;)V", Split(g_stopArgs));
    }
    StopperSays("host: stopper finished with %d\n", result);
    g_vm->DetachCurrentThread();
    return static_cast<DWORD>(result);
}

void CallUnexpected(JNIEnv* env, const std::string& slot) {
    if (slot == "GetVersion") env->GetVersion();
    if (slot == "NewStringUTF") env->NewStringUTF("x");
    if (slot == "ExceptionOccurred") env->ExceptionOccurred();
    printf("host: %s returned\n", slot.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: fakejvm_host <jvm.dll> [switches] [VM options] [-- main arguments]\n");
        return 2;
    }
    bool hooks = false, destroy = true, skipCheck = false, pipeOut = false;
    std::string method = "main", signature = "([Ljava/lang/String;)V", outFile, errFile, unexpected;
    std::vector<std::string> props, vmOptions, mainArgs;
    int i = 2;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--hooks") hooks = true;
        else if (a == "--class") g_className = next();
        else if (a == "--method") {
            method = next();
            signature = next();
        } else if (a == "--out") outFile = next();
        else if (a == "--err") errFile = next();
        else if (a == "--prop") props.push_back(next());
        else if (a == "--pipe-out") pipeOut = true;
        else if (a == "--stop") {
            g_haveStop = true;
            g_stopArgs = next();
        } else if (a == "--attach-version") g_attachVersion = static_cast<jint>(strtoul(next().c_str(), nullptr, 16));
        else if (a == "--exit-from-stopper") {
            g_haveStop = true;
            g_exitFromStopper = true;
        } else if (a == "--unexpected") unexpected = next();
        else if (a == "--skip-check") skipCheck = true;
        else if (a == "--no-destroy") destroy = false;
        else vmOptions.push_back(a);
    }
    for (; i < argc; ++i) mainArgs.push_back(argv[i]);

    HMODULE library = LoadLibraryA(argv[1]);
    if (library == nullptr) {
        printf("host: LoadLibrary failed (%lu)\n", GetLastError());
        return 10;
    }
    auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(library, "JNI_CreateJavaVM")));
    auto defaults =
        reinterpret_cast<DefaultArgsFn>(reinterpret_cast<void*>(GetProcAddress(library, "JNI_GetDefaultJavaVMInitArgs")));
    if (create == nullptr || defaults == nullptr) {
        printf("host: entry points missing\n");
        return 10;
    }

    std::vector<JavaVMOption> options;
    for (const std::string& o : vmOptions) options.push_back({const_cast<char*>(o.c_str()), nullptr});
    if (hooks) {
        options.push_back({const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&VfprintfHook)});
        options.push_back({const_cast<char*>("abort"), reinterpret_cast<void*>(&AbortHook)});
        options.push_back({const_cast<char*>("exit"), reinterpret_cast<void*>(&ExitHook)});
    }
    JavaVMInitArgs initArgs;
    initArgs.version = JNI_VERSION_1_2;
    initArgs.nOptions = static_cast<jint>(options.size());
    initArgs.options = options.empty() ? nullptr : options.data();
    initArgs.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    jint created = create(&g_vm, reinterpret_cast<void**>(&env), &initArgs);
    if (created != 0) {
        printf("host: JNI_CreateJavaVM returned %ld\n", static_cast<long>(created));
        return 11;
    }
    if (!unexpected.empty()) {
        CallUnexpected(env, unexpected);
        return 0;
    }

    if (!outFile.empty() || !errFile.empty()) {
        jobject out = outFile.empty() ? nullptr : PrintStreamOn(env, outFile.c_str());
        if (!outFile.empty() && (out == nullptr || !CallSystem(env, "setOut", "(Ljava/io/PrintStream;)V", out, nullptr)))
            return 15;
        jobject err = errFile == outFile ? out : errFile.empty() ? nullptr : PrintStreamOn(env, errFile.c_str());
        if (!errFile.empty() && (err == nullptr || !CallSystem(env, "setErr", "(Ljava/io/PrintStream;)V", err, nullptr)))
            return 15;
    }
    HANDLE pipeReader = nullptr;
    if (pipeOut) {
        InitializeCriticalSection(&g_pipeLock);
        char name[64];
        snprintf(name, sizeof name, "\\\\.\\pipe\\fakejvm-host-%lu", GetCurrentProcessId());
        HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0,
                                       0, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            printf("host: CreateNamedPipe failed (%lu)\n", GetLastError());
            return 15;
        }
        pipeReader = CreateThread(nullptr, 0, &PipeReader, pipe, 0, nullptr);
        jobject out = PrintStreamOn(env, name);
        if (out == nullptr || !CallSystem(env, "setOut", "(Ljava/io/PrintStream;)V", out, nullptr)) return 15;
    }
    for (const std::string& p : props) {
        size_t eq = p.find('=');
        jstring name = ToJava(env, p.substr(0, eq).c_str());
        jstring value = name ? ToJava(env, eq == std::string::npos ? "" : p.c_str() + eq + 1) : nullptr;
        if (value == nullptr ||
            !CallSystem(env, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;", name, value))
            return 15;
    }
    if (skipCheck) {
        // Leave the lookup's exception pending, as a launcher that skipped
        // its check would, and go on.
        env->FindClass("no/such/Class");
    }

    HANDLE stopper = nullptr;
    if (g_haveStop) stopper = CreateThread(nullptr, 0, &StopperThread, nullptr, 0, nullptr);
    int result = CallMain(env, method, signature, mainArgs);
    printf("host: main finished with %d\n", result);
    fflush(stdout);
    if (pipeReader != nullptr) {
        WaitForSingleObject(pipeReader, 2000);  // ends when the Java side closed the pipe
        EnterCriticalSection(&g_pipeLock);
        printf("pipe: \"%s\"\n", Escaped(g_pipeData).c_str());
        LeaveCriticalSection(&g_pipeLock);
        fflush(stdout);
    }
    if (stopper != nullptr) {
        WaitForSingleObject(stopper, INFINITE);
        CloseHandle(stopper);
    }
    if (result != 0) return result;
    g_vm->DetachCurrentThread();
    if (destroy) {
        g_vm->DestroyJavaVM();
        FreeLibrary(library);
    }
    printf("host: done\n");
    fflush(stdout);
    return 0;
}
