// The scripted application behind the scenario's main class. The first call
// of main runs the scenario's steps; every later call (the launcher's stop
// invocation) hands its arguments to a waiting "wait-stop" step and runs the
// steps of the scenario's [stop] section.
#include <atomic>

#include "fakejvm.h"

namespace fakejvm {

namespace {

// RunMain increments this before anything else, so calls on different threads get different
// numbers and exactly one of them sees 1 and runs the main steps.
std::atomic<int> g_mainCalls{0};
// Guards the creation of g_stopEvent and the contents of g_stopArguments. No step waits while
// holding it, because the stop call needs it to store its arguments before it can set the event.
SRWLOCK g_stopLock = SRWLOCK_INIT;
HANDLE g_stopEvent = nullptr;  // manual reset, set by the first stop call
std::vector<std::string> g_stopArguments;

// A null array gives no texts and leaves isNull untouched. Otherwise both lists grow by one per
// element, so isNull must come in empty for the indexes to agree: an array of "a" and null gives
// the texts "a" and "" with the flags false and true.
std::vector<std::string> ArgumentTexts(const Object* arguments, std::vector<bool>* isNull) {
    std::vector<std::string> texts;
    if (arguments == nullptr) return texts;
    for (const Object* element : arguments->elements) {
        texts.push_back(element ? WideToUtf8(element->text) : std::string());
        isNull->push_back(element == nullptr);
    }
    return texts;
}


// Builds the stack frame text for exceptions thrown by the steps. The source file is named after
// the part behind the last slash: a/b/App gives App.java, and a class without a package is used
// whole.
std::string MainWhere() {
    const std::string& cls = CurrentScenario().mainClass;
    size_t slash = cls.find_last_of('/');
    std::string simple = slash == std::string::npos ? cls : cls.substr(slash + 1);
    return Dotted(cls) + ".main(" + simple + ".java)";
}

// Runs steps until one leaves an exception pending.
void RunSteps(ThreadEnv* t, const std::vector<Step>& steps, const Object* arguments) {
    for (const Step& step : steps) {
        const std::string& op = step.op;
        std::string label = "app " + op;
        if (op == "print-out" || op == "print-err" || op == "write-out" || op == "write-err") {
            Record(label + " " + Quote(step.text));
            JavaWrite(op.back() == 't' ? StreamId::Out : StreamId::Err, step.text, op[0] == 'p');
        } else if (op == "print-args") {
            std::vector<bool> isNull;
            std::vector<std::string> texts = ArgumentTexts(arguments, &isNull);
            Record(label + " " + Render(arguments));
            JavaWrite(StreamId::Out, "argc=" + std::to_string(texts.size()), true);
            for (size_t i = 0; i < texts.size(); ++i)
                JavaWrite(StreamId::Out, "arg[" + std::to_string(i) + "]=" + (isNull[i] ? "null" : texts[i]), true);
        } else if (op == "print-prop") {
            std::wstring value;
            bool found = GetProperty(Utf8ToWide(step.text), &value);
            std::string line = found ? step.text + "=" + WideToUtf8(value) : step.text + " unset";
            Record(label + " " + Quote(line));
            JavaWrite(StreamId::Out, line, true);
        } else if (op == "throw") {
            size_t space = step.text.find(' ');
            std::string cls = Slashed(step.text.substr(0, space));
            bool hasMessage = space != std::string::npos;
            Record(label + " " + Quote(step.text));
            Throw(t, cls, hasMessage ? step.text.substr(space + 1) : std::string(), hasMessage, MainWhere());
            return;
        } else if (op == "exit") {
            Record(label + " " + std::to_string(step.number));
            if (CurrentScenario().denyExit) {
                Throw(t, "java/lang/SecurityException", "System.exit(" + std::to_string(step.number) + ") denied",
                      true, MainWhere());
                return;
            }
            VmExit(static_cast<jint>(step.number));
        } else if (op == "shutdown-hook") {
            Record(label + " " + Quote(step.text));
            AddShutdownHook(step.text);
        } else if (op == "thread" || op == "daemon" || op == "thread-until-stop") {
            StartApplicationThread(step.number, op == "daemon", op == "thread-until-stop");
        } else if (op == "wait-stop") {
            Record(label + " " + std::to_string(step.number) + " ms");
            if (WaitForSingleObject(StopCallEvent(), static_cast<DWORD>(step.number)) == WAIT_OBJECT_0) {
                const std::string line = StopCallLine();
                Record("app wait-stop -> " + Quote(line));
                JavaWrite(StreamId::Out, line, true);
            } else {
                Record("app wait-stop -> timed out");
                JavaWrite(StreamId::Out, "wait-stop timed out", true);
            }
        } else if (op == "vfprintf") {
            Record(label + " " + Quote(step.text));
            VmPrintf("[%d] %s", static_cast<int>(step.text.size()), step.text.c_str());
        } else if (op == "abort") {
            Record(label);
            VmAbort();
        } else if (op == "sleep") {
            Record(label + " " + std::to_string(step.number) + " ms");
            Sleep(static_cast<DWORD>(step.number));
        } else if (op == "close-out" || op == "close-err") {
            Record(label);
            CloseJavaStream(op == "close-out" ? StreamId::Out : StreamId::Err);
        } else if (op == "load-library") {
            // What a runtime does for a library of its own that it names
            // without a folder: the system's search order decides which file
            // that is.
            Record(label + " " + Quote(step.text));
            HMODULE lib = LoadLibraryW(Utf8ToWide(step.text).c_str());
            std::string line;
            if (lib) {
                wchar_t path[MAX_PATH] = {};
                GetModuleFileNameW(lib, path, MAX_PATH);
                line = "loaded " + WideToUtf8(path);
            } else {
                line = "load-library " + step.text + " failed (error " + std::to_string(GetLastError()) + ")";
            }
            Record("app load-library -> " + Quote(line));
            JavaWrite(StreamId::Out, line, true);
        } else if (op == "open-option-paths") {
            // What the runtime does with a path option: each ';'-separated
            // entry of the value the option string gave, looked up as a file
            // or folder. One line per entry: "NAME[i] exists" or
            // "NAME[i] missing ENTRY".
            Record(label + " " + Quote(step.text));
            std::wstring value;
            if (!GetOptionProperty(Utf8ToWide(step.text), &value)) {
                JavaWrite(StreamId::Out, step.text + " not an option", true);
                continue;
            }
            size_t index = 0;
            for (size_t start = 0; start <= value.size(); ++index) {
                size_t end = value.find(L';', start);
                if (end == std::wstring::npos) end = value.size();
                std::wstring entry = value.substr(start, end - start);
                const bool exists = !entry.empty() && GetFileAttributesW(entry.c_str()) != INVALID_FILE_ATTRIBUTES;
                std::string line = step.text + "[" + std::to_string(index) + "] " +
                                   (exists ? std::string("exists") : "missing " + WideToUtf8(entry));
                JavaWrite(StreamId::Out, line, true);
                start = end + 1;
            }
        } else {
            Misuse("main", "scenario step '" + op + "' has no implementation");
        }
    }
}

}  // namespace

HANDLE StopCallEvent() {
    AcquireSRWLockExclusive(&g_stopLock);
    if (g_stopEvent == nullptr) g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE h = g_stopEvent;
    ReleaseSRWLockExclusive(&g_stopLock);
    return h;
}

std::string StopCallLine() {
    AcquireSRWLockShared(&g_stopLock);
    std::string line = "stopped by";
    for (const std::string& a : g_stopArguments) line += " " + a;
    ReleaseSRWLockShared(&g_stopLock);
    return line;
}

void RunMain(ThreadEnv* t, Object* arguments) {
    int call = ++g_mainCalls;
    std::string label = "app main#" + std::to_string(call);
    Record(label + " " + Render(arguments));
    if (call == 1) {
        RunSteps(t, CurrentScenario().mainSteps, arguments);
    } else {
        std::vector<bool> isNull;
        std::vector<std::string> texts = ArgumentTexts(arguments, &isNull);
        AcquireSRWLockExclusive(&g_stopLock);
        if (call == 2) g_stopArguments = texts;
        ReleaseSRWLockExclusive(&g_stopLock);
        SetEvent(StopCallEvent());
        RunSteps(t, CurrentScenario().stopSteps, arguments);
    }
    Record(label + (t->pending ? " ends with " + Dotted(t->pending->name) : std::string(" returns")));
}

}  // namespace fakejvm
