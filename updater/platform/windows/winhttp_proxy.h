// Which proxy a WinHTTP download goes through, and the credentials it gives that proxy.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret::platform::win {

using DownloadClock = std::chrono::steady_clock;

/// The milliseconds one blocking phase of a download may take so that it ends by `deadline`:
/// what remains, at least 1 (WinHTTP reads 0 as "no limit"; the caller checks for a passed
/// deadline itself) and at most INT32_MAX (WinHTTP takes an int).
int phaseTimeoutMs(DownloadClock::time_point deadline, DownloadClock::time_point now);

/// True once `now` has reached `deadline`.
inline bool deadlinePassed(DownloadClock::time_point deadline, DownloadClock::time_point now) {
  return now >= deadline;
}

struct ProxyPlan {
  std::wstring server;  ///< WinHTTP's proxy list ("host:port" and the like); empty: direct
  std::wstring bypass;  ///< WinHTTP's bypass list; empty: none
  /// May be answered with the signed-in user's own logon (Negotiate, NTLM) under WinHTTP's
  /// default policy: a proxy that the user or an administrator named (the variable, the static
  /// setting, a configured script). Not one that automatic detection found, which anyone on the
  /// local network can answer.
  bool mayUseOwnLogon = true;
  bool hasCredentials = false;  ///< from the URL in HTTPS_PROXY
  std::wstring user;
  std::wstring password;
  /// "Proxy-Authorization: Basic ...\r\n" for WinHTTPs that cannot answer a challenge to
  /// CONNECT (Wine); empty otherwise. Holds the password: never show it.
  std::wstring preemptiveHeader;
};

/// The proxy for one request to `host` (brackets removed) at `url`:
/// - HTTPS_PROXY (or https_proxy) when set: an http:// proxy, with its credentials, unless
///   NO_PROXY (or no_proxy) exempts the host (core's matcher, as the Linux build's libcurl
///   matches). Loopback names go through it too, as they do with libcurl. An https:// proxy
///   (WinHTTP speaks no TLS to a proxy), another scheme or an unreadable address fails with a
///   message that names the proxy without its credentials.
/// - otherwise the current user's system settings: the automatic configuration script or
///   automatic detection where WinHTTP resolves them, else the static proxy and its bypass list
///   (WinHTTP applies that list itself), else a direct connection. The script and detection
///   (network look-ups, a download, running the script) get no more than the time up to
///   `deadline`; at the deadline the download fails as timed out.
Result<ProxyPlan> chooseProxy(std::string_view host, const std::wstring& url,
                              DownloadClock::time_point deadline);

/// After an answer 407: picks the strongest scheme the proxy offers and sets the credentials
/// for it (those of the plan, or for Negotiate and NTLM the signed-in user's own where the plan
/// allows it, under WinHTTP's default logon policy). False when there is nothing to answer the
/// challenge with; the 407 then stands as the answer.
bool answerProxyChallenge(HINTERNET request, const ProxyPlan& plan);

/// Gives the plan's credentials for Basic before the first send, so that a WinHTTP that
/// authenticates unasked needs no round trip; a failure here is not fatal (the challenge is
/// answered later).
void giveCredentialsUpFront(HINTERNET request, const ProxyPlan& plan);

}  // namespace lumaret::platform::win
