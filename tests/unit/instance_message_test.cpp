// The message a later start sends to the running instance: what is encoded
// comes back whole, and every header or body that is not exactly one of
// ours is refused before anything is taken from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/instance_message.h"

namespace kv {
namespace {

using Bytes = std::vector<unsigned char>;

// The argument count passed on leaves out the directory. The encoder adds that as a text of its
// own, so {"xy"} is written with a count of 2.
Bytes Encode(const char* dir, std::vector<const char*> args) {
    return EncodeInstanceMessage(dir, static_cast<int>(args.size()), args.data());
}

// Header, then body, as the listener reads them.
bool Decode(const Bytes& bytes, InstanceMessage* out) {
    uint32_t count = 0, body = 0;
    // The size is tested first, so ReadInstanceHeader gets a full header to read and the
    // subtraction below cannot wrap around.
    if (bytes.size() < kInstanceHeaderSize || !ReadInstanceHeader(bytes.data(), kInstanceHeaderSize, &count, &body))
        return false;
    // Both a short and an overlong body are turned away here, which means DecodeInstanceBody gets
    // exactly the number of bytes the header announced.
    if (bytes.size() - kInstanceHeaderSize != body) return false;
    return DecodeInstanceBody(count, bytes.data() + kInstanceHeaderSize, body, out);
}

// Writes v low byte first over four bytes already in b: 12 becomes 0C 00 00 00. The vector is not
// grown, so at + 4 must not exceed its size.
void PutU32(Bytes& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

TEST(InstanceMessage, RoundTripsDirectoryAndArguments) {
    // The rows cover no arguments at all, an empty directory with an empty argument, and spaces,
    // quotes, backslashes and UTF-8 bytes, none of which may end or alter a text.
    struct Case {
        const char* dir;
        std::vector<const char*> args;
    } cases[] = {
        {"/home/u/docs", {}},
        {"", {""}},
        {"C:\\Users\\u", {"two words", "", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "--flag=\"q\""}},
        {"/", {"a", "b", "c", "d", "e"}},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Encode(c.dir, c.args);
        ASSERT_FALSE(bytes.empty()) << c.dir;
        InstanceMessage m;
        ASSERT_TRUE(Decode(bytes, &m)) << c.dir;
        EXPECT_EQ(m.workingDirectory, c.dir);
        // An assertion rather than an expectation, because the loop below indexes m.arguments by
        // the size of c.args.
        ASSERT_EQ(m.arguments.size(), c.args.size());
        for (std::size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(m.arguments[i], c.args[i]);
    }
}

TEST(InstanceMessage, TheLayoutIsMagicCountBodyLengthThenLengthPrefixedTexts) {
    const Bytes bytes = Encode("/d", {"xy"});
    // The count is 2 because the directory is the first text. The body length is 12: 4 + 2 for
    // "/d" and 4 + 2 for "xy". The header's own 12 bytes are not part of it.
    const Bytes expected = {'K', 'V', 'A', '1', 2, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, '/', 'd', 2, 0, 0, 0, 'x', 'y'};
    EXPECT_EQ(bytes, expected);
}

TEST(InstanceMessage, RefusesToEncodeWhatBreaksTheLimits) {
    std::vector<const char*> many(kInstanceMaxTexts, "a");  // with the directory one text too many
    EXPECT_TRUE(Encode("/", many).empty());
    many.pop_back();
    EXPECT_FALSE(Encode("/", many).empty());

    // The empty directory still costs its four-byte length field, so two texts need 8 bytes before
    // any character. An argument of kInstanceMaxBody - 8 characters fills the body exactly, and
    // one more breaks the limit.
    const std::string big(kInstanceMaxBody - 8 + 1, 'x');  // two length fields and one byte too many
    EXPECT_TRUE(Encode("", {big.c_str()}).empty());
    const std::string fits(kInstanceMaxBody - 8, 'x');
    EXPECT_FALSE(Encode("", {fits.c_str()}).empty());
}

TEST(InstanceMessage, RefusesHeadersThatAreNotOurs) {
    const Bytes good = Encode("/d", {"xy"});
    // Each row overwrites one header field of a good message: offset 0 is the magic, 4 the count,
    // 8 the body length. The good count is 2, so a body needs at least 2 * 4 = 8 bytes and 7 is
    // refused.
    struct Case {
        const char* what;
        std::size_t at;
        uint32_t value;
    } cases[] = {
        {"another magic", 0, 0x3141564Bu + 1},
        {"no texts", 4, 0},
        {"too many texts", 4, kInstanceMaxTexts + 1},
        {"a body over the limit", 8, kInstanceMaxBody + 1},
        {"a body shorter than its length fields", 8, 7},
        {"a huge body", 8, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        PutU32(b, c.at, c.value);
        // 99 is a marker: a refused header must leave count as the caller had it.
        uint32_t count = 99, body = 99;
        EXPECT_FALSE(ReadInstanceHeader(b.data(), kInstanceHeaderSize, &count, &body)) << c.what;
        EXPECT_EQ(count, 99u) << c.what;
    }
    uint32_t count = 0, body = 0;
    EXPECT_FALSE(ReadInstanceHeader(good.data(), kInstanceHeaderSize - 1, &count, &body)) << "a short header";
}

TEST(InstanceMessage, RefusesBodiesThatDoNotMatchTheirHeader) {
    const Bytes good = Encode("/d", {"xy", "z"});
    const std::size_t body = good.size() - kInstanceHeaderSize;  // 4+2 + 4+2 + 4+1
    // The body offsets are 0 for the first length, 4 for "/d", 6 for the second length, 10 for
    // "xy", 12 for the third length and 16 for "z". Cutting at 14 therefore leaves half of the
    // third length, and the patches at 6 and 10 hit a length and a character. Three is the true
    // count, so 2 leaves a text over and 4 asks for one too many.
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t count;
    } cases[] = {
        {"truncated in a text", Bytes(good.begin() + kInstanceHeaderSize, good.end() - 1), 3},
        {"truncated in a length", Bytes(good.begin() + kInstanceHeaderSize, good.begin() + kInstanceHeaderSize + 14), 3},
        {"a text left over", Bytes(good.begin() + kInstanceHeaderSize, good.end()), 2},
        {"fewer texts than counted", Bytes(good.begin() + kInstanceHeaderSize, good.end()), 4},
        {"a trailing byte", [&] {
             Bytes b(good.begin() + kInstanceHeaderSize, good.end());
             b.push_back('!');
             return b;
         }(), 3},
        {"a length past the end", [&] {
             Bytes b(good.begin() + kInstanceHeaderSize, good.end());
             PutU32(b, 6, 0x7FFFFFFFu);
             return b;
         }(), 3},
        {"a NUL inside a text", [&] {
             Bytes b(good.begin() + kInstanceHeaderSize, good.end());
             b[10] = '\0';
             return b;
         }(), 3},
    };
    // The fixed offsets used in the rows hold only for this body size.
    ASSERT_EQ(body, 17u);
    for (const Case& c : cases) {
        InstanceMessage m;
        // Decoding is all or nothing: even when the first texts are good and a later one fails,
        // the caller's message must stay as it was.
        m.workingDirectory = "untouched";
        EXPECT_FALSE(DecodeInstanceBody(c.count, c.bytes.data(), c.bytes.size(), &m)) << c.what;
        EXPECT_EQ(m.workingDirectory, "untouched") << c.what;
        EXPECT_TRUE(m.arguments.empty()) << c.what;
    }
}

}  // namespace
}  // namespace kv
