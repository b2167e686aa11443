/*
 * Makes Ed25519 private keys, derives their public keys and signs feed payloads, calling libgcrypt
 * through the function table that gcrypt() returns. Inside the program a private key is its raw
 * 32-byte seed, and a key file holds that seed as base64. generateSeed and publicKeyOf initialise
 * the library before they use it; sign relies on its call to publicKeyOf for that. Library objects
 * go into owning pointers as soon as they are returned, so error paths release them too. signFeed
 * joins the payload and the signatures of one or more seeds in a JSON envelope.
 */
#include "publish_keys.h"

#include <memory>

#include "core/encoding.h"
#include "core/gcrypt_functions.h"
#include "core/json.h"
#include "release/feed.h"

namespace lumaret::publish {
namespace {

// unique_ptr calls its deleter only for a pointer that is not null, so a failed lookup releases
// nothing.
struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcrypt().sexpRelease(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

struct MpiDeleter {
  void operator()(gcry_mpi_t m) const { gcrypt().mpiRelease(m); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiDeleter>;

struct EcContextDeleter {
  void operator()(gcry_ctx_t c) const { gcrypt().ctxRelease(c); }
};
using EcContext = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, EcContextDeleter>;

/// libgcrypt must be initialised once per process before use. The updater's own crypto code may
/// have done it already in the same process (tests link both), so only the first caller does.
Status initGcrypt() {
  const GcryptFunctions& g = gcrypt();
  if (!g.usable()) return fail(g.failure);
  // Initialisation finished earlier in this process is left as it is, with whatever settings it
  // was given.
  if (g.control(GCRYCTL_INITIALIZATION_FINISHED_P)) return ok();
  // This call also sets up the library's internals, so it comes before the settings below. A null
  // result means that the library is older than the version asked for.
  if (g.checkVersion(kGcryptOldestVersion) == nullptr) {
    return fail(std::string("the cryptography library is older than ") + kGcryptOldestVersion);
  }
  // Secure memory would need mlock rights and only prints warnings without them; the seed
  // passes through ordinary strings anyway, so it would protect nothing here.
  g.control(GCRYCTL_DISABLE_SECMEM, 0);
  // From here on the test at the top of this function succeeds, and later calls return there.
  g.control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return ok();
}

Error gcryptError(std::string_view what, gcry_error_t err) {
  return Error(std::string(what) + ": " + gcrypt().strerror(err));
}

/// The bytes of token `name`'s first value inside `sexp`, left-padded with zeros to `width`
/// (libgcrypt may hand back a plain MPI, which drops leading zero bytes).
Result<std::string> tokenBytes(gcry_sexp_t sexp, const char* name, std::size_t width) {
  Sexp token(gcrypt().sexpFindToken(sexp, name, 0));
  if (!token) return fail(std::string("libgcrypt result lacks \"") + name + "\"");
  std::size_t length = 0;
  const char* data = gcrypt().sexpNthData(token.get(), 1, &length);
  // A value longer than width must stop here, because width - length below is unsigned and would
  // wrap to a huge count.
  if (data == nullptr || length > width) {
    return fail(std::string("libgcrypt result has a malformed \"") + name + "\"");
  }
  // With width 32 and a value of 31 bytes, one zero byte goes in front. The data belongs to token,
  // so it is copied before token is released.
  std::string bytes(width - length, '\0');
  bytes.append(data, length);
  return bytes;
}

Status checkSeed(std::string_view seed) {
  if (seed.size() != kSeedBytes) return fail("an Ed25519 private key is 32 bytes");
  return ok();
}

}  // namespace

Result<std::string> generateSeed() {
  if (auto ready = initGcrypt(); !ready) return fail(ready.error());
  gcry_sexp_t raw = nullptr;
  gcry_error_t err =
      gcrypt().sexpBuild(&raw, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))");
  if (err) return fail(gcryptError("build key parameters", err));
  // params now owns the object, so raw is free to receive the next result; the same pattern
  // repeats below.
  Sexp params(raw);
  err = gcrypt().pkGenkey(&raw, params.get());
  if (err) return fail(gcryptError("generate key", err));
  Sexp keyPair(raw);
  Sexp privateKey(gcrypt().sexpFindToken(keyPair.get(), "private-key", 0));
  if (!privateKey) return fail("libgcrypt result lacks a private key");
  // With the eddsa flag, d is the 32-byte seed itself and not the scalar hashed from it, so it can
  // be stored and loaded again as it is.
  return tokenBytes(privateKey.get(), "d", kSeedBytes);
}

Result<std::string> publicKeyOf(std::string_view seed) {
  if (auto s = checkSeed(seed); !s) return fail(s.error());
  if (auto ready = initGcrypt(); !ready) return fail(ready.error());
  gcry_sexp_t raw = nullptr;
  gcry_error_t err =
      gcrypt().sexpBuild(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                         static_cast<int>(seed.size()), seed.data());
  if (err) return fail(gcryptError("build private key", err));
  Sexp key(raw);
  gcry_ctx_t rawContext = nullptr;
  err = gcrypt().mpiEcNew(&rawContext, key.get(), nullptr);
  if (err) return fail(gcryptError("load private key", err));
  EcContext context(rawContext);
  // "q@eddsa" is the public point in the RFC 8032 encoding, derived from d when absent.
  Mpi q(gcrypt().mpiEcGetMpi("q@eddsa", context.get(), 1));
  if (!q) return fail("libgcrypt could not derive the public key");
  unsigned int bits = 0;
  const void* data = gcrypt().mpiGetOpaque(q.get(), &bits);
  // The length is given in bits: a 32-byte key must report 256.
  if (data == nullptr || bits != kPublicKeyBytes * 8) {
    return fail("libgcrypt derived a public key of unexpected length");
  }
  return std::string(static_cast<const char*>(data), kPublicKeyBytes);
}

// publicKeyOf comes first for three reasons: it checks the seed's length, initialises the library
// and supplies the q that the key expression below includes.
Result<std::string> sign(std::string_view seed, std::string_view message) {
  auto publicKey = publicKeyOf(seed);
  if (!publicKey) return fail(publicKey.error());
  gcry_sexp_t raw = nullptr;
  gcry_error_t err = gcrypt().sexpBuild(
      &raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
      static_cast<int>(publicKey->size()), publicKey->data(), static_cast<int>(seed.size()),
      seed.data());
  if (err) return fail(gcryptError("build private key", err));
  Sexp key(raw);
  // Pure Ed25519: the message itself goes in; SHA-512 is the algorithm's own hash, not a
  // pre-hash of the message.
  err = gcrypt().sexpBuild(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                           static_cast<int>(message.size()), message.data());
  if (err) return fail(gcryptError("build message", err));
  Sexp data(raw);
  err = gcrypt().pkSign(&raw, data.get(), key.get());
  if (err) return fail(gcryptError("sign", err));
  Sexp signature(raw);
  // A signature is r followed by s, each half of kSignatureBytes. Without the padding in
  // tokenBytes, a leading zero byte lost from either half would shift or shorten the joined
  // result.
  auto r = tokenBytes(signature.get(), "r", kSignatureBytes / 2);
  if (!r) return fail(r.error());
  auto s = tokenBytes(signature.get(), "s", kSignatureBytes / 2);
  if (!s) return fail(s.error());
  return *r + *s;
}

Result<std::string> signFeed(std::string_view seed, std::string_view payload) {
  const std::string one(seed);
  return signFeed(std::span<const std::string>(&one, 1), payload);
}

Result<std::string> signFeed(std::span<const std::string> seeds, std::string_view payload) {
  if (seeds.empty()) return fail("no signing key");
  json::Value envelope = json::Value::object();
  envelope["payload"] = encodeBase64(payload);
  json::Value others = json::Value::array();
  json::Value keyIds = json::Value::array();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // The signature covers the raw payload bytes, not the base64 text stored in the envelope.
    auto signature = sign(seeds[i], payload);
    if (!signature) return fail(signature.error());
    auto publicKey = publicKeyOf(seeds[i]);
    if (!publicKey) return fail(publicKey.error());
    // Key ids keep the order of the seeds. With three seeds, key_ids[0] belongs to "signature",
    // and key_ids[1] and key_ids[2] to the first and second entry of "signatures".
    keyIds.push_back(feedKeyId(encodeBase64(*publicKey)));
    if (i == 0) {
      envelope["signature"] = encodeBase64(*signature);
    } else {
      others.push_back(encodeBase64(*signature));
    }
  }
  // With a single seed the "signatures" member is left out instead of written as an empty list.
  if (!others.empty()) envelope["signatures"] = std::move(others);
  envelope["key_ids"] = std::move(keyIds);
  return json::encode(envelope, /*indented=*/true);
}

// 32 bytes make 44 base64 characters (11 groups of 4), and the line feed brings the file to 45
// bytes.
std::string encodeKeyFile(std::string_view seed) { return encodeBase64(seed) + "\n"; }

Result<std::string> decodeKeyFile(std::string_view text) {
  auto seed = decodeBase64(text);
  if (!seed) return fail(Error::wrap("private key file is not base64: %w", seed.error()));
  // Valid base64 can still decode to another length, which is refused here before the seed reaches
  // the library.
  if (auto s = checkSeed(*seed); !s) return fail(s.error());
  return *seed;
}

}  // namespace lumaret::publish
