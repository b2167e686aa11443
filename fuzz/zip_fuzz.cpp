// The ZIP reader and unpack on arbitrary bytes. Every entry the reader lists is read through a
// small cap, and the bytes are unpacked into a fresh staging folder with a Release built to
// match them (size and digest), so the fuzzer gets past the digest check into the archive, the
// entry rules, extraction and the tree checks. Odd-sized inputs unpack as an update of an
// installed 1.4.0, even-sized ones as a fresh install. The staging folder lies three levels
// down in the work folder, and the whole work folder is walked after each run, so that a write
// that climbs out at any depth traps. Seeds: fuzz/corpus/zip (see scripts/make-zip-seeds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/path.h"
#include "folder/validate.h"
#include "platform/platform.h"
#include "release/package.h"
#include "release/zip_reader.h"

namespace {

constexpr std::uint64_t kReadCap = 64 * 1024;

std::string* workDir = nullptr;

void removeWorkDir() {
  if (workDir) (void)lumaret::platform::removeAll(*workDir);
}

/// A canonical folder of our own below the system temporary folder, removed at exit.
const std::string& work() {
  if (!workDir) {
    std::string base = lumaret::platform::envVar("TMPDIR");
    if (base.empty()) base = "/tmp";
    auto canonical = lumaret::platform::canonicalPath(base);
    if (!canonical) std::abort();
    auto dir = lumaret::platform::makeUniqueDir(*canonical, "lumaret-zip-fuzz-", 0700);
    if (!dir) std::abort();
    workDir = new std::string(*dir);
    std::atexit(removeWorkDir);
  }
  return *workDir;
}

lumaret::Manifest installed() {
  lumaret::Manifest m;
  m.name = std::string(lumaret::kProductName);
  m.version = "1.4.0";
  m.versionName = "1.4.0-offline";
  m.key = "fuzz-key";
  m.permissions = std::vector<std::string>{"nativeMessaging"};
  return m;
}

// The folders above the staging folder, inside the work folder; nothing else may ever appear
// there.
constexpr std::string_view kAbove[] = {"a", "a/b"};
constexpr std::string_view kStage = "a/b/stage";

/// True when the tree below `dir` (`rel` inside the work folder) holds anything outside the
/// staging folder. Links are not followed.
bool strayEntries(const std::string& dir, const std::string& rel) {
  auto entries = lumaret::platform::listDir(dir);
  if (!entries) return true;
  for (const lumaret::platform::DirEntry& e : *entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (path == kStage) continue;
    bool above = false;
    for (std::string_view a : kAbove) above = above || path == a;
    if (!above || e.kind != lumaret::platform::FileKind::kDirectory) return true;
    if (strayEntries(lumaret::joinPath(dir, e.name), path)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto archive = lumaret::ZipArchive::open(input)) {
    for (const lumaret::ZipEntry& entry : archive->entries()) {
      auto bytes = archive->read(entry, kReadCap);
      // A successful read holds exactly the declared size, never more than the cap.
      if (bytes && (bytes->size() != entry.uncompressedSize || bytes->size() > kReadCap)) {
        __builtin_trap();
      }
    }
  }

  lumaret::Release release;
  release.schema = 1;
  release.channel = "offline";
  release.version = "1.4.0";
  release.revision = 7;
  release.sha256 = lumaret::sha256Hex(input);
  release.size = static_cast<std::int64_t>(size);
  const std::string stage = lumaret::joinPath(work(), kStage);
  if (!lumaret::platform::makeDirs(stage, 0700)) std::abort();
  (void)lumaret::unpack(input, stage, release, size % 2 ? installed() : lumaret::Manifest{});
  // Whatever the package held, nothing may appear outside the staging folder.
  if (strayEntries(work(), "")) __builtin_trap();
  if (!lumaret::platform::removeAll(stage)) std::abort();
  return 0;
}
