// Errors are values: a user-facing message, an optional wrapped cause and, where the failure
// came from the operating system, its code and a portable classification.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lumaret {

/// Portable classification of a system error, set by the platform layer.
enum class SysKind {
  kNone,      ///< not a system error
  kNotFound,  ///< file or path does not exist (ENOENT/ENOTDIR, ERROR_FILE/PATH_NOT_FOUND)
  kExists,    ///< target already exists
  kBusy,      ///< lock held by someone else
  kOther,
};

class Error {
 public:
  /// A plain message without a cause.
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// A system failure: `message` is the full text shown to the user (for example
  /// "open C:\x: The system cannot find the file specified."), `code` the raw errno or
  /// GetLastError value.
  static Error system(std::string message, SysKind kind, long code);

  /// Formats `format` with every "%w" replaced by the cause's text and keeps the cause reachable.
  static Error wrap(std::string_view format, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  SysKind kind() const { return kind_; }
  long code() const { return code_; }

  /// True when this error or any cause in its chain has the given kind.
  bool is(SysKind kind) const;
  bool isNotFound() const { return is(SysKind::kNotFound); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  SysKind kind_ = SysKind::kNone;
  long code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

/// Replaces every "%s", "%d" or "%v" in `format`, in order, with the given texts (the message
/// formats of the user-facing texts use these verbs; numbers are passed already formatted).
std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace lumaret
