// What the modules of class-data sharing share about this run: the kind of
// sharing, the application's cache folder and this run's key, the files of
// a recording run or a maker, and small text and argument helpers. Only
// the sharing modules include it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/string_builder.h"
#include "jvm/options.h"
#include "platform/platform.h"

namespace kv {

// The two ways of sharing, both made from the list of classes a first run
// loaded (recording the list costs that run almost nothing): a class-data
// archive (13-23), and on 24 and later an archive whose classes are also
// linked ahead of time, which the VM takes as its ahead-of-time cache. (The
// VM's own recording for that cache, -XX:AOTMode=record, writes at exit and
// makes the first run several times slower.) Each names its published files
// with an extension of its own, so neither ever takes the other's.
struct SharingKind {
    const char* name;             // in the maker's job and the key
    const char* useOption;        // a later run starts with the published file
    const char* linkOption;       // the maker's extra option (nullptr: none)
    const char* published;        // "<key>.<size><published>"
};
extern const SharingKind kClassListSharing;
extern const SharingKind kAotCacheSharing;

// A first run records the classes it loads into "<key>.<pid>.lst".
constexpr const char* kSharingRecorded = ".lst";
// The first line of a recording run's job for the maker.
constexpr const char* kSharingJobHeader = "kelvora sharing job 1";
// No archive the VM writes is smaller; a shorter file is damaged.
constexpr uint64_t kSmallestArchive = 4096;
constexpr uint64_t kFileTimeHour = uint64_t{36000000000};

enum class SharingMode { Off, Use, Record, Make, Done };

struct SharingState {
    std::atomic<SharingMode> mode{SharingMode::Off};
    const SharingKind* kind = &kClassListSharing;
    char dir[plat::kLongPathCapacity] = {};        // the application's cache folder, with its separator
    char key[17] = {};                             // this run's archive key
    char record[plat::kLongPathCapacity] = {};     // the recording run's file
    char temporary[plat::kLongPathCapacity] = {};  // the maker's output before it is published
    char library[plat::kLongPathCapacity] = {};
    StringBuilder* makeOptions = nullptr;          // the options of the maker's VM, one a line
};
extern SharingState g_sharing;

// Both ends of the process: the recording run's hand-over (Publish, in
// class_data_sharing.cpp) and the maker's publication (PublishMadeArchive, in
// sharing_maker.cpp), once each, registered with atexit.
void FinishSharingAtProcessExit();
void PublishMadeArchive();
// Creates a VM of library with these options, which dump an archive or a
// cache (sharing_maker.cpp): the VM may end the process itself once it has
// written the file (Java 17 does), else it is destroyed and this returns.
// False when no VM could be created.
bool RunDumpingVm(const char* library, const ArgVector& options);

// Helpers of the sharing modules.
namespace sharing {
char* CopyText(const char* text);
bool StartsWith(const char* text, const char* prefix);
bool EndsWith(const char* text, const char* suffix);
bool IsHex(const char* text, std::size_t n);
void AppendArgument(ArgVector& args, const char* text);
void AppendArgumentWithPath(ArgVector& args, const char* option, const char* path);
// The options that keep the VM's sharing messages out of the application's
// output.
void AppendQuietOptions(ArgVector& args, const SharingKind& kind);
}  // namespace sharing

}  // namespace kv
