// What the first bytes of a library file say about the machine it is built
// for: a PE file (Windows DLL) or an ELF file (Linux shared object). Pure
// code: callers hand in the bytes they read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

enum class BinaryFormat { Unknown, Pe, Elf };

struct BinaryHeader {
    BinaryFormat format = BinaryFormat::Unknown;
    int bits = 0;          // 32 or 64; 0 when the machine is not one we know
    uint16_t machine = 0;  // PE: IMAGE_FILE_MACHINE_*; ELF: e_machine
};

// PE machines and ELF machines this code knows by name.
constexpr uint16_t kPeMachineI386 = 0x014C;
constexpr uint16_t kPeMachineAmd64 = 0x8664;
constexpr uint16_t kPeMachineArm64 = 0xAA64;
constexpr uint16_t kElfMachineX86 = 3;
constexpr uint16_t kElfMachineArm = 40;
constexpr uint16_t kElfMachineX86_64 = 62;
constexpr uint16_t kElfMachineAarch64 = 183;

// How many leading bytes ReadBinaryHeader looks at; a PE header that starts
// beyond them is not looked for.
constexpr std::size_t kBinaryHeaderBytes = 4096;

// Reads the header from the first `size` bytes of a file. Unknown when the
// bytes are too few or are no PE (MZ, "PE\0\0" at e_lfanew) or little-endian
// ELF header.
BinaryHeader ReadBinaryHeader(const unsigned char* bytes, std::size_t size);

// The header of the libraries this build can load.
BinaryHeader OwnBinaryHeader();
bool CanLoad(const BinaryHeader& library);
// "32-bit", "64-bit", "ARM64", ... for messages: the machine in a few words.
const char* DescribeMachine(const BinaryHeader& header);

}  // namespace kv
