// The stop host: the launcher's own start-up, invocation, stop and release
// operations driven from two threads, the way the Windows service run-time
// drives them, so the stop work can be exercised against a real JVM on Linux.
// It is packed with kelvora-pack like a launcher and reads its settings from
// its own payload.
//
//   kelvora_jvm_stophost exit|invoke [application arguments...]
//
// Before the VM exists it tries both stop operations once (both must refuse
// at once). Then the main thread starts the VM and runs main; a second thread
// waits until the application has created the file named by KVTEST_READY and
// then, for "exit", calls StopApplication (System.exit(0) while main runs),
// for "invoke", the stop invocation with the service stop arguments
// (setting 1328). Every step is told on stdout with a "host:" line.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/invoke.h"
#include "app/stop.h"
#include "archive/extract.h"
#include "common/payload.h"
#include "directories/directories.h"
#include "jvm/options.h"
#include "jvm/startup.h"
#include "launcher/launch.h"
#include "platform/platform.h"
#include "state/settings.h"

namespace {

bool g_byExit = false;

void Say(const char* text, bool value) {
    std::printf("host: %s %s\n", text, value ? "true" : "false");
    std::fflush(stdout);
}

bool ReadyFileThere() {
    const char* path = std::getenv("KVTEST_READY");
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

void Stopper(void*) {
    for (int i = 0; i < 6000 && !ReadyFileThere(); ++i) plat::SleepMs(10);
    if (g_byExit) {
        Say("stop returned", kv::StopApplication());
        return;
    }
    kv::ArgVector stopArgs = kv::SplitArguments(kv::SettingText(kv::kServiceStopArgs));
    Say("stop invocation returned", kv::InvokeApplication(stopArgs.count, stopArgs.items, true));
    kv::FreeArguments(stopArgs);
}

}  // namespace

// kelvora-pack takes only marked launchers as stubs; this host is packed as one.
extern "C" __attribute__((used, retain, section(KV_LAUNCHER_MARK_SECTION))) const char kelvora_launcher_mark[] =
    KV_LAUNCHER_MARK;

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "invoke") != 0)) {
        std::fprintf(stderr, "usage: %s exit|invoke [arguments...]\n", argv[0]);
        return 2;
    }
    g_byExit = std::strcmp(argv[1], "exit") == 0;

    // As the launch sequence prepares an ordinary run.
    char* fileAccess = kv::LoadSettingText(kv::kMsgFileAccess);
    kv::ReplaceSettingText(kv::kMsgFileAccess, fileAccess);
    std::free(fileAccess);
    if (!kv::SaveStartDirectory() || !kv::EnterExecutableDirectory()) return 3;
    kv::LoadSettings();
    kv::ExtractArchive();

    Say("stop before the VM", kv::StopApplication());
    Say("stop invocation before the VM", kv::InvokeApplication(0, nullptr, true));

    if (!kv::StartJvm()) return 4;
    plat::Handle stopper = plat::StartThread(Stopper, nullptr);
    if (stopper == nullptr) return 5;
    Say("main returned", kv::InvokeApplication(argc - 2, argv + 2, false));
    plat::JoinThread(stopper, plat::kInfinite);
    plat::CloseHandleOf(stopper);
    kv::ReleaseJvm();
    Say("released", true);
    return 0;
}
