// The archive trained when an application image was built: `kelvora-pack
// image --train` runs the image's own launcher once with KELVORA_TRAIN_OUTPUT
// naming the file to write, so that the launcher itself computes the key it
// will check later. Java 25 and later write an ahead-of-time cache
// (-XX:AOTCacheOutput, with the method profiles of that run), earlier ones a
// class-data-sharing archive on top of the runtime's base archive
// (-XX:ArchiveClassesAtExit). Neither way joins several runs, so a training
// of several runs (`--train-script`) goes in steps: each run records the
// classes it loads (KELVORA_TRAIN_RECORD naming the class list), the builder
// joins the lists, and a last start dumps the trained file from the joined
// list (KELVORA_TRAIN_FROM) without running the application: a static
// archive, on Java 25 with its classes linked ahead of time, used as the one
// run's file is. Beside the file, "<file>.key" holds its key; setting 2480
// names the file relative to the executable's folder, and a start uses it
// only while its key is the run's.
#pragma once
#include <cstdint>

#include "jvm/options.h"

namespace kv {

// The variable that asks for a training run and names its output.
constexpr const char* kTrainOutputVariable = "KELVORA_TRAIN_OUTPUT";
// A recording step of a training: the class list to write (the trained
// file is not written).
constexpr const char* kTrainRecordVariable = "KELVORA_TRAIN_RECORD";
// The dumping step of a training: the class list the trained file is made
// from (the application does not run).
constexpr const char* kTrainFromVariable = "KELVORA_TRAIN_FROM";
// From this feature version on, training writes an ahead-of-time cache.
constexpr int kTrainedCacheFeatureVersion = 25;

// The kind of a trained file for a runtime of this feature version:
// "trained cache" or "trained archive" (part of its key).
const char* TrainedKindName(int feature);
// The training run's output (the variable's value) into out; false when
// this is no training run.
bool TrainingOutput(char* out, std::size_t cap);
// A training run: appends the options that make the VM write the trained
// file when it ends, or in a recording step the options that record the
// run's class list. The dumping step does not return: it dumps the trained
// file from its class list with the options that shape it (makeOptions, one
// a line) in a VM of library, writes the key and ends the process, with
// status 0 once both are written. False (traced) when it cannot.
bool AddTrainingOptions(ArgVector& args, const char* library, const char* makeOptions, const char* output,
                        int feature, uint64_t key);
// After the sharing options are chosen: a dumping step that reached no
// dump (this run cannot share classes) ends the process with status 1, so
// that the application never runs in it.
void EndUndoneTrainingDump();
// Setting 2480 set: appends the options that use the trained file when its
// key file holds this key and the file is there; otherwise traces why not
// and returns false.
bool UseTrainedArchive(ArgVector& args, int feature, uint64_t key);
// After a training run's VM has ended (also at process exit): writes
// "<output>.key" once the file is there. Does its work once.
void FinishTraining();
// The text of a key file: "kelvora trained archive 1\n<kind>\n<key>\n<size>\n".
void TrainedKeyText(const char* kindName, uint64_t key, uint64_t size, char* out, std::size_t cap);

}  // namespace kv
