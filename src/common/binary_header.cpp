/*
 * Tells from the first bytes of a library file which format, machine and word size it was built
 * for, and whether this process can load it. ReadBinaryHeader fills a BinaryHeader from the bytes,
 * OwnBinaryHeader fills one from the compiler's target macros, and CanLoad compares the two.
 * DescribeMachine words a header for messages.
 */
#include "common/binary_header.h"

namespace kv {

namespace {

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
    // Each byte is widened before its shift: a top byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int PeBits(uint16_t machine) {
    switch (machine) {
        case kPeMachineI386:
            return 32;
        case kPeMachineAmd64:
        case kPeMachineArm64:
            return 64;
        default:
            return 0;
    }
}

// Gives 0 when the class byte does not suit the machine, as well as for an unknown machine; the
// caller then falls back on the class.
int ElfBits(uint16_t machine, unsigned char elfClass) {
    switch (machine) {
        case kElfMachineX86:
        case kElfMachineArm:
            return elfClass == 1 ? 32 : 0;
        case kElfMachineX86_64:
        case kElfMachineAarch64:
            return elfClass == 2 ? 64 : 0;
        default:
            return 0;
    }
}

}  // namespace

BinaryHeader ReadBinaryHeader(const unsigned char* bytes, std::size_t size) {
    BinaryHeader header;
    if (!bytes) return header;
    if (size > kBinaryHeaderBytes) size = kBinaryHeaderBytes;
    // 0x40 bytes are needed so that the four-byte offset at 0x3C can be read.
    if (size >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z') {
        const uint32_t offset = Le32(bytes + 0x3C);
        // The signature and the machine field must lie inside what was read.
        if (offset > size || size - offset < 6) return header;
        // Until the signature matches, the header keeps its default values, so a plain DOS program
        // is not reported as PE.
        if (bytes[offset] != 'P' || bytes[offset + 1] != 'E' || bytes[offset + 2] != 0 || bytes[offset + 3] != 0)
            return header;
        header.format = BinaryFormat::Pe;
        header.machine = Le16(bytes + offset + 4);
        header.bits = PeBits(header.machine);
        return header;
    }
    // 20 bytes reach just past the two-byte machine field at offset 18.
    if (size >= 20 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') {
        const unsigned char elfClass = bytes[4];
        // Every machine this code knows is little-endian.
        if ((elfClass != 1 && elfClass != 2) || bytes[5] != 1) return header;
        header.format = BinaryFormat::Elf;
        header.machine = Le16(bytes + 18);
        header.bits = ElfBits(header.machine, elfClass);
        // An x86-64 machine with class 1 gets 0 from ElfBits and 32 here, so CanLoad refuses it in
        // a 64-bit process although the machine matches.
        if (header.bits == 0) header.bits = elfClass == 1 ? 32 : 64;
        return header;
    }
    return header;
}

BinaryHeader OwnBinaryHeader() {
    BinaryHeader own;
#if defined(_WIN32)
    own.format = BinaryFormat::Pe;
#if defined(__x86_64__) || defined(_M_X64)
    own.machine = kPeMachineAmd64;
#elif defined(__aarch64__) || defined(_M_ARM64)
    own.machine = kPeMachineArm64;
#else
    own.machine = kPeMachineI386;
#endif
    own.bits = PeBits(own.machine);
#else
    own.format = BinaryFormat::Elf;
#if defined(__x86_64__)
    own.machine = kElfMachineX86_64;
    own.bits = 64;
#elif defined(__aarch64__)
    own.machine = kElfMachineAarch64;
    own.bits = 64;
#elif defined(__arm__)
    own.machine = kElfMachineArm;
    own.bits = 32;
#else
    own.machine = kElfMachineX86;
    own.bits = 32;
#endif
#endif
    return own;
}

// All three fields must agree; an unknown PE machine, whose bits are 0, never matches.
bool CanLoad(const BinaryHeader& library) {
    const BinaryHeader own = OwnBinaryHeader();
    return library.format == own.format && library.machine == own.machine && library.bits == own.bits;
}

const char* DescribeMachine(const BinaryHeader& header) {
    if (header.format == BinaryFormat::Pe) {
        switch (header.machine) {
            case kPeMachineI386:
                return "32-bit";
            case kPeMachineAmd64:
                return "64-bit";
            case kPeMachineArm64:
                return "ARM64";
            default:
                return "for another machine";
        }
    }
    if (header.format == BinaryFormat::Elf) {
        switch (header.machine) {
            case kElfMachineX86:
                return "32-bit";
            case kElfMachineX86_64:
                return "64-bit";
            case kElfMachineAarch64:
                return "ARM64";
            case kElfMachineArm:
                return "32-bit ARM";
            default:
                return header.bits == 32 ? "32-bit (another machine)" : "64-bit (another machine)";
        }
    }
    // Reached when the bytes were recognised as neither PE nor ELF.
    return "no runtime library";
}

}  // namespace kv
