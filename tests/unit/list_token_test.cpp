/*
 * Checks splitting a text into its non-empty entries, one per call. The position between calls
 * lives in a cursor owned by the caller: null starts at the text, and the call that finds nothing
 * more sets it back to null. The text is changed along the way, so it must be writable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/list_token.h"

namespace kv {
namespace {

// Takes the text by value because the tokenizer writes terminators into it.
std::vector<std::string> AllTokens(std::string text, const char* separators) {
    std::vector<std::string> out;
    char* cursor = nullptr;
    for (char* t; (t = NextListToken(text.data(), separators, &cursor)) != nullptr;) out.emplace_back(t);
    EXPECT_EQ(cursor, nullptr) << "the call that returns none clears the cursor";
    return out;
}

TEST(NextListToken, SkipsEmptyEntriesWhateverTheSeparators) {
    struct Case {
        const char* text;
        const char* separators;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a;b;c", ";", {"a", "b", "c"}},
        {";;a;;b;;", ";", {"a", "b"}},
        {"a;", ";", {"a"}},
        {"", ";", {}},
        {";;;", ";", {}},
        {"one", ";", {"one"}},
        {"a b;c,,d", " ;,", {"a", "b", "c", "d"}},
        {"lib\\x.jar;C:\\y z.jar", ";", {"lib\\x.jar", "C:\\y z.jar"}},
    };
    for (const Case& c : cases) EXPECT_EQ(AllTokens(c.text, c.separators), c.tokens) << c.text;
}

TEST(NextListToken, TerminatesInPlaceAndLeavesTheCursorAtTheEnd) {
    char text[] = "ab;cd";
    char* cursor = nullptr;
    char* first = NextListToken(text, ";", &cursor);
    EXPECT_EQ(first, text);
    EXPECT_EQ(text[2], '\0');
    // In "ab;cd" the separator at index 2 became the terminator, so the cursor rests on index 3,
    // the start of "cd".
    EXPECT_EQ(cursor, text + 3);
    char* second = NextListToken(text, ";", &cursor);
    EXPECT_EQ(second, text + 3);
    // The cursor is at the end but not null. Null here would make the next call start over from
    // the beginning of the text.
    EXPECT_EQ(cursor, text + 5);  // the text's end
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(NextListToken(text, ";", &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
}

// Works only because no position is kept inside the function, as strtok would do.
TEST(NextListToken, TwoListsCanBeWalkedInterleaved) {
    char left[] = "a;b";
    char right[] = "1;2";
    char* cl = nullptr;
    char* cr = nullptr;
    EXPECT_STREQ(NextListToken(left, ";", &cl), "a");
    EXPECT_STREQ(NextListToken(right, ";", &cr), "1");
    EXPECT_STREQ(NextListToken(left, ";", &cl), "b");
    EXPECT_STREQ(NextListToken(right, ";", &cr), "2");
    EXPECT_EQ(NextListToken(left, ";", &cl), nullptr);
    EXPECT_EQ(NextListToken(right, ";", &cr), nullptr);
}

TEST(NextListToken, NullTextGivesNone) {
    char* cursor = nullptr;
    EXPECT_EQ(NextListToken(nullptr, ";", &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
}

}  // namespace
}  // namespace kv
