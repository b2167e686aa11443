// The proxy settings a user writes into HTTPS_PROXY and NO_PROXY, read the way libcurl reads
// them, so that the Windows build (WinHTTP, which reads neither variable) and the Linux build
// (libcurl, which reads both itself) send the same downloads through the same proxy.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// Ports a proxy URL without one stands for, as libcurl chooses them.
inline constexpr unsigned kDefaultHttpProxyPort = 1080;
inline constexpr unsigned kDefaultHttpsProxyPort = 443;

/// One proxy URL taken apart: `[scheme://][user[:password]@]host[:port][/anything]`.
struct ProxyUrl {
  std::string scheme;  ///< lower case; "http" when the text names none
  std::string host;    ///< as written, IPv6 brackets removed
  unsigned port = kDefaultHttpProxyPort;
  bool hasCredentials = false;  ///< an "@" was present, even with an empty user name
  std::string user;             ///< percent-decoded
  std::string password;         ///< percent-decoded; never put it into a message

  /// "scheme://host:port" (IPv6 in brackets): what a message may show of the proxy.
  std::string display() const;
};

/// Takes a proxy URL apart. Blanks around the text are ignored; user and password are
/// percent-decoded (an escape that is not two hex digits stays as written). Fails on text before
/// "://" that is not a scheme, an empty host, a bad port (not 1-65535), more than one "@" before
/// the host or an "@" after it (a "/", "?" or "#" of a password not percent-encoded). A refusal
/// never quotes the text, as any part of it may be a password. Which schemes can be used is the
/// caller's decision.
Result<ProxyUrl> parseProxyUrl(std::string_view text);

/// The message that refuses a proxy of a scheme the client cannot use: it names the scheme and
/// `display()`, nothing else of the address.
std::string unsupportedProxyScheme(const ProxyUrl& proxy);

/// True when the NO_PROXY list `noProxy` exempts `host` (a URL's host, IPv6 brackets removed,
/// without a port) from the proxy. The rules are libcurl's (7.88), so both builds agree:
/// - the whole list "*" (exactly that text) exempts every host; "*" inside a list does nothing;
/// - entries are separated by commas and blanks;
/// - for a name, letter case and one trailing dot (of host and entry) are ignored, as is one
///   leading dot of the entry: ".corp.com" and "corp.com" both exempt "corp.com" and every name
///   below it, never "xcorp.com"; "*.corp.com" and entries with a port ("corp.com:443") exempt
///   nothing;
/// - a dotted-quad IPv4 host is matched only by IPv4 entries, exactly or as a range with a
///   prefix length ("10.0.0.0/8"; a length above 32 matches nothing, "/0" means exact);
/// - an IPv6 host is compared as text, like a name.
bool noProxyMatches(std::string_view noProxy, std::string_view host);

}  // namespace lumaret
