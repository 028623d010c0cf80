// Java version texts: the JAVA_VERSION line of a runtime's `release` file and
// the version names installers give registry keys and folders. Pure code:
// callers hand in the bytes they read.
#pragma once
#include <cstddef>

namespace kv {

// Highest feature version taken as real; anything above is junk.
constexpr int kMaxFeatureVersion = 999;

// The feature version of a version text: "17.0.2" -> 17, "21" -> 21,
// "21.0.5+11" -> 21, "1.8.0_392" -> 8, "1.8" -> 8. The text must start with
// a digit; after the numbers ".", "_", "+", "-" or the end may follow. -1
// for anything else ("abc", "", "17x", a component of more than nine digits,
// a feature version of 0 or above kMaxFeatureVersion).
int ParseFeatureVersion(const char* text, std::size_t length);

// The feature version of a registry key or folder name: a prefix of letters
// and '-' (as in "zulu-21", "jdk-17.0.2+8", "jdk1.8.0_392") is passed over,
// then as ParseFeatureVersion. -1 when there is no version.
int ParseVersionName(const char* name);

// The feature version in the text of a `release` file: the value of its
// first JAVA_VERSION line, with or without double quotes. -1 when there is
// no such line or its value is no version.
int ParseReleaseFile(const char* text, std::size_t length);

}  // namespace kv
