// kvdummy.dll: a library with nothing in it but its name, which the test
// runtime's "load-library" step loads by name to show which folder the
// system's search order took it from.
#include <windows.h>

extern "C" __declspec(dllexport) int KelvoraDummy() { return 1; }
