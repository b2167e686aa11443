// HTTPS GET on libcurl. One easy handle per call; nothing is kept between calls.
//
// libcurl is loaded with dlopen on the first download instead of being linked: its TLS, SSH,
// LDAP and Kerberos dependencies are some thirty shared libraries whose loading and relocation
// cost about four times the whole of a status request, and most runs never touch the network.
// Only the types and constants come from the header.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/proxy.h"
#include "platform/platform.h"
#include "platform/posix/system_library.h"

namespace lumaret::platform {
namespace {

/// The libcurl entry points the program uses. The major version in the file name is libcurl's
/// ABI promise: every function below has kept its signature across it.
struct Curl {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  std::string failure;  ///< why the library is unusable; empty when it is ready
};

Curl loadCurl() {
  Curl c;
  std::string why;
  void* library = posix::openSystemLibrary({"libcurl.so.4", "libcurl.so"}, why);
  if (library == nullptr) {
    c.failure = "the HTTPS library could not be loaded: " + why;
    return c;
  }
  // The library stays loaded for the rest of the process: libcurl may not be unloaded after
  // global initialisation.
  const bool bound = posix::bindFunction(library, "curl_global_init", c.globalInit) &&
                     posix::bindFunction(library, "curl_easy_init", c.easyInit) &&
                     posix::bindFunction(library, "curl_easy_setopt", c.easySetopt) &&
                     posix::bindFunction(library, "curl_easy_perform", c.easyPerform) &&
                     posix::bindFunction(library, "curl_easy_cleanup", c.easyCleanup) &&
                     posix::bindFunction(library, "curl_easy_strerror", c.easyStrerror) &&
                     posix::bindFunction(library, "curl_slist_append", c.slistAppend) &&
                     posix::bindFunction(library, "curl_slist_free_all", c.slistFreeAll);
  if (!bound) {
    c.failure = "the HTTPS library lacks a function the program needs";
  } else if (c.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    c.failure = "the HTTPS library could not be initialised";
  }
  return c;
}

// Loading and global initialisation happen on the first download, once per process.
const Curl& curl() {
  static const Curl loaded = loadCurl();
  return loaded;
}

/// What the callbacks learn while the transfer runs.
struct Transfer {
  std::int64_t readCap = 0;
  bool acceptPartial = false;
  const std::function<bool(int, std::string_view, std::string_view)>* sink = nullptr;
  int status = 0;
  std::optional<std::string> location;
  std::optional<std::string> contentRange;
  std::int64_t taken = 0;    ///< body bytes taken so far
  bool sinkStopped = false;  ///< the sink refused a piece
  bool headersDone = false;  ///< the final (non-1xx) header block has ended
  bool bodyRefused = false;  ///< status not 200: stopped before any of the body was taken
  bool capReached = false;   ///< stopped because readCap bytes had arrived
  std::string body;
  const std::function<bool()>* abandon = nullptr;
  bool abandoned = false;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abandon != nullptr && *t->abandon && (*t->abandon)()) {
    t->abandoned = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

bool readsBody(const Transfer& t) {
  return t.status == 200 || (t.acceptPartial && t.status == 206);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// "HTTP/1.1 200 OK" -> 200; 0 when there is no three-digit code.
int statusOf(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return 0;
  std::string_view code = line.substr(space + 1, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer begins (after any 1xx interim answer)
    t->status = statusOf(line);
    t->location.reset();
    t->contentRange.reset();
    t->headersDone = false;
    return len;
  }
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200) return len;  // interim answer; the real one follows
    t->headersDone = true;
    if (!readsBody(*t)) {
      // Returning short aborts the transfer here, so no byte of this body is read.
      t->bodyRefused = true;
      return 0;
    }
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), "location") &&
      !t->location) {
    t->location = std::string(trimBlanks(line.substr(colon + 1)));
  }
  if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), "content-range") &&
      !t->contentRange) {
    t->contentRange = std::string(trimBlanks(line.substr(colon + 1)));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->headersDone || !readsBody(*t)) return 0;
  const auto room = static_cast<std::uint64_t>(t->readCap - t->taken);
  const size_t take = static_cast<size_t>(std::min<std::uint64_t>(len, room));
  if (t->sink != nullptr) {
    if (take > 0 && !(*t->sink)(t->status, t->contentRange ? *t->contentRange : std::string_view(),
                                std::string_view(data, take))) {
      t->sinkStopped = true;
      return 0;
    }
  } else {
    t->body.append(data, take);
  }
  t->taken += static_cast<std::int64_t>(take);
  if (t->taken >= t->readCap) {
    t->capReached = true;
    return 0;  // stop: whatever else the server sends stays unread
  }
  return take;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};

/// The HTTPS proxy variable as libcurl picks it (lower-case form first); empty when unset.
std::string proxyVariable() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

/// The proxy schemes handed to libcurl; the ones it knows besides (and mistakes) are refused
/// before it sees them, as its own refusal quotes the address whole.
bool supportedProxyScheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == s) return true;
  }
  return false;
}

HttpsOutcome exchangeFailed(std::string cause) {
  HttpsOutcome out;
  out.kind = HttpsOutcome::Kind::kExchangeFailed;
  out.cause = std::move(cause);
  return out;
}

}  // namespace

HttpsOutcome httpsGet(const HttpsRequest& request) {
  // The proxy variable is read here, not by libcurl: libcurl would quote the whole address,
  // credentials included, in some of its messages. It gets "scheme://host:port" and the
  // credentials through their own options, so no message of its can hold them.
  const std::string proxyText = proxyVariable();
  std::optional<ProxyUrl> proxy;
  if (!proxyText.empty()) {
    auto parsed = parseProxyUrl(proxyText);
    if (!parsed) return exchangeFailed(parsed.error().message());
    if (!supportedProxyScheme(parsed->scheme)) {
      return exchangeFailed(unsupportedProxyScheme(*parsed));
    }
    proxy = std::move(*parsed);
  }

  const Curl& api = curl();
  if (!api.failure.empty()) return exchangeFailed(api.failure);
  std::unique_ptr<CURL, EasyDeleter> handle(api.easyInit());
  if (!handle) return exchangeFailed("the HTTPS library could not be initialised");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = api.slistAppend(headers.get(), line.c_str());
    if (next == nullptr) return exchangeFailed("out of memory building the request");
    headers.release();
    headers.reset(next);
  }

  Transfer transfer;
  transfer.readCap = std::max<std::int64_t>(request.readCap, 0);
  transfer.acceptPartial = request.acceptPartial;
  if (request.sink) {
    transfer.sink = &request.sink;
  } else {
    // Room for the whole allowed body up front: a growing string would copy a 32 MiB package
    // several times and briefly hold two copies. Only the pages that are written get memory.
    transfer.body.reserve(static_cast<size_t>(transfer.readCap));
  }
  char errorText[CURL_ERROR_SIZE] = {};
  // A limit of 0 would mean "no limit" to libcurl; the smallest real limit is 1 ms.
  const long timeoutMs = static_cast<long>(std::max<std::int64_t>(request.timeout.count(), 1));

  api.easySetopt(h, CURLOPT_URL, request.url.c_str());
  api.easySetopt(h, CURLOPT_HTTPGET, 1L);
  api.easySetopt(h, CURLOPT_ERRORBUFFER, errorText);
  api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  api.easySetopt(h, CURLOPT_PROTOCOLS_STR, "https");
#else
  api.easySetopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api.easySetopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);  // connect, TLS, request and whole body
  api.easySetopt(h, CURLOPT_PATH_AS_IS, 1L);         // the target exactly as given
  api.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.extraCaFile.empty()) {
    // Replaces the bundle file; the system's hashed certificate folder stays in use. The same
    // for an https:// proxy's certificate.
    api.easySetopt(h, CURLOPT_CAINFO, request.extraCaFile.c_str());
    api.easySetopt(h, CURLOPT_PROXY_CAINFO, request.extraCaFile.c_str());
  }
  // Without an HTTPS proxy variable no proxy is used at all (ALL_PROXY is not one of the
  // program's settings). libcurl still applies no_proxy/NO_PROXY to the proxy given here.
  const std::string proxyAddress = proxy ? proxy->display() : std::string();
  api.easySetopt(h, CURLOPT_PROXY, proxyAddress.c_str());
  if (proxy && proxy->hasCredentials) {
    api.easySetopt(h, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    api.easySetopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  api.easySetopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's answer is not ours
  api.easySetopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easySetopt(h, CURLOPT_USERAGENT, "lumaret-updater");
  api.easySetopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api.easySetopt(h, CURLOPT_HEADERDATA, &transfer);
  api.easySetopt(h, CURLOPT_WRITEFUNCTION, onBody);
  api.easySetopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.abandon) {
    transfer.abandon = &request.abandon;
    api.easySetopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    api.easySetopt(h, CURLOPT_XFERINFODATA, &transfer);
    api.easySetopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = api.easyPerform(h);
  const std::string cause = errorText[0] != '\0' ? errorText : api.easyStrerror(rc);

  if (transfer.abandoned) return exchangeFailed(std::string(kAbandonedCause));
  HttpsOutcome out;
  out.status = transfer.status;
  out.location = std::move(transfer.location);
  out.contentRange = std::move(transfer.contentRange);
  out.bodyBytes = transfer.taken;
  if (transfer.sinkStopped) {
    out.kind = HttpsOutcome::Kind::kReadFailed;
    out.cause = "stopped";
    return out;
  }
  if (transfer.bodyRefused || transfer.capReached || rc == CURLE_OK) {
    out.kind = HttpsOutcome::Kind::kAnswer;
    if (readsBody(transfer)) out.body = std::move(transfer.body);
    return out;
  }
  if (transfer.headersDone) {  // an accepted answer whose body could not be read to its end
    out.kind = HttpsOutcome::Kind::kReadFailed;
    out.cause = cause;
    return out;
  }
  return exchangeFailed(cause);
}

}  // namespace lumaret::platform
