// The launcher's one hash: FNV-1a, 64 bits, against the published test
// vectors, continued across pieces as the name makers use it.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fnv1a.h"

namespace kv {
namespace {

TEST(Fnv1a, MatchesThePublishedVectorsAndContinuesAcrossPieces) {
    const struct {
        const char* text;
        uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const auto& c : cases) EXPECT_EQ(Fnv1a(kFnv1aOffset, c.text, std::strlen(c.text)), c.hash) << c.text;
    EXPECT_EQ(Fnv1a(Fnv1a(kFnv1aOffset, "foo", 3), "bar", 3), 0x85944171f73967e8ull);
    // A byte past 0x7F counts as itself, not sign-extended.
    const unsigned char high[] = {0xFF};
    EXPECT_NE(Fnv1a(kFnv1aOffset, high, 1), Fnv1a(kFnv1aOffset, "\x7f", 1));
    EXPECT_EQ(Fnv1a(kFnv1aOffset, high, 1), (kFnv1aOffset ^ 0xFFu) * 1099511628211ull);
}

}  // namespace
}  // namespace kv
