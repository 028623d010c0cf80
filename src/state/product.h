// What a windowed launcher calls its application: the title of its message
// boxes and the folder of its per-user logs.
#pragma once
#include <cstddef>

namespace kv {

// The version information's ProductName when the executable carries one, else
// the executable's file name without ".exe". Length written (at most cap - 1
// units, terminated); 0 when neither can be read.
std::size_t ProductTitle(char16_t* out, std::size_t cap);

// The executable's file name without its directory and without ".exe" (any
// case). Length written; 0 when the path cannot be read or does not fit.
std::size_t ExecutableBaseName(char* out, std::size_t cap);

// ProductTitle in UTF-8, made a valid folder name: characters Windows
// refuses in a name (control characters, < > : " / \ | ? *) become '_',
// trailing dots and spaces are dropped, and a device name (CON, NUL, COM1, ...) gets a '_' appended.
// Length written; 0 when nothing usable is left.
std::size_t ProductFolderName(char* out, std::size_t cap);

// The folder name rule on its own (exposed for tests): edits name (a buffer
// of cap bytes) in place and returns its new length, 0 when nothing is left.
std::size_t MakeFolderName(char* name, std::size_t cap);

}  // namespace kv
