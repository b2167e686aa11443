// package and release: build the release package of an extension folder, and the Release and
// signed feed that announce it. Every artefact is checked the way the updater checks it before
// it is written, so a package or feed the updater would refuse is never published.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/path.h"
#include "folder/durable.h"
#include "folder/validate.h"
#include "platform/platform.h"
#include "protocol/messages.h"
#include "publish_commands.h"
#include "publish_keys.h"
#include "release/feed.h"
#include "release/package.h"

namespace lumaret::publish {
namespace {

constexpr std::uint16_t kVersionMadeBy = 3 << 8 | 20;  // Unix, format 2.0
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kDosDate1980 = 0x21;  // fixed time stamps: the same tree, the same bytes
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint64_t kMax32 = 0xFFFFFFFE;  // larger needs zip64, which no package does
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr std::string_view kFeedFileName = "lumaret-offline-update.json";
constexpr std::string_view kReleaseFileName = "release.json";

/// One path of the package, "/"-separated, directories with a trailing "/".
struct Item {
  std::string name;
  std::string source;  ///< native path in the extension folder
  std::uint32_t mode = 0;
  bool directory = false;
};

void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

Result<std::uint32_t> modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("cannot stat " + path);
  return static_cast<std::uint32_t>(st.st_mode);
}

/// Collects a managed entry and everything below it; links and special files are refused.
Status collect(const std::string& source, const std::string& name, std::vector<Item>& items) {
  auto kind = platform::fileKind(source, /*followLinks=*/false);
  if (!kind) return fail(kind.error());
  auto mode = modeOf(source);
  if (!mode) return fail(mode.error());
  if (*kind == platform::FileKind::kRegular) {
    items.push_back({name, source, *mode, false});
    return ok();
  }
  if (*kind != platform::FileKind::kDirectory) {
    return fail("links and special files cannot be packaged: " + source);
  }
  items.push_back({name + "/", source, *mode, true});
  auto entries = platform::listDir(source);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    if (auto st = collect(joinPath(source, e.name), name + "/" + e.name, items); !st) return st;
  }
  return ok();
}

Result<std::string> deflateRaw(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail("cannot start deflate");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("deflate failed");
  return out;
}

/// The archive: deflated files and stored directory entries with their Unix modes, in byte
/// order of the paths, creator host Unix, UTF-8 names, no zip64.
Result<std::string> writeZip(const std::vector<Item>& items) {
  std::string out;
  std::string central;
  for (const Item& item : items) {
    std::string data;
    if (!item.directory) {
      auto read = platform::readFile(item.source);
      if (!read) return fail(read.error());
      data = std::move(*read);
    }
    if (data.size() > kMax32) return fail("file too large for a package: " + item.source);
    const std::uint16_t method = item.directory ? kMethodStored : kMethodDeflated;
    std::string payload;
    if (!item.directory) {
      auto deflated = deflateRaw(data);
      if (!deflated) return fail(deflated.error());
      payload = std::move(*deflated);
    }
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::uint64_t offset = out.size();
    if (offset > kMax32) return fail("package too large");
    const std::uint32_t attributes = item.mode << 16 | (item.directory ? kDosDirectory : 0);

    put32(out, 0x04034b50);
    put16(out, kVersionNeeded);
    put16(out, kFlagUtf8);
    put16(out, method);
    put16(out, 0);
    put16(out, kDosDate1980);
    put32(out, crc);
    put32(out, payload.size());
    put32(out, data.size());
    put16(out, item.name.size());
    put16(out, 0);
    out += item.name;
    out += payload;

    put32(central, 0x02014b50);
    put16(central, kVersionMadeBy);
    put16(central, kVersionNeeded);
    put16(central, kFlagUtf8);
    put16(central, method);
    put16(central, 0);
    put16(central, kDosDate1980);
    put32(central, crc);
    put32(central, payload.size());
    put32(central, data.size());
    put16(central, item.name.size());
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, attributes);
    put32(central, offset);
    central += item.name;
  }
  const std::uint64_t cdOffset = out.size();
  if (cdOffset + central.size() > kMax32 || items.size() > 0xFFFF) {
    return fail("package too large");
  }
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, items.size());
  put16(out, items.size());
  put32(out, central.size());
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

/// The package bytes of an extension folder: its managed entries only.
Result<std::string> buildPackage(const std::string& folder) {
  std::vector<Item> items;
  for (std::string_view name : managedEntries) {
    auto st = collect(joinPath(folder, name), std::string(name), items);
    if (!st) return fail(st.error());
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  return writeZip(items);
}

/// A Release for `package` with the version of the folder's manifest and its revision file.
Result<Release> describe(const std::string& folder, std::string_view package, std::string url,
                         std::vector<std::string> notes) {
  Manifest manifest;
  auto read = readJSON(joinPath(folder, "manifest.json"),
                       [&](const json::Value& v) { return manifestFromJson(v, manifest); });
  if (!read) return fail(read.error());
  auto rev = revision(folder);
  if (!rev) return fail(rev.error());
  Release r;
  r.schema = 1;
  r.channel = "offline";
  r.version = manifest.version;
  r.revision = *rev;
  r.url = std::move(url);
  r.sha256 = sha256Hex(package);
  r.size = static_cast<std::int64_t>(package.size());
  r.notes = std::move(notes);
  return r;
}

/// Unpacks `package` as a fresh install would, in a temporary folder beside `near`.
Status checkPackage(std::string_view package, const Release& release, const std::string& near) {
  if (package.size() > static_cast<std::size_t>(kMaxPackageBytes)) {
    return fail("the package is larger than the " + std::to_string(kMaxPackageBytes) +
                " bytes the updater downloads");
  }
  auto parent = platform::canonicalPath(near);
  if (!parent) return fail(parent.error());
  auto stage = platform::makeUniqueDir(*parent, ".lumaret-publish-check-", 0700);
  if (!stage) return fail(stage.error());
  Status result = unpack(package, *stage, release, Manifest{});
  (void)platform::removeAll(*stage);
  if (!result)
    return fail(Error::wrap("the updater would refuse this package: %w", result.error()));
  return ok();
}

std::string folderOf(const std::string& file) {
  auto absolute = platform::absolutePath(file);
  return dirName(absolute ? *absolute : file);
}

/// The file name a URL ends in, without query or fragment.
Result<std::string> urlFileName(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || path.find("://") == std::string_view::npos) {
    return fail("the package URL must end in a file name: " + std::string(url));
  }
  return std::string(name);
}

Result<std::string> readSeedFile(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  if (text->size() > kMaxKeyFileBytes) return fail(path + " is not a private key file");
  auto seed = decodeKeyFile(*text);
  if (!seed) return fail(Error::wrap(path + ": %w", seed.error()));
  return seed;
}

}  // namespace

Status runPackage(const Args& args) {
  const std::string& folder = args[0];
  auto package = buildPackage(folder);
  if (!package) return fail(package.error());
  auto release =
      describe(folder, *package, "https://release-host.invalid/package.zip", {"package check"});
  if (!release) return fail(release.error());
  if (auto st = checkPackage(*package, *release, folderOf(args[1])); !st) return st;
  return atomicWrite(args[1], *package, 0644);
}

Status runRelease(const Args& args) {
  const std::string& folder = args[0];
  const std::string& url = args[1];
  const std::string& keyFile = args[2];
  const std::string& outDir = args[3];
  std::vector<std::string> notes;
  for (std::size_t i = 4; i < args.size(); i += 2) {
    if (args[i] != "--note" || i + 1 >= args.size()) {
      return fail("usage: release options are --note <text>, given one or more times");
    }
    notes.push_back(args[i + 1]);
  }
  if (notes.empty()) return fail("a release needs at least one --note <text>");

  auto fileName = urlFileName(url);
  if (!fileName) return fail(fileName.error());
  auto seed = readSeedFile(keyFile);
  if (!seed) return fail(seed.error());
  auto publicKey = publicKeyOf(*seed);
  if (!publicKey) return fail(publicKey.error());

  auto package = buildPackage(folder);
  if (!package) return fail(package.error());
  auto release = describe(folder, *package, url, std::move(notes));
  if (!release) return fail(release.error());
  if (auto st = platform::makeDirs(outDir, 0755); !st) return st;
  if (auto st = checkPackage(*package, *release, outDir); !st) return st;

  // The payload is signed as written; the feed must come back as this very Release.
  const std::string payload = json::encode(releaseToJson(*release), true);
  auto feed = signFeed(*seed, payload);
  if (!feed) return fail(feed.error());
  if (feed->size() > static_cast<std::size_t>(kMaxFeedBytes)) {
    return fail("the feed would be larger than the " + std::to_string(kMaxFeedBytes) +
                " bytes the updater downloads");
  }
  auto verified = verifyFeed(*feed, encodeBase64(*publicKey));
  if (!verified)
    return fail(Error::wrap("the updater would refuse this feed: %w", verified.error()));

  if (auto st = atomicWrite(joinPath(outDir, *fileName), *package, 0644); !st) return st;
  if (auto st = atomicWrite(joinPath(outDir, kReleaseFileName), payload, 0644); !st) return st;
  return atomicWrite(joinPath(outDir, kFeedFileName), *feed, 0644);
}

}  // namespace lumaret::publish
