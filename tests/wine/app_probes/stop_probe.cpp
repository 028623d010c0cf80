// kelvora_probe_stop MODE JVM: runs the launcher's JVM start-up, invocation
// and stop code against the test runtime JVM (a Windows path of jvm.dll) the
// way the service does: the application's main on a worker thread that
// created the VM, the stop work on the probe's main thread.
//
//   invocation   the stop invocation (main called again, attached, with the
//                arguments "stop" "now") while the first main runs; the
//                worker then releases the VM
//   exit         StopApplication while main runs: System.exit(0) ends the
//                process
//   after        a stop before the VM exists, then after the worker has
//                released it: both forms refuse without touching the VM
//   service OUT ERR
//                a service-mode run on the probe's main thread with the
//                given stream modes and an event source of its own (run it
//                with WINEDEBUG=+eventlog to see the events): start-up,
//                invocation, then a second failure report ("second report")
//
// The scenario is the test runtime's (KELVORA_FAKEJVM_SCENARIO). The probe
// prints what each operation returned, one line each.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/invoke.h"
#include "app/stop.h"
#include "common/scramble.h"
#include "common/settings_table.h"
#include "jvm/startup.h"
#include "report/failure.h"
#include "report/report.h"
#include "state/run.h"
#include "state/settings.h"

namespace {

volatile LONG g_started = 0;

void Configure(const char* jvm) {
    for (std::size_t i = 0; i < kv::kSettingCount; ++i) {
        if (kv::kSettings[i].kind == kv::SettingKind::Message) {
            kv::ReplaceSettingText(kv::kSettings[i].id, kv::kSettings[i].shipped);
        }
    }
    kv::ReplaceSettingText(kv::kRuntimePath, jvm);
    kv::ReplaceSettingText(kv::kSearchOrder, "0");
    kv::ReplaceSettingText(kv::kMinJavaVersion, "0x00010003");
    kv::ReplaceSettingText(kv::kMainClass, kv::Scramble("com.example.Main").c_str());
    kv::SetSettingFlag(kv::kEarlyWorkingDir, true);
    kv::SetSettingNumber(kv::kStdOutMode, 0);
    kv::SetSettingNumber(kv::kStdErrMode, 0);
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The service worker's part: create the VM, run main, release the VM.
DWORD WINAPI Worker(void*) {
    if (!kv::StartJvm()) {
        Say("start failed");
        ::InterlockedExchange(&g_started, -1);
        return 1;
    }
    ::InterlockedExchange(&g_started, 1);
    bool ran = kv::InvokeApplication(0, nullptr, false);
    Say(std::string("main returned ") + (ran ? "true" : "false"));
    kv::ReleaseJvm();
    Say("released");
    return 0;
}

HANDLE StartWorker() {
    HANDLE worker = ::CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
    while (g_started == 0) ::Sleep(10);
    return worker;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        Say("usage: kelvora_probe_stop invocation|exit|after JVM");
        return 2;
    }
    std::string mode = argv[1];
    Configure(argv[2]);

    if (mode == "invocation") {
        HANDLE worker = StartWorker();
        ::Sleep(200);
        char stop[] = "stop";
        char now[] = "now";
        char* args[] = {stop, now};
        bool result = kv::InvokeApplication(2, args, true);
        Say(std::string("stop invocation returned ") + (result ? "true" : "false"));
        ::WaitForSingleObject(worker, INFINITE);
        return 0;
    }
    if (mode == "exit") {
        StartWorker();
        ::Sleep(200);
        bool result = kv::StopApplication();  // normally ends the process
        Say(std::string("stop returned ") + (result ? "true" : "false"));
        return 9;
    }
    if (mode == "service" && argc > 4) {
        kv::g_serviceMode = true;
        kv::SetEventSource(plat::EventSourceOpen("KelvoraProbe"));
        kv::SetSettingNumber(kv::kStdOutMode, std::atoi(argv[3]));
        kv::SetSettingNumber(kv::kStdErrMode, std::atoi(argv[4]));
        kv::ReplaceSettingText(kv::kServiceName, "Probe Service");
        kv::ReplaceSettingText(kv::kServiceDescription, "Probe description");
        kv::SetSettingFlag(kv::kManualStart, true);
        if (!kv::StartJvm()) return 1;
        bool ran = kv::InvokeApplication(0, nullptr, false);
        kv::ReportFailure("second %s", "report");
        kv::CloseEventSource();
        return ran ? 0 : 4;
    }
    if (mode == "after") {
        Say(std::string("stop before the VM: ") + (kv::StopApplication() ? "true" : "false"));
        HANDLE worker = StartWorker();
        ::WaitForSingleObject(worker, INFINITE);
        Say(std::string("stop after the release: ") + (kv::StopApplication() ? "true" : "false"));
        Say(std::string("stop invocation after the release: ") +
            (kv::InvokeApplication(0, nullptr, true) ? "true" : "false"));
        return 0;
    }
    Say("unknown mode");
    return 2;
}
