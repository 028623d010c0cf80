#pragma once

namespace kv {

void ExtractArchive();
void StartRemover();
void RunRemover(unsigned long processId);

const char* ExtractionDirectory();  // nullptr when absent
int ExtractedFileCount();

// Message numbers of failures this module adds to the documented ones.
constexpr const char* kArchiveCorruptMessage = "Internal error RC000007";

}  // namespace kv
