// The request structures of the service manager's optional configuration,
// filled from the seam's plain records (kept apart so that a probe can show
// exactly what the launcher asks for where the manager keeps nothing).
#pragma once
#include "platform/win32/win32_internal.h"

#include <winsvc.h>

namespace plat::win32 {

struct FailureActionsRequest {
    SERVICE_FAILURE_ACTIONSA info;
    SC_ACTION actions[3];
};

// info points into `actions`; at most three actions are taken.
void FillFailureActionsRequest(const ScmFailureActions& plan, FailureActionsRequest* out);

}  // namespace plat::win32
