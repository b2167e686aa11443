#include "release/url_policy.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "release/download.h"

namespace lumaret {
namespace {

constexpr std::string_view kAdmittedScheme = "https";
constexpr std::string_view kAdmittedPathPrefix = "/extensions/";
constexpr unsigned long kMaxPort = 65535;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Decodes every "%XX"; a "%" without two hexadecimal digits after it is refused. In a host an
/// escape may only stand for a byte outside ASCII or for "%" itself: a host spelled with escaped
/// letters is refused rather than compared after decoding (no client would connect to it).
Result<std::string> percentDecode(std::string_view text, bool isHost) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return fail("invalid URL escape");
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid URL escape");
    unsigned char byte = static_cast<unsigned char>(hi * 16 + lo);
    if (isHost && byte < 0x80 && byte != '%') return fail("invalid URL escape in host");
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

/// Characters a registered name, an IP literal or the port separator may use (besides "%"
/// escapes and bytes outside ASCII, which can only come from a name that is not ours).
bool hostCharAllowed(char c) {
  constexpr std::string_view kUnreservedAndDelimiters = "-._~!$&'()*+,;=:[]%";
  return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         kUnreservedAndDelimiters.find(c) != std::string_view::npos;
}

/// ":" followed by decimal digits within the port range; "" (no port) is fine too.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  std::string_view digits = colonPort.substr(1);
  if (digits.empty()) return false;
  unsigned long value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > kMaxPort) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  for (char c : host) {
    if (!hostCharAllowed(c)) return fail("invalid character in host name");
  }
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return fail("invalid port after host");
  } else {
    if (host.find_first_of("[]") != std::string_view::npos) return fail("invalid host");
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
      return fail("invalid port after host");
    }
  }
  return percentDecode(host, /*isHost=*/true);
}

/// True when a segment of the decoded `path` is "." or "..". A server resolves such a segment
/// (or its escaped spelling, which the path holds decoded here) before it looks for the file,
/// so "/extensions/../x" names a file outside the admitted folder however it is spelled. "/"
/// written as "%2F" counts as a separator too: a server that decodes before it splits sees one.
bool hasDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<UrlParts> parseUrl(std::string_view url) {
  for (char c : url) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("invalid control character in URL");
    if (c == ' ') return fail("invalid space in URL");
  }
  UrlParts parts;

  std::string_view rest = url;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = percentDecode(rest.substr(hash + 1), false);
    if (!fragment) return fail(fragment.error());
    parts.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    char c = rest[colon];
    bool ok = isAlpha(c) || (colon > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("missing protocol scheme");
    ++colon;
  }
  if (colon == 0 || colon == rest.size()) return fail("missing protocol scheme");
  for (char c : rest.substr(0, colon)) {
    parts.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  rest = rest.substr(colon + 1);

  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    parts.hasAuthority = true;
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      // The user information is not judged further: any of it keeps the URL out.
      parts.hasUserInfo = true;
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return fail(host.error());
    parts.host = std::move(*host);
  }

  auto path = percentDecode(rest, false);
  if (!path) return fail(path.error());
  parts.path = std::move(*path);
  return parts;
}

bool urlAdmitted(std::string_view url, std::string_view releaseHost) {
  if (releaseHost.empty()) return false;
  auto parts = parseUrl(url);
  if (!parts) return false;
  return parts->scheme == kAdmittedScheme && parts->hasAuthority && !parts->hasUserInfo &&
         parts->host == releaseHost && parts->path.starts_with(kAdmittedPathPrefix) &&
         !hasDotSegment(parts->path) && parts->query.empty() && parts->fragment.empty();
}

}  // namespace lumaret
