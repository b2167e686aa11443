// Creating links and special files in test folders, which the program itself never does.
#pragma once

#include <string>

namespace lumaret::testing {

/// A symbolic link at `link` pointing to `target` (`directory` selects a directory link on
/// Windows). Returns false with a test failure added when the system refuses.
bool makeSymlink(const std::string& target, const std::string& link, bool directory);
/// A named pipe (POSIX only: on Windows returns false without a failure).
bool makeFifo(const std::string& path);

}  // namespace lumaret::testing
