// A fresh, empty folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace lumaret::testing {

/// Creates "<system temp>/lumaret-test-<random>" (0700). `path()` is in canonical form (links
/// resolved, on Windows the drive letter upper case), so it can be compared with what
/// canonicalPath returns and passes folder validation. Creation failures abort the test binary:
/// nothing meaningful can run without the folder.
class TempDir {
 public:
  TempDir();
  ~TempDir();  ///< removes the tree without following links; errors are reported, not fatal
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// `rel` joined to the folder in the native style ("/" is accepted as separator on Windows).
  std::string join(std::string_view rel) const;
  /// Writes a file below the folder, creating missing parent folders; returns its path.
  std::string write(std::string_view rel, std::string_view data) const;
  /// Creates a folder below the folder (with parents); returns its path.
  std::string mkdir(std::string_view rel) const;
  /// Contents of a file below the folder; a failure is a test failure and gives "".
  std::string read(std::string_view rel) const;
  /// True when something (of any kind, links not followed) exists at `rel`.
  bool exists(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace lumaret::testing
