/*
 * Records a caught signal in a flag for polling and passes SIGTERM on to the registered child
 * process.
 */
#include "base/interrupt.h"

#include <signal.h>

#include <initializer_list>

namespace kv::pack {

namespace {

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_child = 0;

void OnInterrupt(int sig) {
    g_signal = sig;
    // Without the test, a pid of 0 would signal this whole process group.
    if (g_child > 0) ::kill(static_cast<pid_t>(g_child), SIGTERM);
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int Interrupted() { return g_signal; }

void SetRunningChild(pid_t pid) { g_child = pid; }

}  // namespace kv::pack
