// STUB
#include "app/invoke.h"
namespace kv {
bool InvokeApplication(int, char**, bool) { return false; }
bool ConsoleControlHandler(unsigned long event) { return event == 5; }
}  // namespace kv
