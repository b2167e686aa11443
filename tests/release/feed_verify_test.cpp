// verifyFeed on feeds signed at test time: envelope decoding, signature, acceptance rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/texts.h"
#include "release/feed.h"
#include "support/feed_signing.h"

namespace lumaret {
namespace {

using testing::FeedKey;
using testing::makeFeedKey;
using testing::signedFeed;

// Signs feeds with keys generated during the run and checks what verifyFeed and verifyFeedTrusting
// make of them. Tests start from validRelease, alter it, and pass the encoded text through
// signedFeed, or through envelope when the payload and signature must be set separately. The error
// text shows which stage refused: kSignatureInvalid or kSignedByUnknownKey for the signature,
// kReleaseInvalid for a signed release that breaks the rules, and other texts for input that
// cannot be decoded. The later tests use several keys per feed, key identifiers and revocation,
// and compare with a reader that knows only a single signature.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// It has 64 characters like kDigest, so its length is right and only the letter g can cause the
// refusal.
const std::string kNonHexDigest =
    "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Returns a new object on each call, so a test may alter it freely. It must stay acceptable as it
// stands: the rule cases change one member each and blame the outcome on that member.
json::Value validRelease() {
  json::Value v = json::Value::object();
  v["schema"] = 1;
  v["channel"] = "offline";
  v["version"] = "2.4.0";
  v["revision"] = 12;
  v["url"] = "https://release.test/lumaret-2.4.0.zip";
  v["sha256"] = kDigest;
  v["size"] = 4096;
  v["notes"] = json::Value::array({"修复同步问题"});
  return v;
}

// Takes both texts as they are, without encoding them, so that a test can pass broken base64. It
// writes no key identifiers, so a signature that fails here is reported as invalid and not as made
// by an unknown key.
std::string envelope(std::string_view payload, std::string_view signature) {
  json::Value v = json::Value::object();
  v["payload"] = std::string(payload);
  v["signature"] = std::string(signature);
  return json::encode(v, false);
}

class VerifyFeed : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so all its tests share one key pair.
  // None may change it, which is why they reach it through the const accessor.
  static void SetUpTestSuite() { key_ = makeFeedKey(); }
  static const FeedKey& key() { return key_; }

  // Signs and verifies with the same key, so a refusal comes from the content of the payload and
  // not from the signature.
  Result<Release> verifySigned(std::string_view payload) {
    return verifyFeed(signedFeed(key(), payload), key().publicKeyBase64);
  }

 private:
  // Private, so the test classes derived from this fixture can only read it through key().
  static inline FeedKey key_;
};

TEST_F(VerifyFeed, AcceptsASignedValidRelease) {
  auto release = verifySigned(json::encode(validRelease(), true));
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(release->schema, 1);
  EXPECT_EQ(release->channel, "offline");
  EXPECT_EQ(release->version, "2.4.0");
  EXPECT_EQ(release->revision, 12);
  EXPECT_EQ(release->url, "https://release.test/lumaret-2.4.0.zip");
  EXPECT_EQ(release->sha256, kDigest);
  EXPECT_EQ(release->size, 4096);
  EXPECT_EQ(release->notes, std::vector<std::string>{"修复同步问题"});
}

TEST_F(VerifyFeed, SignatureCoversThePayloadBytesNotItsMeaning) {
  std::string compact = json::encode(validRelease(), false);
  std::string indented = json::encode(validRelease(), true);
  auto signedCompact = json::parse(signedFeed(key(), compact));
  ASSERT_TRUE(signedCompact);
  // This signature was made over the compact text and is now paired with two payloads.
  std::string signature = (*signedCompact)["signature"];

  // The control: the compact bytes pass, which shows that the rebuilt envelope is sound and that
  // the next refusal is due to the changed bytes alone.
  EXPECT_TRUE(verifyFeed(envelope(encodeBase64(compact), signature), key().publicKeyBase64));
  // The members and values are the same and only the white space differs, yet the signature no
  // longer fits.
  auto reencoded = verifyFeed(envelope(encodeBase64(indented), signature), key().publicKeyBase64);
  ASSERT_FALSE(reencoded);
  EXPECT_EQ(reencoded.error().message(), text::kSignatureInvalid);
}

TEST_F(VerifyFeed, RefusesAnotherKeyAndBadKeys) {
  std::string feed = signedFeed(key(), json::encode(validRelease(), true));
  FeedKey other = makeFeedKey();
  std::string rawKey = *decodeBase64(key().publicKeyBase64);
  // Another key: the feed names its key, which this program was never given. A key of its own
  // that cannot be read makes nothing certain: the signature text.
  auto another = verifyFeed(feed, other.publicKeyBase64);
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().message(), text::kSignedByUnknownKey);
  // In turn: no key text, 31 bytes, 33 bytes, and a text of the usual 44 characters whose last one
  // is not in the base64 alphabet.
  for (const std::string& publicKey :
       {std::string(), encodeBase64(rawKey.substr(0, 31)), encodeBase64(rawKey + "x"),
        key().publicKeyBase64.substr(0, 43) + "!"}) {
    auto r = verifyFeed(feed, publicKey);
    ASSERT_FALSE(r) << publicKey;
    EXPECT_EQ(r.error().message(), text::kSignatureInvalid) << publicKey;
  }
  // The key text may carry line breaks like the feed's base64 texts.
  std::string wrapped = key().publicKeyBase64;
  // The break goes into the middle of the text, so trimming the ends would not be enough to read
  // the key.
  wrapped.insert(20, "\r\n");
  EXPECT_TRUE(verifyFeed(feed, wrapped));
}

TEST_F(VerifyFeed, SignatureOfWrongLengthOrTamperedFails) {
  std::string payload = json::encode(validRelease(), true);
  auto parsed = json::parse(signedFeed(key(), payload));
  ASSERT_TRUE(parsed);
  std::string signature = *decodeBase64((*parsed)["signature"].get<std::string>());
  std::string flipped = signature;
  // Only one bit changes and the length stays at 64 bytes, so this case gets past a length check
  // and has to fail in the verification itself.
  flipped[10] ^= 0x01;
  // The signatures are 63, 65, 64 and 0 bytes long. All are valid base64 once encoded, so the
  // refusal is about the signature and not a decoding error.
  for (const std::string& sig :
       {signature.substr(0, 63), signature + '\0', flipped, std::string()}) {
    auto r = verifyFeed(envelope(encodeBase64(payload), encodeBase64(sig)), key().publicKeyBase64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text::kSignatureInvalid);
  }
}

TEST_F(VerifyFeed, EnvelopeDecoding) {
  // An empty object or null is an envelope with empty texts: the signature check refuses it.
  for (const char* feed : {"{}", "null", R"({"other":1,"payload":null})"}) {
    auto r = verifyFeed(feed, key().publicKeyBase64);
    ASSERT_FALSE(r) << feed;
    EXPECT_EQ(r.error().message(), text::kSignatureInvalid) << feed;
  }
  // Anything that is not an object of the envelope's form is the JSON reader's error.
  for (const char* feed :
       {"", "[]", "\"x\"", "{", R"({"payload":1})", R"({"signature":[]})", "{} {}"}) {
    auto r = verifyFeed(feed, key().publicKeyBase64);
    ASSERT_FALSE(r) << feed;
    // The reader's wording is not fixed here, only that it is neither of the two verdicts on a
    // feed that could be decoded.
    EXPECT_NE(r.error().message(), text::kSignatureInvalid) << feed;
    EXPECT_NE(r.error().message(), text::kReleaseInvalid) << feed;
  }
}

TEST_F(VerifyFeed, MemberNamesOfTheEnvelopeIgnoreCase) {
  std::string payload = json::encode(validRelease(), true);
  auto parsed = json::parse(signedFeed(key(), payload));
  ASSERT_TRUE(parsed);
  // The new object holds nothing but the two renamed members, so the feed can only verify if both
  // are found regardless of case.
  json::Value v = json::Value::object();
  v["PAYLOAD"] = (*parsed)["payload"];
  v["Signature"] = (*parsed)["signature"];
  EXPECT_TRUE(verifyFeed(json::encode(v, false), key().publicKeyBase64));
}

TEST_F(VerifyFeed, Base64ErrorsAreTheDecodersAndLineBreaksAreSkipped) {
  std::string payload = json::encode(validRelease(), true);
  auto parsed = json::parse(signedFeed(key(), payload));
  ASSERT_TRUE(parsed);
  std::string payload64 = (*parsed)["payload"];
  std::string signature64 = (*parsed)["signature"];

  // The expected text is taken from the decoder itself, so rewording its message does not break
  // this test. QUJD is valid base64 for ABC, and the asterisk after it is what the decoder
  // refuses.
  auto expected = decodeBase64("QUJD*");
  ASSERT_FALSE(expected);
  auto badPayload = verifyFeed(envelope("QUJD*", signature64), key().publicKeyBase64);
  ASSERT_FALSE(badPayload);
  EXPECT_EQ(badPayload.error().message(), expected.error().message());

  auto badSignature = verifyFeed(envelope(payload64, "QUJD*"), key().publicKeyBase64);
  ASSERT_FALSE(badSignature);
  EXPECT_EQ(badSignature.error().message(), expected.error().message());

  // A 64-byte signature encodes to 88 characters ending in two equals signs. Cutting it to 86
  // removes just the padding: all the data is still there, but the decoder must insist on the
  // complete form.
  auto badPadding =
      verifyFeed(envelope(payload64, signature64.substr(0, 86)), key().publicKeyBase64);
  ASSERT_FALSE(badPadding);
  EXPECT_NE(badPadding.error().message(), text::kSignatureInvalid);

  std::string wrapped = payload64;
  // Breaks the text into lines of 76 characters. Each insertion adds two characters, so the next
  // break is 78 further on: after 76 comes 154, which is 76 characters past the new line's start
  // at 78.
  for (std::size_t i = 76; i < wrapped.size(); i += 78) wrapped.insert(i, "\r\n");
  EXPECT_TRUE(verifyFeed(envelope(wrapped, signature64 + "\n"), key().publicKeyBase64));
}

TEST_F(VerifyFeed, SignedPayloadThatIsNotAReleaseIsADecodingError) {
  for (const char* payload :
       {"not json", "[]", R"({"revision":"12"})", R"({"size":1.5})", R"({"notes":[1]})"}) {
    // The signature is valid for each of these texts, so verification passes and the error must
    // come from decoding the release.
    auto r = verifySigned(payload);
    ASSERT_FALSE(r) << payload;
    EXPECT_NE(r.error().message(), text::kSignatureInvalid) << payload;
    EXPECT_NE(r.error().message(), text::kReleaseInvalid) << payload;
  }
  // null decodes to a fresh Release, which the rules refuse.
  auto fresh = verifySigned("null");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), text::kReleaseInvalid);
}

// The change is applied in place to a fresh valid release, and the name only labels failures.
struct RuleCase {
  const char* name;
  std::function<void(json::Value&)> change;
  bool accepted;
};

TEST_F(VerifyFeed, AcceptanceRulesAtTheirBoundaries) {
  // The largest size accepted is 33,554,432, which is 32 * 1024 * 1024, and one byte more is
  // refused. The digest is tried with 65 and 66 digits because an odd count cannot form whole
  // bytes, while 66 digits decode cleanly to 33 bytes and must fail on length. The accepted rows
  // matter as much: a foreign URL, a missing version and an unknown member all pass, so a caller
  // of verifyFeed must not take its success as a check of the URL or version.
  const RuleCase cases[] = {
      {"schema 2", [](json::Value& v) { v["schema"] = 2; }, false},
      {"schema 0", [](json::Value& v) { v["schema"] = 0; }, false},
      {"schema absent", [](json::Value& v) { v.erase("schema"); }, false},
      {"channel Offline", [](json::Value& v) { v["channel"] = "Offline"; }, false},
      {"channel with space", [](json::Value& v) { v["channel"] = "offline "; }, false},
      {"revision 0", [](json::Value& v) { v["revision"] = 0; }, false},
      {"revision -1", [](json::Value& v) { v["revision"] = -1; }, false},
      {"revision null", [](json::Value& v) { v["revision"] = nullptr; }, false},
      {"revision 1", [](json::Value& v) { v["revision"] = 1; }, true},
      {"size 0", [](json::Value& v) { v["size"] = 0; }, false},
      {"size 1", [](json::Value& v) { v["size"] = 1; }, true},
      {"size 33554432", [](json::Value& v) { v["size"] = 33'554'432; }, true},
      {"size 33554433", [](json::Value& v) { v["size"] = 33'554'433; }, false},
      {"sha256 63 digits", [](json::Value& v) { v["sha256"] = kDigest.substr(1); }, false},
      {"sha256 65 digits", [](json::Value& v) { v["sha256"] = kDigest + "a"; }, false},
      {"sha256 66 digits", [](json::Value& v) { v["sha256"] = kDigest + "ab"; }, false},
      {"sha256 non-hex", [](json::Value& v) { v["sha256"] = kNonHexDigest; }, false},
      {"sha256 empty", [](json::Value& v) { v["sha256"] = ""; }, false},
      {"sha256 capitals",
       [](json::Value& v) {
         v["sha256"] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
       },
       true},
      {"notes empty", [](json::Value& v) { v["notes"] = json::Value::array(); }, false},
      {"notes absent", [](json::Value& v) { v.erase("notes"); }, false},
      {"notes null", [](json::Value& v) { v["notes"] = nullptr; }, false},
      {"one empty note", [](json::Value& v) { v["notes"] = json::Value::array({""}); }, true},
      {"url elsewhere", [](json::Value& v) { v["url"] = "http://elsewhere.test/x"; }, true},
      {"version absent", [](json::Value& v) { v.erase("version"); }, true},
      {"extra member",
       [](json::Value& v) {
         v["extra"] = json::Value::array({1, 2});
       },
       true},
  };
  for (const RuleCase& c : cases) {
    // Built anew for each row, so that one row's change cannot leak into the next.
    json::Value v = validRelease();
    c.change(v);
    auto r = verifySigned(json::encode(v, true));
    if (c.accepted) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), text::kReleaseInvalid) << c.name;
    }
  }
}

TEST_F(VerifyFeed, MemberNamesOfTheReleaseIgnoreCase) {
  for (const char* name : {"Revision", "REVISION"}) {
    json::Value v = validRelease();
    // The lower-case member has to go first, or the object would hold two spellings of the same
    // name. The new value 31 differs from the baseline's 12, so it can only have come from the
    // renamed member.
    v.erase("revision");
    v[name] = 31;
    auto r = verifySigned(json::encode(v, true));
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->revision, 31) << name;
  }
}

// ---- Several keys ------------------------------------------------------------------------------

/// What programs built before "signatures" existed do with a feed: read "payload" and
/// "signature" only, and verify that one signature against their one key.
bool acceptedByOneSignatureReader(const std::string& feed, const FeedKey& key) {
  auto v = json::parse(feed);
  std::string payload64, signature64;
  // Reads two members and looks at nothing else, neither the list of further signatures nor the
  // key identifiers.
  if (!v || !json::readString(*v, "payload", payload64) ||
      !json::readString(*v, "signature", signature64)) {
    return false;
  }
  auto payload = decodeBase64(payload64);
  auto signature = decodeBase64(signature64);
  auto publicKey = decodeBase64(key.publicKeyBase64);
  // The results are tested before they are dereferenced, and the short circuit keeps that order.
  // The release rules are not applied, so true means only that the signature fits the payload.
  return payload && signature && publicKey && ed25519Verify(*publicKey, *payload, *signature);
}

TEST(SeveralKeys, EachSetOfTrustedKeysVerifiesTheFeedsSignedByOneOfItsKeys) {
  const FeedKey k1 = makeFeedKey(), k2 = makeFeedKey(), k3 = makeFeedKey();
  const std::string payload = json::encode(validRelease(), true);
  struct Case {
    const char* what;
    std::string feed;
    // The first four are the verdicts of verifyFeed when it is given those keys. The last is the
    // verdict of the one-signature reader holding K1.
    bool byK1, byK2, byK1K2, byK3, oneSignatureReaderWithK1;
  };
  // The order of the signers matters only to the one-signature reader. signedFeed puts the first
  // signer's signature where that reader looks, so "K1 then K2" satisfies a K1 holder while "K2
  // then K1" does not. verifyFeed accepts both orders with either key.
  const std::vector<Case> cases = {
      {"K1", signedFeed(k1, payload), true, false, true, false, true},
      {"K1 then K2", signedFeed({k1, k2}, payload), true, true, true, false, true},
      {"K2 then K1", signedFeed({k2, k1}, payload), true, true, true, false, false},
      {"K2", signedFeed(k2, payload), false, true, true, false, false},
      {"K3, untrusted", signedFeed({k3, k3}, payload), false, false, false, true, false},
  };
  for (const Case& c : cases) {
    // Besides returning the verdict, this checks the wording of each refusal, so every false in
    // the table also asserts the text for an unknown key.
    auto with = [&](std::vector<std::string> keys) {
      auto r = verifyFeed(c.feed, keys);
      // Every signature here is valid and names its key: a refusal means none is known.
      if (!r) {
        EXPECT_EQ(r.error().message(), text::kSignedByUnknownKey) << c.what;
      }
      return r.has_value();
    };
    EXPECT_EQ(with({k1.publicKeyBase64}), c.byK1) << c.what;
    EXPECT_EQ(with({k2.publicKeyBase64}), c.byK2) << c.what;
    EXPECT_EQ(with({k1.publicKeyBase64, k2.publicKeyBase64}), c.byK1K2) << c.what;
    EXPECT_EQ(with({k3.publicKeyBase64}), c.byK3) << c.what;
    EXPECT_EQ(acceptedByOneSignatureReader(c.feed, k1), c.oneSignatureReaderWithK1) << c.what;
  }
}

TEST(SeveralKeys, SignaturesAndKeysAreCapped) {
  const FeedKey good = makeFeedKey(), other = makeFeedKey();
  const std::string payload = json::encode(validRelease(), true);
  // The trusted key's signature last, behind others: at the cap it counts, above it nothing
  // does.
  std::vector<FeedKey> atCap(kMaxFeedSignatures - 1, other);
  atCap.push_back(good);
  // One signature over the cap. The feed is then refused as a whole, even though it contains a
  // valid signature by the trusted key.
  std::vector<FeedKey> aboveCap(kMaxFeedSignatures, other);
  aboveCap.push_back(good);
  EXPECT_TRUE(verifyFeed(signedFeed(atCap, payload), good.publicKeyBase64));
  auto above = verifyFeed(signedFeed(aboveCap, payload), good.publicKeyBase64);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message(), text::kSignatureInvalid);

  // The same boundary for the list of trusted keys, again with the useful key at the end.
  std::vector<std::string> keys(kMaxFeedKeys - 1, other.publicKeyBase64);
  keys.push_back(good.publicKeyBase64);
  EXPECT_TRUE(verifyFeed(signedFeed(good, payload), keys));
  // Inserting at the front leaves the good key last and takes the list one over its cap. The
  // refusal shows that a list that is too long is not simply cut down to the keys that fit.
  keys.insert(keys.begin(), other.publicKeyBase64);
  EXPECT_FALSE(verifyFeed(signedFeed(good, payload), keys));
}

TEST(SeveralKeys, TheSignatureListIsReadLikeEveryList) {
  const FeedKey k1 = makeFeedKey(), k2 = makeFeedKey();
  const std::string payload = json::encode(validRelease(), true);
  // The parsed feed can be edited below without signing it again, because the signatures cover the
  // payload bytes and not the envelope around them.
  auto feed = json::parse(signedFeed({k1, k2}, payload));
  ASSERT_TRUE(feed);
  // K1 signed first and is left out here, so a feed passes only if K2's signature is found in the
  // list.
  const std::vector<std::string> k2Only{k2.publicKeyBase64};
  // A null entry is an empty text, which verifies nothing but does not spoil the others.
  json::Value withNull = *feed;
  withNull["signatures"].push_back(nullptr);
  EXPECT_TRUE(verifyFeed(json::encode(withNull, false), k2Only));
  // An entry that is no base64, or a list that is not a list of texts, is a decoding error.
  json::Value badBase64 = *feed;
  badBase64["signatures"].push_back("QUJD*");
  auto r = verifyFeed(json::encode(badBase64, false), k2Only);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), text::kSignatureInvalid);
  json::Value notAList = *feed;
  // This adds a second member beside "signatures" that differs only in case. Names are matched
  // regardless of case, so the number 5 is read as the list and the feed is refused.
  notAList["Signatures"] = 5;
  EXPECT_FALSE(verifyFeed(json::encode(notAList, false), k2Only));
  // The same feed still satisfies the one-signature reader, which never looks at the list.
  EXPECT_TRUE(acceptedByOneSignatureReader(json::encode(notAList, false), k1));
}

// ---- Key identifiers ---------------------------------------------------------------------------

TEST(KeyIds, EachSignatureNamesItsKeyAndProgramsThatReadNoIdsAcceptTheFeed) {
  const FeedKey k1 = makeFeedKey(), k2 = makeFeedKey();
  const std::string raw = *decodeBase64(k1.publicKeyBase64);
  // An identifier is the first 8 bytes of the SHA-256 of the raw key, written as 16 hex digits. It
  // is taken over the decoded bytes, not over the base64 text.
  EXPECT_EQ(feedKeyId(k1.publicKeyBase64), encodeHex(sha256(raw).substr(0, 8)));
  EXPECT_NE(feedKeyId(k1.publicKeyBase64), feedKeyId(k2.publicKeyBase64));
  // A key that is not 32 bytes long gets no identifier.
  EXPECT_EQ(feedKeyId(encodeBase64(raw.substr(0, 31))), "");

  const std::string payload = json::encode(validRelease(), true);
  auto feed = json::parse(signedFeed({k2, k1}, payload));
  ASSERT_TRUE(feed);
  // The identifiers follow the order of the signers, K2 before K1 here, so each position names the
  // key of one signature.
  EXPECT_EQ((*feed)["key_ids"],
            json::Value::array({feedKeyId(k2.publicKeyBase64), feedKeyId(k1.publicKeyBase64)}));
  // A reader of "payload" and "signature" alone, and this one whatever "key_ids" holds: the
  // member only words a refusal.
  EXPECT_TRUE(acceptedByOneSignatureReader(signedFeed({k1, k2}, payload), k1));
  // None of these is a list of texts, which would be a decoding error in other members. Here the
  // feed must still pass on its signature.
  for (json::Value ids : {json::Value(5), json::Value::array({1, 2}), json::Value("x")}) {
    json::Value changed = *feed;
    changed["key_ids"] = ids;
    EXPECT_TRUE(verifyFeed(json::encode(changed, false), k1.publicKeyBase64)) << ids;
  }
}

TEST(KeyIds, OnlyAFeedWhoseEverySignatureNamesAnUnknownKeyAsksToReinstall) {
  const FeedKey k1 = makeFeedKey(), k2 = makeFeedKey(), k3 = makeFeedKey();
  const std::string payload = json::encode(validRelease(), true);
  const std::vector<std::string> trusted{k1.publicKeyBase64, k2.publicKeyBase64};
  // Changes the envelope after signing and leaves the payload bytes alone, so a signature stays
  // valid unless the change touches it.
  auto edit = [](const std::string& feed, const std::function<void(json::Value&)>& change) {
    json::Value v = *json::parse(feed);
    change(v);
    return json::encode(v, false);
  };
  // Alters one bit of the signature in the "signature" member and keeps its length, while the key
  // identifier goes on naming the real signer.
  auto flipFirst = [](json::Value& v) {
    std::string sig = *decodeBase64(v["signature"].get<std::string>());
    sig[5] ^= 0x01;
    v["signature"] = encodeBase64(sig);
  };
  struct Case {
    const char* what;
    std::string feed;
    std::vector<std::string> revoked;
    std::string_view error;
  };
  // The text for an unknown key needs every signature to name a key that is neither trusted nor
  // revoked here. In "by K3 and K3, one id" there are two signatures and one identifier, so one
  // signer is unnamed and the general text is used. In "by K3, named as K2" the identifier belongs
  // to a trusted key whose signature does not verify, which is a bad signature and not a missing
  // key.
  const std::vector<Case> cases = {
      {"by K3", signedFeed(k3, payload), {}, text::kSignedByUnknownKey},
      {"by K3, twice", signedFeed({k3, k3}, payload), {}, text::kSignedByUnknownKey},
      {"by K3 without ids (an older tool)",
       edit(signedFeed(k3, payload), [](json::Value& v) { v.erase("key_ids"); }),
       {},
       text::kSignatureInvalid},
      {"by K3 and K3, one id",
       edit(signedFeed({k3, k3}, payload), [](json::Value& v) { v["key_ids"].erase(1); }),
       {},
       text::kSignatureInvalid},
      {"by K3, named as K2",
       edit(signedFeed(k3, payload),
            [&](json::Value& v) { v["key_ids"][0] = feedKeyId(k2.publicKeyBase64); }),
       {},
       text::kSignatureInvalid},
      {"by K1, tampered", edit(signedFeed(k1, payload), flipFirst), {}, text::kSignatureInvalid},
      {"by K1 (tampered) and K3",
       edit(signedFeed({k1, k3}, payload), flipFirst),
       {},
       text::kSignatureInvalid},
      {"by K1, revoked", signedFeed(k1, payload), {k1.publicKeyBase64}, text::kSignatureInvalid},
      {"by K3, a key this program knows as revoked",
       signedFeed(k3, payload),
       {k3.publicKeyBase64},
       text::kSignatureInvalid},
  };
  for (const Case& c : cases) {
    // Every row is refused whatever its identifiers say. The rows differ only in the error, and so
    // in what the user is told.
    auto r = verifyFeedTrusting(c.feed, trusted, c.revoked);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

// ---- Revoked keys ------------------------------------------------------------------------------

TEST(RevokedKeys, ASignatureByARevokedKeyCountsForNothing) {
  const FeedKey k1 = makeFeedKey(), k2 = makeFeedKey();
  const std::string payload = json::encode(validRelease(), true);
  const std::vector<std::string> trusted{k1.publicKeyBase64, k2.publicKeyBase64};
  const std::vector<std::string> k1Revoked{k1.publicKeyBase64};
  auto both = verifyFeedTrusting(signedFeed({k1, k2}, payload), trusted, {});
  ASSERT_TRUE(both) << both.error().message();
  // signers lists the trusted keys whose signatures were counted, which callers can use to see who
  // vouched for the feed.
  EXPECT_EQ(both->signers, trusted);
  // K1 stays in the trusted list and is revoked as well: revocation wins, and the feed passes on
  // K2's signature alone.
  auto second = verifyFeedTrusting(signedFeed({k1, k2}, payload), trusted, k1Revoked);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->signers, std::vector<std::string>{k2.publicKeyBase64});
  // K1's feed with its helper record: refused as a whole.
  json::Value offer = validRelease();
  offer["helpers"] = json::Value::array({json::Value::object({{"platform", "linux-x64"},
                                                              {"version", "9.0.0"},
                                                              {"url", "https://h/extensions/x"},
                                                              {"sha256", kDigest},
                                                              {"size", 1}})});
  // K1 is the only signer, so nothing is left once its signature is discounted, and the helper
  // record cannot be had from this feed. The key is known, so the error is the general one and not
  // the text for an unknown key.
  auto leaked = verifyFeedTrusting(signedFeed(k1, json::encode(offer, true)), trusted, k1Revoked);
  ASSERT_FALSE(leaked);
  EXPECT_EQ(leaked.error().message(), text::kSignatureInvalid);
}

TEST(RevokedKeys, ARevocationCountsOnlyForATrustedKeyListedBeforeASigner) {
  const FeedKey k1 = makeFeedKey(), k2 = makeFeedKey(), k3 = makeFeedKey();
  const std::string& p1 = k1.publicKeyBase64;
  const std::string& p2 = k2.publicKeyBase64;
  const std::string& p3 = k3.publicKeyBase64;
  // Builds a signed text's content only. Whether a revocation listed in it counts depends on who
  // signs and on the order of the trusted keys.
  auto revoking = [](std::vector<std::string> keys) {
    json::Value v = validRelease();
    v["revoked_keys"] = keys;
    return json::encode(v, true);
  };
  // The order of trusted is part of each case. counted is what must be reported in revocations,
  // which may be less than the feed asks for.
  struct Case {
    const char* what;
    std::vector<FeedKey> signers;
    std::vector<std::string> revokes;
    std::vector<std::string> trusted;
    std::vector<std::string> counted;
  };
  // A signer can revoke only trusted keys listed before its own. With {p1, p2}, K2 revokes K1, but
  // K1 can revoke neither K2 nor itself, so a leaked earlier key cannot remove its successor. With
  // the order {p2, p1} the same request by K2 has no effect. Repeated entries are reported once,
  // and keys that are not trusted are dropped.
  const std::vector<Case> cases = {
      {"K2 revokes K1", {k2}, {p1}, {p1, p2}, {p1}},
      {"K2 revokes K1, named twice", {k2}, {p1, p1}, {p1, p2}, {p1}},
      {"K1 and K2 revoke K1", {k1, k2}, {p1}, {p1, p2}, {p1}},
      {"K1 (leaked) revokes K2", {k1}, {p2}, {p1, p2}, {}},
      {"K1 revokes itself", {k1}, {p1}, {p1, p2}, {}},
      {"K2 revokes K1, listed after it here", {k2}, {p1}, {p2, p1}, {}},
      {"K2 revokes K1 and K3, which this program does not trust", {k2}, {p1, p3}, {p1, p2}, {p1}},
      {"K3 revokes K1 and K2", {k3}, {p1, p2}, {p1, p2, p3}, {p1, p2}},
  };
  for (const Case& c : cases) {
    auto r = verifyFeedTrusting(signedFeed(c.signers, revoking(c.revokes)), c.trusted, {});
    // All these feeds are accepted: a revocation that does not count is ignored and does not make
    // the release invalid.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->revocations, c.counted) << c.what;
  }
  // Older programs read the same feed and ignore the member.
  EXPECT_TRUE(verifyFeed(signedFeed(k2, revoking({p1})), p2));
  const std::vector<std::string> k1k2{p1, p2};
  // One entry over the cap. The entries are all the same untrusted key and would count for
  // nothing, so the limit applies to the list as sent, before duplicates and unknown keys are
  // dropped.
  std::vector<std::string> nine(kMaxRevokedKeysPerFeed + 1, p3);
  auto tooMany = verifyFeedTrusting(signedFeed(k2, revoking(nine)), k1k2, {});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), text::kReleaseInvalid);
  json::Value notTexts = validRelease();
  notTexts["revoked_keys"] = json::Value::array({1});
  auto bad = verifyFeedTrusting(signedFeed(k2, json::encode(notTexts, true)), k1k2, {});
  ASSERT_FALSE(bad);
  // A number where a text belongs is a decoding error, unlike a list that is too long, which
  // breaks a rule of the release.
  EXPECT_NE(bad.error().message(), text::kReleaseInvalid);
}

TEST(FeedURL, IsBuiltFromTheReleaseHost) {
  EXPECT_EQ(feedURL("updates.example.test"),
            "https://updates.example.test/extensions/lumaret-offline-update.json");
  // A port is part of the host text and is carried into the URL unchanged.
  EXPECT_EQ(feedURL("localhost:8443"),
            "https://localhost:8443/extensions/lumaret-offline-update.json");
}

}  // namespace
}  // namespace lumaret
