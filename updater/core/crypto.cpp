// SHA-256 and Ed25519 verification through libgcrypt. The library is initialised on the first
// call only: most requests never hash, and its start-up (self-tests, entropy setup) is not free.
#include "core/crypto.h"

#include <gcrypt.h>

#include "core/encoding.h"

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
  ~Sexp() { gcry_sexp_release(s_); }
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

void ensureInitialised() {
  // Function-local static: initialised once, on first use.
  static const bool initialised = [] {
    gcry_check_version(nullptr);
    // Only public data is handled (digests of files, signature checks), so no secure memory.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)initialised;
}

}  // namespace

std::string sha256(std::string_view bytes) {
  ensureInitialised();
  std::string digest(kSha256Bytes, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::string sha256Hex(std::string_view bytes) { return encodeHex(sha256(bytes)); }

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  if (!canonicalPoint(publicKey) || !canonicalPoint(signature.substr(0, 32)) ||
      !scalarInRange(signature.substr(32))) {
    return false;
  }
  ensureInitialised();
  Sexp key;
  Sexp sig;
  Sexp data;
  if (gcry_sexp_build(key.out(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(sig.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))",
                      static_cast<int>(kEd25519KeyBytes), signature.data(),
                      static_cast<int>(kEd25519KeyBytes),
                      signature.data() + kEd25519KeyBytes) != 0) {
    return false;
  }
  // %b takes an int length; messages here are at most a few MiB (the feed is capped at 1 MiB).
  if (message.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  if (gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace lumaret
