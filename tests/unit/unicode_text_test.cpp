/*
 * Checks the conversions between UTF-8 and UTF-16, the UTF-8 validity test and the trimming of a
 * text cut in mid-character. Two helpers call each converter twice, first with no buffer to learn
 * the size and then with one of exactly that size, so the table tests also check that both answers
 * agree. Sizes count UTF-16 units or bytes and include no terminator. The buffer tests call the
 * converters directly to control the capacity.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unicode_text.h"

namespace kv {
namespace {

std::u16string ToUtf16(const std::string& text) {
    const std::size_t need = Utf8ToUtf16(text.data(), text.size(), nullptr, 0);
    // The filler makes a unit that the second call counted but did not write show up in the
    // comparison.
    std::u16string out(need, u'#');
    EXPECT_EQ(Utf8ToUtf16(text.data(), text.size(), out.data(), out.size()), need);
    return out;
}

// Takes units and returns bytes; a lone surrogate comes back as the three bytes of U+FFFD.
std::string ToUtf8(const std::u16string& text) {
    const std::size_t need = Utf16ToUtf8(text.data(), text.size(), nullptr, 0);
    std::string out(need, '#');
    EXPECT_EQ(Utf16ToUtf8(text.data(), text.size(), out.data(), out.size()), need);
    return out;
}

// Bytes as they come from a file or a command line: every invalid sequence
// becomes one U+FFFD for its longest valid beginning, and what follows it is
// still read.
TEST(UnicodeText, Utf8DecodesAndReplacesEveryInvalidSequence) {
    struct Case {
        const char* what;
        std::string bytes;
        std::u16string expected;
        // Checked separately because the converted text cannot tell a replacement from a U+FFFD
        // that was properly encoded in the input.
        bool valid;
    };
    // In E0 80 AF, 80 cannot follow E0, so E0 is replaced alone and the two stray continuations
    // follow, three in all. F0 9F 98 is a valid beginning, so it becomes a single replacement and
    // the z after it survives.
    const Case cases[] = {
        {"empty", "", u"", true},
        {"ascii", "java -jar app.jar", u"java -jar app.jar", true},
        {"greek", "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac", u"Ελληνικά", true},
        {"cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", u"日本語", true},
        {"emoji is a surrogate pair", "\xf0\x9f\x98\x80", u"\U0001F600", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF", true},
        {"embedded zero is text", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        {"lone continuation", "a\x80z", u"a\ufffdz", false},
        {"overlong two-byte", "\xc0\xaf", u"\ufffd\ufffd", false},
        {"overlong three-byte", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd", false},
        {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd", false},
        {"not a lead byte", "\xff\xfe", u"\ufffd\ufffd", false},
        {"cut at the end", "x\xe2\x82", u"x\ufffd", false},
        {"cut before ascii", "\xf0\x9f\x98z", u"\ufffdz", false},
        {"latin-1 byte", "caf\xe9 au lait", u"caf\ufffd au lait", false},
        {"windows-1252 quotes", "\x93quoted\x94", u"\ufffdquoted\ufffd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ToUtf16(c.bytes), c.expected);
        EXPECT_EQ(IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid);
    }
}

// The decoder never reads past the length it was given: a sequence cut by
// the length is invalid even when the bytes after it would complete it.
TEST(UnicodeText, Utf8StopsAtTheGivenLength) {
    const char bytes[] = "\xe6\x97\xa5";
    EXPECT_EQ(ToUtf16(std::string(bytes, 2)), u"\ufffd");
    // Here the completing third byte really does follow in the array, whereas the std::string
    // above holds a copy of just two bytes.
    EXPECT_FALSE(IsValidUtf8(bytes, 2));
    EXPECT_TRUE(IsValidUtf8(bytes, 3));
}

TEST(UnicodeText, Utf16EncodesAndReplacesLoneSurrogates) {
    struct Case {
        const char* what;
        std::u16string units;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"ascii", u"C:\\app\\app.exe", "C:\\app\\app.exe"},
        {"two-byte", u"\u00e9\u0416", "\xc3\xa9\xd0\x96"},
        {"three-byte", u"\u20ac\u65e5", "\xe2\x82\xac\xe6\x97\xa5"},
        {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"lone high at the end", std::u16string(u"a") + char16_t(0xD83D), "a\xef\xbf\xbd"},
        {"lone high before text", std::u16string(1, char16_t(0xD83D)) + u"x", "\xef\xbf\xbdx"},
        {"lone low", std::u16string(1, char16_t(0xDE00)) + u"x", "\xef\xbf\xbdx"},
        {"low before high", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"two highs then a low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
         "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"U+FFFF", u"\uffff", "\xef\xbf\xbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = ToUtf8(c.units);
        EXPECT_EQ(got, c.expected);
        // Holds for ill-formed input as well, since the replacement is itself encoded as UTF-8.
        EXPECT_TRUE(IsValidUtf8(got.data(), got.size()));
    }
}

// Well-formed text survives both directions unchanged.
TEST(UnicodeText, WellFormedTextRoundTrips) {
    // The escaped characters sit at the edges of the encoded lengths: 7F is the last of one byte,
    // 80 and 7FF bound two, 800 and FFFF three, 10000 and 10FFFF four.
    const std::u16string texts[] = {u"Приложение", u"Ελληνικά 日本語 😀", u"\u0001\u007f\u0080\u07ff\u0800\uffff",
                                    u"\U00010000\U0010FFFF"};
    for (const std::u16string& text : texts) EXPECT_EQ(ToUtf16(ToUtf8(text)), text);
}

// Too small a buffer: the size needed is answered and nothing is written,
// never a cut text.
TEST(UnicodeText, TooSmallABufferIsLeftUntouched) {
    const std::string utf8 = "\xd0\x96\xf0\x9f\x98\x80";  // 1 unit + 2 units
    std::vector<char16_t> wide(3, u'#');
    // Two units would hold the first character and half of the surrogate pair, yet not even the
    // character that fits is written.
    EXPECT_EQ(Utf8ToUtf16(utf8.data(), utf8.size(), wide.data(), 2), 3u);
    for (char16_t u : wide) EXPECT_EQ(u, u'#');
    // An exact fit is enough; no room for a terminator is needed.
    EXPECT_EQ(Utf8ToUtf16(utf8.data(), utf8.size(), wide.data(), 3), 3u);
    EXPECT_EQ(std::u16string(wide.data(), 3), u"\u0416\U0001F600");

    const std::u16string text = u"\u0416\U0001F600";  // 2 bytes + 4 bytes
    std::string narrow(6, '#');
    // One byte short of 2 + 4, so the four-byte character would be cut.
    EXPECT_EQ(Utf16ToUtf8(text.data(), text.size(), narrow.data(), 5), 6u);
    EXPECT_EQ(narrow, "######");
    EXPECT_EQ(Utf16ToUtf8(text.data(), text.size(), narrow.data(), 6), 6u);
    EXPECT_EQ(narrow, "\xd0\x96\xf0\x9f\x98\x80");
}

// A text cut to a buffer keeps only whole characters.
TEST(UnicodeText, AWholePrefixDropsOnlyACutSequence) {
    struct Case {
        const char* what;
        std::string bytes;
        // The number of leading bytes to keep.
        std::size_t expected;
    };
    // For "ab" followed by F0 9F 98, the lead byte promises four bytes and three are there, so all
    // three go and 2 remains. In "a" 80 80 no lead byte starts an unfinished sequence, so all 3
    // bytes stay.
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"whole two-byte", "a\xd0\x96", 3},
        {"two-byte cut", "a\xd0", 1},
        {"three-byte cut after one", "a\xe6\x97", 1},
        {"whole four-byte", "\xf0\x9f\x98\x80", 4},
        {"four-byte cut after three", "ab\xf0\x9f\x98", 2},
        {"stray continuation bytes are left to the decoder", "a\x80\x80", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf8WholePrefix(c.bytes.data(), c.bytes.size()), c.expected);
    }
}

}  // namespace
}  // namespace kv
