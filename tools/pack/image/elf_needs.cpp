/*
 * Finds the system libraries a set of programs needs by reading the ELF files themselves.
 * ReadElfNeeds loads one file and extracts its machine, interpreter, needed names and run paths,
 * checking the tables' ranges before it uses them. SystemLibraryClosure calls it on the programs
 * and on the libraries it finds, following their needs until no unread file is left. It searches
 * the default folders below `sysroot` and does not consult run paths.
 */
#include "elf_needs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/bytes.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

constexpr uint64_t kMaxElfBytes = 1ull << 31;

// Reads n bytes, lowest first: 3E 00 gives 62. Nothing is checked here, so the caller must know
// that at + n lies within b. The cast keeps bytes above 7F from being sign-extended.
uint64_t Le(const std::string& b, uint64_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

struct Segment {
    uint64_t type, offset, vaddr, filesz;
};

// The file offset of a virtual address inside a loaded segment.
bool FileOffset(const std::vector<Segment>& segments, uint64_t vaddr, uint64_t* offset) {
    // Subtracting the start avoids the overflow that s.vaddr + s.filesz could have. With offset
    // 0x1000 and vaddr 0x401000, address 0x401200 lies at 0x1200. Addresses past filesz have no
    // bytes in the file.
    for (const Segment& s : segments)
        if (s.type == 1 && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
            *offset = s.offset + (vaddr - s.vaddr);
            return true;
        }
    return false;
}

// The folders the loader searches by default, for a machine.
std::vector<std::string> DefaultFolders(unsigned machine) {
    // The order matters, as the first folder with a fitting file wins. A machine other than these
    // two gets the four general folders alone.
    const std::string triplet = machine == 62 ? "x86_64-linux-gnu" : machine == 183 ? "aarch64-linux-gnu" : "";
    std::vector<std::string> folders;
    if (!triplet.empty()) folders = {"/lib/" + triplet, "/usr/lib/" + triplet};
    for (const char* f : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) folders.push_back(f);
    return folders;
}

}  // namespace

// True with needs->elf false means the file is no 64-bit little-endian ELF, such as a script; that
// is no error. False means unreadable, too large or damaged.
bool ReadElfNeeds(const std::string& path, ElfNeeds* needs, std::string* error) {
    *needs = ElfNeeds{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot read " + path);
    char magic[6] = {};
    if (!in.read(magic, 6) || std::memcmp(magic, "\x7f" "ELF", 4) != 0 || magic[4] != 2 || magic[5] != 1) return true;
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    if (size > kMaxElfBytes) return Fail(error, path + ": an ELF file larger than 2 GB");
    in.seekg(0);
    std::string b(size, '\0');
    if (!in.read(b.data(), static_cast<std::streamsize>(size))) return Fail(error, "cannot read " + path);
    auto bad = [&] { return Fail(error, path + ": a damaged ELF file (its tables point outside it)"); };
    // The file header takes 64 bytes, so the fixed reads below stay inside the file.
    if (size < 64) return bad();
    needs->elf = true;
    needs->machine = static_cast<unsigned>(Le(b, 18, 2));
    const uint64_t phoff = Le(b, 32, 8), phentsize = Le(b, 54, 2), phnum = Le(b, 56, 2);
    // The fields read from an entry lie within its first 56 bytes. phoff is compared first so that
    // size - phoff cannot wrap.
    if (phnum && (phentsize < 56 || phoff > size || phnum * phentsize > size - phoff)) return bad();
    std::vector<Segment> segments;
    uint64_t dynOffset = 0, dynSize = 0;
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint64_t at = phoff + i * phentsize;
        Segment s{Le(b, at, 4), Le(b, at + 8, 8), Le(b, at + 16, 8), Le(b, at + 32, 8)};
        // After this check each kept segment lies inside the file, which the reads of the dynamic
        // table and the offsets from FileOffset rely on.
        if (s.offset > size || s.filesz > size - s.offset) return bad();
        segments.push_back(s);
        if (s.type == 3) {  // PT_INTERP
            std::string interp = b.substr(s.offset, s.filesz);
            needs->interpreter = interp.substr(0, interp.find('\0'));
        }
        if (s.type == 2) {  // PT_DYNAMIC
            dynOffset = s.offset;
            dynSize = s.filesz;
        }
    }
    // Without a dynamic table, as in a static program, there are no needed libraries to report.
    if (!dynSize) return true;
    uint64_t strtab = 0, strsz = 0;
    std::vector<uint64_t> needed, runPaths;
    // Names are offsets into a string table whose address may come later in this table, so they
    // are collected first and resolved afterwards. Tag 0 ends the table.
    for (uint64_t at = dynOffset; at + 16 <= dynOffset + dynSize; at += 16) {
        const uint64_t tag = Le(b, at, 8), value = Le(b, at + 8, 8);
        if (tag == 0) break;
        if (tag == 1) needed.push_back(value);
        if (tag == 5) strtab = value;
        if (tag == 10) strsz = value;
        if (tag == 15 || tag == 29) runPaths.push_back(value);
    }
    uint64_t strings = 0;
    // strtab is a virtual address and must become a file offset before any name is read. A file
    // with no names to resolve may lack the string table.
    if ((!needed.empty() || !runPaths.empty()) && (!FileOffset(segments, strtab, &strings) || strsz > size - strings)) return bad();
    auto text = [&](uint64_t offset, std::string* out) {
        if (offset >= strsz) return false;
        const std::size_t end = b.find('\0', strings + offset);
        if (end == std::string::npos || end > strings + strsz) return false;
        *out = b.substr(strings + offset, end - strings - offset);
        return true;
    };
    for (uint64_t offset : needed) {
        std::string name;
        if (!text(offset, &name)) return bad();
        needs->needed.push_back(name);
    }
    for (uint64_t offset : runPaths) {
        std::string paths;
        if (!text(offset, &paths)) return bad();
        for (const std::string& p : SplitAt(paths, ':'))
            if (!p.empty()) needs->runPaths.push_back(p);
    }
    return true;
}

bool SystemLibraryClosure(const std::vector<std::string>& programs, const std::vector<std::string>& loaded,
                          const std::vector<std::string>& own, const std::string& sysroot, unsigned machine,
                          std::vector<SystemLibrary>* libraries, std::string* error) {
    const std::set<std::string> given(own.begin(), own.end());
    const std::vector<std::string> folders = DefaultFolders(machine);
    std::map<std::string, SystemLibrary> found;  // by name
    std::set<std::string> interpreters;
    struct Work {
        // `file` is the path that is read; `shown` is the one messages use, for a library without
        // the sysroot.
        std::string file, shown;
    };
    std::vector<Work> todo;
    for (const std::string& p : programs) todo.push_back({p, p});
    // A library `shown` needs by name: found in the folders, then read for its own needs.
    auto need = [&](const std::string& name, const std::string& shown) {
        // A name enters `found` before its own needs are followed, so libraries that need each
        // other do not loop.
        if (given.count(name) || found.count(name)) return true;
        if (name.find('/') != std::string::npos) return Fail(error, shown + " names the library " + name + " by a path");
        for (const std::string& folder : folders) {
            std::error_code ec;
            const fs::path candidate = fs::path(sysroot + folder) / name;
            if (!fs::is_regular_file(candidate, ec)) continue;
            ElfNeeds theirs;
            std::string ignored;
            // A file for another machine or a damaged one does not end the search; a later folder
            // may hold a fitting one.
            if (!ReadElfNeeds(candidate.string(), &theirs, &ignored) || !theirs.elf || theirs.machine != machine) continue;
            const fs::path real = fs::canonical(candidate, ec);
            if (ec) continue;
            // Keeps the path in the searched folder together with the real file behind its
            // symbolic links.
            found[name] = {folder + "/" + name, real.string()};
            todo.push_back({real.string(), folder + "/" + name});
            return true;
        }
        return Fail(error, "the library " + name + ", which " + shown + " needs, is in none of " +
                               (sysroot.empty() ? std::string("this machine's library folders") : sysroot + "'s library folders") +
                               " (" + folders.front() + ", ...): install it or give --sysroot");
    };
    for (const std::string& name : loaded)
        if (!need(name, "the runtime")) return false;
    std::set<std::string> read;
    while (!todo.empty()) {
        const Work w = todo.back();
        todo.pop_back();
        // Two names can lead to one real file, which is then read once.
        if (!read.insert(w.file).second) continue;
        ElfNeeds needs;
        if (!ReadElfNeeds(w.file, &needs, error)) return false;
        if (!needs.elf) continue;
        if (!needs.interpreter.empty()) interpreters.insert(needs.interpreter);
        for (const std::string& name : needs.needed)
            if (!need(name, w.shown)) return false;
    }
    libraries->clear();
    for (const std::string& interp : interpreters) {
        std::error_code ec;
        // The interpreter is taken at its exact path; no folders are searched for it.
        const fs::path real = fs::canonical(sysroot + interp, ec);
        if (ec) return Fail(error, "the dynamic loader " + interp + " is not on " + (sysroot.empty() ? "this machine" : sysroot));
        libraries->push_back({interp, real.string()});
    }
    for (const auto& [name, lib] : found) libraries->push_back(lib);
    std::sort(libraries->begin(), libraries->end(), [](const SystemLibrary& a, const SystemLibrary& b) { return a.path < b.path; });
    // unique drops equal neighbours alone, hence the sort before it. An interpreter that is also a
    // needed library is listed twice up to here if both have the same path.
    libraries->erase(std::unique(libraries->begin(), libraries->end(),
                                 [](const SystemLibrary& a, const SystemLibrary& b) { return a.path == b.path; }),
                     libraries->end());
    return true;
}

}  // namespace kv::pack
