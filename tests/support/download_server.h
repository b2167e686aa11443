// The loopback HTTPS release host of the download tests (tests/support/release_server.py).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace lumaret::testing {

/// Test-time byte pattern of the server's /extensions/bytes/<n> route.
std::string releaseServerBytes(std::size_t count);

/// The redirect target that the server's /extensions/redirect/<code> route announces.
inline constexpr std::string_view kReleaseServerRedirectTarget =
    "https://mirror.invalid/extensions/a\"b\\c";

/// The credentials the demanding proxy accepts, and the same percent-encoded for a URL.
inline constexpr std::string_view kProxyUser = "lm user";
inline constexpr std::string_view kProxyPassword = "p@ss:w\xC3\xB6rd%";
inline constexpr std::string_view kProxyUserInfo = "lm%20user:p%40ss%3Aw%C3%B6rd%25";

/// A running release server: five loopback listeners and the test CA that signed them.
struct ReleaseServer {
  std::string stateDir;   ///< holds ca.pem, ports, proxy.log
  std::string caFile;     ///< the test CA (PEM)
  int httpsPort = 0;      ///< certificate for localhost and 127.0.0.1
  int wrongNamePort = 0;  ///< certificate for another name, same CA
  int proxyPort = 0;      ///< HTTP CONNECT proxy to loopback
  int authProxyPort = 0;  ///< the same, demanding kProxyUser and kProxyPassword (Basic)
  int tlsProxyPort = 0;   ///< the same, reached over TLS (certificate for localhost)

  /// By name: Wine checks a certificate against DNS names only, never against IP addresses.
  std::string releaseHost() const { return "localhost:" + std::to_string(httpsPort); }
  std::string url(std::string_view path) const {
    return "https://" + releaseHost() + std::string(path);
  }
  /// What the proxies have seen so far, one CONNECT a line: the target for the plain proxy,
  /// "auth <target> ok|missing|wrong" and "tls <target>" for the others.
  std::string proxyLog() const;
};

/// The server for this test binary. A CTest fixture may have started one and named its state
/// folder in LUMARET_RELEASE_SERVER_DIR (needed under Wine, where a Windows test cannot start
/// the Linux interpreter); otherwise, where the platform can, the first call starts one now as a
/// real child process, which stopStartedReleaseServer() ends. Returns nullptr and the reason
/// when neither is possible.
const ReleaseServer* releaseServer(std::string* whyNot);

/// True when releaseServer() cannot start a server here and no fixture named one: the network
/// tests are then skipped (a Windows test binary run outside CTest), not failed.
bool releaseServerNeedsFixture();

/// Stops a server that releaseServer() started itself (not a fixture's); idempotent.
void stopStartedReleaseServer();

}  // namespace lumaret::testing
