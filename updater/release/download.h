// The only way bytes enter from the network: a restricted HTTPS GET.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// Settings of the client; the program uses the defaults, tests shorten the limit.
struct DownloadSettings {
  std::string releaseHost;                    ///< the one admitted host (with any port)
  std::chrono::milliseconds timeout{90'000};  ///< whole exchange including the body
  std::string extraCaFile;                    ///< test builds only
  /// Asked during each exchange (platform::HttpsRequest::abandon); true ends it at once.
  std::function<bool()> abandon;
};

/// True when `url` is admitted by the download policy for `releaseHost`.
bool urlAdmitted(std::string_view url, std::string_view releaseHost);

/// Fetches `url` (policy first, then GET) and returns a body of at most `max` bytes. A URL the
/// policy refuses never reaches the network. Redirects are refused, any status but 200 fails
/// without reading the body, and the body is read through a cap of `max` + 1 bytes whatever
/// length the server announces. Nothing is written anywhere; the answer is closed on every way
/// out.
Result<std::string> getBytes(const DownloadSettings& settings, std::string_view url,
                             std::int64_t max);

/// Installs the program's settings (main calls this once at start-up, before any download).
/// The default fetch() reads them at each call.
void setDownloadSettings(DownloadSettings settings);
/// The settings installed last (default-constructed until then: no host is admitted).
const DownloadSettings& downloadSettings();

/// The replaceable module-level fetch operation through which every caller downloads. It holds
/// getBytes with downloadSettings() from start-up; tests may put another fetcher there.
using Fetcher = std::function<Result<std::string>(std::string_view url, std::int64_t max)>;
Fetcher& fetch();

/// `Get "<url>": <cause>` with the URL quoted (backslash before '"' and '\\', escapes for
/// non-printable characters).
std::string quoteUrlError(std::string_view url, std::string_view cause);

}  // namespace lumaret
