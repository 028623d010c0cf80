// Extraction of the embedded archive and the remover (state/run.h keeps
// where the files went and how many).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

// The switch that starts a copy of the launcher in remover mode.
constexpr const char* kRemoverSwitch = "-kvremovetemporaryjarfiles";

void ExtractArchive();
// The remover runs only once the VM has ended (DestroyJavaVM has returned, or
// from the VM's exit and abort hooks): an application whose main returned
// may still load classes from the extracted jars until then. Its wait for
// the launcher's end then covers only the last moments of the process.
void StartRemover();
// StartRemover when files were extracted and removal after exit is set.
void StartRemoverWhenAsked();
void RunRemover(unsigned long processId);
// How long the remover waits for the launcher: 30 s; the test-only
// environment variable KELVORA_TEST_REMOVER_WAIT_MS can make it shorter.
uint32_t RemoverWaitMs();

// The work of ExtractArchive and of RunRemover's deletion on a given archive
// blob, for tests; the directory of RemoveExtractedFiles is the one to clean.
void ExtractArchiveFrom(const unsigned char* blob, uint32_t size);
void RemoveExtractedFiles(const unsigned char* blob, uint32_t size, const char* directory);
// The deletion of RemoveExtractedFiles without removing the directory.
void DeleteListedFiles(const unsigned char* blob, uint32_t size, const char* directory);

// The extraction folder's name for locations other than 0: the stored main
// class, '-' and 12 hex digits of a digest of the entries' names, sizes and
// times, so that each archive content (each version of an application) has
// its own folder. Cut to fit cap. False when it was cut or is longer than
// a folder's name may be (255 UTF-16 units).
bool ContentFolderName(const char* stored, const unsigned char* blob, uint32_t size, char* out, std::size_t cap);

// Message numbers of failures this module adds to the documented ones.
constexpr const char* kArchiveCorruptMessage = "Internal error RC000007";

}  // namespace kv
