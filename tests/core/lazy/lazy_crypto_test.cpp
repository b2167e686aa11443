// Runs in its own process: nothing may have touched the crypto library before these tests.
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/gcrypt_functions.h"
#include "core/json.h"
#include "core/path.h"

namespace lumaret {
namespace {

bool libraryInitialised() {
  const GcryptFunctions& g = gcrypt();
  EXPECT_TRUE(g.usable()) << g.failure;
  return g.usable() && g.control(GCRYCTL_ANY_INITIALIZATION_P) != 0;
}

TEST(LazyCrypto, InitialisedOnFirstUseOnly) {
  // Work that does not hash leaves the library alone.
  ASSERT_TRUE(json::parse(R"({"action":"status"})"));
  ASSERT_TRUE(decodeBase64("QUJD"));
  (void)joinPath("a", "b");
  // Wrong lengths are refused before the library is needed.
  EXPECT_FALSE(ed25519Verify("short", "m", "sig"));
  EXPECT_FALSE(libraryInitialised());

  // Short messages (a folder's path, hashed for its lock on every request) are hashed without it.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string(4096, 'a')),
            "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a");
  EXPECT_FALSE(libraryInitialised());

  EXPECT_EQ(sha256Hex(std::string(4097, 'a')),
            "4e369b5618643c3abddd027b650bfa54810be3b418028a7c9d82299a59d008e8");
  EXPECT_TRUE(libraryInitialised());
  EXPECT_NE(gcrypt().control(GCRYCTL_INITIALIZATION_FINISHED_P), 0);
}

}  // namespace
}  // namespace lumaret
