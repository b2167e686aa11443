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

/// The proxy that an automatic configuration script or automatic detection chooses for `url`;
/// false when WinHTTP cannot resolve either (no script, no network, no WPAD).
bool automaticProxy(const std::wstring& url, bool detect, const std::wstring& scriptUrl,
                    int timeoutMs, ProxyPlan& plan) {
  HINTERNET session = WinHttpOpen(L"lumaret-updater", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return false;
  WinHttpSetTimeouts(session, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!scriptUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const bool found = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info) != FALSE;
  GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  WinHttpCloseHandle(session);
  if (!found) return false;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    plan.server = proxy.value();
    plan.bypass = bypass.value();
  }
  return true;  // the script's answer counts, DIRECT included
}

ProxyPlan fromSystemSettings(const std::wstring& url, int timeoutMs) {
  ProxyPlan plan;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return plan;  // no settings: direct
  GlobalText script{ie.lpszAutoConfigUrl}, proxy{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
  if ((ie.fAutoDetect || !script.value().empty()) &&
      automaticProxy(url, ie.fAutoDetect != FALSE, script.value(), timeoutMs, plan)) {
    return plan;
  }
  plan.server = proxy.value();
  if (!plan.server.empty()) plan.bypass = bypass.value();
  return plan;
}

}  // namespace

Result<ProxyPlan> chooseProxy(std::string_view host, const std::wstring& url, int timeoutMs) {
  std::string value = envFirst("HTTPS_PROXY", "https_proxy");
  if (value.find_first_not_of(" \t") != std::string::npos) return fromEnvironment(value, host);
  return fromSystemSettings(url, timeoutMs);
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
    if (scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE || scheme == WINHTTP_AUTH_SCHEME_NTLM) {
      // No credentials of our own: the signed-in user's, as the browser gives them.
      DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
      WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof(low));
      return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                   nullptr) != FALSE;
    }
  }
  return false;
}

}  // namespace lumaret::platform::win
