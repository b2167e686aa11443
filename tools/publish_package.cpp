// package and release: build the release package of an extension folder, and the Release and
// signed feed that announce it. Every artefact is checked the way the updater checks it before
// it is written, so a package or feed the updater would refuse is never published.
//
// The service worker: Chromium keeps its cached copy of an unpacked extension's worker script
// across a browser restart, even after the folder was swapped, as long as
// background.service_worker names the same path. Only a reload or a new path brings the new
// script. So the tool warns when the path does not carry the release's version, and
// --versioned-worker gives the packaged worker such a path.
#include "publish_package.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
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
#include "publish_rules.h"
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
constexpr std::string_view kManifestName = "manifest.json";

/// One path of the package, "/"-separated, directories with a trailing "/".
struct Item {
  std::string name;
  std::string source;  ///< native path in the extension folder
  std::uint32_t mode = 0;
  bool directory = false;
  std::optional<std::string> data;  ///< content made by the tool, in place of the source's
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
    if (item.data) {
      data = *item.data;
    } else if (!item.directory) {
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

/// background.service_worker of a manifest, matched exactly as the browser matches it; empty
/// when the manifest has none (no background, or a background without a worker).
std::string workerOf(const json::Value& manifest) {
  if (!manifest.is_object()) return {};
  auto background = manifest.find("background");
  if (background == manifest.end() || !background->is_object()) return {};
  auto worker = background->find("service_worker");
  if (worker == background->end() || !worker->is_string()) return {};
  return worker->get<std::string>();
}

/// The worker's path with the version before its extension, in the same folder, so that the
/// script's relative imports resolve as before: src/bg.js -> src/bg-1.5.0.js.
std::string versionedPath(std::string_view worker, std::string_view version) {
  const std::size_t slash = worker.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = worker.rfind('.');
  if (dot == std::string_view::npos || dot <= nameStart) dot = worker.size();
  return std::string(worker.substr(0, dot)) + "-" + std::string(version) +
         std::string(worker.substr(dot));
}

/// Packages a copy of the worker script under its versioned path, beside the original (which
/// stays, for anything else that imports it), and a manifest that names the copy. The
/// publisher's folder is not touched: both exist only in the package.
Status versionWorker(std::vector<Item>& items, json::Value& manifest, Package& package) {
  const std::string target = versionedPath(package.worker, package.version);
  auto original = std::find_if(items.begin(), items.end(), [&](const Item& i) {
    return i.name == package.worker && !i.directory;
  });
  if (original == items.end()) {
    return fail("background.service_worker \"" + package.worker +
                "\" is not a file of the package, so it cannot be versioned");
  }
  for (const Item& i : items) {
    if (i.name == target || i.name == target + "/") {
      return fail("cannot version the service worker: " + target +
                  " exists already in the extension folder");
    }
  }
  Item copy = *original;
  copy.name = target;
  items.push_back(std::move(copy));

  manifest["background"]["service_worker"] = target;
  auto entry = std::find_if(items.begin(), items.end(),
                            [](const Item& i) { return i.name == kManifestName; });
  if (entry == items.end()) return fail("the extension folder has no manifest.json");
  entry->data = json::encode(manifest, /*indented=*/true);
  package.worker = target;
  return ok();
}

/// The value of the worker's `const RELEASE = '<value>';` line (the stamp that
/// docs/example-extension/stamp-release.sh writes), when the script has one.
std::optional<std::string> releaseStamp(std::string_view script) {
  constexpr std::string_view kStamp = "const RELEASE = ";
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t end = script.find('\n', at);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kStamp)) continue;
    line.remove_prefix(kStamp.size());
    if (line.empty() || (line.front() != '\'' && line.front() != '"')) continue;
    const std::size_t close = line.find(line.front(), 1);
    if (close == std::string_view::npos) continue;
    return std::string(line.substr(1, close - 1));
  }
  return std::nullopt;
}

}  // namespace

/// The package of an extension folder: its managed entries only, and with --versioned-worker
/// the worker copy and the manifest that names it.
Result<Package> buildPackage(const std::string& folder, const PackageOptions& options) {
  std::vector<Item> items;
  for (std::string_view name : managedEntries) {
    auto st = collect(joinPath(folder, name), std::string(name), items);
    if (!st) return fail(st.error());
  }
  // Helpers make folders for the files they unpack, so a managed folder without a file is
  // missing after an install, and the folder then fails their check of the managed entries.
  for (const Item& top : items) {
    if (!top.directory || top.name.find('/') != top.name.size() - 1) continue;
    if (std::none_of(items.begin(), items.end(),
                     [&](const Item& i) { return !i.directory && i.name.starts_with(top.name); })) {
      return fail(
          refused({"every managed folder must hold at least one file (helpers create a "
                   "folder only for the files in it, so an empty one is missing after "
                   "an install)",
                   "extension folder entry " + top.name, "empty", ""}));
    }
  }
  auto manifestText = platform::readFile(joinPath(folder, kManifestName));
  if (!manifestText) return fail(manifestText.error());
  auto manifestJson = json::parse(*manifestText);
  if (!manifestJson) return fail(Error::wrap("manifest.json: %w", manifestJson.error()));
  Manifest manifest;
  if (auto st = manifestFromJson(*manifestJson, manifest); !st) {
    return fail(Error::wrap("manifest.json: %w", st.error()));
  }
  Package package;
  package.version = manifest.version;
  package.worker = workerOf(*manifestJson);
  if (!package.worker.empty()) {
    auto worker = std::find_if(items.begin(), items.end(), [&](const Item& i) {
      return i.name == package.worker && !i.directory;
    });
    if (worker != items.end()) {
      if (auto script = platform::readFile(worker->source))
        package.releaseStamp = releaseStamp(*script);
    }
  }
  if (options.versionedWorker && !package.worker.empty() && !package.version.empty() &&
      package.worker.find(package.version) == std::string::npos) {
    if (auto st = versionWorker(items, *manifestJson, package); !st) return fail(st.error());
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  auto bytes = writeZip(items);
  if (!bytes) return fail(bytes.error());
  package.bytes = std::move(*bytes);
  return package;
}

/// Warns on standard error when the packaged worker path does not carry the release's
/// version: users would keep running the old script after the update. The command succeeds.
void warnAboutWorker(std::string_view command, const Package& package) {
  if (package.releaseStamp && *package.releaseStamp != package.version) {
    std::fprintf(stderr,
                 "lumaret-publish %.*s: warning: the worker's RELEASE constant is \"%s\", not the "
                 "version %s: the extension's start-up check sees an unstamped build and reloads "
                 "once at every browser start.\n"
                 "  Fix: run docs/example-extension/stamp-release.sh on the folder before "
                 "publishing.\n",
                 static_cast<int>(command.size()), command.data(), package.releaseStamp->c_str(),
                 package.version.c_str());
  }
  if (package.worker.empty() || package.worker.find(package.version) != std::string::npos) return;
  std::fprintf(stderr,
               "lumaret-publish %.*s: warning: background.service_worker \"%s\" does not change "
               "with version %s: after the update, users' browsers keep running the old cached "
               "script until the extension reloads itself.\n"
               "  Fix: add %.*s (the package then names %s), and reload the extension on "
               "restart-required (docs/extension-makers.md).\n",
               static_cast<int>(command.size()), command.data(), package.worker.c_str(),
               package.version.c_str(), static_cast<int>(kVersionedWorkerOption.size()),
               kVersionedWorkerOption.data(),
               versionedPath(package.worker, package.version).c_str());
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

namespace {

std::string folderOf(const std::string& file) {
  auto absolute = platform::absolutePath(file);
  return dirName(absolute ? *absolute : file);
}

}  // namespace

Result<std::string> urlFileName(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || path.find("://") == std::string_view::npos) {
    return fail("the package URL must end in a file name: " + std::string(url));
  }
  return std::string(name);
}

Status runPackage(const Args& args) {
  const std::string& folder = args[0];
  PackageOptions options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] != kVersionedWorkerOption) {
      return fail("usage: the only package option is " + std::string(kVersionedWorkerOption));
    }
    options.versionedWorker = true;
  }
  auto package = buildPackage(folder, options);
  if (!package) return fail(package.error());
  auto release = describe(folder, package->bytes, "https://release-host.invalid/package.zip",
                          {"package check"});
  if (!release) return fail(release.error());
  if (auto st = checkFreshInstall(package->bytes, *release, folderOf(args[1])); !st) {
    return fail(st.error());
  }
  if (auto st = atomicWrite(args[1], package->bytes, 0644); !st) return st;
  warnAboutWorker("package", *package);
  return ok();
}

}  // namespace lumaret::publish
