// Publisher-side Ed25519: key generation, the public key of a private key, and signing of feed
// payloads. The updater itself only verifies; signing lives here so that no private-key code
// ships in the program.
//
// Portable (libgcrypt and the core encodings only): tests on every platform link this to make
// signed feeds at test time.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret::publish {

/// Length of an Ed25519 private key (the RFC 8032 seed) and of a public key.
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

/// A new random private key (32-byte seed) from libgcrypt's strong random source.
Result<std::string> generateSeed();

/// The 32-byte public key that belongs to `seed`.
Result<std::string> publicKeyOf(std::string_view seed);

/// Pure Ed25519 (no pre-hash, no context) signature of `message`: 64 bytes.
Result<std::string> sign(std::string_view seed, std::string_view message);

/// The signed feed file for `payload`, signed exactly as given (no normalisation):
/// {"payload": base64, "signature": base64, "key_ids": [id]}, indented by two spaces, no final
/// line feed.
Result<std::string> signFeed(std::string_view seed, std::string_view payload);
/// The same signed by several keys: "signature" by the first (the one that programs built
/// before "signatures" existed can trust), then "signatures" by the others, in order. Both
/// forms carry "key_ids": the feedKeyId of each signature's key, in the same order.
Result<std::string> signFeed(std::span<const std::string> seeds, std::string_view payload);

/// Private-key file form: the seed as 44 characters of standard base64 and a line feed.
std::string encodeKeyFile(std::string_view seed);
/// Reads the key-file form back; line ends are ignored, anything but 32 bytes is an error.
Result<std::string> decodeKeyFile(std::string_view text);

}  // namespace lumaret::publish
