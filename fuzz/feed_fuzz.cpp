// verifyFeed on arbitrary bytes against a fixed key, and newerVersion on the same bytes split in
// two. The key is the RFC 8032 test key 1, whose private half is public, so the seed corpus can
// hold feeds with valid signatures and the fuzzer reaches the Release reader and the rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/messages.h"
#include "release/feed.h"

namespace {

constexpr std::string_view kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

void checkVersions(std::string_view a, std::string_view b) {
  bool ab = lumaret::newerVersion(a, b);
  bool ba = lumaret::newerVersion(b, a);
  // Two readable versions are always ordered one way or the other.
  if (lumaret::newerVersion(a, a) && lumaret::newerVersion(b, b) && !ab && !ba) {
    __builtin_trap();
  }
  // Unreadable on either side is false in both directions.
  if (ab != ba && !(lumaret::newerVersion(a, a) && lumaret::newerVersion(b, b))) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto release = lumaret::verifyFeed(input, kPublicKey);
  if (release) {
    // An accepted Release must survive the way to the extension.
    lumaret::Response response{.state = "available", .release = *release};
    if (lumaret::encodeResponse(response).empty()) __builtin_trap();
    if (release->revision <= 0 || release->size <= 0 || release->size > lumaret::kMaxPackageBytes) {
      __builtin_trap();
    }
  }

  // Versions: the text before the first NUL against the text after it, or else the two halves.
  std::size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    checkVersions(input.substr(0, nul), input.substr(nul + 1));
  } else {
    checkVersions(input.substr(0, size / 2), input.substr(size / 2));
  }
  return 0;
}
