// readFrame on arbitrary input through a reader that hands out short reads, then the Response
// encoding of what was read. Input layout: byte 0 selects the framing (even: the rest is the
// raw standard input, header included; odd: the rest is a body and a matching header is put in
// front, so the decoder is reached on every run), byte 1 the largest read (1-256 bytes).
// Checks besides memory errors:
//   - a frame is never read past its declared length, and a refused length reads no body;
//   - an accepted request's backup is empty or exactly one well-formed JSON value, and is the
//     raw text of the body's member as it stands;
//   - every Response, whatever bytes its texts hold, encodes to compact JSON that reads back
//     with the same texts (invalid UTF-8 as U+FFFD), and sendTo frames it with its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"
#include "host/frame.h"
#include "protocol/messages.h"

namespace {

using lumaret::Response;

[[noreturn]] void fault() { __builtin_trap(); }

std::uint32_t littleEndian(std::string_view four) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(four[i]);
  return n;
}

/// The Response must survive the way to the extension with its texts intact.
void roundTrip(const Response& response) {
  std::string header;
  std::string body;
  int writes = 0;
  lumaret::sendTo([&](std::string_view bytes) { (writes++ == 0 ? header : body).assign(bytes); },
                  response);
  if (writes != 2 || header.size() != 4 || littleEndian(header) != body.size()) fault();
  if (body != lumaret::encodeResponse(response)) fault();

  auto v = lumaret::json::parse(body);
  if (!v || !v->is_object()) fault();
  auto text = [&](const char* name, const std::string& field) {
    const bool present = v->contains(name);
    if (field.empty() != !present) fault();
    if (present && (*v)[name].get<std::string>() != lumaret::toValidUtf8(field)) fault();
  };
  if (!v->contains("state") ||
      (*v)["state"].get<std::string>() != lumaret::toValidUtf8(response.state)) {
    fault();
  }
  text("error", response.error);
  text("root", response.root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool withHeader = (data[0] & 1) != 0;
  const std::size_t chunk = std::size_t{data[1]} + 1;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (withHeader) {
    const auto n = static_cast<std::uint32_t>(input.size());
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    input.insert(0, header);
  }

  std::size_t pos = 0;
  auto result = lumaret::readFrame([&](char* buffer, std::size_t want) {
    const std::size_t n = std::min({want, chunk, input.size() - pos});
    std::memcpy(buffer, input.data() + pos, n);
    pos += n;
    return lumaret::Result<std::size_t>(n);
  });

  if (input.size() >= 4) {
    const std::uint32_t length = littleEndian(std::string_view(input).substr(0, 4));
    if (pos > 4 + std::size_t{length}) fault();  // read past the frame
    if ((length == 0 || length > lumaret::kMaxFrameBytes) && pos != 4) fault();
  }

  Response response;
  if (result) {
    const std::string backup(result->backup());
    if (!backup.empty()) {
      if (!lumaret::json::validate(backup)) fault();
      if (input.find(backup, 4) == std::string::npos) fault();
    }
    response.state = result->action;
    response.error = backup;
    response.root = result->action + backup;
  } else {
    if (result.error().message().empty()) fault();
    response.state = "error";
    response.error = result.error().message();
  }
  response.revision = static_cast<std::int64_t>(size) - 100;
  roundTrip(response);
  return 0;
}
