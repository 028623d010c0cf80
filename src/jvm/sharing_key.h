// The names and keys of class-data sharing: which options are the user's
// own choice of sharing, which decide whether an archive can be used, the
// key of an archive (the kind of sharing, the runtime library, those
// options with the class path's entries stamped), the application's cache
// folder name and the published archive's name. Every FNV-1a in them is
// common/fnv1a.h's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/string_builder.h"
#include "jvm/options.h"
#include "platform/platform.h"

namespace kv {

// The environment variables the VM reads options from itself.
constexpr const char* kSharingOptionVariables[2] = {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"};

// True for an option with which the user chose sharing or logging: -Xshare,
// -Xlog, and the -XX options that name or make archives or caches.
bool IsSharingOption(const char* option);
// True for an option that decides whether an archive can be used, so that
// it is part of the archive's key: every option but ordinary -D properties
// (java.class.path enters as its entries with size and time; jdk.module.*
// and java.system.class.loader do count), the assertion switches, -verbose
// and -Xss. The per-run values the launcher adds (-Duser.dir) are -D
// properties and never count.
bool IsKeyOption(const char* option);
// From this feature version on, the key also holds what the runtime's
// default collector follows (unless an option names the collector): whether
// the VM counts the machine as server class.
constexpr int kCollectorKeyFeatureVersion = 26;
// The least memory of a server class machine: 2 GiB less 256 MiB.
constexpr uint64_t kServerClassMemory = uint64_t{1792} << 20;

// The key of an archive of the kind kindName for a run with these VM
// options and those of the two variables (kSharingOptionVariables) on the
// runtime library of that feature version: a version line, the kind, the
// library's path, the runtime's modules image and release file (path, size
// and time), the key options (the class path as its entries, each with its
// size and time), the variables' options and, from
// kCollectorKeyFeatureVersion on, the collector's fact (machine: the
// processors and memory to judge it by; nullptr: this process's, asked of
// the platform). *classPathBytes: the entries'
// sizes. The key options that shape the archive (class path, module
// options, heap sizes, -XX flags) go to makeOptions, one a line. A class
// path entry that is a folder with anything in it, which the VM cannot
// archive, sets *filledDirectory (traced). base (nullptr: none): a folder
// whose files enter the key by their path below it, so that the key stays
// when the folder is moved.
uint64_t ArchiveKey(const char* kindName, const ArgVector& args, const ArgVector* variables, const char* library,
                    int feature, StringBuilder* makeOptions, uint64_t* classPathBytes, const char** filledDirectory,
                    const char* base = nullptr, const plat::MachineSize* machine = nullptr);
// The file name of a published archive: "<key>.<size><extension>" (".jsa"
// for the class-data archive, ".aot" for the ahead-of-time cache). parse:
// true with *size when name is one for key.
bool ParseArchiveName(const char* name, const char* key, uint64_t* size, const char* extension = ".jsa");
// The cache folder's name of an application: the executable's name (letters,
// digits, '.', '-', '_'; others '_'; at most 40), '-' and 16 hexadecimal
// digits of a hash over the executable's path and the main class.
void ApplicationKey(const char* exePath, const char* mainClass, char* out, std::size_t cap);

}  // namespace kv
