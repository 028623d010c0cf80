// What an ELF program or shared library needs to be loaded: its program
// interpreter (the dynamic loader) and the libraries it names (DT_NEEDED),
// with its run paths; read from the file with every offset checked. And the
// closure of those needs over a system's library folders, for an image that
// brings its own system libraries (a container without a base image).
#pragma once
#include <map>
#include <string>
#include <vector>

namespace kv::pack {

struct ElfNeeds {
    bool elf = false;           // an ELF file of a kind read here (64-bit little-endian)
    unsigned machine = 0;       // e_machine
    std::string interpreter;    // PT_INTERP, "" for none (a library, a static program)
    std::vector<std::string> needed;   // DT_NEEDED, in order
    std::vector<std::string> runPaths; // DT_RUNPATH or DT_RPATH, split at ':'
};

// Reads `path`. A file that is no ELF file gives elf = false and true; false
// with the reason when it cannot be read or its tables point outside it.
bool ReadElfNeeds(const std::string& path, ElfNeeds* needs, std::string* error);

// A system library as the closure found it: where the loader finds it (the
// path inside the image), and the file that holds it on the build machine
// (or below the sysroot), links resolved.
struct SystemLibrary {
    std::string path;    // absolute, as in the image
    std::string source;  // the file to copy
};

// The system libraries (and the loader) the ELF files `programs` need, and
// the libraries `loaded` that they load by name at run time (dlopen), with
// what those need, that the image's own files `own` (file names of its
// libraries) do not give: searched in the sysroot ("" for this machine)
// below the folders the loader searches by default for `machine`. Sorted by
// path. False with the library that is missing and who needs it.
bool SystemLibraryClosure(const std::vector<std::string>& programs, const std::vector<std::string>& loaded,
                          const std::vector<std::string>& own, const std::string& sysroot, unsigned machine,
                          std::vector<SystemLibrary>* libraries, std::string* error);

}  // namespace kv::pack
