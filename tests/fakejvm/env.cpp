// The JNIEnv function table and the simulated class library.
//
// Only the functions the launcher is allowed to use are implemented; every
// other slot aborts with "UNEXPECTED <slot>". Each implemented function
// first checks that it runs on its own thread's attached environment, that
// the VM is alive and that no exception is pending (the exception functions
// excepted), and that every handle it gets is one of ours of the right kind.
#include <array>
#include <cstddef>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "fakejvm.h"

namespace fakejvm {

// ---------------------------------------------------------------- objects

namespace {

// Guards the set and the id counter: creation takes it exclusively, lookups shared. The fields of
// the objects themselves are not covered by it.
SRWLOCK g_objectLock = SRWLOCK_INIT;
// Every object NewObjectOf has made. Nothing is ever taken out, so a handle stays valid once given
// and its address cannot come back as a different object.
std::unordered_set<const Object*> g_objects;
int g_nextObjectId = 1;

}  // namespace

// The object is registered before the caller has filled in its name, text or handle, so the caller
// must finish it before passing the handle on. Ids rise in order of creation and tell streams and
// throwables apart in the log.
Object* NewObjectOf(Kind kind) {
    Object* o = new Object();
    o->kind = kind;
    AcquireSRWLockExclusive(&g_objectLock);
    o->id = g_nextObjectId++;
    g_objects.insert(o);
    ReleaseSRWLockExclusive(&g_objectLock);
    return o;
}

// Turns a handle back into an object. Null comes back as nullptr and it is up to the caller
// whether that is allowed. Other values are looked up by address before anything is read through
// them, so a stray pointer ends in a Misuse report and not in a crash.
Object* Resolve(jobject handle, const char* function) {
    if (handle == nullptr) return nullptr;
    Object* o = reinterpret_cast<Object*>(handle);
    AcquireSRWLockShared(&g_objectLock);
    bool known = g_objects.count(o) != 0;
    ReleaseSRWLockShared(&g_objectLock);
    if (!known) {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(handle));
        Misuse(function, std::string("a handle that no call of this VM returned: ") + buffer);
    }
    return o;
}

Object* NewJavaString(const std::wstring& text) {
    Object* o = NewObjectOf(Kind::String);
    o->name = "java/lang/String";
    o->text = text;
    return o;
}

// hasMessage tells a missing message from an empty one: Describe prints the class alone for the
// first and the class with a colon for the second. An empty where leaves out the "at" line in
// ExceptionDescribe.
Object* NewThrowable(const std::string& className, const std::string& messageUtf8, bool hasMessage,
                     const std::string& where) {
    Object* o = NewObjectOf(Kind::Throwable);
    o->name = className;
    o->text = Utf8ToWide(messageUtf8);
    o->hasMessage = hasMessage;
    o->where = where;
    return o;
}

// Gives the form in which an object appears in the log. Strings and classes show their content,
// streams and throwables their id, and arrays render their elements recursively, with "null" for
// an empty element.
std::string Render(const Object* o) {
    if (o == nullptr) return "null";
    switch (o->kind) {
        case Kind::Class: return o->name;
        case Kind::String: return Quote(WideToUtf8(o->text));
        case Kind::Array: {
            std::string out = "[";
            for (size_t i = 0; i < o->elements.size(); ++i) {
                if (i > 0) out += ", ";
                out += Render(o->elements[i]);
            }
            return out + "]";
        }
        case Kind::FileOutputStream: return "FileOutputStream@" + std::to_string(o->id);
        case Kind::PrintStream: return "PrintStream@" + std::to_string(o->id);
        case Kind::Throwable: return Dotted(o->name) + "@" + std::to_string(o->id);
    }
    return "?";
}

// Nothing is unwound: the exception is stored in the thread's environment, replacing one already
// there, and control returns. Every caller therefore has to leave by itself afterwards, with null
// where it returns a handle.
void Throw(ThreadEnv* t, const std::string& className, const std::string& messageUtf8, bool hasMessage,
           const std::string& where) {
    t->pending = NewThrowable(className, messageUtf8, hasMessage, where);
    Record("env" + std::to_string(t->number) + " pending " + Dotted(className) +
           (hasMessage ? ": " + messageUtf8 : std::string()));
}

// ---------------------------------------------------------------- class library

namespace {

constexpr const char* kSystem = "java/lang/System";
constexpr const char* kFileOutputStream = "java/io/FileOutputStream";
constexpr const char* kPrintStream = "java/io/PrintStream";
constexpr const char* kString = "java/lang/String";

// Selects the behaviour behind a method ID once the generic checks on class, kind and result have
// passed.
enum class Op { SetProperty, SetOut, SetErr, Exit, FileOutputStreamInit, PrintStreamInit, Main };

// The address of an entry serves as its jmethodID, so entries must stay where they are for the
// life of the process.
struct Method {
    Op op;
    const char* className;  // null: the scenario's main class
    const char* name;
    const char* signature;
    bool isStatic;
    char result;  // 'V' void, 'L' object
};

// The result column must agree with the end of the signature: ")V" goes with 'V', an object type
// with 'L'. A new row also needs code: NewObjectCore treats any constructor but that of
// FileOutputStream as PrintStream's, and CallStaticObjectCore expects setProperty's two strings.
const Method kMethods[] = {
    {Op::SetProperty, kSystem, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;", true, 'L'},
    {Op::SetOut, kSystem, "setOut", "(Ljava/io/PrintStream;)V", true, 'V'},
    {Op::SetErr, kSystem, "setErr", "(Ljava/io/PrintStream;)V", true, 'V'},
    {Op::Exit, kSystem, "exit", "(I)V", true, 'V'},
    {Op::FileOutputStreamInit, kFileOutputStream, "<init>", "(Ljava/lang/String;Z)V", false, 'V'},
    {Op::PrintStreamInit, kPrintStream, "<init>", "(Ljava/io/OutputStream;)V", false, 'V'},
    {Op::Main, nullptr, "main", "([Ljava/lang/String;)V", true, 'V'},
};

std::vector<Object*> g_classes;  // filled once at VM creation, then read-only

// The main class is known only from the scenario, so its name is looked up on each call and not
// kept in the table.
std::string ClassOf(const Method& m) {
    return m.className != nullptr ? m.className : CurrentScenario().mainClass;
}

// With noMain set, FindClass still finds the main class but the lookup of main fails, which gives
// the launcher a NoSuchMethodError in place of a missing class.
bool MethodAvailable(const Method& m) {
    if (m.op != Op::Main) return true;
    return !CurrentScenario().mainClass.empty() && !CurrentScenario().noMain;
}

std::string Qualified(const Method& m) { return ClassOf(m) + "." + m.name; }

// Compares the ID with the address of each entry before using it, so an invalid one is reported
// without being read. The function has nothing to return after the loop and relies on Misuse not
// coming back.
const Method* ToMethod(jmethodID id, const char* function) {
    for (const Method& m : kMethods)
        if (reinterpret_cast<jmethodID>(const_cast<Method*>(&m)) == id) return &m;
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(id));
    Misuse(function, std::string("a method ID that no call of this VM returned: ") + buffer);
}

jmethodID ToId(const Method* m) { return reinterpret_cast<jmethodID>(const_cast<Method*>(m)); }

}  // namespace

// Needs the scenario to be loaded, since it registers the scenario's main class beside the four
// system classes. It is meant to run once: a second run would append the same names again, and
// LibraryClass would go on returning the first set.
void InitLibrary() {
    for (const char* name : {kSystem, kFileOutputStream, kPrintStream, kString}) {
        Object* c = NewObjectOf(Kind::Class);
        c->name = name;
        g_classes.push_back(c);
    }
    if (!CurrentScenario().mainClass.empty()) {
        Object* c = NewObjectOf(Kind::Class);
        c->name = CurrentScenario().mainClass;
        g_classes.push_back(c);
    }
}

// Takes no lock because the list no longer changes after InitLibrary. The same name gives the same
// object each time, so class handles can be compared. The match is exact: "java/lang/String" is
// found, "java.lang.String" is not.
Object* LibraryClass(const std::string& slashName) {
    for (Object* c : g_classes)
        if (c->name == slashName) return c;
    return nullptr;
}

// ---------------------------------------------------------------- checks

namespace {

std::string EnvName(const ThreadEnv* t) { return "env" + std::to_string(t->number); }

ThreadEnv* Enter(JNIEnv* env, const char* function, bool allowPending = false) {
    ThreadEnv* current = CurrentEnv();
    if (!VmAlive() && current != nullptr && current->daemon && current->attached) {
        // HotSpot keeps a daemon thread that comes back into the VM after
        // its end there for ever.
        Record("env" + std::to_string(current->number) + " " + function + " blocked: the VM has ended");
        Sleep(INFINITE);
    }
    if (!VmAlive()) Misuse(function, "the VM is not running");
    if (current == nullptr) Misuse(function, "called on a thread that is not attached to the VM");
    if (reinterpret_cast<ThreadEnv*>(env) != current)
        Misuse(function, "called with a JNIEnv that is not the calling thread's own");
    if (!allowPending && current->pending != nullptr)
        Misuse(function, "called while an exception is pending (" + Dotted(current->pending->name) + ")");
    return current;
}

// Null is refused too, and so is an instance passed where its class is needed.
Object* ExpectClass(jclass handle, const char* function) {
    Object* c = Resolve(handle, function);
    if (c == nullptr || c->kind != Kind::Class) Misuse(function, "the class argument is " + Render(c));
    return c;
}

// An object argument that must be null or of `kind`.
Object* ExpectOptional(jobject handle, Kind kind, const char* function, const char* what) {
    // Null passes, so the caller has to deal with it, as a Java exception or as a legal value.
    // Only an object of the wrong kind is a misuse.
    Object* o = Resolve(handle, function);
    if (o != nullptr && o->kind != kind) Misuse(function, std::string(what) + " is " + Render(o));
    return o;
}

// For broken rules of the C interface, such as a null name, where there is no Java exception to
// report.
void Require(bool condition, const char* function, const char* what) {
    if (!condition) Misuse(function, what);
}

}  // namespace

// ---------------------------------------------------------------- functions

namespace {

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    ThreadEnv* t = Enter(env, "FindClass");
    Require(name != nullptr, "FindClass", "the class name is null");
    std::string n = name;
    // An injected failure takes the same path as an unknown class, so the launcher cannot tell
    // them apart. The result is recorded before Throw, which keeps the "pending" line below the
    // call that caused it.
    Object* c = InjectedFailure("FindClass", n) ? nullptr : LibraryClass(n);
    Record(EnvName(t) + " FindClass " + Quote(n) + " -> " + Render(c));
    if (c == nullptr) Throw(t, "java/lang/NoClassDefFoundError", n);
    return reinterpret_cast<jclass>(c);
}

jmethodID LookUp(JNIEnv* env, jclass clazz, const char* name, const char* sig, bool wantStatic,
                 const char* function) {
    ThreadEnv* t = Enter(env, function);
    Object* c = ExpectClass(clazz, function);
    Require(name != nullptr && sig != nullptr, function, "the name or signature is null");
    const Method* found = nullptr;
    // Name and signature decide the match and the static flag is left out of it, so that a method
    // of the wrong kind can get its own message further down.
    for (const Method& m : kMethods)
        if (MethodAvailable(m) && ClassOf(m) == c->name && strcmp(m.name, name) == 0 &&
            strcmp(m.signature, sig) == 0)
            found = &m;
    // The failure check receives both the bare and the qualified name, for example "exit" and
    // "java/lang/System.exit".
    bool injected = InjectedFailure(function, name, c->name + "." + name);
    bool ok = found != nullptr && found->isStatic == wantStatic && !injected;
    Record(EnvName(t) + " " + function + " " + c->name + " " + Quote(name) + " " + Quote(sig) + " -> " +
           (ok ? Qualified(*found) : std::string("null")));
    if (ok) return ToId(found);
    // HotSpot names only the method when none matches, and the full member
    // when one matches but is static where an instance method was asked
    // for (or the reverse).
    if (found != nullptr && !injected)
        Throw(t, "java/lang/NoSuchMethodError",
              std::string(found->isStatic ? "static " : "") + "L" + c->name + ";." + name + sig);
    else
        Throw(t, "java/lang/NoSuchMethodError", name);
    return nullptr;
}

jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
    return LookUp(env, clazz, name, sig, true, "GetStaticMethodID");
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
    return LookUp(env, clazz, name, sig, false, "GetMethodID");
}

// The prefix has nine characters, and the name must be longer than that, so the bare prefix
// without a pipe name does not count.
bool IsPipeName(const std::wstring& name) {
    return name.size() > 9 && (name.compare(0, 9, L"\\\\.\\pipe\\") == 0 || name.compare(0, 9, L"\\\\.\\PIPE\\") == 0);
}

// Windows messages end in a full stop and a line break, which are cut so that the text fits into
// brackets: "Access is denied." becomes "Access is denied". If no message is found the length is 0
// and the result is "error" with the number.
std::string SystemMessage(DWORD error) {
    wchar_t buffer[512] = {0};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                             512, nullptr);
    std::wstring text(buffer, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.' ||
                             text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(error);
    return WideToUtf8(text);
}

jobject NewObjectCore(JNIEnv* env, jclass clazz, jmethodID methodID, va_list ap) {
    ThreadEnv* t = Enter(env, "NewObject");
    Object* c = ExpectClass(clazz, "NewObject");
    const Method* m = ToMethod(methodID, "NewObject");
    // Both halves are needed: the first refuses ordinary methods such as exit, the second a
    // constructor that belongs to another class.
    if (strcmp(m->name, "<init>") != 0 || ClassOf(*m) != c->name)
        Misuse("NewObject", "method " + Qualified(*m) + " is not a constructor of " + c->name);
    Object* result = nullptr;
    if (m->op == Op::FileOutputStreamInit) {
        Object* name = ExpectOptional(va_arg(ap, jobject), Kind::String, "NewObject", "the file name");
        // A jboolean passed through "..." is promoted to int, so it must be read as int. The
        // arguments come in the order of the constructor's signature, the name first.
        bool append = va_arg(ap, int) != 0;
        std::string call = EnvName(t) + " NewObject " + Qualified(*m) + "(" + Render(name) + ", " +
                           (append ? "true" : "false") + ")";
        // Tested before the file is opened, so an injected failure neither creates nor empties a
        // file.
        if (InjectedFailure("NewObject", c->name)) {
            Record(call + " -> null");
            Throw(t, "java/lang/OutOfMemoryError", "injected failure");
            return nullptr;
        }
        if (name == nullptr) {
            Record(call + " -> null");
            Throw(t, "java/lang/NullPointerException", "", false);
            return nullptr;
        }
        // A pipe can only be opened when its server has made it, hence OPEN_EXISTING. For files,
        // append keeps the content with OPEN_ALWAYS, and otherwise CREATE_ALWAYS empties an
        // existing file. The share flags let others read and write the file while the stream is
        // open.
        bool pipe = IsPipeName(name->text);
        HANDLE h = CreateFileW(name->text.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               pipe ? OPEN_EXISTING : append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Fetched at once, because the system calls behind Record could replace the thread's
            // last error.
            DWORD error = GetLastError();
            Record(call + " -> null (error " + std::to_string(error) + ")");
            Throw(t, "java/io/FileNotFoundException", WideToUtf8(name->text) + " (" + SystemMessage(error) + ")");
            return nullptr;
        }
        // OPEN_ALWAYS leaves the position at the start, where the first write would overwrite the
        // old content. A pipe has no position to move.
        if (append && !pipe) SetFilePointer(h, 0, nullptr, FILE_END);
        result = NewObjectOf(Kind::FileOutputStream);
        result->name = c->name;
        result->handle = h;
        result->path = WideToUtf8(name->text);
        Record(call + " -> " + Render(result));
    } else {
        // The table holds just two constructors, so this branch is PrintStream's.
        Object* out = ExpectOptional(va_arg(ap, jobject), Kind::FileOutputStream, "NewObject", "the output stream");
        std::string call = EnvName(t) + " NewObject " + Qualified(*m) + "(" + Render(out) + ")";
        if (InjectedFailure("NewObject", c->name)) {
            Record(call + " -> null");
            Throw(t, "java/lang/OutOfMemoryError", "injected failure");
            return nullptr;
        }
        if (out == nullptr) {
            Record(call + " -> null");
            Throw(t, "java/lang/NullPointerException", "Null output stream");
            return nullptr;
        }
        result = NewObjectOf(Kind::PrintStream);
        result->name = c->name;
        // The print stream refers to the file stream without owning it; this holds because objects
        // are never released.
        result->target = out;
        Record(call + " -> " + Render(result));
    }
    return reinterpret_cast<jobject>(result);
}

jstring JNICALL NewString(JNIEnv* env, const jchar* unicode, jsize len) {
    ThreadEnv* t = Enter(env, "NewString");
    Require(len >= 0, "NewString", "negative length");
    Require(unicode != nullptr || len == 0, "NewString", "null characters with a non-zero length");
    // The length counts UTF-16 units and the characters need no terminator, so a zero within the
    // text is kept as part of it.
    std::wstring text(reinterpret_cast<const wchar_t*>(unicode), static_cast<size_t>(len));
    // The cast above is valid only where both types are two bytes wide, as they are on Windows.
    static_assert(sizeof(wchar_t) == sizeof(jchar), "UTF-16 wchar_t");
    std::string call = EnvName(t) + " NewString length=" + std::to_string(len);
    if (InjectedFailure("NewString", WideToUtf8(text))) {
        Record(call + " -> null");
        Throw(t, "java/lang/OutOfMemoryError", "injected failure");
        return nullptr;
    }
    Object* s = NewJavaString(text);
    Record(call + " -> " + Render(s));
    return reinterpret_cast<jstring>(s);
}

jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize len, jclass clazz, jobject init) {
    ThreadEnv* t = Enter(env, "NewObjectArray");
    Object* c = ExpectClass(clazz, "NewObjectArray");
    Object* initial = Resolve(init, "NewObjectArray");
    std::string call = EnvName(t) + " NewObjectArray " + std::to_string(len) + " " + c->name + " " + Render(initial);
    if (InjectedFailure("NewObjectArray", c->name)) {
        Record(call + " -> null");
        Throw(t, "java/lang/OutOfMemoryError", "injected failure");
        return nullptr;
    }
    // A negative length is a Java exception, as in a real VM, and has to be caught before the cast
    // to size_t would turn it into a huge count.
    if (len < 0) {
        Record(call + " -> null");
        Throw(t, "java/lang/NegativeArraySizeException", std::to_string(len));
        return nullptr;
    }
    // Only arrays of strings have their initial element checked. Null is always allowed and gives
    // an array of nulls.
    if (initial != nullptr && c->name == kString && initial->kind != Kind::String)
        Misuse("NewObjectArray", "the initial element " + Render(initial) + " is not a java/lang/String");
    Object* a = NewObjectOf(Kind::Array);
    a->name = "[L" + c->name + ";";
    a->elementClass = c;
    // Every element refers to the same initial object; no copies are made.
    a->elements.assign(static_cast<size_t>(len), initial);
    Record(call + " -> " + Render(a));
    return reinterpret_cast<jobjectArray>(a);
}

void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject val) {
    ThreadEnv* t = Enter(env, "SetObjectArrayElement");
    Object* a = Resolve(array, "SetObjectArrayElement");
    if (a == nullptr || a->kind != Kind::Array) Misuse("SetObjectArrayElement", "the array is " + Render(a));
    Object* v = Resolve(val, "SetObjectArrayElement");
    // Recorded before the checks, so a call that ends in an exception appears in the log as well.
    Record(EnvName(t) + " SetObjectArrayElement " + std::to_string(index) + " " + Render(v));
    // The index as text is the key, so a failure can be aimed at a single element: "1" stands for
    // the second one.
    if (InjectedFailure("SetObjectArrayElement", std::to_string(index))) {
        Throw(t, "java/lang/ArrayStoreException", "injected failure");
        return;
    }
    // With two elements the indexes 0 and 1 pass, while -1 and 2 throw. The array is unchanged
    // after an exception.
    if (index < 0 || static_cast<size_t>(index) >= a->elements.size()) {
        Throw(t, "java/lang/ArrayIndexOutOfBoundsException",
              "Index " + std::to_string(index) + " out of bounds for length " + std::to_string(a->elements.size()));
        return;
    }
    if (v != nullptr && a->elementClass->name == kString && v->kind != Kind::String) {
        Throw(t, "java/lang/ArrayStoreException",
              "type mismatch: can not store " + Render(v) + " to java.lang.String[" +
                  std::to_string(a->elements.size()) + "]");
        return;
    }
    a->elements[static_cast<size_t>(index)] = v;
}

// Shared checks for the static calls; t is set first, since the callers need it for their log
// lines. Calling through the function for another result type is undefined in real JNI, so here it
// is reported as a misuse.
const Method* ExpectStaticCall(JNIEnv* env, jclass clazz, jmethodID methodID, char result, const char* function,
                               ThreadEnv** t) {
    *t = Enter(env, function);
    Object* c = ExpectClass(clazz, function);
    const Method* m = ToMethod(methodID, function);
    if (!m->isStatic || ClassOf(*m) != c->name)
        Misuse(function, "method " + Qualified(*m) + " is not a static method of " + c->name);
    if (m->result != result)
        Misuse(function, "method " + Qualified(*m) + " returns " + (m->result == 'V' ? "void" : "an object"));
    return m;
}

void CallStaticVoidCore(JNIEnv* env, jclass cls, jmethodID methodID, va_list ap) {
    const char* fn = "CallStaticVoidMethod";
    ThreadEnv* t = nullptr;
    const Method* m = ExpectStaticCall(env, cls, methodID, 'V', fn, &t);
    // The text is left open at the bracket; each case adds its own arguments and closes it.
    std::string call = EnvName(t) + " " + fn + " " + Qualified(*m) + "(";
    switch (m->op) {
        case Op::SetOut:
        case Op::SetErr: {
            // A null stream is accepted and passed on to SetJavaStream.
            Object* stream = ExpectOptional(va_arg(ap, jobject), Kind::PrintStream, fn, "the stream");
            Record(call + Render(stream) + ")");
            if (InjectedFailure(fn, m->name, Qualified(*m))) {
                Throw(t, "java/lang/RuntimeException", "injected failure");
                return;
            }
            SetJavaStream(m->op == Op::SetOut ? StreamId::Out : StreamId::Err, stream);
            return;
        }
        case Op::Exit: {
            jint code = va_arg(ap, jint);
            Record(call + std::to_string(code) + ")");
            // An injected failure comes before the scenario's refusal, and both leave the VM
            // running with an exception pending; VmExit is reached only when neither applies.
            if (InjectedFailure(fn, m->name, Qualified(*m))) {
                Throw(t, "java/lang/RuntimeException", "injected failure");
                return;
            }
            if (CurrentScenario().denyExit) {
                Throw(t, "java/lang/SecurityException", "System.exit(" + std::to_string(code) + ") denied");
                return;
            }
            VmExit(code);
        }
        case Op::Main: {
            Object* arguments = Resolve(va_arg(ap, jobject), fn);
            // A null array passes this check, and RunMain treats it as no arguments. The kind is
            // tested first because elementClass is read only for arrays.
            if (arguments != nullptr && (arguments->kind != Kind::Array || arguments->elementClass->name != kString))
                Misuse(fn, "the argument of main is " + Render(arguments) + ", not a java/lang/String[]");
            Record(call + Render(arguments) + ")");
            // Main does not run at all in this case, so the call is not counted and the next one
            // still runs the main steps.
            if (InjectedFailure(fn, m->name, Qualified(*m))) {
                Throw(t, "java/lang/RuntimeException", "injected failure");
                return;
            }
            RunMain(t, arguments);
            return;
        }
        // The table's remaining methods do not get here: constructors are not static and
        // setProperty returns an object, so ExpectStaticCall has already refused them.
        default:
            Misuse(fn, "method " + Qualified(*m) + " is not a static void method");
    }
}

jobject CallStaticObjectCore(JNIEnv* env, jclass clazz, jmethodID methodID, va_list ap) {
    const char* fn = "CallStaticObjectMethod";
    ThreadEnv* t = nullptr;
    const Method* m = ExpectStaticCall(env, clazz, methodID, 'L', fn, &t);
    // setProperty is the only static method of the library that returns an object.
    Object* key = ExpectOptional(va_arg(ap, jobject), Kind::String, fn, "the property name");
    // Read in a statement of its own after the key, since each va_arg takes the next argument and
    // the order must follow the signature.
    Object* value = ExpectOptional(va_arg(ap, jobject), Kind::String, fn, "the property value");
    std::string call = EnvName(t) + " " + fn + " " + Qualified(*m) + "(" + Render(key) + ", " + Render(value) + ")";
    // Records the call as returning null, then makes the exception pending, so that each check
    // below ends in a single return.
    auto fail = [&](const char* exception, const std::string& message, bool hasMessage = true) -> jobject {
        Record(call + " -> null");
        Throw(t, exception, message, hasMessage);
        return nullptr;
    };
    if (InjectedFailure(fn, m->name, Qualified(*m))) return fail("java/lang/RuntimeException", "injected failure");
    // The order of the checks decides which exception is seen: a denied property with a null value
    // reports the denial, because the value is looked at last.
    if (key == nullptr) return fail("java/lang/NullPointerException", "key can't be null");
    if (key->text.empty()) return fail("java/lang/IllegalArgumentException", "key can't be empty");
    std::string keyText = WideToUtf8(key->text);
    for (const std::string& denied : CurrentScenario().deniedProperties)
        if (denied == keyText)
            return fail("java/security/AccessControlException",
                        "access denied (\"java.util.PropertyPermission\" \"" + keyText + "\" \"write\")");
    if (value == nullptr) return fail("java/lang/NullPointerException", "", false);
    bool hadOld = false;
    std::wstring old = SetProperty(key->text, value->text, &hadOld);
    // Null is also the normal result for a property that had no value before, so a caller can
    // recognise a failure only by the pending exception.
    Object* result = hadOld ? NewJavaString(old) : nullptr;
    Record(call + " -> " + Render(result));
    return reinterpret_cast<jobject>(result);
}

// The C entries take "...", the ...V entries (which jni.h's C++ wrappers
// call) a va_list; both are the same operation and are recorded under the
// plain name.
jobject JNICALL NewObject(JNIEnv* env, jclass clazz, jmethodID methodID, ...) {
    va_list ap;
    va_start(ap, methodID);
    jobject result = NewObjectCore(env, clazz, methodID, ap);
    va_end(ap);
    return result;
}

jobject JNICALL NewObjectV(JNIEnv* env, jclass clazz, jmethodID methodID, va_list ap) {
    return NewObjectCore(env, clazz, methodID, ap);
}

void JNICALL CallStaticVoidMethod(JNIEnv* env, jclass cls, jmethodID methodID, ...) {
    va_list ap;
    va_start(ap, methodID);
    CallStaticVoidCore(env, cls, methodID, ap);
    va_end(ap);
}

void JNICALL CallStaticVoidMethodV(JNIEnv* env, jclass cls, jmethodID methodID, va_list ap) {
    CallStaticVoidCore(env, cls, methodID, ap);
}

jobject JNICALL CallStaticObjectMethod(JNIEnv* env, jclass clazz, jmethodID methodID, ...) {
    va_list ap;
    va_start(ap, methodID);
    jobject result = CallStaticObjectCore(env, clazz, methodID, ap);
    va_end(ap);
    return result;
}

jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass clazz, jmethodID methodID, va_list ap) {
    return CallStaticObjectCore(env, clazz, methodID, ap);
}

// Leaves the exception in place, so it can be asked repeatedly before ExceptionDescribe or
// ExceptionClear removes it.
jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    ThreadEnv* t = Enter(env, "ExceptionCheck", true);
    bool pending = t->pending != nullptr;
    Record(EnvName(t) + " ExceptionCheck -> " + (pending ? "true" : "false"));
    return pending ? JNI_TRUE : JNI_FALSE;
}

// Follows the form of Java's Throwable.toString: the dotted class name, then a colon and the
// message if there is one.
std::string Describe(const Object* throwable) {
    std::string text = Dotted(throwable->name);
    if (throwable->hasMessage) text += ": " + WideToUtf8(throwable->text);
    return text;
}

void JNICALL ExceptionDescribe(JNIEnv* env) {
    ThreadEnv* t = Enter(env, "ExceptionDescribe", true);
    // Kept in a local variable because the field is cleared before the text is written; the object
    // itself lives on.
    Object* e = t->pending;
    Record(EnvName(t) + " ExceptionDescribe " + (e ? Describe(e) : std::string("(nothing pending)")));
    if (e == nullptr) return;
    // Like the real one, describing clears the exception.
    t->pending = nullptr;
    // Goes to the Java error stream, the one setErr replaces, so a redirected launcher finds the
    // trace in its own log.
    JavaWrite(StreamId::Err, "Exception in thread \"" + t->javaName + "\" " + Describe(e), true);
    if (!e->where.empty()) JavaWrite(StreamId::Err, "\tat " + e->where, true);
}

void JNICALL ExceptionClear(JNIEnv* env) {
    ThreadEnv* t = Enter(env, "ExceptionClear", true);
    Record(EnvName(t) + " ExceptionClear" + (t->pending ? " " + Describe(t->pending) : std::string()));
    // Clearing with nothing pending is allowed and changes nothing.
    t->pending = nullptr;
}

// ---------------------------------------------------------------- the table

constexpr const char* kSlotNames[] = {
#define FAKEJVM_SLOT(name) #name,
#include "jni_slots.def"
#undef FAKEJVM_SLOT
};
constexpr size_t kSlotCount = sizeof kSlotNames / sizeof kSlotNames[0];
// Compares the size of the list with that of the real structure, so a line missing from or added
// to the list stops the build.
static_assert(kSlotCount * sizeof(void*) == sizeof(JNINativeInterface_), "jni_slots.def must list every slot");

// Each slot's position in the list becomes a constant, built from the same file as the names so
// that the two cannot drift apart.
enum SlotIndex : size_t {
#define FAKEJVM_SLOT(name) kSlot_##name,
#include "jni_slots.def"
#undef FAKEJVM_SLOT
};
// The size check alone would miss two swapped lines; this compares every member's offset with its
// position. FindClass, for example, is slot 6 and must lie at byte 48 with 8-byte pointers.
#define FAKEJVM_SLOT(name) \
    static_assert(offsetof(JNINativeInterface_, name) == kSlot_##name * sizeof(void*), #name " is out of place");
#include "jni_slots.def"
#undef FAKEJVM_SLOT

using AnySlot = void(JNICALL*)();

// A slot the launcher must never call: it never returns, so the arguments
// the caller pushed do not matter.
template <size_t I>
void JNICALL UnexpectedSlot() {
    // There is one function per slot because the index is part of its type; this is how it knows
    // which name to report without looking at its arguments.
    Unexpected(kSlotNames[I]);
}

template <size_t... I>
std::array<AnySlot, sizeof...(I)> MakeUnexpectedSlots(std::index_sequence<I...>) {
    // Expands to the addresses of UnexpectedSlot for 0, 1, 2 and so on, in slot order.
    return {&UnexpectedSlot<I>...};
}

JNINativeInterface_ BuildTable() {
    JNINativeInterface_ table;
    std::array<AnySlot, kSlotCount> slots = MakeUnexpectedSlots(std::make_index_sequence<kSlotCount>());
    static_assert(sizeof slots == sizeof table, "slot array size");
    // Every slot is filled first, the reserved ones included, and the implemented functions are
    // put in afterwards; the other way round they would be overwritten. The copy is bytewise
    // because the members have different pointer types.
    memcpy(&table, slots.data(), sizeof table);
    // These assignments are checked by type, so a function whose parameters or calling convention
    // differ from jni.h does not compile.
    table.FindClass = &FindClass;
    table.GetStaticMethodID = &GetStaticMethodID;
    table.GetMethodID = &GetMethodID;
    table.NewObject = &NewObject;
    table.NewObjectV = &NewObjectV;
    table.NewString = &NewString;
    table.NewObjectArray = &NewObjectArray;
    table.SetObjectArrayElement = &SetObjectArrayElement;
    table.CallStaticVoidMethod = &CallStaticVoidMethod;
    table.CallStaticVoidMethodV = &CallStaticVoidMethodV;
    table.CallStaticObjectMethod = &CallStaticObjectMethod;
    table.CallStaticObjectMethodV = &CallStaticObjectMethodV;
    table.ExceptionCheck = &ExceptionCheck;
    table.ExceptionDescribe = &ExceptionDescribe;
    table.ExceptionClear = &ExceptionClear;
    return table;
}

// Filled during static initialisation, so the initialisers of other source files must not rely on
// it.
const JNINativeInterface_ g_table = BuildTable();

}  // namespace

// All threads share this one constant table; what differs between them is kept in their ThreadEnv.
const JNINativeInterface_* EnvFunctionTable() { return &g_table; }

}  // namespace fakejvm
