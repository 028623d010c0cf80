// The splash screen: the image of setting splash-image shown by the
// runtime's own splash library (bin\splashscreen.dll, lib/libsplashscreen.so
// beside the folder of the VM library) before the VM is created, so that
// java.awt.SplashScreen.getSplashScreen() gives it to the application and it
// closes at the application's first window, as with `java -splash:`.
#pragma once
#include <cstddef>

#include "jvm/options.h"

namespace kv {

// Shows the image when one is set. Nothing in service mode, with
// -Djava.awt.headless=true among the VM options, or when the runtime has no
// splash library (trace lines); an image that cannot be found or read is
// reported with msg-splash-image. Never fails the start.
void ShowSplashScreen(const char* vmLibrary, const ArgVector& vmOptions, bool serviceMode);

// The splash library of the runtime whose VM library is given: the file
// kSplashLibraryName in the parent of the VM library's folder. False when
// it does not fit.
bool SplashLibraryPath(const char* vmLibrary, char* buf, std::size_t cap);

#ifdef _WIN32
constexpr const char* kSplashLibraryName = "splashscreen.dll";
#else
constexpr const char* kSplashLibraryName = "libsplashscreen.so";
#endif

}  // namespace kv
