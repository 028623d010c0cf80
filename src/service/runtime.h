// Service run-time: the service control dispatcher, ServiceMain, the control
// handler and the worker, stop and time-out threads.
//
// The status record is shared by ServiceMain (its start and end) and the
// control handler (on the dispatcher's thread). Every update and the report
// that follows it happen under one lock, and once the final STOPPED has been
// reported nothing is reported any more, so a late stop control can never
// turn a stopped service back into STOP_PENDING.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace kv {

// The stop: the application has service-stop-timeout seconds (shipped 30),
// the wait hint is that plus kServiceStopHintMarginMs (shipped 40 s).
constexpr uint32_t kServiceStopHintMarginMs = 10000;
// After the time-out the application's shutdown hooks get this long.
constexpr uint32_t kServiceHookGraceMs = 5000;
// The stop time-out a setting asks for, kept within 1 s .. 1 day.
uint32_t ServiceStopTimeoutMs();
constexpr uint32_t kServiceFailureSpecificCode = 1013;
// With service-start-pending: the hint while starting. The check point of
// a start (for at most kServiceStartProgressLimitMs, after which a start
// that hangs is left to the manager's time-out) and, with
// service-stop-progress, of a stop advances every kServiceCheckPointMs.
constexpr uint32_t kServiceStartWaitHintMs = 10000;
constexpr uint32_t kServiceCheckPointMs = 2000;
constexpr uint32_t kServiceStartProgressLimitMs = 600000;

constexpr const char* kDispatcherFailure = "Internal error RC000003";
constexpr const char* kStopEventFailure = "Internal error RC000004";
constexpr const char* kWorkerThreadFailure = "Internal error RC000005";

void StartServiceDispatcher();
void ServiceMain();
void ServiceControlHandler(uint32_t control);

// The status record as last updated (tests).
plat::ServiceStatus CurrentServiceStatus();

}  // namespace kv
