// A launcher executable as the builder sees it: its settings table and its
// embedded archive, for Windows (PE resources) and Linux (appended payload).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "windows/identity.h"
#include "windows/resources.h"

namespace kv::pack {

enum class LauncherKind { WindowsPe, LinuxElf };

// The runtime path the Linux stub uses when it carries no payload; it differs
// from the Windows table's shipped value.
constexpr const char* kLinuxStubRuntimePath = "jre/lib/server/libjvm.so";

struct LauncherInfo {
    LauncherKind kind = LauncherKind::WindowsPe;
    // PE: the headers' facts. ELF: the ELF class (64-bit or not).
    bool pe32Plus = false;
    bool elf64 = false;
    uint16_t machine = 0;
    uint16_t subsystem = 0;
    // Settings present in the file, by id, as UTF-8 (lossless for any UTF-16).
    std::map<unsigned, std::string> settings;
    // Linux: no payload, so the stub uses its built-in table (shown here).
    bool builtInTable = false;
    // The archive bytes ({0} or empty when there is none).
    Bytes archive;
    // Read without copying the archive: where it lies in the file read.
    ByteView archiveInFile;
    ByteView ArchiveBytes() const { return archive.empty() ? archiveInFile : ByteView(archive); }
    // PE: every resource, for inspection.
    std::vector<Resource> resources;
    // Linux: bytes of the ELF program before any payload.
    std::size_t stubSize = 0;
    // PE: the size of the Authenticode signature (0 when unsigned).
    uint32_t signatureSize = 0;
};

// Reads a Windows or Linux launcher. Anything else, or a truncated or corrupt
// file, fails with a message.
// With `copyArchive` false the archive is not copied into `archive`: it stays
// in the file, shown by `archiveInFile` (keep the file while it is used).
bool ReadLauncher(ByteView file, LauncherInfo* info, std::string* error, bool copyArchive = true);

// Writes `settings` (every id of the table; UTF-8) and `archive` into a copy
// of `stub` (read with ReadLauncher into `stubInfo`).
bool WriteLauncher(const Bytes& stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
                   const Bytes& archive, Bytes* out, std::string* error, const WindowsIdentity& identity = {});

// The same as a plan to write, with the archive as planned pieces: the
// result borrows `stub`'s bytes (keep `stub` and `archive` alive until the
// plan is written).
bool PlanLauncher(ByteView stub, const LauncherInfo& stubInfo, const std::map<unsigned, std::string>& settings,
                  const OutputPlan& archive, OutputPlan* out, std::string* error, const WindowsIdentity& identity = {});

// One RT_STRING block: up to 16 length-prefixed UTF-16 strings.
Bytes EncodeStringBlock(const std::u16string strings[16]);
// Fails when a string's length reaches past the data.
bool DecodeStringBlock(const Bytes& data, std::vector<std::u16string>* strings);

}  // namespace kv::pack
