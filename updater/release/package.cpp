#include "release/package.h"

#include <memory>
#include <set>
#include <string>

#include "core/crypto.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "release/feed.h"
#include "release/zip_reader.h"

namespace lumaret {
namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0644;

// Creator hosts whose external attributes follow MS-DOS or Unix conventions.
constexpr std::uint8_t kHostDos = 0;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint8_t kHostNtfs = 11;
constexpr std::uint8_t kHostVfat = 14;
constexpr std::uint8_t kHostOsx = 19;
constexpr std::uint32_t kDosDirectory = 0x10;

enum class EntryKind { kFile, kDirectory, kSymlink, kPipe, kCharDevice, kBlockDevice, kSocket };

/// The kind the creator host and external attributes give (the trailing "/" rule aside).
EntryKind kindFromAttributes(const ZipEntry& e) {
  switch (e.creatorHost) {
    case kHostDos:
    case kHostNtfs:
    case kHostVfat:
      return (e.externalAttributes & kDosDirectory) ? EntryKind::kDirectory : EntryKind::kFile;
    case kHostUnix:
    case kHostOsx:
      switch ((e.externalAttributes >> 16) & 0xF000) {
        case 0x4000:
          return EntryKind::kDirectory;
        case 0xA000:
          return EntryKind::kSymlink;
        case 0x1000:
          return EntryKind::kPipe;
        case 0x2000:
          return EntryKind::kCharDevice;
        case 0x6000:
          return EntryKind::kBlockDevice;
        case 0xC000:
          return EntryKind::kSocket;
        default:
          return EntryKind::kFile;
      }
    default:
      return EntryKind::kFile;
  }
}

bool isSpecial(EntryKind k) {
  return k == EntryKind::kPipe || k == EntryKind::kCharDevice || k == EntryKind::kBlockDevice ||
         k == EntryKind::kSocket;
}

/// Names that Windows alters or diverts: it drops trailing dots and spaces from a component (so
/// "src/a.js." would overwrite "src/a.js") and opens a device for a reserved name, with or
/// without an extension ("src/con", "src/nul.js", "src/com1.txt"). They are refused on every
/// platform so that one package extracts to the same tree everywhere.
bool isWindowsAlias(std::string_view path) {
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  static constexpr std::string_view kDigits[] = {
      "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.ends_with('.') || component.ends_with(' ')) return true;
    std::string base(component.substr(0, component.find('.')));
    while (base.ends_with(' ')) base.pop_back();
    for (char& c : base) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view device : kDevices) {
      if (base == device) return true;
    }
    if (base.starts_with("com") || base.starts_with("lpt")) {
      for (std::string_view digit : kDigits) {
        if (std::string_view(base).substr(3) == digit) return true;
      }
    }
  }
  return false;
}

/// Windows stores names as UTF-16 and turns each byte that is not part of a UTF-8 sequence into
/// U+FFFD, so two names that differ only in such bytes would land on one file there. Only
/// well-formed UTF-8 names extract to the same tree everywhere.
bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    const int n = decodeUtf8(text, cp);
    if (n == 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// The path rules: managed first component, clean form, no "\" ":" NUL, no leading "/", no
/// ".." anywhere, well-formed UTF-8, no name that Windows would alias, not a symbolic link.
bool isSafe(std::string_view name, std::string_view path, EntryKind kind) {
  const std::string_view first = path.substr(0, path.find('/'));
  if (!isManagedEntry(first)) return false;
  if (cleanSlashPath(path) != path) return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (!isUtf8(name)) return false;
  if (isWindowsAlias(path)) return false;
  return kind != EntryKind::kSymlink;
}

/// [permissions, host_permissions] as compact JSON: the identity of what the extension may do.
std::string permissionsKey(const Manifest& m) {
  json::Value pair = json::Value::array();
  pair.push_back(json::stringList(m.permissions));
  pair.push_back(json::stringList(m.hostPermissions));
  return json::encode(pair, false);
}

Status extract(const ZipArchive& archive, std::string_view destination,
               platform::FileBatch& files) {
  std::set<std::string> seen;
  std::uint64_t declared = 0;
  for (const ZipEntry& entry : archive.entries()) {
    const std::string_view name = entry.name;
    const bool slash = name.ends_with('/');
    const std::string_view path = slash ? name.substr(0, name.size() - 1) : name;
    const EntryKind kind = kindFromAttributes(entry);

    if (!isSafe(name, path, kind)) return fail(formatMessage(text::kUnsafePathFormat, {name}));
    if (!seen.insert(simpleLower(path)).second) return fail(text::kDuplicatePath);
    if (slash || kind == EntryKind::kDirectory) continue;
    if (isSpecial(kind)) return fail(text::kSpecialFile);
    // The sum as unbounded integers: one entry larger than what is left fails on its own.
    if (entry.uncompressedSize > kMaxUnpackedBytes - declared) {
      return fail(text::kUnpackedTooLarge);
    }
    declared += entry.uncompressedSize;

    const std::string out = joinPath(destination, path);
    if (auto st = platform::makeDirs(dirName(out), kDirMode); !st) return fail(st.error());
    // Straight from the inflater to the file: memory does not grow with the entry. The checks
    // that need the whole entry (its length, its CRC-32) come after its bytes are written, so
    // an entry that fails them is removed again: no file of a refused entry is left behind.
    auto st = files.writeFileFrom(out, kFileMode, [&](const platform::FileBatch::Sink& sink) {
      return archive.readTo(entry, kMaxUnpackedBytes, sink);
    });
    if (!st) {
      (void)platform::removePath(out);  // best effort: the extraction fails either way
      return fail(st.error());
    }
  }
  return ok();
}

Status checkTree(std::string_view destination, const Release& release, const Manifest& current) {
  auto fresh = validateRoot(destination);
  if (!fresh) return fail(fresh.error());
  if (fresh->version != release.version) return fail(text::kIdentityMismatch);
  if (!current.name.empty()) {
    if (fresh->key != current.key || !newerVersion(fresh->version, current.version)) {
      return fail(text::kIdentityMismatch);
    }
    if (permissionsKey(*fresh) != permissionsKey(current)) return fail(text::kPermissionsChanged);
  }
  auto rev = revision(destination);
  if (!rev || *rev != release.revision) return fail(text::kRevisionMismatch);
  return ok();
}

/// Stages 2 to 4 on an opened archive.
Status unpackArchive(Result<ZipArchive> archive, std::string_view destination,
                     const Release& release, const Manifest& current) {
  if (!archive) return fail(archive.error());
  if (archive->entries().size() > kMaxPackageEntries) return fail(text::kTooManyEntries);
  auto files = platform::startFileBatch(destination);
  if (!files) return fail(files.error());
  if (auto st = extract(*archive, destination, **files); !st) return st;
  if (auto st = checkTree(destination, release, current); !st) return st;
  // Both callers vouch for the tree next (a journal that says "complete", a Config that records
  // the folder): its bytes must be on disk before that, or a power cut could leave empty or
  // cut-short files behind the record.
  return (*files)->sync();
}

/// An archive read from a file on disk.
class FileSource final : public ZipSource {
 public:
  FileSource(std::unique_ptr<platform::DataFile> file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Status read(std::uint64_t offset, std::size_t count, std::string& out) const override {
    if (auto st = file_->readAt(static_cast<std::int64_t>(offset), count, out); !st) return st;
    if (out.size() != count) return fail("zip: the package file ended early");
    return ok();
  }

 private:
  std::unique_ptr<platform::DataFile> file_;
  std::uint64_t size_;
};

}  // namespace

Status unpack(std::string_view package, std::string_view destination, const Release& release,
              const Manifest& current) {
  if (release.size < 0 || package.size() != static_cast<std::uint64_t>(release.size) ||
      sha256Hex(package) != release.sha256) {
    return fail(text::kPackageDigest);
  }
  return unpackArchive(ZipArchive::open(package), destination, release, current);
}

Status unpackFile(std::string_view packagePath, std::string_view destination,
                  const Release& release, const Manifest& current) {
  auto file = platform::openDataFile(packagePath, /*writable=*/false);
  if (!file) return fail(file.error());
  auto size = (*file)->size();
  if (!size) return fail(size.error());
  if (release.size < 0 || *size != release.size) return fail(text::kPackageDigest);
  return unpackArchive(ZipArchive::open(std::make_unique<FileSource>(
                           std::move(*file), static_cast<std::uint64_t>(*size))),
                       destination, release, current);
}

}  // namespace lumaret
