// The caller check of host mode: which extension started the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

/// The one regular expression of the program, "^[a-p]{32}$", as a fixed matcher: a whole text of
/// exactly 32 letters 'a' to 'p' and nothing else (no line-end exception: "$" is the end of the
/// text). A constant, so it is ready before main runs and costs nothing at start-up.
class ExtensionIdPattern {
 public:
  static constexpr std::size_t kLength = 32;
  constexpr bool matches(std::string_view text) const {
    if (text.size() != kLength) return false;
    for (char c : text) {
      if (c < 'a' || c > 'p') return false;
    }
    return true;
  }
};
inline constexpr ExtensionIdPattern extensionIDPattern{};

inline constexpr std::string_view kOriginPrefix = "chrome-extension://";

/// The extension ID of an origin argument, or nothing when the caller is refused. The ID is the
/// origin without the prefix and one final "/"; it is accepted only when the origin is exactly
/// prefix + ID + "/" and the ID matches extensionIDPattern.
std::optional<std::string> extensionIdFromOrigin(std::string_view origin);

}  // namespace lumaret
