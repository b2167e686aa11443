// Errors are values: a user-facing message, an optional wrapped cause and, where the failure
// came from the operating system, its code and a portable classification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumaret {

/// Portable classification of a system error, set by the platform layer.
enum class SysKind {
  kNone,      ///< not a system error
  kNotFound,  ///< file or path does not exist (ENOENT/ENOTDIR, ERROR_FILE/PATH_NOT_FOUND)
  kExists,    ///< target already exists
  kBusy,      ///< lock held by someone else
  /// The change was made, but it could not be confirmed on stable storage (the flush after a
  /// replacing move failed): the new state is in place, and a crash may still undo it.
  kUnconfirmed,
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
  bool isUnconfirmed() const { return is(SysKind::kUnconfirmed); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  SysKind kind_ = SysKind::kNone;
  long code_ = 0;
};

/// Returned by fail(): converts into any Result.
struct Failure {
  Error error;
};
inline Failure fail(std::string message) { return Failure{Error(std::move(message))}; }
inline Failure fail(std::string_view message) { return Failure{Error(std::string(message))}; }
inline Failure fail(const char* message) { return Failure{Error(message)}; }
inline Failure fail(Error e) { return Failure{std::move(e)}; }

/// A value or an Error: the subset of std::expected the program uses. (std::expected itself is
/// not usable with clang 14, which builds the fuzz targets.)
template <class T>
class [[nodiscard]] Result {
 public:
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT: implicit
  Result(const T& v) : v_(std::in_place_index<0>, v) {}                   // NOLINT: implicit
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}             // NOLINT: implicit
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Failure> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT: implicit

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : e_(std::move(f.error)) {}  // NOLINT: implicit
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *e_; }
  Error& error() { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status ok() { return {}; }

/// Replaces every "%s", "%d" or "%v" in `format`, in order, with the given texts (the message
/// formats of the user-facing texts use these verbs; numbers are passed already formatted).
std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace lumaret
