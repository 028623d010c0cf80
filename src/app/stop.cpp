// STUB
#include "app/stop.h"
namespace kv {
bool StopApplication() { return false; }
void ReleaseJvm() {}
}  // namespace kv
