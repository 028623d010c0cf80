#include "common/payload.h"
#include "launcher/launch.h"
#include "platform/platform.h"
#include "report/report.h"

// Ask the C runtime to expand wildcard arguments (the wide arguments that
// TakeArguments reads are expanded the same way).
extern "C" {
#ifdef _WIN32
int _dowildcard = -1;
#endif
}

#ifdef _WIN32
#include <cstdlib>

// The launcher throws no C++ exception, so nothing ever reaches a terminate
// handler but a fault; libstdc++'s default one (it names the exception's
// type) would link its whole demangler, about 45 KB, into every Windows stub.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
#endif

#ifndef _WIN32
// What tells kelvora-pack that this ELF file is a launcher it may pack.
extern "C" __attribute__((used, retain, section(KV_LAUNCHER_MARK_SECTION))) const char kelvora_launcher_mark[] =
    KV_LAUNCHER_MARK;
#endif

int main(int argc, char** argv) {
    // On Windows the arguments main gets are in the ANSI code page, which
    // cannot hold every character: the launcher reads them again as UTF-8.
    plat::TakeArguments(&argc, &argv);
    const int status = kv::LauncherMain(argc, argv);
    // A windowed launcher's messages, while the process is still whole.
    kv::ShowCollectedMessages();
    return status;
}
