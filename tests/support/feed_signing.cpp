/*
 * Builds signed feeds for tests by calling the publisher's key and signing functions. A test makes
 * a key with makeFeedKey(), writes a payload by hand or with releasePayload(), and passes both to
 * signedFeed(); the payload is unsigned until then. No function here returns an error, because
 * each failure ends in die().
 */
#include "support/feed_signing.h"

#include <cstdio>
#include <cstdlib>

#include "core/encoding.h"
#include "core/json.h"
#include "publish_keys.h"

namespace lumaret::testing {
namespace {

// Aborts instead of recording a test failure, so callers can dereference their result right after
// the check.
[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "feed signing: %s\n", e.message().c_str());
  std::abort();
}

}  // namespace

FeedKey makeFeedKey() {
  auto seed = publish::generateSeed();
  if (!seed) die(seed.error());
  auto publicKey = publish::publicKeyOf(*seed);
  if (!publicKey) die(publicKey.error());
  return FeedKey{*seed, encodeBase64(*publicKey)};
}

std::string signedFeed(const FeedKey& key, std::string_view payload) {
  auto feed = publish::signFeed(key.seed, payload);
  if (!feed) die(feed.error());
  return *feed;
}

std::string signedFeed(const std::vector<FeedKey>& keys, std::string_view payload) {
  std::vector<std::string> seeds;
  // Keeps the order of the keys, since the first one fills a different field than the rest.
  for (const FeedKey& key : keys) seeds.push_back(key.seed);
  auto feed = publish::signFeed(seeds, payload);
  if (!feed) die(feed.error());
  return *feed;
}

std::string releasePayload(long long revision, std::string_view version, std::string_view url,
                           std::string_view sha256Hex, long long size) {
  json::Value v = json::Value::object();
  v["schema"] = 1;
  v["channel"] = "offline";
  v["version"] = std::string(version);
  v["revision"] = revision;
  v["url"] = std::string(url);
  v["sha256"] = std::string(sha256Hex);
  v["size"] = size;
  v["notes"] = json::Value::array({"test release"});
  return json::encode(v, /*indented=*/true);
}

}  // namespace lumaret::testing
