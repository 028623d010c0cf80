// The mandatory label an instance's channel is made with: the serving
// process's own integrity level, exactly, with no write up from below it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/integrity_label.h"

namespace plat {
namespace {

TEST(IntegrityLabel, TheServersOwnLevelExactlyOrNoneWhenUnknown) {
    struct Case {
        bool known;
        uint32_t rid;
        const char* sddl;
    } cases[] = {
        {true, 0x0000, "S:(ML;;NW;;;S-1-16-0)"},      // untrusted
        {true, 0x1000, "S:(ML;;NW;;;S-1-16-4096)"},   // low (a sandbox)
        {true, 0x2000, "S:(ML;;NW;;;S-1-16-8192)"},   // medium: a normal start
        {true, 0x2100, "S:(ML;;NW;;;S-1-16-8448)"},   // medium plus, between the named levels
        {true, 0x3000, "S:(ML;;NW;;;S-1-16-12288)"},  // high: elevated
        {true, 0x4000, "S:(ML;;NW;;;S-1-16-16384)"},  // system: a service
        {true, 0xFFFFFFFFu, "S:(ML;;NW;;;S-1-16-4294967295)"},
        // Before integrity levels there is nothing to label.
        {false, 0x3000, ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_TRUE(IntegrityLabelSddl(c.known, c.rid, buf, sizeof buf)) << c.rid;
        EXPECT_EQ(std::string(buf), c.sddl) << c.rid;
    }
}

TEST(IntegrityLabel, ATextThatDoesNotFitIsRefusedNotCut) {
    const std::string full = "S:(ML;;NW;;;S-1-16-12288)";
    char buf[64];
    EXPECT_TRUE(IntegrityLabelSddl(true, 0x3000, buf, static_cast<uint32_t>(full.size() + 1)));
    EXPECT_EQ(std::string(buf), full);
    EXPECT_FALSE(IntegrityLabelSddl(true, 0x3000, buf, static_cast<uint32_t>(full.size())));
    EXPECT_FALSE(IntegrityLabelSddl(true, 0x3000, nullptr, 0));
}

}  // namespace
}  // namespace plat
