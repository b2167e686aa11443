// Native-messaging framing: one request in, any number of Response frames out.
#include "host/frame.h"

#include <array>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

inline constexpr std::size_t kHeaderBytes = 4;

/// Fills `buffer` completely through `read`, which may deliver fewer bytes than asked for.
/// End of input before the first byte is "EOF", after some bytes "unexpected EOF".
Status readExactly(const ReadFn& read, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = read(buffer + done, size - done);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(done == 0 ? "EOF" : "unexpected EOF");
    // A reader that claims more than it was asked for is broken; never run past the buffer.
    if (*got > size - done) return fail("read: reader returned more bytes than requested");
    done += *got;
  }
  return ok();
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
  if (auto st = readExactly(read, reinterpret_cast<char*>(header.data()), header.size()); !st) {
    return fail(st.error());
  }
  const std::uint32_t length = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                               (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  // Checked before anything is allocated or read: the body stays unread.
  if (length == 0 || length > kMaxFrameBytes) return fail(text::kFrameTooLarge);

  std::string body(length, '\0');
  if (auto st = readExactly(read, body.data(), body.size()); !st) return fail(st.error());

  Request request;
  if (auto st = decodeRequest(body, request); !st) return fail(st.error());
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
