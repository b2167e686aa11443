// HTTPS GET on libcurl. One easy handle per call; nothing is kept between calls.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lumaret::platform {
namespace {

// Global initialisation happens on the first download, not at program start: most runs of
// the program never touch the network.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

/// What the callbacks learn while the transfer runs.
struct Transfer {
  std::int64_t readCap = 0;
  int status = 0;
  std::optional<std::string> location;
  bool headersDone = false;  ///< the final (non-1xx) header block has ended
  bool bodyRefused = false;  ///< status not 200: stopped before any of the body was taken
  bool capReached = false;   ///< stopped because readCap bytes had arrived
  std::string body;
};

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
    t->headersDone = false;
    return len;
  }
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200) return len;  // interim answer; the real one follows
    t->headersDone = true;
    if (t->status != 200) {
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
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->headersDone || t->status != 200) return 0;
  const auto room = static_cast<std::uint64_t>(t->readCap) - t->body.size();
  const size_t take = static_cast<size_t>(std::min<std::uint64_t>(len, room));
  t->body.append(data, take);
  if (static_cast<std::int64_t>(t->body.size()) >= t->readCap) {
    t->capReached = true;
    return 0;  // stop: whatever else the server sends stays unread
  }
  return take;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool proxyVariableSet() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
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
  if (!curlReady()) return exchangeFailed("the HTTPS library could not be initialised");
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return exchangeFailed("the HTTPS library could not be initialised");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return exchangeFailed("out of memory building the request");
    headers.release();
    headers.reset(next);
  }

  Transfer transfer;
  transfer.readCap = std::max<std::int64_t>(request.readCap, 0);
  char errorText[CURL_ERROR_SIZE] = {};
  // A limit of 0 would mean "no limit" to libcurl; the smallest real limit is 1 ms.
  const long timeoutMs = static_cast<long>(std::max<std::int64_t>(request.timeout.count(), 1));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);  // connect, TLS, request and whole body
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);         // the target exactly as given
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.extraCaFile.empty()) {
    // Replaces the bundle file; the system's hashed certificate folder stays in use.
    curl_easy_setopt(h, CURLOPT_CAINFO, request.extraCaFile.c_str());
  }
  // libcurl reads https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY itself; without an HTTPS proxy
  // variable no proxy is used at all (ALL_PROXY is not one of the program's settings).
  if (!proxyVariableSet()) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's answer is not ours
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "lumaret-updater");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  const std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);

  HttpsOutcome out;
  out.status = transfer.status;
  out.location = std::move(transfer.location);
  if (transfer.bodyRefused || transfer.capReached || rc == CURLE_OK) {
    out.kind = HttpsOutcome::Kind::kAnswer;
    if (transfer.status == 200) out.body = std::move(transfer.body);
    return out;
  }
  if (transfer.headersDone) {  // a 200 answer whose body could not be read to its end
    out.kind = HttpsOutcome::Kind::kReadFailed;
    out.cause = cause;
    return out;
  }
  return exchangeFailed(cause);
}

}  // namespace lumaret::platform
