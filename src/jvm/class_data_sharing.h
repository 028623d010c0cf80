// Automatic class-data sharing (setting 1984 "auto"): one archive per
// application in the user's private cache. A first run asks the VM to write
// the archive when it ends (-XX:ArchiveClassesAtExit, under a name of this
// process alone); once the VM has finished, the archive is renamed into place
// under a name that records its size, and later runs start with it
// (-XX:SharedArchiveFile) while its size still matches. Anything in the way
// means a start without sharing and a trace line, never a failure.
#pragma once
#include <cstdint>

#include "jvm/options.h"

namespace kv {

// The lowest feature version whose VM writes an archive at exit.
constexpr int kSharingFeatureVersion = 13;

// Appends the sharing options to args when setting 1984 asks for them and
// this run can share: the runtime's `release` file says 13 or later and its
// base archive (classes.jsa) lies beside its library, so it takes the
// options; no option of the user's own (args, JAVA_TOOL_OPTIONS,
// _JAVA_OPTIONS) sets sharing or logging; the cache folder is private and
// there is room on its volume. library is the runtime library loaded.
void AddSharingOptions(ArgVector& args, const char* library);
// True when this run asked the VM to write an archive at exit (the "exit"
// hook then publishes it before the process ends).
bool SharingArchiveAtExit();
// Publishes the archive the VM wrote on a first run and removes the older
// ones. Does its work once; called when the VM has ended and at process exit
// (System.exit ends the process from inside the VM).
void FinishClassDataSharing();

// True for an option with which the user chose sharing or logging: -Xshare,
// -Xlog, and the -XX options that name or make archives.
bool IsSharingOption(const char* option);
// The file name of a published archive: "<key>.<size>.jsa". parse: true with
// *size when name is one for key.
bool ParseArchiveName(const char* name, const char* key, uint64_t* size);
// The cache folder's name of an application: the executable's name (letters,
// digits, '.', '-', '_'; others '_'; at most 40), '-' and 16 hexadecimal
// digits of a hash over the executable's path and the main class.
void ApplicationKey(const char* exePath, const char* mainClass, char* out, std::size_t cap);
// FNV-1a, 64 bits.
uint64_t HashText(uint64_t hash, const char* text, std::size_t n);

// Forgets the state of this run (tests).
void ResetClassDataSharing();

}  // namespace kv
