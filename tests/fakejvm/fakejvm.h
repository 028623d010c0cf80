// The test runtime: a jvm.dll substitute that offers exactly the JNI surface
// the launcher uses, simulates a tiny class library and a scripted
// application, and writes a transcript of every call it receives.
//
// ARCHITECTURE
//   support.cpp   text conversion, the transcript, strict failure (MISUSE,
//                 UNEXPECTED), the Java standard streams
//   scenario.cpp  reading fakejvm.scenario
//   env.cpp       the JNIEnv function table and the simulated class library
//   vm.cpp        the exported invocation API, the JavaVM function table,
//                 per-thread environments, DestroyJavaVM's wait
//   app.cpp       the scripted application behind the main class
// Everything lives for the life of the process: objects are never freed, so
// a handle can always be checked against the registry.
#pragma once

#ifndef _JNI_IMPLEMENTATION_
#define _JNI_IMPLEMENTATION_
#endif
#include <windows.h>

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace fakejvm {

// ---------------------------------------------------------------- text

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);
std::wstring AnsiToWide(const char* text);
// A double-quoted rendering for the transcript: '"' becomes \", control
// characters become \n, \r, \t or \xHH; everything else (backslashes too)
// stays as it is.
std::string Quote(const std::string& utf8);
std::string Hex32(unsigned long value);  // "0x%08lx"
// "java/lang/Foo" -> "java.lang.Foo"
std::string Dotted(const std::string& name);
std::string Slashed(const std::string& name);

// ---------------------------------------------------------------- transcript

// Appends one line (a newline is added) to the transcript. Thread-safe; each
// line is written with one WriteFile on a handle opened for appending.
void Record(const std::string& line);
// The transcript prefix of the calling thread: "envN" while it is attached,
// otherwise "vm".
std::string Who();
// A launcher fault: records "<who> MISUSE <function>: <what>", prints it on
// the process's standard error and aborts.
[[noreturn]] void Misuse(const char* function, const std::string& what);
// A call through a slot the launcher must never use.
[[noreturn]] void Unexpected(const char* slot);
// The directory that holds jvm.dll, with a trailing backslash.
std::wstring ModuleDirectory();
// A path from the environment; a Linux absolute path ("/tmp/x") is taken on
// drive Z:, where Wine maps the Linux root.
std::wstring EnvironmentPath(const wchar_t* name);

// ---------------------------------------------------------------- objects

enum class Kind { Class, String, Array, FileOutputStream, PrintStream, Throwable };

struct Object {
    Kind kind;
    int id;
    std::string name;               // Class: slash name; Throwable: slash class name
    std::wstring text;              // String: UTF-16 text; Throwable: message
    bool hasMessage = false;        // Throwable
    std::string where;              // Throwable: its stack line, or empty
    std::vector<Object*> elements;  // Array
    Object* elementClass = nullptr; // Array
    Object* target = nullptr;       // PrintStream: its FileOutputStream
    HANDLE handle = INVALID_HANDLE_VALUE;  // FileOutputStream
    std::string path;               // FileOutputStream: the name it was opened with (UTF-8)
    bool closed = false;            // FileOutputStream
};

Object* NewObjectOf(Kind kind);
// The registered object behind a JNI handle, or null for a null handle.
// A handle that is not one of ours is a MISUSE of `function`.
Object* Resolve(jobject handle, const char* function);
Object* NewJavaString(const std::wstring& text);
Object* NewThrowable(const std::string& className, const std::string& messageUtf8,
                     bool hasMessage, const std::string& where);
// How the transcript shows an object: a class by its name, a string quoted,
// an array as [elements], others as Kind@id, null as null.
std::string Render(const Object* object);

// ---------------------------------------------------------------- scenario

struct Step {
    std::string op;
    std::string text;   // the argument, escapes decoded (UTF-8)
    long number = 0;    // for the steps that take a number
    int line = 0;
};

struct Failure {
    std::string function;  // a JNI or JavaVM function name
    std::string key;       // empty: every call
};

struct Scenario {
    std::wstring path;           // empty when no scenario file was found
    std::string mainClass;       // slash form, empty: no application class
    bool noMain = false;
    bool createFail = false;
    bool denyExit = false;
    long createSleep = 0;    // JNI_CreateJavaVM takes this long (ms) before it succeeds
    long destroySleep = 0;   // DestroyJavaVM takes this long (ms) before it waits for threads
    long dumpSleep = 0;      // an archive dump (-Xshare:dump) takes this long (ms) before it writes
    std::vector<std::string> deniedProperties;
    std::vector<Failure> failures;
    std::vector<Step> mainSteps;
    std::vector<Step> stopSteps;
};

// Reads the scenario (KELVORA_FAKEJVM_SCENARIO or fakejvm.scenario beside
// jvm.dll). A scenario that cannot be read or parsed aborts the process with
// a message naming the file and line.
Scenario LoadScenario();
const Scenario& CurrentScenario();
// True when the scenario asks `function` to fail for `key`. `altKey` is a
// second accepted key (for methods: "Class.name" beside "name").
bool InjectedFailure(const char* function, const std::string& key,
                     const std::string& altKey = std::string());

// ---------------------------------------------------------------- threads

struct ThreadEnv {
    const JNINativeInterface_* functions;  // must stay first: this is the JNIEnv
    int number = 0;                        // transcript "envN"
    DWORD threadId = 0;
    std::string javaName;                  // the Java thread's name
    bool attached = true;
    bool daemon = false;                   // attached with AttachCurrentThreadAsDaemon
    Object* pending = nullptr;             // the pending exception
};

ThreadEnv* CurrentEnv();  // null when the calling thread is not attached
inline JNIEnv* AsJniEnv(ThreadEnv* t) { return reinterpret_cast<JNIEnv*>(t); }
const JNINativeInterface_* EnvFunctionTable();

// Sets a pending exception on `t` and records "envN pending <class>: <message>".
void Throw(ThreadEnv* t, const std::string& className, const std::string& messageUtf8,
           bool hasMessage = true, const std::string& where = std::string());

// ---------------------------------------------------------------- the VM

// Is the VM created and not yet destroyed?
bool VmAlive();
// Properties: UTF-16 name -> value. Returns the previous value (hasOld tells
// whether there was one).
std::wstring SetProperty(const std::wstring& name, const std::wstring& value, bool* hadOld);
bool GetProperty(const std::wstring& name, std::wstring* value);
// A -D option's value as the option string gave it (read in the ANSI code
// page, as the runtime reads option strings).
bool GetOptionProperty(const std::wstring& name, std::wstring* value);
// Creates the library's classes (and the scenario's main class) once, when
// the VM is created; LibraryClass finds one by its slash name, or null.
void InitLibrary();
Object* LibraryClass(const std::string& slashName);

// Hooks given as options ("vfprintf", "abort", "exit"); null when absent.
using VfprintfHook = jint(JNICALL*)(FILE*, const char*, va_list);
using AbortHook = void(JNICALL*)();
using ExitHook = void(JNICALL*)(jint);
// Prints through the "vfprintf" hook when there is one, else on stderr; the
// call and its result are recorded.
jint VmPrintf(const char* format, ...);
// System.exit semantics: the "exit" hook when there is one, then exit().
[[noreturn]] void VmExit(jint code);
// Runtime.addShutdownHook: a hook that prints `text` on Java's standard
// output. The hooks run once, in the order added, when the VM shuts down:
// System.exit (before the exit hook) or DestroyJavaVM (once the
// application's threads have ended).
void AddShutdownHook(const std::string& text);
// The VM's abort: the "abort" hook when there is one, then abort().
[[noreturn]] void VmAbort();

// Application threads (started by the scenario). DestroyJavaVM waits for
// the non-daemon ones; daemon ones end when the VM is destroyed.
// A non-daemon thread started with untilStop ends when the stop invocation
// (a later call of main) comes, or after the milliseconds given.
void StartApplicationThread(long milliseconds, bool daemon, bool untilStop = false);
// Set by the first stop call of main (manual reset); the arguments of that
// call joined by spaces, after "stopped by".
HANDLE StopCallEvent();
std::string StopCallLine();

// ---------------------------------------------------------------- streams

enum class StreamId { Out, Err };
// Java's System.out / System.err: the console until setOut / setErr.
void SetJavaStream(StreamId which, Object* printStream);
// Writes text (UTF-8) and, for a line, the line separator: "\n" through the C
// runtime on the console (text mode makes it "\r\n"), "\r\n" into a file or pipe.
void JavaWrite(StreamId which, const std::string& utf8, bool line);
void CloseJavaStream(StreamId which);

// ---------------------------------------------------------------- application

// The main method, on the calling thread's environment. The first call runs
// the scenario's steps; every later call is a stop call.
void RunMain(ThreadEnv* t, Object* arguments);

}  // namespace fakejvm
