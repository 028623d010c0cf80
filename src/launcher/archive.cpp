// STUB
#include "launcher/archive.h"
namespace kv {
// Does no archive work: the directory stays null and the count zero.
void ExtractArchive() {}
void StartRemover() {}
void RunRemover(unsigned long) {}
const char* ExtractionDirectory() { return nullptr; }
int ExtractedFileCount() { return 0; }
}  // namespace kv
