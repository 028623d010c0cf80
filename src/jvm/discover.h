// The search methods for runtimes of Java 9 and later (digits 6-9 of the
// search order): the JavaSoft keys of Java 9+ installers, the vendors' keys,
// the same under HKEY_CURRENT_USER, and the well-known folders (on Linux the
// well-known places). Each candidate gets a verdict; within one method the
// highest acceptable feature version wins (ties: the first found).
#pragma once
#include <cstddef>

#include "common/binary_header.h"
#include "jvm/locate.h"

namespace kv {

// Runs method 6, 7, 8 or 9. explainOnly: the 64-bit registry view of a
// 32-bit launcher, searched only to remember a runtime it cannot load.
bool RunDiscoveryMethod(char digit, char* result, std::size_t capacity, bool explainOnly = false);

// Judges the runtime below one home as the methods 6-9 judge theirs (the
// layouts bin/server, bin/client, jre/bin/server, ...; the version limits;
// the library's machine); source names it in the trace. True with its library
// in result.
bool ConsiderHome(char digit, const char* source, const char* home, char* result, std::size_t capacity);

// A runtime passed over because this launcher cannot load it (the first one).
struct Mismatch {
    bool any = false;
    char library[kPathCapacity] = {};
    int feature = -1;
    BinaryHeader header;
};
const Mismatch& RememberedMismatch();

// The header of a library file (Unknown when it cannot be read or is no PE or
// ELF file).
BinaryHeader LibraryHeader(const char* library);

// The feature version of the runtime RunDiscoveryMethod chose (-1 unknown).
int ChosenFeatureVersion();

// The feature version in the `release` file of the runtime home a library
// path lies in (searched up to four folders above the library); -1 when
// there is none or it has no version.
int RuntimeFeatureVersion(const char* library);

// Forgets the runtime passed over and the version chosen by an earlier search.
void BeginDiscovery();
// Clears what the methods remember and the test root (tests).
void ResetDiscovery();
// Tests: a directory put before every absolute well-known place on Linux
// ("" for none).
void SetPlaceRootForTests(const char* root);

}  // namespace kv
