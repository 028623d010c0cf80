#pragma once
#include "common/string_builder.h"

namespace kv {

struct ArgVector {
    int count = 0;
    char** items = nullptr;  // count separately allocated strings
};

bool AssembleJvmOptions();
bool ScanArchiveDirectory(StringBuilder& builder, char* directory);
char* ExpandReferences(const char* text);  // malloc'd
ArgVector SplitArguments(const char* text);
void FreeArguments(ArgVector& args);

}  // namespace kv
