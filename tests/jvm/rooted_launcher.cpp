// The Linux launcher with one seam for the tests of the runtime search:
// KELVORA_TEST_PLACE_ROOT names a folder put before /usr/lib/jvm and
// /opt/java, so that a test lays out the installed runtimes it needs. Built
// for the tests only: the launcher that ships reads no such variable, and
// nothing but JAVA_HOME steers it to a runtime folder.
#include <cstdlib>

#include "common/payload.h"
#include "jvm/discover.h"
#include "launcher/launch.h"
#include "report/report.h"

// kelvora-pack takes it as a Linux stub, as the shipped launcher.
extern "C" __attribute__((used, retain, section(KV_LAUNCHER_MARK_SECTION))) const char kelvora_launcher_mark[] =
    KV_LAUNCHER_MARK;

int main(int argc, char** argv) {
    if (const char* root = std::getenv("KELVORA_TEST_PLACE_ROOT")) kv::SetPlaceRootForTests(root);
    const int status = kv::LauncherMain(argc, argv);
    kv::ShowCollectedMessages();
    return status;
}
