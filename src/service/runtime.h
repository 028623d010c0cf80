#pragma once
#include <cstdint>

namespace kv {

void StartServiceDispatcher();
void ServiceMain();
void ServiceControlHandler(uint32_t control);

}  // namespace kv
