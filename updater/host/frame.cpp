// Native-messaging framing: one request in, any number of Response frames out.
#include "host/frame.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

inline constexpr std::size_t kHeaderBytes = 4;
/// The part of a body read before its whole announced length is allocated.
inline constexpr std::size_t kFirstBodyBytes = 64 * 1024;
/// From this size on the body buffer asks for large pages (a big backup of user data).
inline constexpr std::size_t kLargeBodyBytes = 4 * 1024 * 1024;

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

/// A string of `size` bytes whose content is left for the caller to write (no clearing pass).
std::string uninitialised(std::size_t size) {
  std::string out;
  // The operation returns `size` itself: libstdc++ 12 hands it the grown capacity instead.
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  return out;
}

/// Reads exactly `length` body bytes. The first kFirstBodyBytes go into a buffer of their own,
/// so a length that the input does not back with data costs no more than that; only then is
/// one uncleared buffer of the whole length allocated, so a 32 MiB body is neither copied
/// while it grows nor written twice.
Result<std::string> readBody(const ReadFn& read, std::size_t length) {
  const std::size_t first = std::min(length, kFirstBodyBytes);
  std::string body = uninitialised(first);
  auto got = readUpTo(read, body.data(), first);
  if (!got) return fail(got.error());
  if (*got < first) return endOfInput(*got);
  if (length == first) return body;

  std::string whole = uninitialised(length);
  if (length >= kLargeBodyBytes) platform::preferLargePages(whole.data(), length);
  std::copy_n(body.data(), first, whole.data());
  got = readUpTo(read, whole.data() + first, length - first);
  if (!got) return fail(got.error());
  if (*got < length - first) return endOfInput(first + *got);
  return whole;
}

/// Fills `request` from the body: the whole body is one JSON value; an object names the fields
/// (case-insensitively, later members win, a null action leaves the field as it is); null
/// leaves everything empty; any other kind of value is a decoding error.
/// The backup's raw text is located, not copied, while the body is scanned; see keepBackup.
Status decodeRequest(std::string_view body, Request& request, std::string_view& backup) {
  auto onMember = [&](const json::RawMember& m) -> Status {
    if (json::namesMatch(m.name, "action")) {
      if (m.raw == "null") return ok();
      if (m.raw.empty() || m.raw.front() != '"') {
        return fail("request: the member \"action\" is not a string");
      }
      auto text = json::decodeString(m.raw);
      if (!text) return fail(text.error());
      request.action = std::move(*text);
    } else if (json::namesMatch(m.name, "progress")) {
      // Only a string asks for anything; every other value is an older or unknown caller's and
      // leaves the frames as they were.
      if (m.raw.empty() || m.raw.front() != '"') return ok();
      auto text = json::decodeString(m.raw);
      if (!text) return fail(text.error());
      request.progress = std::move(*text);
    } else if (json::namesMatch(m.name, "backup")) {
      // Carried as the exact bytes sent, a null included; never parsed or re-encoded here.
      backup = m.raw;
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

void Request::keepBackup(std::string& body, std::string_view backup) {
  if (backup.size() < body.size() / 2) {
    backupStore_ = std::string(backup);
    backupOffset_ = 0;
  } else {
    // Cutting the body down to the backup would move up to 32 MiB; an offset costs nothing.
    backupOffset_ = static_cast<std::size_t>(backup.data() - body.data());
    backupStore_ = std::move(body);
  }
  backupSize_ = backup.size();
}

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
  std::string_view backup;
  if (auto st = decodeRequest(*body, request, backup); !st) return fail(st.error());
  if (!backup.empty()) request.keepBackup(*body, backup);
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
