// The revocations a verified feed leaves in the state directory, read back by every program that
// verifies a feed there.
#include "selfupdate/feed_trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "support/feed_signing.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

using testing::FeedKey;
using testing::makeFeedKey;
using testing::signedFeed;

std::string payload(const std::vector<std::string>& revoked) {
  auto v = *json::parse(testing::releasePayload(3, "1.2.0", "https://release.test/extensions/l.zip",
                                                std::string(64, 'a'), 10));
  if (!revoked.empty()) v["revoked_keys"] = revoked;
  return json::encode(v, true);
}

class FeedTrust : public ::testing::Test {
 protected:
  std::string recordPath(const FeedKey& key) const {
    return dir.join(std::string(kRevokedKeyPrefix) + feedKeyId(key.publicKeyBase64));
  }

  testing::TempDir dir;
  const FeedKey k1 = makeFeedKey(), k2 = makeFeedKey();
  const std::vector<std::string> both{k1.publicKeyBase64, k2.publicKeyBase64};
};

TEST_F(FeedTrust, ARevocationIsRecordedOnDiskAndRefusesTheLeakedKeyFromThenOn) {
  // The leaked key's feed is taken while nothing is recorded.
  const std::string leakedOffer = signedFeed(k1, payload({}));
  ASSERT_TRUE(verifyFeedRecorded(leakedOffer, both, dir.path()));

  auto revoking =
      verifyFeedRecorded(signedFeed(k2, payload({k1.publicKeyBase64})), both, dir.path());
  ASSERT_TRUE(revoking) << revoking.error().message();
  EXPECT_EQ(revoking->signers, std::vector<std::string>{k2.publicKeyBase64});
  EXPECT_EQ(platform::readFile(recordPath(k1)).value(), k1.publicKeyBase64 + "\n");

  // From then on, for this program and for any other that verifies feeds here (an installer
  // that trusts K1 alone included).
  for (const std::vector<std::string>& trusted :
       {both, std::vector<std::string>{k1.publicKeyBase64}}) {
    auto refused = verifyFeedRecorded(leakedOffer, trusted, dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), text::kSignatureInvalid);
  }
  auto overlap = verifyFeedRecorded(signedFeed({k1, k2}, payload({})), both, dir.path());
  ASSERT_TRUE(overlap);
  EXPECT_EQ(overlap->signers, std::vector<std::string>{k2.publicKeyBase64});
}

TEST_F(FeedTrust, ALeakedKeyCannotRevokeTheKeyThatReplacesIt) {
  // K1 signs a revocation of K2: the feed is K1's to sign, but nothing is recorded, and K2's
  // later revocation of K1 still holds.
  auto attack = verifyFeedRecorded(signedFeed(k1, payload({k2.publicKeyBase64})), both, dir.path());
  ASSERT_TRUE(attack) << attack.error().message();
  EXPECT_TRUE(attack->revocations.empty());
  EXPECT_FALSE(platform::fileKind(recordPath(k2), false));
  ASSERT_TRUE(verifyFeedRecorded(signedFeed(k2, payload({k1.publicKeyBase64})), both, dir.path()));
  EXPECT_EQ(recordedRevocations(dir.path()).value(), std::vector<std::string>{k1.publicKeyBase64});
}

TEST_F(FeedTrust, ARecordThatCannotBeReadRefusesEveryFeed) {
  ASSERT_TRUE(platform::makeDirs(recordPath(k1), 0700));  // no file can be read there
  auto r = verifyFeedRecorded(signedFeed(k2, payload({})), both, dir.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), text::kSignatureInvalid);
  // A folder that does not exist yet records nothing and refuses nothing.
  EXPECT_TRUE(verifyFeedRecorded(signedFeed(k2, payload({})), both, dir.join("none")));
}

}  // namespace
}  // namespace lumaret
