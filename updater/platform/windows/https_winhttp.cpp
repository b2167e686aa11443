// HTTPS GET on WinHTTP, synchronous. A fresh session per call, so no cookie, connection or
// proxy decision outlives the call.
//
// WinHTTP has no limit over a whole exchange: its time-outs bound each step and each read, so a
// peer that sends its headers a byte at a time holds one WinHttpReceiveResponse for as long as it
// likes, and several steps that stall in one send each use up a whole limit. Each blocking call
// (finding the proxy, every send with its wait for the answer, each round answering a proxy's
// challenge, each read of the body) is given only the time that is left, and the deadline is
// checked again after it; and the whole exchange runs on a thread of its own that the caller
// waits for only until the deadline (Exchange), as finding the proxy does: the download ends on
// time whatever a single call does.
//
// Certificates are checked against the system's trusted roots only; HttpsRequest::extraCaFile
// is not used here (test runs trust their CA in the test prefix's certificate store instead).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/system_libraries.h"
#include "platform/windows/win_util.h"
#include "platform/windows/winhttp_proxy.h"

namespace lumaret::platform {
namespace {

using Clock = win::DownloadClock;

constexpr DWORD kReadChunk = 64 * 1024;
constexpr INTERNET_PORT kHttpsPort = 443;
constexpr int kMaxProxyRounds = 3;

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h = nullptr) : h_(h) {}
  ~InternetHandle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::optional<unsigned> parseDecimal(std::string_view digits, unsigned max) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<unsigned> parsePort(std::string_view digits) {
  auto port = parseDecimal(digits, 65535);
  if (port && *port == 0) return std::nullopt;
  return port;
}

/// "host", "host:port", "[v6]" or "[v6]:port" split into a host (brackets removed) and a port.
bool splitHostPort(std::string_view text, std::string& host, std::optional<unsigned>& port) {
  port.reset();
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':') || !(port = parsePort(rest.substr(1)))) return false;
    return true;
  }
  std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    return static_cast<bool>(port = parsePort(text.substr(colon + 1)));
  }
  host = text;  // no port (or a bare IPv6 address)
  return !host.empty();
}

struct Target {
  std::string host;  ///< as written, brackets removed
  INTERNET_PORT port = kHttpsPort;
  std::string object;  ///< path and query exactly as written; "/" when absent
};

/// The URL was admitted by the download policy, so it is `https://host[:port]/path[?][#]`;
/// this only takes it apart for WinHTTP, which would otherwise parse it a second time.
std::optional<Target> splitUrl(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || lowerAscii(url.substr(0, sep)) != "https") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  Target t;
  std::optional<unsigned> port;
  if (!splitHostPort(authority, t.host, port)) return std::nullopt;
  if (port) t.port = static_cast<INTERNET_PORT>(*port);
  std::string_view target = end == std::string_view::npos ? "/" : rest.substr(end);
  if (target.starts_with('?')) t.object.push_back('/');
  // Bytes outside ASCII go out percent-encoded, as UTF-8: left raw, WinHTTP would convert them
  // through the ANSI code page. Everything else is sent exactly as written.
  for (char c : target) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      t.object += c;
    } else {
      t.object += '%';
      t.object += "0123456789ABCDEF"[byte >> 4];
      t.object += "0123456789ABCDEF"[byte & 0xf];
    }
  }
  return t;
}

struct CodeText {
  DWORD code;
  const char* text;
};

/// Readable texts for the failures a download meets. Wine passes some socket errors through
/// unchanged, so those are here too.
constexpr CodeText kErrorTexts[] = {
    {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
    {WSAETIMEDOUT, "the operation timed out"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name could not be resolved"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "could not connect to the server"},
    {WSAECONNREFUSED, "could not connect to the server"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "the connection was reset or ended"},
    {WSAECONNRESET, "the connection was reset or ended"},
    {WSAECONNABORTED, "the connection was reset or ended"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server's answer is invalid"},
    {ERROR_WINHTTP_INVALID_URL, "the URL is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the URL scheme is not supported"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR,
     "the secure connection failed (untrusted or unusable certificate)"},
    {ERROR_WINHTTP_SECURE_FAILURE, "the server certificate was refused"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "certificate is for another host name"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "certificate signed by an unknown authority"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "certificate has expired or is not yet valid"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "certificate is invalid"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "certificate has been revoked"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "the operation was cancelled"},
};

/// The details a secure-failure notification gives, most telling first.
constexpr CodeText kSecureFailureTexts[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate signed by an unknown authority"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate is for another host name"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate has expired or is not yet valid"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate has been revoked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate is invalid"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate is not meant for a server"},
};

/// Readable text for a WinHTTP failure, with the code for reference.
std::string describe(DWORD code, DWORD secureFlags) {
  std::string text;
  for (const CodeText& flag : kSecureFailureTexts) {
    if (text.empty() && (secureFlags & flag.code) != 0) text = flag.text;
  }
  for (const CodeText& known : kErrorTexts) {
    if (text.empty() && known.code == code) text = known.text;
  }
  if (text.empty()) text = win::systemText(code);
  return text + " (error " + std::to_string(code) + ")";
}

/// Collects the details of a refused certificate, which the error code alone does not tell.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr &&
      length >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
  }
}

HttpsOutcome failure(HttpsOutcome::Kind kind, std::string cause) {
  HttpsOutcome out;
  out.kind = kind;
  out.cause = std::move(cause);
  return out;
}

HttpsOutcome timedOut() {
  return failure(HttpsOutcome::Kind::kExchangeFailed, describe(ERROR_WINHTTP_TIMEOUT, 0));
}

HttpsOutcome bodyTimedOut(std::chrono::milliseconds limit) {
  return failure(HttpsOutcome::Kind::kReadFailed, "time limit of " + std::to_string(limit.count()) +
                                                      " ms reached while reading the body");
}

/// A read failure that still tells what the answer was and how much of its body was taken.
HttpsOutcome withTaken(HttpsOutcome failed, const HttpsOutcome& answer) {
  failed.status = answer.status;
  failed.contentRange = answer.contentRange;
  failed.bodyBytes = answer.bodyBytes;
  return failed;
}

/// Gives every phase of `handle` (a session or a request) only the time up to `deadline`.
bool limitPhases(HINTERNET handle, Clock::time_point deadline) {
  const int left = win::phaseTimeoutMs(deadline, Clock::now());
  if (!WinHttpSetTimeouts(handle, left, left, left, left)) return false;
  DWORD wait = static_cast<DWORD>(left);
  // The wait for the answer's headers has a limit of its own; not every WinHTTP has it.
  WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait));
  return true;
}

std::optional<std::wstring> queryText(HINTERNET request, DWORD info) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

/// The exchange itself, synchronous; `readingBody` is set once the answer's headers are in.
HttpsOutcome exchange(const HttpsRequest& request, Clock::time_point deadline,
                      volatile LONG& readingBody) {
  using Kind = HttpsOutcome::Kind;
  const std::int64_t readCap = std::max<std::int64_t>(request.readCap, 0);

  std::optional<Target> target = splitUrl(request.url);
  std::wstring host, object, url;
  if (!target || !win::toWide(target->host, host) || !win::toWide(target->object, object) ||
      !win::toWide(request.url, url)) {
    return failure(Kind::kExchangeFailed, "the URL is invalid");
  }
  auto proxy = win::chooseProxy(target->host, url, deadline);
  if (!proxy) return failure(Kind::kExchangeFailed, proxy.error().message());
  if (win::deadlinePassed(deadline, Clock::now())) return timedOut();
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    std::wstring line;
    if (!win::toWide(name + ": " + value + "\r\n", line)) {
      return failure(Kind::kExchangeFailed, "invalid request header");
    }
    headers += line;
  }
  headers += proxy->preemptiveHeader;

  DWORD secureFlags = 0;
  auto lastFailure = [&](Kind kind) {
    return failure(kind, describe(GetLastError(), secureFlags));
  };

  const bool direct = proxy->server.empty();
  InternetHandle session(WinHttpOpen(
      L"lumaret-updater", direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
      direct ? WINHTTP_NO_PROXY_NAME : proxy->server.c_str(),
      direct || proxy->bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy->bypass.c_str(), 0));
  if (!session) return lastFailure(Kind::kExchangeFailed);
  if (!limitPhases(session.get(), deadline)) return lastFailure(Kind::kExchangeFailed);
  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), target->port, 0));
  if (!connection) return lastFailure(Kind::kExchangeFailed);
  InternetHandle req(WinHttpOpenRequest(
      connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!req) return lastFailure(Kind::kExchangeFailed);

  // WinHTTP follows redirects unless told not to; this refusal is what keeps the download on
  // the admitted URL.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never))) {
    return lastFailure(Kind::kExchangeFailed);
  }
  // Cookies cannot outlive the call anyway (the session is fresh); disabling them is a second
  // guard and not every WinHTTP accepts it.
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof(noCookies));
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secureFlags);
  WinHttpSetOption(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
  WinHttpSetStatusCallback(req.get(), onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

  if (!direct) win::giveCredentialsUpFront(req.get(), *proxy);

  // A proxy's challenge (407) is answered by sending again with credentials set; a few rounds
  // at most (Negotiate and NTLM run their own legs inside one send), each given only what is
  // left of the time.
  DWORD status = 0;
  for (int round = 0;; ++round) {
    if (win::deadlinePassed(deadline, Clock::now())) return timedOut();
    if (!limitPhases(req.get(), deadline)) return lastFailure(Kind::kExchangeFailed);
    if (!WinHttpSendRequest(req.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(req.get(), nullptr)) {
      return lastFailure(Kind::kExchangeFailed);
    }
    if (win::deadlinePassed(deadline, Clock::now())) return timedOut();
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return lastFailure(Kind::kExchangeFailed);
    }
    if (status != HTTP_STATUS_PROXY_AUTH_REQ || direct || round == kMaxProxyRounds ||
        !win::answerProxyChallenge(req.get(), *proxy)) {
      break;
    }
  }

  HttpsOutcome out;
  out.kind = Kind::kAnswer;
  out.status = static_cast<int>(status);
  if (auto location = queryText(req.get(), WINHTTP_QUERY_LOCATION)) {
    out.location = win::fromWide(*location);
  }
  if (auto range = queryText(req.get(), WINHTTP_QUERY_CONTENT_RANGE)) {
    out.contentRange = win::fromWide(*range);
  }
  // Any other answer's body stays unread; closing the handles drops it.
  if (out.status != 200 && !(request.acceptPartial && out.status == 206)) return out;
  InterlockedExchange(&readingBody, 1);

  std::optional<std::uint64_t> announced;
  if (auto length = queryText(req.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
    std::string digits = win::fromWide(*length);
    if (!digits.empty() && digits.size() <= 19 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      announced = std::stoull(digits);
    }
  }

  // Room for the whole allowed body up front: a growing string would copy a 32 MiB package
  // several times and briefly hold two copies. Pages are only backed as they are written.
  if (!request.sink) out.body.reserve(static_cast<std::size_t>(readCap));
  std::vector<char> chunk;
  for (;;) {
    if (out.bodyBytes >= readCap) return out;  // the rest unread
    const auto now = Clock::now();
    if (win::deadlinePassed(deadline, now)) return withTaken(bodyTimedOut(request.timeout), out);
    DWORD wait = static_cast<DWORD>(win::phaseTimeoutMs(deadline, now));
    WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof(wait));
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(req.get(), &available)) {
      return withTaken(lastFailure(Kind::kReadFailed), out);
    }
    if (available == 0) break;
    const auto room = static_cast<std::uint64_t>(readCap - out.bodyBytes);
    const DWORD want = static_cast<DWORD>(
        std::min<std::uint64_t>({available, room, static_cast<std::uint64_t>(kReadChunk)}));
    chunk.resize(want);
    DWORD got = 0;
    if (!WinHttpReadData(req.get(), chunk.data(), want, &got)) {
      return withTaken(lastFailure(Kind::kReadFailed), out);
    }
    if (got == 0) break;
    if (request.sink) {
      if (!request.sink(out.status, out.contentRange ? *out.contentRange : std::string_view(),
                        std::string_view(chunk.data(), got))) {
        return withTaken(failure(Kind::kReadFailed, "stopped"), out);
      }
    } else {
      out.body.append(chunk.data(), got);
    }
    out.bodyBytes += got;
  }
  // A body that ends before its announced length was cut short, whatever WinHTTP made of it.
  if (announced && static_cast<std::uint64_t>(out.bodyBytes) < *announced) {
    return withTaken(
        failure(Kind::kReadFailed, "unexpected end of the body: " + std::to_string(out.bodyBytes) +
                                       " of " + std::to_string(*announced) + " bytes arrived"),
        out);
  }
  return out;
}

/// One exchange on a thread of its own. Owned by both sides; the last to let go frees it, so a
/// thread still inside WinHTTP after the caller gave up never touches freed memory.
struct Exchange {
  volatile LONG owners = 2;
  /// Held by the thread while it hands a piece to the caller's sink, and by the caller when it
  /// gives up: once `abandoned` is set no piece reaches a sink whose owner has returned.
  std::mutex sinkLock;
  bool abandoned = false;
  HttpsRequest request;
  Clock::time_point deadline;
  volatile LONG readingBody = 0;
  HttpsOutcome outcome;  ///< written by the thread before it ends; read only after seeing that
};

void letGo(Exchange* job) {
  if (InterlockedDecrement(&job->owners) == 0) delete job;
}

DWORD WINAPI runExchange(void* arg) {
  auto* job = static_cast<Exchange*>(arg);
  job->outcome = exchange(job->request, job->deadline, job->readingBody);
  letGo(job);
  return 0;
}

// After the deadline the exchange's own checks end it with the phase's text as soon as its call
// returns; the caller waits this much longer for that before giving up on the call.
constexpr std::chrono::milliseconds kGrace{250};
// How often a caller with an abandon question asks it while the exchange runs.
constexpr DWORD kAbandonPoll = 250;

}  // namespace

HttpsOutcome httpsGet(const HttpsRequest& request) {
  if (Status loaded = win::loadSystemLibrary(win::SystemLibrary::kWinHttp); !loaded) {
    return failure(HttpsOutcome::Kind::kExchangeFailed, loaded.error().message());
  }
  const auto deadline = Clock::now() + std::max(request.timeout, std::chrono::milliseconds(1));
  auto* job = new Exchange;
  job->request = request;
  job->deadline = deadline;
  if (request.sink) {
    job->request.sink = [job, &request](int status, std::string_view range,
                                        std::string_view piece) {
      std::lock_guard<std::mutex> hold(job->sinkLock);
      return !job->abandoned && request.sink(status, range, piece);
    };
  }
  HANDLE thread = CreateThread(nullptr, 0, runExchange, job, 0, nullptr);
  if (thread == nullptr) {
    // No thread: the exchange runs here, bounded by its checks between calls only.
    HttpsOutcome out = exchange(request, deadline, job->readingBody);
    delete job;  // the thread never started: this side is the only owner
    return out;
  }
  // A call still blocked past the deadline is left to end on its own: WinHTTP cannot stop a
  // synchronous call from outside on every version (closing the handle does not end it under
  // every implementation). Ending the process does not wait for it.
  // With an abandon question the wait goes in slices of kAbandonPoll, asking it after each.
  DWORD waited = WAIT_TIMEOUT;
  bool abandoned = false;
  for (;;) {
    DWORD left = static_cast<DWORD>(win::phaseTimeoutMs(deadline + kGrace, Clock::now()));
    if (request.abandon) left = std::min<DWORD>(left, kAbandonPoll);
    waited = WaitForSingleObject(thread, left);
    if (waited != WAIT_TIMEOUT || !request.abandon) break;
    if (request.abandon()) {
      abandoned = true;
      break;
    }
    if (win::deadlinePassed(deadline + kGrace, Clock::now())) break;
  }
  CloseHandle(thread);
  {
    std::lock_guard<std::mutex> hold(job->sinkLock);
    job->abandoned = true;
  }
  HttpsOutcome out;
  if (abandoned) {
    out = failure(HttpsOutcome::Kind::kExchangeFailed, std::string(kAbandonedCause));
  } else if (waited == WAIT_OBJECT_0) {
    out = std::move(job->outcome);
  } else {
    out = InterlockedCompareExchange(&job->readingBody, 0, 0) != 0 ? bodyTimedOut(request.timeout)
                                                                   : timedOut();
  }
  letGo(job);
  return out;
}

}  // namespace lumaret::platform
