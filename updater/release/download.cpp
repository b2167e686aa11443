#include "release/download.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "core/texts.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// Decodes one UTF-8 sequence at `text[i]`; returns the code point and its length, or -1 and 1
/// for a byte that does not start a valid, shortest-form sequence of a scalar value.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::int32_t rune = 0;
  std::int32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    rune = b0 & 0x1f;
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    rune = b0 & 0x0f;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > text.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b & 0x3f);
  }
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return {-1, 1};
  return {rune, len};
}

/// Printable in the sense of the quoting: letters, marks, numbers, punctuation, symbols and
/// the ASCII space. Without a full character database this leaves out exactly the classes that
/// matter in a hostile header: control and format characters, every space and separator but
/// U+0020, private use, noncharacters and the planes with nothing assigned.
bool isPrintable(std::int32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
  if (r < 0x0600) return true;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061c || r == 0x06dd || r == 0x070f || r == 0x0890 ||
      r == 0x0891 || r == 0x08e2 || r == 0x1680 || r == 0x180e) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000) {
    return false;
  }
  if ((r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfdd0 && r <= 0xfdef) || r == 0xfeff ||
      (r >= 0xfff0 && r <= 0xfffb) || (r & 0xfffe) == 0xfffe) {
    return false;
  }
  if (r == 0x110bd || r == 0x110cd || (r >= 0x13430 && r <= 0x1343f) ||
      (r >= 0x1bca0 && r <= 0x1bca3) || (r >= 0x1d173 && r <= 0x1d17a)) {
    return false;
  }
  if (r >= 0x40000 && r <= 0xdffff) return false;                         // nothing assigned
  if (r >= 0xe0000 && r <= 0xe0fff) return r >= 0xe0100 && r <= 0xe01ef;  // tags vs selectors
  if (r >= 0xf0000) return false;                                         // private use planes
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xf];
}

/// `text` in double quotes: backslash before '"' and '\', C escapes for the usual control
/// characters, \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other
/// characters that are not printable.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, len] = decodeRune(text, i);
    if (rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrintable(rune)) {
      out.append(text.substr(i, len));
    } else {
      constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
      constexpr std::string_view kControlLetters = "abfnrtv";
      if (std::size_t k = rune < 0x20 ? kControls.find(static_cast<char>(rune)) : kControls.npos;
          k != kControls.npos) {
        out += '\\';
        out += kControlLetters[k];
      } else if (rune < 0x20 || rune == 0x7f) {
        out += "\\x";
        appendHex(out, static_cast<std::uint32_t>(rune), 2);
      } else if (rune < 0x10000) {
        out += "\\u";
        appendHex(out, static_cast<std::uint32_t>(rune), 4);
      } else {
        out += "\\U";
        appendHex(out, static_cast<std::uint32_t>(rune), 8);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

DownloadSettings& installedSettings() {
  static DownloadSettings settings;
  return settings;
}

}  // namespace

std::string quoteUrlError(std::string_view url, std::string_view cause) {
  std::string out = "Get ";
  out += quote(url);
  out += ": ";
  out += cause;
  return out;
}

Result<std::string> getBytes(const DownloadSettings& settings, std::string_view url,
                             std::int64_t max) {
  if (!urlAdmitted(url, settings.releaseHost)) return fail(text::kUrlNotOfficial);

  platform::HttpsRequest request;
  request.url = std::string(url);
  request.headers = {{"Cache-Control", "no-cache"}};
  request.timeout = settings.timeout;
  // One byte beyond the limit tells "too large" from "exactly the limit".
  if (max < 0) {
    request.readCap = 0;
  } else if (max == std::numeric_limits<std::int64_t>::max()) {
    request.readCap = max;
  } else {
    request.readCap = max + 1;
  }
  request.extraCaFile = settings.extraCaFile;
  request.abandon = settings.abandon;

  platform::HttpsOutcome outcome = platform::httpsGet(request);
  switch (outcome.kind) {
    case platform::HttpsOutcome::Kind::kExchangeFailed:
      return fail(quoteUrlError(url, outcome.cause));
    case platform::HttpsOutcome::Kind::kReadFailed:
      return fail(std::move(outcome.cause));
    case platform::HttpsOutcome::Kind::kAnswer:
      break;
  }
  // An empty Location is no Location: such an answer is judged by its status like any other.
  if (isRedirectStatus(outcome.status) && outcome.location && !outcome.location->empty()) {
    return fail(quoteUrlError(*outcome.location, text::kRedirectRefused));
  }
  if (outcome.status != 200) {
    return fail(formatMessage(text::kHttpStatusFormat, {std::to_string(outcome.status)}));
  }
  if (static_cast<std::int64_t>(outcome.body.size()) > max) return fail(text::kDownloadTooLarge);
  return std::move(outcome.body);
}

void setDownloadSettings(DownloadSettings settings) { installedSettings() = std::move(settings); }

const DownloadSettings& downloadSettings() { return installedSettings(); }

Fetcher& fetch() {
  static Fetcher fetcher = [](std::string_view url, std::int64_t max) {
    return getBytes(downloadSettings(), url, max);
  };
  return fetcher;
}

}  // namespace lumaret
