/*
 * Checks how a StringBuilder acquires and grows its buffer, and how that buffer is handed to the
 * caller. The tests read the public buffer, length and capacity directly, because the text alone
 * would not show when an allocation happened.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/string_builder.h"

namespace kv {
namespace {

TEST(StringBuilder, StartsWithoutBufferAndIgnoresEmptyAppends) {
    StringBuilder b;
    b.Append(static_cast<const char*>(nullptr));
    b.Append("");
    b.Append("x", 0);
    EXPECT_EQ(b.buffer, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    // The text is a readable empty string even though no buffer exists yet.
    EXPECT_STREQ(b.c_str(), "");
}

TEST(StringBuilder, CapacityFollowsTheGrowthRule) {
    // Each step: the length appended, the capacity expected after it.
    struct Step {
        // When length + append + 1 exceeds the capacity, it grows by the larger of 1024 and four
        // times the append: 2000 on top of 1024 gives 1024 + 8000 = 9024.
        std::size_t append;
        std::size_t capacity;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"small first append takes 1024", {{3, 1024}}},
        {"256 is not larger than 1024", {{256, 1024}}},
        {"first append of 300 takes four times", {{300, 1200}}},
        {"filling to capacity - 1 does not grow", {{256, 1024}, {256, 1024}, {256, 1024}, {255, 1024}}},
        {"one more grows by 1024", {{256, 1024}, {256, 1024}, {256, 1024}, {255, 1024}, {1, 2048}}},
        {"a large append grows by four times its length", {{256, 1024}, {2000, 1024 + 8000}}},
        {"growth counts from the current capacity", {{300, 1200}, {899, 1200}, {1, 2224}}},
    };
    for (const Case& c : cases) {
        StringBuilder b;
        std::string expected;
        char fill = 'a';
        for (const Step& s : c.steps) {
            // A different letter for each piece exposes text lost or misplaced when the buffer
            // grows.
            const std::string piece(s.append, fill++);
            b.Append(piece.c_str());
            expected += piece;
            EXPECT_EQ(b.capacity, s.capacity) << c.name;
        }
        EXPECT_EQ(b.length, expected.size()) << c.name;
        EXPECT_EQ(std::string(b.c_str()), expected) << c.name;
    }
}

TEST(StringBuilder, FirstBufferIsZeroFilled) {
    StringBuilder b;
    b.Append("abc");
    // Index 3 is the terminator after "abc"; the loop covers the unused tail too.
    for (std::size_t i = 3; i < b.capacity; ++i) ASSERT_EQ(b.buffer[i], '\0') << i;
}

TEST(StringBuilder, CharactersRemoveLastAndRelease) {
    StringBuilder b;
    b.Append("a;b;");
    b.Append(';');
    b.RemoveLast();
    b.RemoveLast();
    EXPECT_STREQ(b.c_str(), "a;b");
    char* out = b.Release();
    EXPECT_STREQ(out, "a;b");
    std::free(out);
    EXPECT_EQ(b.buffer, nullptr);
    EXPECT_EQ(b.length, 0u);
    b.RemoveLast();  // nothing to drop
    // Release after a release still returns a string the caller must free, not null.
    char* empty = b.Release();
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

}  // namespace
}  // namespace kv
