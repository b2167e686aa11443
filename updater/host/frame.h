// Native-messaging framing: a 4-byte little-endian length and that many bytes of JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/messages.h"

namespace lumaret {

/// Largest request body accepted (32 MiB): the request carries the user-data backup.
inline constexpr std::uint32_t kMaxFrameBytes = 33'554'432;

struct Request {
  std::string action;  ///< empty when absent or null
  /// The "progress" member when it is a string ("bytes" asks for byte progress frames); empty
  /// when absent or of another kind, which asks for nothing.
  std::string progress;
  /// Raw JSON text of the "backup" member, empty when absent. A view into the request's own
  /// storage: valid while the Request lives.
  std::string_view backup() const {
    return std::string_view(backupStore_).substr(backupOffset_, backupSize_);
  }

  /// Keeps `backup`, which lies inside `body`, either as its own copy or, when it is most of
  /// the body (the usual case: a request is little more than its user data), by taking over
  /// the body's buffer whole. The largest backup is then held once and never moved.
  void keepBackup(std::string& body, std::string_view backup);

 private:
  std::string backupStore_;
  std::size_t backupOffset_ = 0;
  std::size_t backupSize_ = 0;
};

/// Reads exactly one frame through `read` (which returns 0 at end of input) and decodes it.
/// End of input before the first byte of the header or of the body is "EOF", inside either
/// "unexpected EOF". A length of 0 or above kMaxFrameBytes is refused with the 32 MB text before
/// anything else is read or allocated. The body must be one JSON value: an object (members
/// named case-insensitively, others ignored, `backup` kept as its exact raw text) or null;
/// anything else is a decoding error. Short reads are retried until the frame is complete.
using ReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
Result<Request> readFrame(const ReadFn& read);

/// Receives the bytes of one write; failures are the writer's own business.
using WriteFn = std::function<void(std::string_view bytes)>;
/// Encodes `response` compactly and hands it to `write` in exactly two calls: the 4-byte
/// little-endian length, then the body.
void sendTo(const WriteFn& write, const Response& response);

/// Writes one Response frame to standard output (length, then body, two writes); failures are
/// ignored and never end the process, so an update goes on when nobody reads its progress.
void send(const Response& response);

/// The progress callback of host mode: exactly one frame per call, in call order.
void emit(const Response& response);

}  // namespace lumaret
