// The version texts of Java runtimes and the headers of runtime libraries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binary_header.h"
#include "common/java_version.h"

namespace kv {
namespace {

// Passes the length explicitly, since the parser takes a pointer and a size rather than a
// terminated string.
int Feature(const std::string& text) { return ParseFeatureVersion(text.data(), text.size()); }

TEST(JavaVersion, FeatureVersionOfVersionTexts) {
    // A leading 1 gives way to the number after it, so "1.8.0_392" is 8, while "1" alone stays 1.
    // Results run from 1 to 999. A number may have nine digits, leading zeros included:
    // "000000017" is 17, but one more zero is refused. Empty parts, spaces and signs make the
    // whole text invalid, which gives -1.
    const struct {
        const char* text;
        int feature;
    } cases[] = {
        {"17.0.2", 17},      {"21", 21},          {"1.8.0_392", 8},   {"1.8", 8},        {"21.0.5+11", 21},
        {"21.0.5.11", 21},   {"11.0.22-ea", 11},  {"9", 9},           {"1.4.2_05", 4},   {"1", 1},
        {"999", 999},        {"1000", -1},        {"0", -1},          {"1.0", -1},       {"", -1},
        {"abc", -1},         {"17x", -1},         {"17.", -1},        {".17", -1},       {"17..0", -1},
        {"99999999999.1", -1}, {"1.99999999999", -1}, {"-17", -1},    {" 17", -1},       {"17 ", -1},
        {"000000017", 17},   {"0000000017", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(Feature(c.text), c.feature) << c.text;
}

TEST(JavaVersion, OnlyTheGivenLengthIsRead) {
    // With length 2 only "17" may be seen. The array has no terminator, so a parser that ignored
    // the length would read beyond it.
    const char text[] = {'1', '7', '.', '0'};  // no terminator
    EXPECT_EQ(ParseFeatureVersion(text, 2), 17);
    EXPECT_EQ(ParseFeatureVersion(text, 0), -1);
    EXPECT_EQ(ParseFeatureVersion(nullptr, 4), -1);
}

TEST(JavaVersion, NamesOfKeysAndFolders) {
    // Unlike the plain version parser, this one finds the version inside a longer name: "zulu-21"
    // gives 21 and "jdk1.8.0_392" gives 8. A name without a number gives -1.
    const struct {
        const char* name;
        int feature;
    } cases[] = {
        {"17", 17},          {"17.0.2", 17},     {"21.0.5+11", 21},      {"zulu-21", 21},
        {"jdk-21.0.5.11-hotspot", 21},           {"jdk1.8.0_392", 8},    {"LibericaJDK-17", 17},
        {"jdk-17.0.2+8", 17}, {"1.8", 8},        {"current", -1},        {"default-java", -1},
        {"", -1},            {"java-17-openjdk-amd64", 17},              {"zulu21.30.15-ca-jdk21.0.1-win_x64", 21},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseVersionName(c.name), c.feature) << c.name;
}

TEST(JavaVersion, ReleaseFiles) {
    // The key must stand at the start of a line and be followed directly by the equals sign, so
    // JAVA_VERSION_DATE and an indented key don't count. The quotes around the value may be
    // missing, and so may the newline at the end.
    const struct {
        std::string text;
        int feature;
    } cases[] = {
        {"JAVA_VERSION=\"17.0.2\"\n", 17},
        {"IMPLEMENTOR=\"Eclipse Adoptium\"\r\nJAVA_VERSION=\"1.8.0_392\"\r\nOS_NAME=\"Windows\"\r\n", 8},
        {"JAVA_VERSION=\"21\"", 21},
        {"JAVA_VERSION=21\n", 21},
        {"JAVA_VERSION_DATE=\"2024-01-16\"\nJAVA_VERSION=\"11\"\n", 11},
        {"IMPLEMENTOR=\"x\"\n", -1},
        {"JAVA_VERSION=\"abc\"\n", -1},
        {"JAVA_VERSION=\"99999999999.1\"\n", -1},
        {"JAVA_VERSION=\"\"\n", -1},
        {"JAVA_VERSION=\"\n", -1},
        {" JAVA_VERSION=\"17\"\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseReleaseFile(c.text.data(), c.text.size()), c.feature) << c.text;
}

TEST(JavaVersion, AReleaseFileOfManyMegabytesWithoutAVersion) {
    // 8 MiB in lines of 100 characters: the first newline is at index 100, the next at 201, and so
    // on.
    std::string text(8u << 20, 'x');
    for (std::size_t i = 100; i < text.size(); i += 101) text[i] = '\n';
    EXPECT_EQ(ParseReleaseFile(text.data(), text.size()), -1);
    // The newline in front puts the key at the start of its own line, at the very end of the text,
    // so the whole text has to be searched.
    text += "\nJAVA_VERSION=\"17\"";
    EXPECT_EQ(ParseReleaseFile(text.data(), text.size()), 17);
}

// A PE file's first bytes: MZ, e_lfanew, "PE\0\0" and the machine.
std::vector<unsigned char> Pe(uint16_t machine, uint32_t lfanew = 0x80, std::size_t size = 0x200) {
    // Everything not set below stays zero. The size must be at least 0x40, since the four bytes of
    // e_lfanew lie at 0x3C to 0x3F.
    std::vector<unsigned char> b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    std::memcpy(&b[0x3C], &lfanew, 4);
    // The signature and machine take six bytes. They are written only if they fit, so a test can
    // ask for an offset whose header lies outside: 0x1FC + 6 is 0x202, beyond the 0x200 bytes.
    if (lfanew + 6 <= size) {
        std::memcpy(&b[lfanew], "PE\0\0", 4);
        // The machine is stored low byte first, independently of the host's byte order.
        b[lfanew + 4] = static_cast<unsigned char>(machine);
        b[lfanew + 5] = static_cast<unsigned char>(machine >> 8);
    }
    return b;
}

// The first 64 bytes of an ELF file: the magic, the class (1 for 32-bit, 2 for 64-bit), the data
// encoding (1 for little-endian) and the machine at offset 18.
std::vector<unsigned char> Elf(unsigned char elfClass, uint16_t machine, unsigned char data = 1) {
    std::vector<unsigned char> b(64, 0);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = elfClass;
    b[5] = data;
    // Written low byte first whatever the data argument says, so the big-endian case differs from
    // a valid header in the encoding byte alone.
    b[18] = static_cast<unsigned char>(machine);
    b[19] = static_cast<unsigned char>(machine >> 8);
    return b;
}

TEST(BinaryHeaderCheck, HeadersOfLibraries) {
    // A PE file for an unlisted machine is still recognised as PE, but with 0 bits. ARM64 has 64
    // bits like AMD64, and only the described text tells them apart. Headers that can't be read in
    // full share one result: unknown format, 0 bits.
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
        BinaryFormat format;
        int bits;
        const char* described;
    } cases[] = {
        {"PE i386", Pe(kPeMachineI386), BinaryFormat::Pe, 32, "32-bit"},
        {"PE AMD64", Pe(kPeMachineAmd64), BinaryFormat::Pe, 64, "64-bit"},
        {"PE ARM64", Pe(kPeMachineArm64), BinaryFormat::Pe, 64, "ARM64"},
        {"PE other machine", Pe(0x01C4), BinaryFormat::Pe, 0, "for another machine"},
        {"ELF 64 x86-64", Elf(2, kElfMachineX86_64), BinaryFormat::Elf, 64, "64-bit"},
        {"ELF 32 i386", Elf(1, kElfMachineX86), BinaryFormat::Elf, 32, "32-bit"},
        {"ELF 64 aarch64", Elf(2, kElfMachineAarch64), BinaryFormat::Elf, 64, "ARM64"},
        {"ELF big-endian", Elf(2, kElfMachineX86_64, 2), BinaryFormat::Unknown, 0, "no runtime library"},
        {"ELF bad class", Elf(3, kElfMachineX86_64), BinaryFormat::Unknown, 0, "no runtime library"},
        {"PE header beyond the bytes", Pe(kPeMachineAmd64, 0x1FC, 0x200), BinaryFormat::Unknown, 0,
         "no runtime library"},
        {"PE e_lfanew huge", Pe(kPeMachineAmd64, 0xFFFFFFF0u), BinaryFormat::Unknown, 0, "no runtime library"},
        {"MZ without PE", Pe(kPeMachineAmd64, 0x40, 0x40), BinaryFormat::Unknown, 0, "no runtime library"},
        {"text", std::vector<unsigned char>(100, 'a'), BinaryFormat::Unknown, 0, "no runtime library"},
        {"empty", {}, BinaryFormat::Unknown, 0, "no runtime library"},
    };
    for (const auto& c : cases) {
        const BinaryHeader h = ReadBinaryHeader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.format, c.format) << c.what;
        EXPECT_EQ(h.bits, c.bits) << c.what;
        EXPECT_STREQ(DescribeMachine(h), c.described) << c.what;
    }
}

TEST(BinaryHeaderCheck, TruncatedHeadersAreUnknownAtEveryLength) {
    const auto pe = Pe(kPeMachineAmd64);
    const auto elf = Elf(2, kElfMachineX86_64);
    // The header is complete at 0x86 bytes, the offset 0x80 plus six for signature and machine, so
    // every shorter length must be unknown.
    for (std::size_t n = 0; n < 0x86; ++n) {
        std::vector<unsigned char> cut(pe.begin(), pe.begin() + static_cast<long>(n));  // exact size for ASan
        EXPECT_EQ(ReadBinaryHeader(cut.data(), cut.size()).format, BinaryFormat::Unknown) << n;
    }
    // The machine field ends at byte 20, so 19 bytes still don't identify an ELF file.
    for (std::size_t n = 0; n < 20; ++n) {
        std::vector<unsigned char> cut(elf.begin(), elf.begin() + static_cast<long>(n));
        EXPECT_EQ(ReadBinaryHeader(cut.data(), cut.size()).format, BinaryFormat::Unknown) << n;
    }
}

TEST(BinaryHeaderCheck, ThisBuildLoadsOnlyItsOwnMachine) {
    // The host build is a 64-bit x86 ELF program.
    EXPECT_TRUE(CanLoad(ReadBinaryHeader(Elf(2, kElfMachineX86_64).data(), 64)));
    // The same processor family is not enough: a 32-bit library can't be loaded into a 64-bit
    // process.
    EXPECT_FALSE(CanLoad(ReadBinaryHeader(Elf(1, kElfMachineX86).data(), 64)));
    EXPECT_FALSE(CanLoad(ReadBinaryHeader(Elf(2, kElfMachineAarch64).data(), 64)));
    // The machine matches here but the format doesn't, so both have to be compared.
    EXPECT_FALSE(CanLoad(ReadBinaryHeader(Pe(kPeMachineAmd64).data(), 0x200)));
    // A default header, as one that was never filled in, must not count as loadable.
    EXPECT_FALSE(CanLoad(BinaryHeader{}));
}

}  // namespace
}  // namespace kv
