#pragma once
#include <cstdarg>
#include <cstdio>

#include <jni.h>

namespace kv {

bool StartJvm();
jint JNICALL JvmOutputHook(FILE* stream, const char* format, va_list args);
void JNICALL JvmAbortHook();
void JNICALL JvmExitHook(jint code);

// The "PATH" extension with every ancestor of the located library. With
// `absolute`, the ancestors of a relative path are added in their full form
// against the current directory (the same folders, which then keep their
// meaning when the current directory changes).
void ExtendPath(const char* locatedPath, bool absolute = false);
// Before the runtime library is loaded: on Windows "PATH" extended with the
// located path's folders (absolute; on Linux "PATH" is left alone) and the
// library's folder made the one searched for the libraries it loads by name.
void PrepareLibrarySearch(const char* located, const char* library);

}  // namespace kv
