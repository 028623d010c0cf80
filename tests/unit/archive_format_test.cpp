/*
 * Feeds hand-built byte blobs to ArchiveReader and checks the exact sequence of Entry, End and
 * Corrupt results, then checks which names IsSafeArchiveName accepts. PutU32 and PutEntry write
 * the format piece by piece, and WithCount, EntryWithLength and Truncated build on them to make
 * blobs whose count, length or end does not match the data. ReadAll copies a blob into an
 * ExactBlob, walks it with one reader and returns the results for comparison. The tests share no
 * state, as each builds its own blobs and readers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/archive_format.h"

namespace kv {
namespace {

using Bytes = std::vector<unsigned char>;

// Appends the low byte first, so 2 becomes 02 00 00 00 whatever the byte order of the host.
void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An entry is the name, a NUL, 12 bytes of fixed fields (time low, time high, length) and the
// contents. "app.jar" with 4 bytes of contents takes 7 + 1 + 12 + 4 = 24 bytes.
void PutEntry(Bytes& b, const std::string& name, uint64_t time, const std::string& contents) {
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    PutU32(b, static_cast<uint32_t>(time));
    PutU32(b, static_cast<uint32_t>(time >> 32));
    PutU32(b, static_cast<uint32_t>(contents.size()));
    b.insert(b.end(), contents.begin(), contents.end());
}

// The blob in a heap block of exactly its size, so that ASan sees any read
// one byte past the end.
struct ExactBlob {
    explicit ExactBlob(const Bytes& b) : size(b.size()), data(new unsigned char[b.empty() ? 1 : b.size()]) {
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
    }
    std::size_t size;
    std::unique_ptr<unsigned char[]> data;
};

using Next = ArchiveReader::Next;

// Reads until End or Corrupt; returns the results in order.
std::vector<Next> ReadAll(const Bytes& bytes, std::vector<std::string>* names = nullptr) {
    ExactBlob blob(bytes);
    ArchiveReader reader(blob.data.get(), blob.size);
    std::vector<Next> results;
    // The bound keeps a reader that goes on returning Entry from hanging the test; the results
    // would then end in Entry and fail the comparison.
    for (int guard = 0; guard < 100; ++guard) {
        ArchiveEntry entry;
        const Next n = reader.next(&entry);
        results.push_back(n);
        if (n != Next::Entry) break;
        // Copied by pointer and length while the blob is alive, because it is freed when this
        // function returns.
        if (names) names->emplace_back(entry.name, entry.nameLength);
    }
    return results;
}

TEST(ArchiveReader, ReadsEntriesInOrderWithTimeLengthAndContents) {
    Bytes b;
    PutU32(b, 2);
    // The two halves of the time differ, so swapped or dropped words would show in the comparison
    // below.
    PutEntry(b, "app.jar", 0x01D9F00DCAFEBABEull, "PK\x03\x04");
    PutEntry(b, "lib.jar", 1, "");
    ExactBlob blob(b);
    ArchiveReader reader(blob.data.get(), blob.size);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader.count(), 2);

    ArchiveEntry e;
    ASSERT_EQ(reader.next(&e), Next::Entry);
    EXPECT_STREQ(e.name, "app.jar");
    // The length leaves out the terminator that the string comparison above relies on.
    EXPECT_EQ(e.nameLength, 7u);
    EXPECT_EQ(e.fileTime, 0x01D9F00DCAFEBABEull);
    ASSERT_EQ(e.length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), e.length), "PK\x03\x04");

    ASSERT_EQ(reader.next(&e), Next::Entry);
    EXPECT_STREQ(e.name, "lib.jar");
    EXPECT_EQ(e.fileTime, 1u);
    EXPECT_EQ(e.length, 0u);

    EXPECT_EQ(reader.next(&e), Next::End);
    // End is repeatable: a further call must not run on into whatever follows.
    EXPECT_EQ(reader.next(&e), Next::End);
}

TEST(ArchiveReader, NoArchiveAndEmptyArchive) {
    // The shipped resource is one zero byte: no archive at all.
    EXPECT_EQ(ReadAll({}), std::vector<Next>{Next::End});
    EXPECT_EQ(ReadAll({0}), std::vector<Next>{Next::End});
    {
        ExactBlob one(Bytes{0});
        // next() reports End for this blob as it does for an archive with no entries; ok() is what
        // tells that there is no archive.
        EXPECT_FALSE(ArchiveReader(one.data.get(), one.size).ok());
    }
    // The null blob must be noticed despite its size of 100, and before the null entry pointer is
    // written to.
    EXPECT_EQ(ArchiveReader(nullptr, 100).next(nullptr), Next::End);
    Bytes zero;
    PutU32(zero, 0);
    EXPECT_EQ(ReadAll(zero), std::vector<Next>{Next::End});
}

struct HostileCase {
    const char* what;
    Bytes blob;
    // The whole sequence, including the End or Corrupt that stops ReadAll.
    std::vector<Next> expected;
};

// The count is written as given, whatever the number of entries, and a negative one keeps its
// bits: -1 is stored as FF FF FF FF.
Bytes WithCount(int32_t count, const std::vector<std::pair<std::string, std::string>>& entries) {
    Bytes b;
    PutU32(b, static_cast<uint32_t>(count));
    for (const auto& [name, contents] : entries) PutEntry(b, name, 0x0123456789ABCDEFull, contents);
    return b;
}

// Drops the last cut bytes; cut must not exceed the size of b.
Bytes Truncated(const Bytes& b, std::size_t cut) { return Bytes(b.begin(), b.end() - static_cast<long>(cut)); }

// Writes a length field of claimed but only actual bytes of contents, so 5 and 4 give an entry
// that ends one byte early.
Bytes EntryWithLength(const std::string& name, uint32_t claimed, std::size_t actual) {
    Bytes b;
    PutU32(b, 1);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    PutU32(b, 0);
    PutU32(b, 0);
    PutU32(b, claimed);
    b.insert(b.end(), actual, 'x');
    return b;
}

TEST(ArchiveReader, HostileBlobsEndOrTurnCorruptWithoutReadingPastTheEnd) {
    const std::string name271(271, 'n');
    const std::string name272(272, 'n');
    const std::string name4k(4096, 'n');
    Bytes nameWithoutTerminator;
    PutU32(nameWithoutTerminator, 1);
    // No NUL is added, so the blob ends inside the name and a search for the terminator has to
    // stop at the blob's end.
    for (char c : std::string("app.jar")) nameWithoutTerminator.push_back(static_cast<unsigned char>(c));

    // The two cut rows use an entry without contents, whose last 12 bytes are the fixed fields:
    // cutting 1 leaves 3 bytes of the length, cutting 9 leaves 3 bytes of the time.
    const HostileCase cases[] = {
        {"two bytes cannot hold the count", {1, 0}, {Next::Corrupt}},
        {"three bytes cannot hold the count", {1, 0, 0}, {Next::Corrupt}},
        {"count past the end", WithCount(3, {{"a.jar", "x"}}), {Next::Entry, Next::Corrupt}},
        {"count past the end with no entry at all", WithCount(1, {}), {Next::Corrupt}},
        {"negative count", WithCount(-1, {{"a.jar", "x"}}), {Next::End}},
        {"most negative count", WithCount(INT32_MIN, {}), {Next::End}},
        {"count below the entries present", WithCount(1, {{"a.jar", ""}, {"b.jar", ""}}), {Next::Entry, Next::End}},
        {"length one past the end", EntryWithLength("a.jar", 5, 4), {Next::Corrupt}},
        {"length near 4 GB", EntryWithLength("a.jar", 0xFFFFFFFFu, 16), {Next::Corrupt}},
        {"length field itself cut", Truncated(WithCount(1, {{"a.jar", ""}}), 1), {Next::Corrupt}},
        {"time field cut", Truncated(WithCount(1, {{"a.jar", ""}}), 9), {Next::Corrupt}},
        {"name without terminator", nameWithoutTerminator, {Next::Corrupt}},
        {"empty name", WithCount(1, {{"", "x"}}), {Next::Corrupt}},
        {"empty second name", WithCount(2, {{"a.jar", "x"}, {"", "y"}}), {Next::Entry, Next::Corrupt}},
        {"271-byte name is the longest", WithCount(1, {{name271, "x"}}), {Next::Entry, Next::End}},
        {"272-byte name", WithCount(1, {{name272, "x"}}), {Next::Corrupt}},
        {"4 KB name", WithCount(1, {{name4k, "x"}}), {Next::Corrupt}},
        {"trailing garbage after the last counted entry", [] {
             Bytes b = WithCount(1, {{"a.jar", "x"}});
             b.push_back(0x55);
             return b;
         }(),
         {Next::Entry, Next::End}},
    };
    for (const HostileCase& c : cases) {
        EXPECT_EQ(ReadAll(c.blob), c.expected) << c.what;
    }
}

TEST(ArchiveReader, StaysCorruptOnceCorrupt) {
    Bytes b = WithCount(2, {{"a.jar", "x"}});
    ExactBlob blob(b);
    ArchiveReader reader(blob.data.get(), blob.size);
    ArchiveEntry e;
    EXPECT_EQ(reader.next(&e), Next::Entry);
    // The count promises a second entry but the blob ends after the first.
    EXPECT_EQ(reader.next(&e), Next::Corrupt);
    EXPECT_EQ(reader.next(&e), Next::Corrupt);
}

TEST(ArchiveReader, EveryTruncationOfAValidArchiveIsCorruptNeverAnOverread) {
    const Bytes full = WithCount(3, {{"app.jar", "contents"}, {"lib/x.jar", ""}, {"z", "1234567"}});
    std::vector<std::string> names;
    EXPECT_EQ(ReadAll(full, &names), (std::vector<Next>{Next::Entry, Next::Entry, Next::Entry, Next::End}));
    EXPECT_EQ(names, (std::vector<std::string>{"app.jar", "lib/x.jar", "z"}));
    // Starts at 4, where the count is whole and promises three entries; shorter blobs follow other
    // rules, and those of 0 or 1 byte give End. Entries before the cut are still returned: the
    // first ends at 4 + 28 = 32, so a cut there gives Entry, then Corrupt.
    for (std::size_t size = 4; size < full.size(); ++size) {
        const std::vector<Next> r = ReadAll(Bytes(full.begin(), full.begin() + static_cast<long>(size)));
        EXPECT_EQ(r.back(), Next::Corrupt) << "cut at " << size;
    }
}

TEST(SafeArchiveName, AcceptsPlainAndRelativeNamesOnly) {
    struct Case {
        std::string name;
        bool safe;
    };
    // The length limit is the reader's own, 271 bytes. Dots are refused when they make up a whole
    // part, even with spaces after them, but not inside a longer name such as "a..b.jar".
    const Case cases[] = {
        {"app.jar", true},
        {"lib/x.jar", true},
        {"lib\\x.jar", true},
        {"./app.jar", true},
        {"a..b.jar", true},
        {"...jar", true},
        {std::string(271, 'a'), true},
        {std::string(272, 'a'), false},
        {"", false},
        {"..", false},
        {"../app.jar", false},
        {"lib/../../app.jar", false},
        {"lib\\..\\app.jar", false},
        {"lib/..", false},
        {".. /app.jar", false},
        {"... \\app.jar", false},
        {"/etc/passwd", false},
        {"\\app.jar", false},
        {"\\\\server\\share\\a.jar", false},
        {"C:app.jar", false},
        {"C:\\app.jar", false},
        {"app.jar:stream", false},
        {"lib/", false},
        {"lib\\", false},
        // Names Windows resolves to a device, whatever the case or extension.
        {"NUL", false},
        {"con.jar", false},
        {"lib/Aux.txt", false},
        {"prn\\a.jar", false},
        {"nul .jar", false},
        {"COM1", false},
        {"lpt9.zip", false},
        {"CONOUT$", false},
        {"conin$.jar", false},
        {"COM0.jar", true},
        {"COM10.jar", true},
        {"console.jar", true},
        {"nullable.jar", true},
        {"lib/auxiliary/a.jar", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeArchiveName(c.name.data(), c.name.size()), c.safe) << c.name;
    const char withNul[] = {'a', '\0', 'b'};
    // The length is passed explicitly, so the check sees all three bytes; code taking the name as
    // a C string would see only "a".
    EXPECT_FALSE(IsSafeArchiveName(withNul, sizeof withNul));
    EXPECT_FALSE(IsSafeArchiveName(nullptr, 3));
}

}  // namespace
}  // namespace kv
