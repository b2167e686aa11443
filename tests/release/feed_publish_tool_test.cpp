// The publisher's signing code against RFC 8032, and lumaret-publish run as a program: what it
// signs is what verifyFeed accepts, and only with its own key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "publish_keys.h"
#include "release/feed.h"
#include "support/folder_fixture.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

// Checks the publisher's key and signing functions against fixed Ed25519 vectors, by round trips
// through ed25519Verify and by the form of the key file. When LUMARET_PUBLISH_TOOL is defined, it
// also runs the publishing program as a child process. Those tests build on helpers: publishTool
// starts the program, keygen makes a key file with it, and releaseFixture uses both to leave a
// signed release in a temporary directory, which later steps read, alter and sign again. The exit
// code carries the verdict: 0 for success, 1 for a refused or failed operation, 2 for wrong usage.
// The hex helper needs valid digits, since it dereferences the decoder's result unchecked.
std::string hex(std::string_view text) { return *decodeHex(text); }

// All fields are hex text: 64 digits for a 32-byte seed or public key, 128 for a 64-byte
// signature. The message is hex as well, so "72" means the single byte 0x72 and not two
// characters.
struct Rfc8032Vector {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signatures are deterministic, so a seed and message must reproduce the published
// signature exactly. The comparison is on text, which relies on encodeHex writing lower-case
// digits.
TEST(PublishKeys, MatchTheRfc8032Vectors) {
  for (const auto& v : kVectors) {
    auto publicKey = publish::publicKeyOf(hex(v.seed));
    ASSERT_TRUE(publicKey) << publicKey.error().message();
    EXPECT_EQ(encodeHex(*publicKey), v.publicKey);
    auto signature = publish::sign(hex(v.seed), hex(v.message));
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(encodeHex(*signature), v.signature);
  }
}

TEST(PublishKeys, SeedsWithLeadingOrTrailingZeroBytesSignCorrectly) {
  // Big-number conversions inside the library drop leading zero bytes unless handled.
  std::string message = "payload";
  // The count constructor is needed because a literal would end at its first zero byte. Each seed
  // is 32 bytes long, for example 31 zeros followed by 0x01.
  for (std::string seed : {std::string(32, '\0') + "", std::string(31, '\0') + "\x01",
                           std::string("\x01") + std::string(31, '\0')}) {
    auto publicKey = publish::publicKeyOf(seed);
    ASSERT_TRUE(publicKey) << publicKey.error().message();
    auto signature = publish::sign(seed, message);
    ASSERT_TRUE(signature) << signature.error().message();
    // There is no fixed signature to compare with for these seeds, so the check is that the
    // derived key and the signature agree under the verifier.
    EXPECT_TRUE(ed25519Verify(*publicKey, message, *signature));
  }
  // A random seed starts or ends with a zero byte only about once in 128 draws, so this loop
  // covers ordinary seeds and cannot replace the fixed ones above.
  for (int i = 0; i < 20; ++i) {
    auto seed = publish::generateSeed();
    ASSERT_TRUE(seed) << seed.error().message();
    ASSERT_EQ(seed->size(), publish::kSeedBytes);
    auto publicKey = publish::publicKeyOf(*seed);
    ASSERT_TRUE(publicKey);
    auto signature = publish::sign(*seed, message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(ed25519Verify(*publicKey, message, *signature));
  }
}

TEST(PublishKeys, KeyFileForm) {
  std::string seed = hex(kVectors[0].seed);
  std::string file = publish::encodeKeyFile(seed);
  EXPECT_EQ(file, encodeBase64(seed) + "\n");
  EXPECT_EQ(*publish::decodeKeyFile(file), seed);
  EXPECT_EQ(*publish::decodeKeyFile(encodeBase64(seed) + "\r\n"), seed);
  // Dropping one byte leaves 31, which still encode to 44 base64 characters, just as 32 do. The
  // refusal therefore has to come from the decoded size, not from the length of the text.
  EXPECT_FALSE(publish::decodeKeyFile(encodeBase64(seed.substr(1))));
  EXPECT_FALSE(publish::decodeKeyFile("not a key"));
}

#ifdef LUMARET_PUBLISH_TOOL

struct ToolRun {
  int exitCode;
  std::string output;
};

// A nonzero exit is returned to the caller as a result to check. Only a run that yields no result
// is recorded as a failure here, and its -1 matches none of the exit codes the tests expect.
// ADD_FAILURE is used because gtest's fatal assertions cannot appear in a function that returns a
// value.
ToolRun publishTool(const std::vector<std::string>& args) {
  auto r = platform::runProcess(LUMARET_PUBLISH_TOOL, args);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {-1, ""};
  }
  return {r->exitCode, r->output};
}

/// keygen into `path`; returns the printed public key without its line feed.
std::string keygen(const std::string& path) {
  ToolRun run = publishTool({"keygen", path});
  EXPECT_EQ(run.exitCode, 0);
  // 32 key bytes take 11 groups of four base64 characters, 44 in all, and the line feed makes 45.
  EXPECT_EQ(run.output.size(), 45u) << run.output;
  EXPECT_EQ(run.output.back(), '\n');
  return run.output.substr(0, 44);
}

TEST(PublishTool, KeygenWritesAPrivateKeyAndPrintsThePublicKey) {
  testing::TempDir dir;
  std::string keyPath = dir.join("feed.key");
  std::string publicKey = keygen(keyPath);
  auto raw = decodeBase64(publicKey);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);

  // The mask keeps the nine read, write and execute bits, and the result must equal 0600. Any
  // access for group or others fails the test.
  auto perms = std::filesystem::status(keyPath).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The public key is derived again from the file, which shows that the stored key and the one
  // printed by keygen belong together.
  ToolRun again = publishTool({"pubkey", keyPath});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.output, publicKey + "\n");

  // An existing key is never overwritten.
  std::string before = dir.read("feed.key");
  ToolRun clobber = publishTool({"keygen", keyPath});
  EXPECT_EQ(clobber.exitCode, 1);
  EXPECT_EQ(dir.read("feed.key"), before);
}

/// A release of the fixture extension (version 3.1.0, revision 40) in dir/dist, signed with
/// a.key; returns the public key.
std::string releaseFixture(testing::TempDir& dir) {
  std::string publicKey = keygen(dir.join("a.key"));
  testing::writeExtensionFolder(dir.join("ext"), "3.1.0", 40, "signed");
  // --expect-key gets the public half of the same a.key, because the tool refuses to sign when the
  // two differ. The callers rely on the release.json and lumaret-offline-update.json that this run
  // leaves in dist.
  ToolRun run =
      publishTool({"release", dir.join("ext"), "https://release.test/extensions/p.zip",
                   dir.join("a.key"), dir.join("dist"), "--host", "release.test", "--expect-key",
                   publicKey, "--first-release", "--drop-helper", "--note", "x"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return publicKey;
}

TEST(PublishTool, SignKeepsThePayloadBytesAndVerifiesWithTheExpectedKeyOnly) {
  testing::TempDir dir;
  std::string publicKey = releaseFixture(dir);
  std::string otherKey = keygen(dir.join("b.key"));
  // The verified release supplies the digest and size for the payload written by hand below, so
  // that it still describes the package in dist.
  auto release = verifyFeed(dir.read("dist/lumaret-offline-update.json"), publicKey);
  ASSERT_TRUE(release) << release.error().message();
  // Deliberately odd formatting and new notes: the bytes are signed as they stand.
  std::string payload =
      "{ \"schema\": 1, \"channel\": \"offline\", \"version\": \"3.1.0\",\n\t\"revision\": 40,"
      " \"url\": \"https://release.test/extensions/p.zip\", \"sha256\": \"" +
      release->sha256 + "\", \"size\": " + std::to_string(release->size) +
      ", \"notes\": [\"一\", \"<b>\"] }\n";
  std::string releasePath = dir.write("dist/release.json", payload);
  std::string feedPath = dir.join("dist/feed.json");

  ToolRun sign =
      publishTool({"sign", dir.join("a.key"), releasePath, feedPath, "--host", "release.test",
                   "--expect-key", publicKey, "--first-release", "--drop-helper"});
  ASSERT_EQ(sign.exitCode, 0) << sign.output;
  std::string feed = dir.read("dist/feed.json");
  auto signed_ = verifyFeed(feed, publicKey);
  ASSERT_TRUE(signed_) << signed_.error().message();
  EXPECT_EQ(signed_->notes, (std::vector<std::string>{"一", "<b>"}));
  auto envelope = json::parse(feed);
  ASSERT_TRUE(envelope);
  // The tabs, line feeds and spacing of the payload must survive. A tool that parsed and rewrote
  // the JSON before signing would fail here even though the members were the same.
  EXPECT_EQ(*decodeBase64((*envelope)["payload"].get<std::string>()), payload);
  auto refused = verifyFeed(feed, otherKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), text::kSignedByUnknownKey);

  // Signing with a.key while helpers hold b's key, or without saying what they hold.
  ASSERT_TRUE(platform::removePath(feedPath));
  // The successful run's feed was removed first, otherwise the existence check below would find
  // it. The three targets are a wrong expected key, no expected key and no host, and each must
  // leave no feed behind.
  for (const std::vector<std::string>& target :
       {std::vector<std::string>{"--host", "release.test", "--expect-key", otherKey},
        std::vector<std::string>{"--host", "release.test"},
        std::vector<std::string>{"--expect-key", publicKey}}) {
    std::vector<std::string> args = {"sign",   dir.join("a.key"), releasePath,
                                     feedPath, "--first-release", "--drop-helper"};
    args.insert(args.end(), target.begin(), target.end());
    EXPECT_EQ(publishTool(args).exitCode, 1) << target.size();
    EXPECT_FALSE(dir.exists("dist/feed.json"));
  }
}

TEST(PublishTool, SignRefusesAReleaseTheUpdaterWouldRefuse) {
  testing::TempDir dir;
  std::string publicKey = releaseFixture(dir);
  auto release = json::parse(dir.read("dist/release.json"));
  ASSERT_TRUE(release);
  (*release)["schema"] = 2;
  std::string releasePath = dir.write("dist/release.json", json::encode(*release, true));
  // These are the options that succeed in the previous test, so the changed schema is what makes
  // the tool refuse.
  ToolRun sign =
      publishTool({"sign", dir.join("a.key"), releasePath, dir.join("dist/feed.json"), "--host",
                   "release.test", "--expect-key", publicKey, "--first-release", "--drop-helper"});
  EXPECT_EQ(sign.exitCode, 1);
  EXPECT_FALSE(dir.exists("dist/feed.json"));
}

// Code 2 is for a command line that cannot be run as given. The missing key file at the end is a
// well-formed command that fails in its work, hence 1.
TEST(PublishTool, UsageErrors) {
  EXPECT_EQ(publishTool({}).exitCode, 2);
  EXPECT_EQ(publishTool({"frobnicate"}).exitCode, 2);
  EXPECT_EQ(publishTool({"keygen"}).exitCode, 2);
  EXPECT_EQ(publishTool({"sign", "a", "b"}).exitCode, 2);
  // Asked for, the usage goes to standard output and is no error.
  for (const char* help : {"--help", "-h"}) {
    ToolRun run = publishTool({help});
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_NE(run.output.find("  lumaret-publish release <extension-folder>"), std::string::npos)
        << run.output;
  }
  testing::TempDir dir;
  EXPECT_EQ(publishTool({"pubkey", dir.join("missing.key")}).exitCode, 1);
}

#endif  // LUMARET_PUBLISH_TOOL

}  // namespace
}  // namespace lumaret
