// The program's own URL parser and the download policy built on it. Written here rather than
// taken from the HTTPS client so that both platforms judge a URL the same way, to the byte.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// One absolute URL split the way the download policy judges it.
struct UrlParts {
  std::string scheme;         ///< lower case
  bool hasAuthority = false;  ///< "//" followed the scheme
  bool hasUserInfo = false;   ///< an "@" appeared in the authority (even with nothing before it)
  std::string host;           ///< host with any ":port" exactly as written (escapes decoded)
  std::string path;           ///< percent-decoded path ("" when absent)
  std::string query;          ///< raw text after the first "?" ("" for a lone "?")
  std::string fragment;       ///< decoded text after the first "#" ("" for a lone "#")
};

/// Splits `url`. Refuses (with a short English reason) what a URL parser refuses: control
/// characters or spaces anywhere, a malformed percent escape, no scheme, a host with characters
/// a host cannot hold or an escape of an ASCII byte, a port that is not a decimal number up to
/// 65535, an unclosed "[" literal.
Result<UrlParts> parseUrl(std::string_view url);

}  // namespace lumaret
