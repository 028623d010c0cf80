// Entry point of kelvora_wine32_tests: the i686 launcher under Wine, in a
// WoW64 prefix made by the 32-bit loader (see harness.h).
#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kvtest::InstallWineEnvironment(kvtest::Arch::Win32);
    return RUN_ALL_TESTS();
}
