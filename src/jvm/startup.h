#pragma once
#include <cstdarg>
#include <cstdio>

#include <jni.h>

namespace kv {

bool StartJvm();
jint JNICALL JvmOutputHook(FILE* stream, const char* format, va_list args);
void JNICALL JvmAbortHook();
void JNICALL JvmExitHook(jint code);

// The "PATH" extension with every ancestor of the located library.
void ExtendPath(const char* locatedPath);

}  // namespace kv
