// STUB
#include "service/runtime.h"
namespace kv {
void StartServiceDispatcher() {}
void ServiceMain() {}
void ServiceControlHandler(uint32_t) {}
}  // namespace kv
