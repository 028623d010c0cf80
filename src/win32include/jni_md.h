/* Machine-dependent JNI declarations for the Windows targets (i686 and
 * x86_64 mingw-w64). The JDK's own jni.h includes this file. */
#ifndef KELVORA_JNI_MD_H
#define KELVORA_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
