// A terminal window on POSIX systems belongs to the terminal program, not to us: nothing to
// keep open.
#include "platform/platform.h"

namespace lumaret::platform {

void pauseIfOwnConsole(std::string_view) {}

}  // namespace lumaret::platform
