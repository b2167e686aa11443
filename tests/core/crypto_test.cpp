#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"

namespace lumaret {
namespace {

std::string bytes(std::string_view hex) {
  auto r = decodeHex(hex);
  EXPECT_TRUE(r) << hex;
  return r ? *r : std::string();
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256("abc"),
            bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// Lengths around the padding boundaries (one or two final blocks) and around the size where
// hashing moves from the built-in transform to the library; digests from another implementation.
TEST(Sha256, PaddingAndImplementationBoundaries) {
  struct Case {
    std::size_t length;
    const char* digest;
  };
  const Case cases[] = {
      {55, "81afe5b788dc2ce138ff83d9b20164db75a94d75d2b2432eea4a0ef605088c72"},
      {56, "2aba54f0ac632420a2b502431408866e40e1d5e430df4cd822642c78ab2eb9c1"},
      {63, "733d3d4ee79ee67145bf73da13588f6f235d37414fc64b14a2f00f1762792f5e"},
      {64, "79322907b3e9d013d7dc2c2f256674dbf733045cde01df3539271c6f5605feb8"},
      {65, "d85c007c6eb440f085afa2b84f6f2bce4658b240e9f62cb1364bf0485a57e720"},
      {119, "6c87eedf096b345de205b702e5223b73b447a3207791ded3ea007ba15ed6736e"},
      {120, "42500cf6a1e3936d6b9e0bcfe296d654b63255e525487d3634d0b15fde591c4d"},
      {4095, "2a37c9cecea9397e269f15d981dfee1856c524402a5a9c2e5c363f0fdc164bce"},
      {4096, "d010f6d76d0eb4dce5d5b5b34014a8a157ec4380a66c24d7d455a9bf652db14a"},
      {4097, "4ef3d8e05f2e1e9b2da79d218f7a74e538198d77bbb81c6c8c4464b4d4db2f4b"},
      {10000, "c16a10b2b5b0322c2b2746c094125be2e50d92f9a1b34f500c0344217fd09cdd"},
  };
  for (const Case& c : cases) {
    std::string message(c.length, '\0');
    for (std::size_t i = 0; i < c.length; ++i)
      message[i] = static_cast<char>((i * 7 + c.length) % 256);
    EXPECT_EQ(sha256Hex(message), c.digest) << c.length;
    // The same bytes in pieces, as a download hashes them on the way to disk.
    for (std::size_t piece : {1, 63, 64, 65, 1000}) {
      Sha256Stream stream;
      for (std::size_t at = 0; at < message.size(); at += piece) {
        stream.update(std::string_view(message).substr(at, piece));
      }
      EXPECT_EQ(stream.finishHex(), c.digest) << c.length << " in pieces of " << piece;
    }
  }
}

struct Vector {
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsVerify) {
  for (const Vector& v : kRfc8032) {
    EXPECT_TRUE(ed25519Verify(bytes(v.publicKey), bytes(v.message), bytes(v.signature)))
        << v.publicKey;
  }
}

TEST(Ed25519, AnyChangeFails) {
  const Vector& v = kRfc8032[2];
  const std::string key = bytes(v.publicKey);
  const std::string message = bytes(v.message);
  const std::string signature = bytes(v.signature);
  for (std::size_t bit : {0u, 7u, 200u, 255u, 256u, 300u, 511u}) {
    std::string flipped = signature;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(ed25519Verify(key, message, flipped)) << "signature bit " << bit;
  }
  for (std::size_t bit : {0u, 100u, 254u}) {
    std::string flipped = key;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(ed25519Verify(flipped, message, signature)) << "key bit " << bit;
  }
  std::string changed = message;
  changed[1] = static_cast<char>(changed[1] ^ 1);
  EXPECT_FALSE(ed25519Verify(key, changed, signature));
  EXPECT_FALSE(ed25519Verify(key, message + "x", signature));
  EXPECT_FALSE(ed25519Verify(key, "", signature));
  // Another vector's key and signature do not cross over.
  EXPECT_FALSE(ed25519Verify(bytes(kRfc8032[1].publicKey), message, signature));
}

// The same signature with L added to its scalar S verifies in the bare library; RFC 8032
// refuses S >= L, and so must the program, or signatures could be altered and stay valid.
TEST(Ed25519, NonCanonicalEncodingsFail) {
  const Vector& v = kRfc8032[0];
  const std::string key = bytes(v.publicKey);
  const std::string signature = bytes(v.signature);
  const std::string order =
      bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string malleated = signature;
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int sum = static_cast<unsigned char>(signature[32 + i]) + static_cast<unsigned char>(order[i]) +
              carry;
    malleated[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0);
  EXPECT_FALSE(ed25519Verify(key, "", malleated));
  EXPECT_FALSE(ed25519Verify(key, "", signature.substr(0, 32) + order));  // S == L

  // y = p + 1 encodes the same value as y = 1 (the neutral element) but is not canonical.
  std::string overP = bytes("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(ed25519Verify(overP, "", signature));
  EXPECT_FALSE(ed25519Verify(key, "", overP + signature.substr(32)));
}

TEST(Ed25519, WrongLengthsFail) {
  const Vector& v = kRfc8032[1];
  const std::string key = bytes(v.publicKey);
  const std::string message = bytes(v.message);
  const std::string signature = bytes(v.signature);
  EXPECT_FALSE(ed25519Verify(key.substr(0, 31), message, signature));
  EXPECT_FALSE(ed25519Verify(key + '\0', message, signature));
  EXPECT_FALSE(ed25519Verify("", message, signature));
  EXPECT_FALSE(ed25519Verify(key, message, signature.substr(0, 63)));
  EXPECT_FALSE(ed25519Verify(key, message, signature + '\0'));
  EXPECT_FALSE(ed25519Verify(key, message, ""));
  // 32 bytes that are not a point on the curve, and an all-zero signature.
  EXPECT_FALSE(ed25519Verify(std::string(32, '\xff'), message, signature));
  EXPECT_FALSE(ed25519Verify(key, message, std::string(64, '\0')));
}

}  // namespace
}  // namespace lumaret
