// Test hooks on Windows: the shared logic plus the immediate kill.
#include <windows.h>

#include "platform/hooks_impl.h"

namespace lumaret::platform::detail {

[[noreturn]] void killSelfNow() {
  // No DLL detach, atexit handler or buffered write runs.
  TerminateProcess(GetCurrentProcess(), 9);
  ExitProcess(9);  // not reached
}

}  // namespace lumaret::platform::detail
