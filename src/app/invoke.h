#pragma once

namespace kv {

bool InvokeApplication(int argc, char** argv, bool attached);
bool ConsoleControlHandler(unsigned long event);

}  // namespace kv
