/*
 * Checks that ParsePayload gives back what BuildPayload wrote behind a stub, and that it reports
 * damaged files without reading outside them. Good files come from Launcher; broken ones are
 * written field by field with RawPayload, whose Build hands out the payload's start for use in the
 * trailer. Most files are then parsed from an ExactFile block, which must outlive the view because
 * the archive pointer leads into it. The expected status separates a file with no trailer at its
 * end, Absent, from one whose trailer or payload does not add up, Corrupt. One test uses the
 * running program itself as a real ELF image.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/payload.h"

namespace kv {
namespace {

using Bytes = std::vector<unsigned char>;

// The file in a heap block of exactly its size, so that ASan sees any read
// one byte outside it.
struct ExactFile {
    // An empty input gets a one-byte block while size stays 0, and the copy is skipped because
    // data() of an empty vector may be null.
    explicit ExactFile(const Bytes& b) : size(b.size()), data(new unsigned char[b.empty() ? 1 : b.size()]) {
        if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
    }
    PayloadStatus Parse(PayloadView* view) const { return ParsePayload(data.get(), size, view); }
    std::size_t size;
    std::unique_ptr<unsigned char[]> data;
};

// Appends the lowest byte first: 1200 is 0x4B0, so with four bytes it becomes B0 04 00 00. The
// count must not exceed 8, since a shift by 64 is undefined.
void PutLe(Bytes& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Overwrites in place without a bounds check; at + bytes must lie within the vector.
void SetLe(Bytes& b, std::size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Eleven bytes, so the payload of each file built on it starts at offset 11. It has the ELF magic
// but is too short to hold an ELF header.
const Bytes kStub = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0xAA, 0xBB, 0xCC};

// The stub size is handed to the builder because the trailer records where in the file the payload
// starts. What the builder returns already includes that trailer.
Bytes Launcher(const std::map<unsigned, std::string>& settings, const Bytes& archive) {
    Bytes file = kStub;
    const Bytes payload = BuildPayload(settings, archive, kStub.size());
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

// Writes the payload by hand, so that the hostile cases can break one rule at a time.
struct RawPayload {
    // A vector and not a map, so that a case can repeat an id. With these defaults the payload is
    // 52 bytes: 16 of header, 15 and 12 for the entries, 4 for the archive length and 5 for the
    // archive.
    std::vector<std::pair<uint32_t, std::string>> entries = {{1056, "-Xmx64m"}, {1200, "4142"}};
    uint32_t version = 1;
    // A negative value means that the true count is written. The wider signed type leaves room for
    // each 32-bit count, 0xFFFFFFFF included.
    int64_t countOverride = -1;
    int64_t archiveLengthOverride = -1;
    Bytes archive = {1, 0, 0, 0, 'x'};
    Bytes extra;  // bytes after the archive
    // Writes everything but the trailer and reports where the payload begins, which WithTrailer
    // needs. Only the first eight bytes of the magic are copied, without the literal's closing
    // zero.
    Bytes Build(std::size_t* payloadStart) const {
        Bytes f = kStub;
        *payloadStart = f.size();
        const char magic[] = "KVPAYLD1";
        f.insert(f.end(), magic, magic + 8);
        PutLe(f, version, 4);
        PutLe(f, countOverride >= 0 ? static_cast<uint64_t>(countOverride) : entries.size(), 4);
        for (const auto& [id, text] : entries) {
            PutLe(f, id, 4);
            PutLe(f, text.size(), 4);
            f.insert(f.end(), text.begin(), text.end());
        }
        PutLe(f, archiveLengthOverride >= 0 ? static_cast<uint64_t>(archiveLengthOverride) : archive.size(), 4);
        f.insert(f.end(), archive.begin(), archive.end());
        f.insert(f.end(), extra.begin(), extra.end());
        return f;
    }
};

// Adds 24 bytes: offset, length and magic, eight each. The length covers the payload without the
// trailer. Neither number is checked, so the tests can pass false ones.
Bytes WithTrailer(Bytes f, uint64_t offset, uint64_t length) {
    PutLe(f, offset, 8);
    PutLe(f, length, 8);
    const char magic[] = "KVTRAIL1";
    f.insert(f.end(), magic, magic + 8);
    return f;
}

// The trailer is computed from the bytes really written, extra ones included. It therefore stays
// correct when a field inside the payload is false, and the test reaches the check for that field.
Bytes WellFormed(const RawPayload& raw) {
    std::size_t start;
    const Bytes f = raw.Build(&start);
    return WithTrailer(f, start, f.size() - start);
}

TEST(Payload, RoundTripsSettingsArchiveAndStubSize) {
    // The explicit length of 16 keeps the zero byte and the text after it; without it the string
    // would end at "with".
    const std::map<unsigned, std::string> settings = {
        {1024, "0x00010008"},
        {1040, "jre/lib/server/libjvm.so;/opt/java/lib/server/libjvm.so"},
        {1184, ""},                                    // present but empty
        {1616, std::string("with\0zero and %s", 16)},  // any bytes
        {0xFFFFFFF0u, std::string(70000, 'q')},        // an id outside the table, a long text
    };
    Bytes archive(3000);
    // The values wrap at 256 and differ from one byte to the next, so an archive returned one byte
    // off would not compare equal.
    for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<unsigned char>(i * 7);

    const ExactFile file(Launcher(settings, archive));
    PayloadView view;
    ASSERT_EQ(file.Parse(&view), PayloadStatus::Ok);
    EXPECT_EQ(view.settings, settings);
    EXPECT_EQ(view.stubSize, kStub.size());
    ASSERT_EQ(view.archiveSize, archive.size());
    // The archive is not copied: it points into the file.
    EXPECT_GE(view.archive, file.data.get());
    EXPECT_LE(view.archive + view.archiveSize, file.data.get() + file.size);
    EXPECT_EQ(Bytes(view.archive, view.archive + view.archiveSize), archive);
    EXPECT_EQ(std::memcmp(file.data.get(), kStub.data(), kStub.size()), 0);
}

TEST(Payload, RoundTripsAnEmptyTableAndNoArchive) {
    const ExactFile file(Launcher({}, {}));
    PayloadView view;
    ASSERT_EQ(file.Parse(&view), PayloadStatus::Ok);
    EXPECT_TRUE(view.settings.empty());
    EXPECT_EQ(view.archiveSize, 0u);
    EXPECT_EQ(view.stubSize, kStub.size());
}

// The 23-byte case is one byte shorter than a trailer.
TEST(Payload, ABareStubOrTooShortFileHasNone) {
    const Bytes cases[] = {
        {},
        kStub,
        Bytes(23, 'x'),
        Bytes(100, 0),
        // the payload magic alone, without the trailer, is not a payload
        Bytes{'K', 'V', 'P', 'A', 'Y', 'L', 'D', '1', 1, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Bytes& b : cases) {
        const ExactFile file(b);
        PayloadView view;
        // A value left from before has to be cleared by the parse, even when there is no payload.
        view.stubSize = 99;
        EXPECT_EQ(file.Parse(&view), PayloadStatus::Absent) << b.size();
        EXPECT_EQ(view.stubSize, 0u);
        EXPECT_TRUE(view.settings.empty());
    }
    PayloadView view;
    EXPECT_EQ(ParsePayload(nullptr, 0, &view), PayloadStatus::Absent);
}

// A real ELF image (this test program): nothing after its image until bytes
// are appended; a packed launcher with bytes after its payload has them too.
TEST(Payload, BytesAppendedAfterAnElfImageAreNoticed) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 64u);
    EXPECT_FALSE(HasBytesAfterElfImage(image.data(), image.size()));

    Bytes packed = image;
    const Bytes payload = BuildPayload({{1200, "org/acme/App"}}, {}, image.size());
    packed.insert(packed.end(), payload.begin(), payload.end());
    PayloadView view;
    ASSERT_EQ(ParsePayload(packed.data(), packed.size(), &view), PayloadStatus::Ok);

    // One added newline moves the trailer away from the end of the packed file, so the parser
    // reports Absent there just as for the plain image. HasBytesAfterElfImage is what still shows
    // that something follows the image.
    for (const Bytes* base : std::vector<const Bytes*>{&image, &packed}) {
        Bytes appended = *base;
        appended.push_back('\n');
        ASSERT_EQ(ParsePayload(appended.data(), appended.size(), &view), PayloadStatus::Absent);
        EXPECT_TRUE(HasBytesAfterElfImage(appended.data(), appended.size())) << base->size();
    }
    // Not an ELF image, or too short to be one: nothing to judge.
    for (const Bytes& other : std::vector<Bytes>{kStub, Bytes(200, 0x78), Bytes(image.begin(), image.begin() + 63)})
        EXPECT_FALSE(HasBytesAfterElfImage(other.data(), other.size())) << other.size();
    EXPECT_FALSE(HasBytesAfterElfImage(nullptr, 0));
}

// With the default payload, start is 11, length is 52 and body is 63 bytes long.
TEST(Payload, HostileFilesAreCorruptAndNeverReadOutside) {
    struct Case {
        const char* what;
        Bytes file;
    };
    std::vector<Case> cases;
    std::size_t start;
    const RawPayload good;
    const Bytes body = good.Build(&start);
    const uint64_t length = body.size() - start;
    const uint64_t kMax = UINT64_MAX;

    cases.push_back({"offset past the end", WithTrailer(body, body.size() + 1, 0)});
    // The sum of the two numbers wraps to 0 in 64 bits, so comparing the plain sum with the file
    // size would let this through.
    cases.push_back({"offset far past the end", WithTrailer(body, kMax - 3, 4)});
    cases.push_back({"offset plus length wraps to the trailer", WithTrailer(body, start + 16, kMax - 15)});
    cases.push_back({"length overflows", WithTrailer(body, start, kMax)});
    cases.push_back({"length short of the trailer", WithTrailer(body, start, length - 1)});
    cases.push_back({"length past the trailer", WithTrailer(body, start, length + 1)});
    cases.push_back({"payload reaches into the stub", WithTrailer(body, start - 1, length)});
    // This range ends exactly at the trailer, as it should, but leaves no room for the payload's
    // magic and header.
    cases.push_back({"zero-length payload", WithTrailer(body, body.size(), 0)});
    {
        Bytes cut = body;
        cut.resize(start + 12);  // magic and version only
        cases.push_back({"payload truncated inside the header", WithTrailer(cut, start, 12)});
    }
    {
        // The trailer's length is shortened along with the body, so only the archive's own length
        // disagrees: it says 5 and 2 bytes are left.
        Bytes cut = body;
        cut.resize(cut.size() - 3);  // the archive is cut
        cases.push_back({"payload truncated inside the archive", WithTrailer(cut, start, length - 3)});
    }
    {
        Bytes f = WellFormed(good);
        f[start] = 'X';
        cases.push_back({"bad payload magic", f});
    }
    {
        RawPayload r;
        r.version = 2;
        cases.push_back({"unknown version", WellFormed(r)});
    }
    // A count of 3 makes the archive fields look like an entry: its length 5 becomes the id, the
    // bytes 1, 0, 0, 0 a text length of 1, and x the text. Nothing is then left for the archive
    // length.
    for (const int64_t count : {int64_t{3}, int64_t{0x0FFFFFFF}, int64_t{0xFFFFFFFF}}) {
        RawPayload r;
        r.countOverride = count;
        cases.push_back({"count too large", WellFormed(r)});
    }
    {
        RawPayload r;
        // After one entry the id 1200 stands where the archive length belongs, far more than the
        // bytes that remain.
        r.countOverride = 1;  // the second entry is then left over
        cases.push_back({"count too small", WellFormed(r)});
    }
    {
        Bytes f = WellFormed(good);
        // Sixteen bytes of magic, version and count come first, then the four of the entry's id.
        SetLe(f, start + 16 + 4, 0xFFFFFFFFu, 4);  // the first entry's length
        cases.push_back({"entry length 0xFFFFFFFF", f});
        SetLe(f, start + 16 + 4, length, 4);
        cases.push_back({"entry length past the payload", f});
    }
    // The archive has 5 bytes, so 6 is the smallest length that is too long.
    for (const int64_t archiveLength : {int64_t{6}, int64_t{0xFFFFFFFF}}) {
        RawPayload r;
        r.archiveLengthOverride = archiveLength;
        cases.push_back({"archive length past the payload", WellFormed(r)});
    }
    {
        RawPayload r;
        r.entries.push_back({1056, "-Xmx1g"});
        cases.push_back({"duplicate id", WellFormed(r)});
    }
    {
        RawPayload r;
        r.extra = {0, 0, 0};
        cases.push_back({"bytes after the archive", WellFormed(r)});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExactFile file(c.file);
        PayloadView view;
        EXPECT_EQ(file.Parse(&view), PayloadStatus::Corrupt);
        EXPECT_TRUE(view.settings.empty());
        EXPECT_EQ(view.archive, nullptr);
    }
    // The hand-written form is the format the builder writes.
    PayloadView view;
    const ExactFile reference(WellFormed(good));
    ASSERT_EQ(reference.Parse(&view), PayloadStatus::Ok);
    EXPECT_EQ(view.settings.at(1056), "-Xmx64m");
    // Comparing whole files ties RawPayload to the builder. If the format changes in one of them
    // only, this fails, and the cases above would no longer break just one rule.
    EXPECT_EQ(Bytes(reference.data.get(), reference.data.get() + reference.size),
              Launcher({{1056, "-Xmx64m"}, {1200, "4142"}}, good.archive));
}

TEST(Payload, EveryTruncationAndRandomDamageStaysInside) {
    const Bytes good = Launcher({{1024, "0x00010008"}, {1072, "app.jar;lib"}, {1600, "busy"}}, {1, 0, 0, 0, 'a'});
    // Cut at every length: a file that lost its end.
    for (std::size_t n = 0; n < good.size(); ++n) {
        // The block ends where the cut is, so reading on into the lost part would leave the
        // allocation.
        const ExactFile file(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        PayloadView view;
        EXPECT_NE(file.Parse(&view), PayloadStatus::Ok) << n;
    }
    // Random bytes changed anywhere; whatever comes out lies inside the file.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = good;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            // The good file is 109 bytes, 11 of stub, 74 of payload and 24 of trailer, so the
            // offsets run from 45 to 108. The subtraction cannot wrap, and the stub stays as it
            // was.
            const std::size_t at = damaged.size() - 1 - random() % 64;  // mostly the payload and trailer
            damaged[at] = static_cast<unsigned char>(random());
        }
        const ExactFile file(damaged);
        PayloadView view;
        // Ok is a valid outcome here, for instance when only a text byte changed, so the test
        // checks bounds and not the status.
        if (file.Parse(&view) == PayloadStatus::Ok && view.archiveSize != 0) {
            EXPECT_GE(view.archive, file.data.get());
            EXPECT_LE(view.archive + view.archiveSize, file.data.get() + file.size);
        }
    }
}

}  // namespace
}  // namespace kv
