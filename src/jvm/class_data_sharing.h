// Automatic class-data sharing (setting 1984 "auto"): one archive per
// application and runtime in the user's private cache. A first run only
// records what it loads (the class list on 13-23, the ahead-of-time
// configuration on 24 and later), which costs it almost nothing; once the
// application has ended, a detached copy of the launcher in maker mode, at
// idle priority, makes the archive (or cache) from that record under a name
// of its own process and renames it into place under a name that records
// its size. Later runs start with it (-XX:SharedArchiveFile or -XX:AOTCache)
// while its size still matches. A start that finds the maker still at work
// starts without sharing. Anything in the way means a start without sharing
// and a trace line, never a failure. The key and names are sharing_key's,
// the cache folder's files sharing_store's, the maker sharing_maker's.
#pragma once
#include <cstdint>

#include "jvm/options.h"
#include "jvm/sharing_key.h"

namespace kv {

// The lowest feature version that can record its classes and share them.
constexpr int kSharingFeatureVersion = 13;
// From this feature version on, the ahead-of-time cache replaces the archive.
constexpr int kAotCacheFeatureVersion = 24;
// The switch that starts a copy of the launcher in maker mode:
// "<exe> -kvmakesharedarchive <pid of the run that recorded>".
constexpr const char* kSharingMakerSwitch = "-kvmakesharedarchive";
// The same started by a service that waits for it (its detached copies would
// end with it): "<exe> -kvmakesharedarchivenow <pid of the service>"; this
// maker does not wait for that process to end.
constexpr const char* kSharingServiceMakerSwitch = "-kvmakesharedarchivenow";

// Appends the sharing options to args when setting 1984 asks for them and
// this run can share: the runtime's `release` file says 13 or later and its
// base archive (classes.jsa) lies beside its library, so it takes the
// options; no option of the user's own (args, JAVA_TOOL_OPTIONS,
// _JAVA_OPTIONS) sets sharing or logging; the cache folder is private and
// there is room on its volume. library is the runtime library loaded.
void AddSharingOptions(ArgVector& args, const char* library);
// True when this run records for an archive (the "exit" hook then starts the
// maker before the process ends).
bool SharingRecording();
// After a recording run: hands the record to a maker started now. Does its
// work once; called when the VM has ended and at process exit (System.exit
// ends the process from inside the VM).
void FinishClassDataSharing();
// Maker mode, in a copy started by FinishClassDataSharing (settings loaded):
// waits for that run to end, makes the archive or cache from its record and
// publishes it. Returns when there is nothing to do; the VM may also end the
// process itself once it has written the file (the exit hook publishes then).
// waitForRecorder false: the recording run waits for this maker instead.
void RunSharingMaker(unsigned long recorderId, bool waitForRecorder = true);

// Forgets the state of this run (tests).
void ResetClassDataSharing();

}  // namespace kv
