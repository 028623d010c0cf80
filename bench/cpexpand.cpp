// Runs the launcher's JVM option assembly on one class path and prints the
// number of class path entries it produced (a check that the tree was seen).
//
//   cpexpand CLASSPATH
#include <cstdio>
#include <cstring>

#include "common/settings_table.h"
#include "jvm/options.h"
#include "state/settings.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cpexpand CLASSPATH\n");
        return 2;
    }
    kv::ReplaceSettingText(kv::kJvmOptions, "");
    kv::ReplaceSettingText(kv::kClassPath, argv[1]);
    if (!kv::AssembleJvmOptions()) return 1;
    const char* options = kv::SettingText(kv::kJvmOptions);
    unsigned long entries = *options ? 1 : 0;
    for (const char* p = options; *p; ++p)
        if (*p == kv::kClassPathSeparator) ++entries;
    std::printf("%lu entries, %lu bytes\n", entries, static_cast<unsigned long>(std::strlen(options)));
    return 0;
}
