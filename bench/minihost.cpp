// The smallest JNI host worth comparing a launcher with: load libjvm, create
// a VM with the given options, call the main class's main, destroy the VM.
//
//   minihost LIBJVM [OPTION...] -- MAINCLASS [ARG...]
//
// MAINCLASS uses slashes (kvbench/Hello). Exit status: 0 after main returned,
// 1 after main threw, 2 for a usage or start-up error.
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <vector>

using CreateFn = jint(JNICALL*)(JavaVM**, void**, void*);

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: minihost LIBJVM [OPTION...] -- MAINCLASS [ARG...]\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "minihost: %s\n", dlerror());
        return 2;
    }
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "JNI_CreateJavaVM"));
    if (create == nullptr) {
        std::fprintf(stderr, "minihost: no JNI_CreateJavaVM\n");
        return 2;
    }
    std::vector<JavaVMOption> options;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) options.push_back(JavaVMOption{argv[i], nullptr});
    if (i + 1 >= argc) {
        std::fprintf(stderr, "minihost: no main class after --\n");
        return 2;
    }
    const char* mainClass = argv[i + 1];
    const int firstArg = i + 2;

    JavaVMInitArgs init{};
    init.version = JNI_VERSION_1_2;
    init.nOptions = static_cast<jint>(options.size());
    init.options = options.data();
    init.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (create(&vm, reinterpret_cast<void**>(&env), &init) != JNI_OK) {
        std::fprintf(stderr, "minihost: JNI_CreateJavaVM failed\n");
        return 2;
    }
    int status = 0;
    jclass cls = env->FindClass(mainClass);
    jmethodID mainId = cls ? env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V") : nullptr;
    jclass stringClass = mainId ? env->FindClass("java/lang/String") : nullptr;
    jobjectArray args = stringClass ? env->NewObjectArray(argc - firstArg, stringClass, nullptr) : nullptr;
    for (int a = firstArg; args != nullptr && a < argc; ++a) {
        jstring s = env->NewStringUTF(argv[a]);
        env->SetObjectArrayElement(args, a - firstArg, s);
        env->DeleteLocalRef(s);
    }
    if (args != nullptr && !env->ExceptionCheck()) env->CallStaticVoidMethod(cls, mainId, args);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        status = 1;
    }
    vm->DestroyJavaVM();
    return status;
}
