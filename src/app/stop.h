#pragma once

namespace kv {

bool StopApplication();
void ReleaseJvm();

}  // namespace kv
