// Creating links and special files in test folders, which the program itself never does.
#pragma once

#include <string>

namespace lumaret::testing {

/// A symbolic link at `link` pointing to `target` (`directory` selects a directory link on
/// Windows). Returns false with a test failure added when the system refuses.
bool makeSymlink(const std::string& target, const std::string& link, bool directory);
/// Whether a link made by makeSymlink is seen as a link by the platform layer. Always on POSIX
/// and Windows; under Wine only links to directories are: a Unix link to a file looks like the
/// file itself there, so tests skip such cases.
bool linksVisible(bool directory);
/// True when the Windows build runs under Wine, whose file API follows Unix links when deleting
/// (removing a link deletes its target, or fails for a non-empty directory).
bool underWine();
/// A named pipe (POSIX only: on Windows returns false without a failure).
bool makeFifo(const std::string& path);

}  // namespace lumaret::testing
