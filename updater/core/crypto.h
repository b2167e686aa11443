// SHA-256 and Ed25519 verification (libgcrypt, initialised lazily on first use so that
// requests that never hash or verify pay nothing at start-up).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

/// The 32-byte digest.
std::string sha256(std::string_view bytes);
/// 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
/// Pure Ed25519 (RFC 8032, no pre-hash, no context). False for a key that is not 32 bytes or a
/// signature that is not 64 bytes.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);
/// Why no signature can be checked (the library is missing or too old: every signature would
/// be refused); nullopt when they can. Starts the library, as a check would.
std::optional<std::string> signatureCheckUnavailable();

}  // namespace lumaret
