// JVM options and class path: the final option string (the configured
// options, then one "-Djava.class.path=" option with every class path
// directory expanded into the archives below it, then %NAME% references
// expanded), and SplitArguments, which cuts such a text into arguments.
#pragma once
#include "common/string_builder.h"

namespace kv {

// Between class path entries inside the JVM's class path option. Settings
// keep ';' as their list separator on every platform.
constexpr char kClassPathSeparator =
#ifdef _WIN32
    ';';
#else
    ':';
#endif
constexpr char kClassPathSeparatorText[2] = {kClassPathSeparator, '\0'};

struct ArgVector {
    int count = 0;
    char** items = nullptr;  // count separately allocated strings
};

// Builds the option string and stores it as setting 1056. False only after a
// directory listing error (already reported); the setting is then unchanged.
bool AssembleJvmOptions();
// Appends every ".jar"/".zip" below directory (depth first, listing order)
// as "directory<sep>name" + kClassPathSeparator. Drops one trailing path
// separator of directory in place. A subdirectory that is one of its own
// ancestors (reached again through a link or junction) is not entered again.
// False after a listing error (reported).
bool ScanArchiveDirectory(StringBuilder& builder, char* directory);
// A new text (malloc'd, never null) with every %NAME% replaced.
char* ExpandReferences(const char* text);
// Splits at spaces outside double quotes; see options.cpp for the rules.
ArgVector SplitArguments(const char* text);
void FreeArguments(ArgVector& args);

// The thread stack size an -Xss option in the option text asks for, in bytes
// (the last one counts, as for the VM; suffix k, m or g); 0 when there is
// none or it is no size. The thread that creates the VM and runs main gets
// it, as the VM gives it to the threads it starts itself.
std::size_t JavaStackSize(const char* options);

}  // namespace kv
