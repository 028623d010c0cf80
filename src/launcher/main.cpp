#include "common/payload.h"
#include "launcher/launch.h"
#include "report/report.h"

// Ask the C runtime to expand wildcard arguments before main runs.
extern "C" {
#ifdef _WIN32
int _dowildcard = -1;
#endif
}

#ifndef _WIN32
// What tells kelvora-pack that this ELF file is a launcher it may pack.
extern "C" __attribute__((used, retain, section(KV_LAUNCHER_MARK_SECTION))) const char kelvora_launcher_mark[] =
    KV_LAUNCHER_MARK;
#endif

int main(int argc, char** argv) {
    const int status = kv::LauncherMain(argc, argv);
    // A windowed launcher's messages, while the process is still whole.
    kv::ShowCollectedMessages();
    return status;
}
