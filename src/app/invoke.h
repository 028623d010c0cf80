// Application invocation: the Java streams, the launcher's system properties,
// the argument array and the call of the main class's main method.
//
// Normal form (attached false): on the thread that created the VM, with its
// JNIEnv. Attached form (the stop invocation): attaches the calling thread as
// "Kelvora stopper thread" (see stop.h for how that is kept apart from the
// VM's release), skips the working directory and stream steps, and detaches
// on every path. Every JNI call is followed by CheckJavaException; every
// failure is reported here, so callers only act on the result.
#pragma once
#include <jni.h>

namespace kv {

bool InvokeApplication(int argc, char** argv, bool attached);
// The attached form on a thread that is attached already (the standing
// stopper, see stop.h), with its environment.
bool InvokeApplicationOn(JNIEnv* env, int argc, char** argv);
// TRUE only for CTRL_LOGOFF_EVENT (5): a service survives the user's log-off.
bool ConsoleControlHandler(unsigned long event);

// Supporting operations; each uses the given (calling thread's) JNIEnv and
// reports its own failures.
// The text decoded from the system code page (UTF-8 on Linux); null on failure
// (1760 "java/lang/String" reported).
jstring ToJavaString(JNIEnv* env, const char* text);
bool SetSystemProperty(JNIEnv* env, const char* name, const char* value);
// A method of null leaves that stream alone. Equal targets share one stream.
// With append, the files are written on at their end instead of truncated.
bool RedirectJavaStreams(JNIEnv* env, const char* outTarget, const char* outMethod, const char* errTarget,
                         const char* errMethod, bool append = false);
// new PrintStream(new FileOutputStream(name, append)); null on failure.
jobject CreatePrintStream(JNIEnv* env, const char* name, bool append = false);
bool SetJavaStream(JNIEnv* env, jclass system, jobject stream, const char* method);

}  // namespace kv
