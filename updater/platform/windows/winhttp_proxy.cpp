// Proxy choice for WinHTTP downloads. WinHTTP reads neither HTTPS_PROXY nor NO_PROXY, so the
// environment is read here through core's parser and matcher, the ones that mirror libcurl.
//
// Credentials under Wine: Wine's WinHTTP fails a request whose CONNECT is answered 407
// (error 12157), whatever is set before or after; it gets through only when the request
// carries a Proxy-Authorization header from the start, which Wine puts on the CONNECT (and,
// unavoidably, also on the request inside the tunnel). Windows documents no such use of an added
// header (inside the tunnel it would reach the release host, not the proxy), so there the
// credentials go through WinHttpSetCredentials: Basic up front, any offered scheme on a 407.
#include "platform/windows/winhttp_proxy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/encoding.h"
#include "core/proxy.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform::win {
namespace {

std::string envFirst(const char* upper, const char* lower) {
  std::string v = envVar(upper);
  return v.empty() ? envVar(lower) : v;
}

bool runningOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring wide(std::string_view utf8) {
  std::wstring out;
  toWide(utf8, out);
  return out;
}

Result<ProxyPlan> fromEnvironment(std::string_view value, std::string_view host) {
  ProxyPlan plan;
  if (noProxyMatches(envFirst("NO_PROXY", "no_proxy"), host)) return plan;
  auto proxy = parseProxyUrl(value);
  if (!proxy) return fail(proxy.error());
  if (proxy->scheme == "https") {
    return fail("the proxy " + proxy->display() +
                " asks for TLS to the proxy, which WinHTTP cannot do; give it as http://" +
                proxy->display().substr(proxy->scheme.size() + 3) + " if it also takes plain HTTP");
  }
  if (proxy->scheme != "http") return fail(unsupportedProxyScheme(*proxy));
  plan.server = wide(proxy->display().substr(proxy->scheme.size() + 3));
  // libcurl sends loopback names through the proxy like any other; WinHTTP on Windows skips
  // the proxy for them unless told otherwise.
  plan.bypass = L"<-loopback>";
  if (proxy->hasCredentials) {
    plan.hasCredentials = true;
    if (!toWide(proxy->user, plan.user) || !toWide(proxy->password, plan.password)) {
      return fail("the proxy credentials hold a NUL character (" + proxy->display() + ")");
    }
    if (runningOnWine()) {
      plan.preemptiveHeader = L"Proxy-Authorization: Basic " +
                              wide(encodeBase64(proxy->user + ":" + proxy->password)) + L"\r\n";
    }
  }
  return plan;
}

/// Frees the strings WinHTTP hands over with GlobalAlloc.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
  std::wstring value() const { return text != nullptr ? std::wstring(text) : std::wstring(); }
};

/// One look-up of the automatic configuration, run on a thread of its own: WinHttpGetProxyForUrl
/// blocks through detection (DHCP, DNS), the script's download and its run, and its session's
/// time-outs cover only part of that. The caller waits until the download's deadline and then
/// abandons the look-up. Owned by both sides; the last to let go frees it, so the thread never
/// touches memory the caller has given up.
struct Discovery {
  volatile LONG owners = 2;
  std::wstring url;
  std::wstring scriptUrl;  ///< configured script; empty: none
  bool detect = false;     ///< automatic detection (WPAD)
  int timeoutMs = 0;       ///< the session's time-outs, for the parts they cover
  // Written by the thread before it ends, read by the caller only after seeing it end.
  bool found = false;
  bool named = false;  ///< a proxy rather than a direct connection
  bool fromDetection = false;
  std::wstring proxy;
  std::wstring bypass;
};

void letGo(Discovery* job) {
  if (InterlockedDecrement(&job->owners) == 0) delete job;
}

/// WinHttpGetProxyForUrl with one way of finding the script.
bool lookUp(Discovery& job, HINTERNET session, bool detect) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = job.scriptUrl.c_str();
  }
  // The signed-in user's logon goes, if the script's server asks for it, only to the server
  // that the settings name; never to one that detection found.
  options.fAutoLogonIfChallenged = detect ? FALSE : TRUE;
  WINHTTP_PROXY_INFO info{};
  const bool found = WinHttpGetProxyForUrl(session, job.url.c_str(), &options, &info) != FALSE;
  GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  if (!found) return false;
  job.named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  if (job.named) {
    job.proxy = proxy.value();
    job.bypass = bypass.value();
  }
  job.fromDetection = detect;
  return true;  // the script's answer counts, DIRECT included
}

DWORD WINAPI discover(void* arg) {
  auto* job = static_cast<Discovery*>(arg);
  HINTERNET session = WinHttpOpen(L"lumaret-updater", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session != nullptr) {
    WinHttpSetTimeouts(session, job->timeoutMs, job->timeoutMs, job->timeoutMs, job->timeoutMs);
    // Detection first, then the configured script, as the system's own settings order them.
    job->found = (job->detect && lookUp(*job, session, true)) ||
                 (!job->scriptUrl.empty() && lookUp(*job, session, false));
    WinHttpCloseHandle(session);
  }
  letGo(job);
  return 0;
}

enum class Automatic { kResolved, kUnresolved, kTimedOut };

/// The proxy that the automatic configuration script or automatic detection chooses for `url`,
/// found by `deadline`. kUnresolved when neither gives an answer (no script, no network, no
/// WPAD, or no thread to look it up on).
///
/// A look-up still running at the deadline is left to finish on its own: WinHTTP offers no way
/// to stop a synchronous look-up, and its handles belong to the thread. Ending the process does
/// not wait for it (ExitProcess ends every other thread first).
Automatic automaticProxy(const std::wstring& url, bool detect, const std::wstring& scriptUrl,
                         DownloadClock::time_point deadline, ProxyPlan& plan) {
  auto* job = new Discovery;
  job->url = url;
  job->scriptUrl = scriptUrl;
  job->detect = detect;
  job->timeoutMs = phaseTimeoutMs(deadline, DownloadClock::now());
  HANDLE thread = CreateThread(nullptr, 0, discover, job, 0, nullptr);
  if (thread == nullptr) {
    delete job;  // the thread never started: this side is the only owner
    return Automatic::kUnresolved;
  }
  const DWORD waited = WaitForSingleObject(
      thread, static_cast<DWORD>(phaseTimeoutMs(deadline, DownloadClock::now())));
  CloseHandle(thread);
  Automatic outcome = Automatic::kTimedOut;
  if (waited == WAIT_OBJECT_0) {
    outcome = job->found ? Automatic::kResolved : Automatic::kUnresolved;
    if (job->named) {
      plan.server = job->proxy;
      plan.bypass = job->bypass;
      plan.mayUseOwnLogon = !job->fromDetection;
    }
  }
  letGo(job);
  return outcome;
}

Result<ProxyPlan> fromSystemSettings(const std::wstring& url, DownloadClock::time_point deadline) {
  ProxyPlan plan;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return plan;  // no settings: direct
  GlobalText script{ie.lpszAutoConfigUrl}, proxy{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
  if (ie.fAutoDetect || !script.value().empty()) {
    switch (automaticProxy(url, ie.fAutoDetect != FALSE, script.value(), deadline, plan)) {
      case Automatic::kResolved:
        return plan;
      case Automatic::kTimedOut:
        return fail(
            "the time limit was reached while looking for the proxy (automatic proxy "
            "configuration)");
      case Automatic::kUnresolved:
        break;
    }
  }
  plan.server = proxy.value();
  if (!plan.server.empty()) plan.bypass = bypass.value();
  return plan;
}

}  // namespace

int phaseTimeoutMs(DownloadClock::time_point deadline, DownloadClock::time_point now) {
  if (now >= deadline) return 1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<std::int64_t>(left, INT32_MAX));
}

Result<ProxyPlan> chooseProxy(std::string_view host, const std::wstring& url,
                              DownloadClock::time_point deadline) {
  std::string value = envFirst("HTTPS_PROXY", "https_proxy");
  if (value.find_first_not_of(" \t") != std::string::npos) return fromEnvironment(value, host);
  return fromSystemSettings(url, deadline);
}

void giveCredentialsUpFront(HINTERNET request, const ProxyPlan& plan) {
  if (!plan.hasCredentials || !plan.preemptiveHeader.empty()) return;
  WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                        plan.user.c_str(), plan.password.c_str(), nullptr);
}

bool answerProxyChallenge(HINTERNET request, const ProxyPlan& plan) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                       WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & scheme) == 0) continue;
    if (plan.hasCredentials) {
      return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, plan.user.c_str(),
                                   plan.password.c_str(), nullptr) != FALSE;
    }
    if ((scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE || scheme == WINHTTP_AUTH_SCHEME_NTLM) &&
        plan.mayUseOwnLogon) {
      // No credentials of our own: the signed-in user's, as the browser gives them, under
      // WinHTTP's default policy (the medium level: where Windows counts the target as trusted),
      // set explicitly so that no changed default widens it.
      DWORD medium = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
      WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &medium, sizeof(medium));
      return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                   nullptr) != FALSE;
    }
  }
  return false;
}

}  // namespace lumaret::platform::win
