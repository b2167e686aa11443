// SHA-256 and Ed25519 verification through libgcrypt. The library is initialised on the first
// call only: most requests never hash, and its start-up (self-tests, entropy setup) is not free.
// Short messages are hashed here instead (see sha256): every request hashes its folder's path
// for the lock name, and the library's start-up costs far more than such a hash.
//
// Where the library cannot be used (on POSIX it is the system's, which may be missing or too
// old), hashes come from the portable code here and every signature is refused.
#include "core/crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/encoding.h"
#include "core/gcrypt_functions.h"

namespace lumaret {
namespace {

constexpr std::size_t kSha256Bytes = 32;
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// Owns one S-expression.
class Sexp {
 public:
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() {
    if (s_ != nullptr) gcrypt().sexpRelease(s_);
  }
  gcry_sexp_t* out() { return &s_; }
  gcry_sexp_t get() const { return s_; }

 private:
  gcry_sexp_t s_ = nullptr;
};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr unsigned char kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 requires S < L. The library accepts S + L as well, which would let anyone turn a
// valid signature into a second valid one, so the range is checked here.
bool scalarInRange(std::string_view s) {
  for (int i = 31; i >= 0; --i) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte != kGroupOrder[i]) return byte < kGroupOrder[i];
  }
  return false;  // equal to L
}

// A point encoding is canonical when its y coordinate (the low 255 bits) is below
// p = 2^255 - 19; RFC 8032 refuses the 19 encodings at or above p.
bool canonicalPoint(std::string_view point) {
  if ((static_cast<unsigned char>(point[31]) & 0x7F) != 0x7F) return true;
  for (int i = 30; i >= 1; --i) {
    if (static_cast<unsigned char>(point[i]) != 0xFF) return true;
  }
  return static_cast<unsigned char>(point[0]) < 0xED;
}

/// Messages up to this size are hashed by portableSha256; longer ones (packages) by the library,
/// whose hardware-accelerated transform is several times faster.
constexpr std::size_t kShortMessageBytes = 4096;

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

/// One 64-byte block into the state (FIPS 180-4, section 6.2.2).
void compress(std::array<std::uint32_t, 8>& state, const unsigned char* block) {
  std::array<std::uint32_t, 64> w{};
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = state;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                             kRoundConstants[i] + w[i];
    const std::uint32_t t2 =
        (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<std::uint32_t, 8> add = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) state[i] += add[i];
}

/// SHA-256 without the library: for messages of at most kShortMessageBytes, and for every message
/// where the library cannot be used.
std::string portableSha256(std::string_view bytes) {
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::size_t done = 0;
  for (; bytes.size() - done >= 64; done += 64) {
    compress(state, reinterpret_cast<const unsigned char*>(bytes.data() + done));
  }
  // The tail, the 0x80 marker and the big-endian bit length fill one or two final blocks.
  unsigned char tail[128] = {};
  const std::size_t rest = bytes.size() - done;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = static_cast<unsigned char>(bytes[done + i]);
  tail[rest] = 0x80;
  const std::size_t tailBytes = rest + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tailBytes - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state, tail);
  if (tailBytes == 128) compress(state, tail + 64);

  std::string digest(kSha256Bytes, '\0');
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<char>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

/// True once the library is initialised and usable; false for good when it cannot be.
bool ensureInitialised() {
  // Function-local static: initialised once, on first use.
  static const bool usable = [] {
    const GcryptFunctions& g = gcrypt();
    if (!g.usable() || g.checkVersion(kGcryptOldestVersion) == nullptr) return false;
    // Only public data is handled (digests of files, signature checks), so no secure memory.
    g.control(GCRYCTL_DISABLE_SECMEM, 0);
    g.control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return usable;
}

}  // namespace

std::string sha256(std::string_view bytes) {
  if (bytes.size() <= kShortMessageBytes || !ensureInitialised()) return portableSha256(bytes);
  std::string digest(kSha256Bytes, '\0');
  gcrypt().mdHashBuffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::string sha256Hex(std::string_view bytes) { return encodeHex(sha256(bytes)); }

namespace {
constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
}  // namespace

Sha256Stream::Sha256Stream() {
  for (int i = 0; i < 8; ++i) state_[i] = kInitialState[i];
  if (ensureInitialised()) {
    gcry_md_hd_t handle = nullptr;
    if (gcrypt().mdOpen(&handle, GCRY_MD_SHA256, 0) == 0) library_ = handle;
  }
}

Sha256Stream::~Sha256Stream() {
  if (library_ != nullptr) gcrypt().mdClose(static_cast<gcry_md_hd_t>(library_));
}

void Sha256Stream::update(std::string_view bytes) {
  if (library_ != nullptr) {
    gcrypt().mdWrite(static_cast<gcry_md_hd_t>(library_), bytes.data(), bytes.size());
    return;
  }
  std::array<std::uint32_t, 8> state;
  for (int i = 0; i < 8; ++i) state[i] = state_[i];
  length_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), sizeof block_ - blockUsed_);
    for (std::size_t i = 0; i < take; ++i)
      block_[blockUsed_ + i] = static_cast<unsigned char>(bytes[i]);
    blockUsed_ += take;
    bytes.remove_prefix(take);
    if (blockUsed_ == sizeof block_) {
      compress(state, block_);
      blockUsed_ = 0;
    }
  }
  for (int i = 0; i < 8; ++i) state_[i] = state[i];
}

std::string Sha256Stream::finishHex() {
  std::string digest(kSha256Bytes, '\0');
  if (library_ != nullptr) {
    const unsigned char* out = gcrypt().mdRead(static_cast<gcry_md_hd_t>(library_), GCRY_MD_SHA256);
    for (std::size_t i = 0; i < kSha256Bytes; ++i) digest[i] = static_cast<char>(out[i]);
    return encodeHex(digest);
  }
  std::array<std::uint32_t, 8> state;
  for (int i = 0; i < 8; ++i) state[i] = state_[i];
  unsigned char tail[128] = {};
  for (std::size_t i = 0; i < blockUsed_; ++i) tail[i] = block_[i];
  tail[blockUsed_] = 0x80;
  const std::size_t tailBytes = blockUsed_ + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = length_ * 8;
  for (int i = 0; i < 8; ++i) tail[tailBytes - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state, tail);
  if (tailBytes == 128) compress(state, tail + 64);
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<char>(state[i / 4] >> (24 - 8 * (i % 4)));
  return encodeHex(digest);
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  if (!canonicalPoint(publicKey) || !canonicalPoint(signature.substr(0, 32)) ||
      !scalarInRange(signature.substr(32))) {
    return false;
  }
  if (!ensureInitialised()) return false;
  const GcryptFunctions& g = gcrypt();
  Sexp key;
  Sexp sig;
  Sexp data;
  if (g.sexpBuild(key.out(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                  static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return false;
  }
  if (g.sexpBuild(sig.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))",
                  static_cast<int>(kEd25519KeyBytes), signature.data(),
                  static_cast<int>(kEd25519KeyBytes), signature.data() + kEd25519KeyBytes) != 0) {
    return false;
  }
  // %b takes an int length; messages here are at most a few MiB (the feed is capped at 1 MiB).
  if (message.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  if (g.sexpBuild(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                  static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  return g.pkVerify(sig.get(), data.get(), key.get()) == 0;
}

std::optional<std::string> signatureCheckUnavailable() {
  if (ensureInitialised()) return std::nullopt;
  const GcryptFunctions& g = gcrypt();
  if (!g.usable()) return g.failure;
  return std::string("the cryptography library is older than ") + kGcryptOldestVersion;
}

}  // namespace lumaret
