#include <gtest/gtest.h>

#include <string>

#include "common/scramble.h"
#include "common/settings_table.h"

namespace kv {
namespace {

TEST(Scramble, ShippedMainClassUnscramblesToTheDocumentedName) {
    const SettingDef* def = FindSetting(kMainClass);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(Unscramble(def->shipped), kShippedMainClass);
    EXPECT_EQ(Scramble(kShippedMainClass), def->shipped);
}

TEST(Scramble, RoundTripsNamesAcrossTheKeyCycle) {
    // Longer than the 17-byte cycle, so the unchanged 17th position is met.
    const std::string names[] = {"Main", "com.example.deeply.nested.pkg.Application$Inner",
                                 std::string(255, 'x'), "_$.a1"};
    for (const std::string& name : names) {
        const std::string stored = Scramble(name);
        EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(Unscramble(stored.c_str()), name);
    }
}

TEST(Scramble, OverlongAndOddTextsAreCutNotOverrun) {
    const std::string longName(400, 'q');
    // 800 digits would decode to 400 characters, but the result stops at 255.
    const std::string stored = Scramble(longName);  // 800 digits
    EXPECT_EQ(std::string(Unscramble(stored.c_str())), longName.substr(0, 255));
    // An odd digit at the end is ignored.
    const std::string odd = Scramble("abc") + "7";
    EXPECT_STREQ(Unscramble(odd.c_str()), "abc");
    EXPECT_STREQ(Unscramble(""), "");
}

TEST(Scramble, HexDigitValueFollowsTheDocumentedRule) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('A'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
}

// Ids ascend in steps of 16 with no slot left out: each row is found by its
// id and its name.
TEST(SettingsTable, EveryIdIsAMultipleOf16AndFillsItsSlot) {
    ASSERT_EQ(kSettingCount, kSettingSlots);
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        EXPECT_EQ(SettingSlot(kSettings[i].id), static_cast<int>(i)) << kSettings[i].id;
        EXPECT_EQ(FindSetting(kSettings[i].id), &kSettings[i]) << kSettings[i].id;
        EXPECT_EQ(FindSetting(kSettings[i].name), &kSettings[i]);
    }
    EXPECT_EQ(FindSetting(kLastSettingId + 16), nullptr);
    EXPECT_EQ(SettingSlot(1025), -1);
    EXPECT_EQ(SettingSlot(1008), -1);
    EXPECT_EQ(FindSetting("no-such-setting"), nullptr);
}

}  // namespace
}  // namespace kv
