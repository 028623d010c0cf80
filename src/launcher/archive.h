#pragma once
#include <cstdint>

namespace kv {

void ExtractArchive();
void StartRemover();
void RunRemover(unsigned long processId);

const char* ExtractionDirectory();  // nullptr when absent
int ExtractedFileCount();

// The work of ExtractArchive and of RunRemover's deletion on a given archive
// blob, for tests; the directory of RemoveExtractedFiles is the one to clean.
void ExtractArchiveFrom(const unsigned char* blob, uint32_t size);
void RemoveExtractedFiles(const unsigned char* blob, uint32_t size, const char* directory);

// Message numbers of failures this module adds to the documented ones.
constexpr const char* kArchiveCorruptMessage = "Internal error RC000007";

}  // namespace kv
