// Test hooks on POSIX: the shared logic plus the immediate kill.
#include <signal.h>
#include <unistd.h>

#include "platform/hooks_impl.h"

namespace lumaret::platform::detail {

[[noreturn]] void killSelfNow() {
  // SIGKILL cannot be caught: no handler, destructor or stdio flush runs, as after a power cut
  // (from the files' point of view).
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

}  // namespace lumaret::platform::detail
