// Native-messaging framing: a 4-byte little-endian length and that many bytes of JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "protocol/messages.h"

namespace lumaret {

inline constexpr std::uint32_t kMaxFrameBytes = 33'554'432;

struct Request {
  std::string action;
  std::string backup;  ///< raw JSON text of the "backup" member, empty when absent
};

/// Reads exactly one frame through `read` (which returns 0 at end of input) and decodes it.
using ReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
Result<Request> readFrame(const ReadFn& read);

/// Writes one Response frame to standard output (length, then body); failures are ignored.
void send(const Response& response);

}  // namespace lumaret
