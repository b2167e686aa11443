#include "core/proxy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<unsigned> parsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return value;
}

/// The part of the text after "scheme://", and the scheme ("" when none is written).
std::string_view afterScheme(std::string_view text, std::string* scheme) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return text;
  if (scheme != nullptr) *scheme = lowerAscii(text.substr(0, sep));
  return text.substr(sep + 3);
}

/// RFC 3986 scheme syntax: a letter, then letters, digits, "+", "-" or ".". Text before "://"
/// that is not a scheme is most likely a user name and password written without one.
bool isSchemeToken(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

/// A dotted-quad IPv4 address in the strict form (no leading zeros, no shortened forms).
std::optional<std::uint32_t> parseIpv4(std::string_view s) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned octet = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      octet = octet * 10 + static_cast<unsigned>(c - '0');
    }
    if (octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return value;
}

/// The leading decimal digits as a number, 0 when there are none (as C's atoi reads them).
unsigned leadingNumber(std::string_view s) {
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || value > 1000) break;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

bool ipv4EntryMatches(std::string_view entry, std::uint32_t address) {
  unsigned bits = 0;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    bits = leadingNumber(entry.substr(slash + 1));
    entry = entry.substr(0, slash);
  }
  auto network = parseIpv4(entry);
  if (!network || bits > 32) return false;
  if (bits == 0 || bits == 32) return *network == address;
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return ((*network ^ address) & mask) == 0;
}

bool nameEntryMatches(std::string_view entry, std::string_view name) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.size() == name.size()) return equalsIgnoreCase(entry, name);
  if (entry.empty() || entry.size() > name.size()) return false;
  // A whole label boundary: "corp.com" covers "a.corp.com", never "xcorp.com".
  return name[name.size() - entry.size() - 1] == '.' &&
         equalsIgnoreCase(entry, name.substr(name.size() - entry.size()));
}

constexpr std::string_view kEscapeHint =
    "write \"@\", \"/\", \"?\" and \"#\" in a user name or password as %40, %2F, %3F and %23";

}  // namespace

std::string ProxyUrl::display() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string out = scheme + "://";
  out += ipv6 ? "[" + host + "]" : host;
  out += ':' + std::to_string(port);
  return out;
}

Result<ProxyUrl> parseProxyUrl(std::string_view text) {
  text = trimBlanks(text);
  // The text is never quoted, not even in part: wherever parsing went wrong, a user name or
  // password may be what was taken for a scheme, a host or a port.
  auto invalid = [](std::string_view why) {
    return fail("invalid proxy address (" + std::string(why) +
                "; not shown, it may hold a password)");
  };
  ProxyUrl proxy;
  std::string scheme;
  std::string_view rest = afterScheme(text, &scheme);
  if (rest.size() != text.size() && !isSchemeToken(scheme)) return invalid("no valid scheme");
  proxy.scheme = scheme.empty() ? "http" : scheme;
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // An "@" after the host: a user name or password holds "/", "?" or "#" written as is, which
  // ends the host part early (as libcurl reads it too) and would make it part of the host.
  if (authorityEnd != std::string_view::npos &&
      rest.find('@', authorityEnd) != std::string_view::npos) {
    return invalid(kEscapeHint);
  }

  if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
    // A second "@" is refused, as libcurl refuses it: an "@" in a password must be written %40.
    if (authority.find('@', at + 1) != std::string_view::npos) return invalid(kEscapeHint);
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    proxy.hasCredentials = true;
    proxy.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = percentDecode(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }

  std::optional<unsigned> port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed \"[\"");
    proxy.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':') || !(port = parsePort(after.substr(1)))) {
        return invalid("bad port");
      }
    }
  } else {
    std::size_t colon = authority.rfind(':');
    proxy.host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !(port = parsePort(authority.substr(colon + 1)))) {
      return invalid("bad port");
    }
  }
  const bool bracketed = authority.starts_with('[');
  if (proxy.host.empty() || (!bracketed && proxy.host.find(':') != std::string::npos)) {
    return invalid("no host");
  }
  proxy.port =
      port.value_or(proxy.scheme == "https" ? kDefaultHttpsProxyPort : kDefaultHttpProxyPort);
  return proxy;
}

std::string unsupportedProxyScheme(const ProxyUrl& proxy) {
  return "proxy scheme \"" + proxy.scheme + "\" is not supported (" + proxy.display() + ")";
}

bool noProxyMatches(std::string_view noProxy, std::string_view host) {
  if (host.empty()) return false;
  if (noProxy == "*") return true;
  const auto ipv4 = parseIpv4(host);
  if (!ipv4 && host.ends_with('.')) host.remove_suffix(1);

  std::string_view list = noProxy;
  while (!list.empty()) {
    std::size_t end = 0;
    while (end < list.size() && list[end] != ',' && !isBlank(list[end])) ++end;
    std::string_view entry = list.substr(0, end);
    list.remove_prefix(end);
    while (!list.empty() && (list.front() == ',' || isBlank(list.front()))) list.remove_prefix(1);
    if (entry.empty()) continue;
    if (ipv4 ? ipv4EntryMatches(entry, *ipv4) : nameEntryMatches(entry, host)) return true;
  }
  return false;
}

}  // namespace lumaret
