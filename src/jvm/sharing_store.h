// The archive store of class-data sharing: the application's folder in the
// user's private cache and the files in it, "<key>.<size>.jsa|.aot" the
// published archives (the size in the name is checked before one is used),
// "<key>.<pid>.lst" a recording run's record, "<key>.<pid>.job" its job for
// the maker, "<key>.<pid>.tmp" a maker's output, "<key>.making" held by a
// maker at work, "<key>.none" left by a maker that made nothing. Works on
// g_sharing's folder and key.
#pragma once
#include <cstddef>

namespace kv {

// The application's cache folder into g_sharing.dir; false (traced) when it
// cannot be had.
bool FindApplicationFolder();
// The runtime's own archive of its class library, beside its library: a VM
// without one (another make, or a runtime built without sharing) cannot
// share the application's classes either.
bool HasBaseArchive(const char* library);
// "<dir><name>", "<dir><key><middle><suffix>" and "<dir><key>.<pid><suffix>"
// into out; false when it does not fit.
bool JoinPath(char* out, std::size_t cap, const char* dir, const char* name);
bool KeyedPath(char* out, std::size_t cap, const char* middle, const char* suffix);
bool ProcessPath(char* out, std::size_t cap, unsigned long pid, const char* suffix);
// A published archive of this key whose size matches its name: its path.
// Others of this key are damaged and removed.
bool FindArchive(char* path, std::size_t cap);
// The marker of a maker that made no archive, younger than a day.
bool RecentlyFailed(const char* marker);
// True while a maker of this key is at work: it holds its marker.
bool MakerAtWork();
// Keeps only the newest published archive (by time, then name) and removes
// stale temporary files and records.
void RemoveOlderFiles();

}  // namespace kv
