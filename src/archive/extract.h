// Extraction of the embedded archive and the remover (state/run.h keeps
// where the files went and how many).
#pragma once
#include <cstdint>

namespace kv {

// The switch that starts a copy of the launcher in remover mode.
constexpr const char* kRemoverSwitch = "-kvremovetemporaryjarfiles";

void ExtractArchive();
void StartRemover();
void RunRemover(unsigned long processId);

// The work of ExtractArchive and of RunRemover's deletion on a given archive
// blob, for tests; the directory of RemoveExtractedFiles is the one to clean.
void ExtractArchiveFrom(const unsigned char* blob, uint32_t size);
void RemoveExtractedFiles(const unsigned char* blob, uint32_t size, const char* directory);

// Message numbers of failures this module adds to the documented ones.
constexpr const char* kArchiveCorruptMessage = "Internal error RC000007";

}  // namespace kv
