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

constexpr uint32_t kServiceStopWaitHintMs = 40000;
constexpr uint32_t kServiceStopTimeoutMs = 30000;
constexpr uint32_t kServiceFailureSpecificCode = 1013;

constexpr const char* kDispatcherFailure = "Internal error RC000003";
constexpr const char* kStopEventFailure = "Internal error RC000004";
constexpr const char* kWorkerThreadFailure = "Internal error RC000005";

void StartServiceDispatcher();
void ServiceMain();
void ServiceControlHandler(uint32_t control);

// The status record as last updated (tests).
plat::ServiceStatus CurrentServiceStatus();

}  // namespace kv
