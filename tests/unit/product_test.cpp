// The product's name as a windowed launcher uses it: the folder name rule for
// the per-user log, and the executable's name where no version information
// gives a product name (the Linux build has none).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "state/product.h"

namespace kv {
namespace {

TEST(ProductFolder, NamesWindowsRefusesAreMadeUsable) {
    struct Case {
        const char* name;
        const char* folder;  // "" : nothing usable left
    } cases[] = {
        {"Acme Orders", "Acme Orders"},
        {"A<b>:c\"d/e\\f|g?h*i", "A_b__c_d_e_f_g_h_i"},
        {"tab\there", "tab_here"},
        {"Trailing. . ", "Trailing"},
        {"...", ""},
        {"   ", ""},
        {"con", "con_"},
        // The mark goes before the extension: "AUX.x_" is still the device
        // before Windows 11.
        {"NUL.txt", "NUL_.txt"},
        {"AUX.x", "AUX_.x"},
        {"nul .log", "nul_ .log"},
        {"Com1", "Com1_"},
        {"lpt9.log", "lpt9_.log"},
        {"CONIN$", "CONIN$_"},
        {"conout$.txt", "conout$_.txt"},
        {"com0", "com0"},
        {"console", "console"},
        {"auxiliary", "auxiliary"},
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},  // beyond ASCII is kept
    };
    for (const Case& c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.name);
        const std::size_t n = MakeFolderName(buf, sizeof buf);
        EXPECT_EQ(n, std::strlen(c.folder)) << c.name;
        if (n > 0) {
            EXPECT_STREQ(buf, c.folder) << c.name;
        }
    }
    // No room for the device name's mark: nothing rather than the device.
    char exact[4] = "nul";
    EXPECT_EQ(MakeFolderName(exact, sizeof exact), 0u);
}

TEST(ProductFolder, WithoutVersionInformationTheExecutableNameIsTheProduct) {
    char base[256];
    ASSERT_EQ(ExecutableBaseName(base, sizeof base), std::strlen("kelvora_unit_tests"));
    EXPECT_STREQ(base, "kelvora_unit_tests");
    char16_t title[64];
    ASSERT_EQ(ProductTitle(title, 64), std::strlen("kelvora_unit_tests"));
    EXPECT_EQ(std::u16string(title), u"kelvora_unit_tests");
    char folder[64];
    EXPECT_EQ(ProductFolderName(folder, sizeof folder), std::strlen("kelvora_unit_tests"));
    EXPECT_STREQ(folder, "kelvora_unit_tests");
    // Too small a buffer: nothing, never a cut name.
    EXPECT_EQ(ExecutableBaseName(base, 5), 0u);
    EXPECT_EQ(ProductTitle(title, 5), 0u);
    EXPECT_EQ(title[0], u'\0');
}

TEST(ProductFolder, TitlesBeyondAsciiConvertToUtf8) {
    char out[32];
    EXPECT_EQ(plat::Utf16ToUtf8(u"Caf\u00e9 \u20ac \U0001F600", out, sizeof out), 15);  // bytes with the terminator
    EXPECT_STREQ(out, "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(plat::Utf16ToUtf8(u"Caf\u00e9", out, 5), 0);  // no room for the terminator
    EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace kv
