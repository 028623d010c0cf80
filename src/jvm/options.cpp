// STUB
#include "jvm/options.h"
namespace kv {
bool AssembleJvmOptions() { return false; }
bool ScanArchiveDirectory(StringBuilder&, char*) { return false; }
char* ExpandReferences(const char*) { return nullptr; }
ArgVector SplitArguments(const char*) { return {}; }
void FreeArguments(ArgVector&) {}
}  // namespace kv
