// SHA-256 and Ed25519 verification (libgcrypt, initialised lazily on first use so that
// requests that never hash or verify pay nothing at start-up).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

/// The 32-byte digest.
std::string sha256(std::string_view bytes);
/// 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
/// SHA-256 over bytes that arrive in pieces (a download as it is written to disk). Uses the
/// library where it can, the portable code otherwise; the digest equals sha256() of the whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  /// 64 lowercase hexadecimal digits of everything given so far; ends the stream.
  std::string finishHex();

 private:
  void* library_ = nullptr;  ///< the library's digest handle, when the library is usable
  std::uint32_t state_[8];
  unsigned char block_[64];
  std::size_t blockUsed_ = 0;
  std::uint64_t length_ = 0;
};

/// Pure Ed25519 (RFC 8032, no pre-hash, no context). False for a key that is not 32 bytes or a
/// signature that is not 64 bytes.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);
/// Why no signature can be checked (the library is missing or too old: every signature would
/// be refused); nullopt when they can. Starts the library, as a check would.
std::optional<std::string> signatureCheckUnavailable();

}  // namespace lumaret
