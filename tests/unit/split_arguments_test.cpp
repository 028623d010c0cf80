// SplitArguments: spaces separate, double quotes group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jvm/options.h"

namespace kv {
namespace {

std::vector<std::string> Split(const char* text) {
    ArgVector args = SplitArguments(text);
    std::vector<std::string> out;
    EXPECT_EQ(args.count == 0, args.items == nullptr) << "an empty vector has no array, and only it";
    for (int i = 0; i < args.count; ++i) out.emplace_back(args.items[i]);
    FreeArguments(args);
    EXPECT_EQ(args.count, 0);
    EXPECT_EQ(args.items, nullptr);
    return out;
}

TEST(SplitArguments, FollowsEveryRule) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Nothing, or only spaces.
        {"", {}},
        {" ", {""}},
        {"    ", {""}},
        // Only the space separates; leading spaces are skipped.
        {"a", {"a"}},
        {"a b", {"a", "b"}},
        {"   a b", {"a", "b"}},
        {"a\tb", {"a\tb"}},
        {"a\nb", {"a\nb"}},
        // Each space ends an argument: two in a row leave an empty one.
        {"a  b", {"a", "", "b"}},
        {"a   b", {"a", "", "", "b"}},
        // A trailing space adds nothing, a second one an empty argument.
        {"a b ", {"a", "b"}},
        {"a b  ", {"a", "b", ""}},
        // Quotes group spaces; a leading quote costs the first and last character.
        {"\"a b\" c", {"a b", "c"}},
        {"\"a b\"", {"a b"}},
        {"x \"C:\\Program Files\\app.jar\" y", {"x", "C:\\Program Files\\app.jar", "y"}},
        {"-Dname=\"a b\" -Xmx1m", {"-Dname=\"a b\"", "-Xmx1m"}},
        {"a\"b c\"d e", {"a\"b c\"d", "e"}},
        {"\"ab\"cd", {"ab\"c"}},
        {"\"abc", {"ab"}},
        {"\"", {""}},
        {"\"\"", {""}},
        {"\"\" \"\"", {"", ""}},
        {"\"a\" \"\" b", {"a", "", "b"}},
        // The last character decides about the final argument, quoted or not.
        {"a \"b ", {"a"}},
        {"a \"b c", {"a", "b "}},
        {"\"a b \"", {"a b "}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Split(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

TEST(SplitArguments, AbsentTextGivesNothing) { EXPECT_TRUE(Split(nullptr).empty()); }

TEST(SplitArguments, ClassPathOptionComesOutWholeWithoutItsQuotes) {
    const auto args = Split("-Xmx192m -Dsun.java2d.accthreshold=5000 \"-Djava.class.path=a b.jar;lib\\c.jar\"");
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "-Xmx192m");
    EXPECT_EQ(args[1], "-Dsun.java2d.accthreshold=5000");
    EXPECT_EQ(args[2], "-Djava.class.path=a b.jar;lib\\c.jar");
}

TEST(SplitArguments, LongTextsAndManyArguments) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "arg" + std::to_string(i) + " ";
    text += std::string(70000, 'z');
    const auto args = Split(text.c_str());
    ASSERT_EQ(args.size(), 2001u);
    EXPECT_EQ(args[1999], "arg1999");
    EXPECT_EQ(args[2000].size(), 70000u);
}

TEST(JavaStackSize, ReadsTheLastXssOptionAsTheVmDoes) {
    struct Case {
        const char* options;
        std::size_t expected;
    };
    const Case cases[] = {
        {"", 0},
        {"-Xmx64m", 0},
        {"-Xss1048576", 1048576},
        {"-Xss512k", 512u << 10},
        {"-Xss512K", 512u << 10},
        {"-Xmx1g -Xss64m -Dx=1", std::size_t{64} << 20},
        {"-Xss1g", std::size_t{1} << 30},
        {"-Xss1m -Xss8m", std::size_t{8} << 20},
        {"-Xss8m -Xss", 0},          // the last one is no size
        {"-Xss0", 0},                // the VM's own default
        {"-Xss12q", 0},
        {"-Xssm", 0},
        {"-Xss99999999999999999999m", 0},
        {"\"-Xss2m\"", std::size_t{2} << 20},
        {"-XX:ThreadStackSize=4096", 0},  // the VM's other spelling stays the VM's
        {"-Dname=-Xss8m", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(JavaStackSize(c.options), c.expected) << c.options;
}

}  // namespace
}  // namespace kv
