// Entry point of kelvora_wine_tests: GoogleTest with the Wine environment
// (one prefix per run, see harness.h).
#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kvtest::InstallWineEnvironment();
    return RUN_ALL_TESTS();
}
