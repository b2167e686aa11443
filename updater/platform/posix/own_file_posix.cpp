// Removing the program file this process runs from, on POSIX: a running program's file can be
// unlinked like any other (the process keeps its mapping).
#include "platform/platform.h"

namespace lumaret::platform {

Status removeRunningProgramFile(std::string_view path) { return removePath(path); }

}  // namespace lumaret::platform
