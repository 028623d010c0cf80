// A Windows process has no PID 1's duties to take.
#include "platform/platform.h"

namespace plat {

InitRole TakeInitDuties() { return InitRole::NotInit; }

}  // namespace plat
