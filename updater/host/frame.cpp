// Native-messaging framing: one request in, any number of Response frames out.
#include "host/frame.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

inline constexpr std::size_t kHeaderBytes = 4;

/// The body buffer starts at this size and doubles as bytes arrive, so a length that the input
/// does not back with data costs no more memory than the data that did arrive.
inline constexpr std::size_t kInitialBodyBytes = 64 * 1024;

/// Reads into `buffer` until it is full or the input ends, through a reader that may deliver
/// fewer bytes than asked for. Returns how many bytes arrived.
Result<std::size_t> readUpTo(const ReadFn& read, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = read(buffer + done, size - done);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    // A reader that claims more than it was asked for is broken; never run past the buffer.
    if (*got > size - done) return fail("read: the reader returned more bytes than requested");
    done += *got;
  }
  return done;
}

/// End of input before the first expected byte is "EOF", after some of them "unexpected EOF".
Failure endOfInput(std::size_t arrived) { return fail(arrived == 0 ? "EOF" : "unexpected EOF"); }

/// Reads exactly `length` body bytes. Every allocation is exact (a vector's reserve), so the
/// largest body takes its own size in memory, not the next power of two.
Result<std::vector<char>> readBody(const ReadFn& read, std::size_t length) {
  std::vector<char> body;
  while (body.size() < length) {
    const std::size_t have = body.size();
    const std::size_t step = std::min(length - have, std::max(have, kInitialBodyBytes));
    body.reserve(have + step);
    body.resize(have + step);
    auto got = readUpTo(read, body.data() + have, step);
    if (!got) return fail(got.error());
    if (*got < step) return endOfInput(have + *got);
  }
  return body;
}

/// Fills `request` from the body: the whole body is one JSON value; an object names the fields
/// (case-insensitively, later members win, a null action leaves the field as it is); null
/// leaves everything empty; any other kind of value is a decoding error.
Status decodeRequest(std::string_view body, Request& request) {
  auto onMember = [&request](const json::RawMember& m) -> Status {
    if (json::namesMatch(m.name, "action")) {
      if (m.raw == "null") return ok();
      if (m.raw.empty() || m.raw.front() != '"') {
        return fail("request: the member \"action\" is not a string");
      }
      auto text = json::decodeString(m.raw);
      if (!text) return fail(text.error());
      request.action = std::move(*text);
    } else if (json::namesMatch(m.name, "backup")) {
      // Carried as the exact bytes sent, a null included; never parsed or re-encoded here.
      request.backup.assign(m.raw);
    }
    return ok();
  };
  auto kind = json::scanObject(body, onMember);
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case json::Kind::kObject:
    case json::Kind::kNull:
      return ok();
    default:
      return fail("request: the body is not a JSON object");
  }
}

}  // namespace

Result<Request> readFrame(const ReadFn& read) {
  std::array<unsigned char, kHeaderBytes> header{};
  auto got = readUpTo(read, reinterpret_cast<char*>(header.data()), header.size());
  if (!got) return fail(got.error());
  if (*got < header.size()) return endOfInput(*got);
  const std::uint32_t length = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                               (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  // Checked before anything is allocated or read: the body stays unread.
  if (length == 0 || length > kMaxFrameBytes) return fail(text::kFrameTooLarge);

  auto body = readBody(read, length);
  if (!body) return fail(body.error());

  Request request;
  const std::string_view text(body->data(), body->size());
  if (auto st = decodeRequest(text, request); !st) return fail(st.error());
  return request;
}

void sendTo(const WriteFn& write, const Response& response) {
  const std::string body = encodeResponse(response);
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<char, kHeaderBytes> header = {
      static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
      static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  write(std::string_view(header.data(), header.size()));
  write(body);
}

void send(const Response& response) {
  // A failed write means the reader went away; the request still runs to its end.
  sendTo([](std::string_view bytes) { (void)platform::writeStdout(bytes); }, response);
}

void emit(const Response& response) { send(response); }

}  // namespace lumaret
