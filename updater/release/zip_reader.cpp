#include "release/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace lumaret {
namespace {

// Record signatures and fixed sizes of the PKWARE application note.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kEnd64Size = 56;
constexpr std::uint64_t kEnd64LocatorSize = 20;
constexpr std::uint64_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint32_t kSentinel32 = 0xFFFFFFFF;
constexpr std::uint16_t kSentinel16 = 0xFFFF;
// Deflate cannot expand data by more than about 1032:1, so a compressed size bounds how much
// output is worth reserving in advance.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::size_t kInflateChunk = 64 * 1024;

constexpr std::string_view kNotZip = "zip: not a valid zip file";
constexpr std::string_view kBadDirectory = "zip: damaged central directory";
constexpr std::string_view kMultiDisk = "zip: archives split over several disks are not supported";
constexpr std::string_view kBadLocalHeader = "zip: damaged local header of %s";
constexpr std::string_view kLocalMismatch =
    "zip: local header of %s disagrees with the central directory";
constexpr std::string_view kOverlap = "zip: entries overlap (%s)";
constexpr std::string_view kMethod = "zip: unsupported compression method %d in %s";
constexpr std::string_view kEncrypted = "zip: encrypted entry %s is not supported";
constexpr std::string_view kBadData = "zip: damaged data in %s";
constexpr std::string_view kTooLong = "zip: data of %s longer than declared";
constexpr std::string_view kTooShort = "zip: data of %s shorter than declared";
constexpr std::string_view kOverCap = "zip: data of %s exceed the read limit";
constexpr std::string_view kChecksum = "zip: checksum error in %s";

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

/// True when [offset, offset + length) lies within [0, limit).
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  std::uint64_t end;
  return add(offset, length, end) && end <= limit;
}

// Little-endian reads; callers have checked the range.
std::uint16_t u16(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    static_cast<unsigned char>(d[at + 1]) << 8);
}
std::uint32_t u32(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint32_t>(u16(d, at)) | static_cast<std::uint32_t>(u16(d, at + 2)) << 16;
}
std::uint64_t u64(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint64_t>(u32(d, at)) | static_cast<std::uint64_t>(u32(d, at + 4)) << 32;
}

std::string named(std::string_view format, std::string_view name) {
  return formatMessage(format, {name});
}

/// Where the central directory lies, from the end records.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;  ///< the directory must end at or before this offset
};

/// Bytes of the archive from `base` on, read once and then parsed in place.
struct Window {
  std::string bytes;
  std::uint64_t base = 0;
  std::string_view view() const { return bytes; }
};

Status readWindow(const ZipSource& src, std::uint64_t offset, std::uint64_t count, Window& w,
                  std::string_view failure) {
  if (!fits(offset, count, src.size()) || count > std::numeric_limits<std::size_t>::max()) {
    return fail(failure);
  }
  w.base = offset;
  if (auto st = src.read(offset, static_cast<std::size_t>(count), w.bytes); !st) return st;
  return ok();
}

/// Finds the end-of-central-directory record in the tail window `t` (the last bytes of the
/// archive, at least as many as a maximal comment allows) and returns its offset.
Result<std::uint64_t> findEnd(const Window& t, std::uint64_t size) {
  if (size < kEndSize) return fail(kNotZip);
  const std::string_view d = t.view();
  const std::uint64_t last = size - kEndSize;
  const std::uint64_t lowest = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  for (std::uint64_t pos = last + 1; pos-- > lowest;) {
    if (u32(d, pos - t.base) != kEndSig) continue;
    if (pos + kEndSize + u16(d, pos - t.base + 20) <= size) return pos;
  }
  return fail(kNotZip);
}

/// A non-sentinel field of the classic end record must agree with its zip64 counterpart.
bool agrees(std::uint64_t classic, std::uint64_t sentinel, std::uint64_t wide) {
  return classic == sentinel || classic == wide;
}

Result<Directory> readDirectoryLocation(const ZipSource& src) {
  const std::uint64_t size = src.size();
  if (size < kEndSize) return fail(kNotZip);
  Window t;
  const std::uint64_t tailBytes = std::min(size, kEndSize + kMaxCommentSize + kEnd64LocatorSize);
  if (auto st = readWindow(src, size - tailBytes, tailBytes, t, kNotZip); !st) {
    return fail(st.error());
  }
  auto endPos = findEnd(t, size);
  if (!endPos) return fail(endPos.error());
  const std::string_view d = t.view();
  const std::uint64_t e = *endPos - t.base;  // within the window
  const std::uint16_t disk = u16(d, e + 4);
  const std::uint16_t cdDisk = u16(d, e + 6);
  const std::uint16_t diskCount = u16(d, e + 8);
  const std::uint16_t count = u16(d, e + 10);
  const std::uint32_t size32 = u32(d, e + 12);
  const std::uint32_t offset = u32(d, e + 16);

  Directory dir;
  // The window holds kEnd64LocatorSize bytes before the end record whenever the archive does.
  const bool hasLocator =
      e >= kEnd64LocatorSize && u32(d, e - kEnd64LocatorSize) == kEnd64LocatorSig;
  if (!hasLocator) {
    if (disk != 0 || cdDisk != 0 || diskCount != count) return fail(kMultiDisk);
    dir = {count, offset, size32, *endPos};
  } else {
    const std::uint64_t locInWindow = e - kEnd64LocatorSize;
    const std::uint64_t loc = locInWindow + t.base;
    if (u32(d, locInWindow + 4) != 0 || u32(d, locInWindow + 16) > 1) return fail(kMultiDisk);
    const std::uint64_t rec = u64(d, locInWindow + 8);
    if (!fits(rec, kEnd64Size, loc)) return fail(kBadDirectory);
    Window r;
    if (auto st = readWindow(src, rec, kEnd64Size, r, kBadDirectory); !st) return fail(st.error());
    const std::string_view w = r.view();
    if (u32(w, 0) != kEnd64Sig) return fail(kBadDirectory);
    const std::uint64_t recSize = u64(w, 4);  // excludes the leading 12 bytes
    if (recSize < kEnd64Size - 12 || !fits(rec + 12, recSize, loc)) return fail(kBadDirectory);
    if (u32(w, 16) != 0 || u32(w, 20) != 0) return fail(kMultiDisk);
    const std::uint64_t wideDiskCount = u64(w, 24);
    dir = {u64(w, 32), u64(w, 48), u64(w, 40), rec};
    if (wideDiskCount != dir.count) return fail(kMultiDisk);
    if (!agrees(count, kSentinel16, dir.count) || !agrees(size32, kSentinel32, dir.size) ||
        !agrees(offset, kSentinel32, dir.offset)) {
      return fail(kBadDirectory);
    }
  }
  if (!fits(dir.offset, dir.size, dir.limit)) return fail(kBadDirectory);
  // Each central header takes at least kCentralSize bytes: a count beyond what the directory
  // can hold is a lie, refused before anything is reserved for it.
  if (dir.count > dir.size / kCentralSize) return fail(kBadDirectory);
  return dir;
}

/// The zip64 extended-information field of an extra block, or an empty view when absent.
std::string_view findZip64Extra(std::string_view extra) {
  std::uint64_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = u16(extra, pos);
    const std::uint16_t len = u16(extra, pos + 2);
    if (!fits(pos + 4, len, extra.size())) break;  // a damaged block ends the search
    if (id == kZip64ExtraId) return extra.substr(pos + 4, len);
    pos += 4 + len;
  }
  return {};
}

/// Replaces each sentinel-marked field, in the order the format lists them, with the next
/// 64-bit value of the zip64 field. False when the field is too short for what is marked.
bool applyZip64(std::string_view field, std::uint64_t* const* targets, const bool* marked, int n) {
  std::uint64_t pos = 0;
  for (int i = 0; i < n; ++i) {
    if (!marked[i]) continue;
    if (!fits(pos, 8, field.size())) return false;
    *targets[i] = u64(field, pos);
    pos += 8;
  }
  return true;
}

/// Parses the central header at `pos` (within [pos, end)) into `entry`; returns its length.
Result<std::uint64_t> readCentral(std::string_view d, std::uint64_t pos, std::uint64_t end,
                                  ZipEntry& entry) {
  if (!fits(pos, kCentralSize, end) || u32(d, pos) != kCentralSig) return fail(kBadDirectory);
  const std::uint16_t nameLen = u16(d, pos + 28);
  const std::uint16_t extraLen = u16(d, pos + 30);
  const std::uint16_t commentLen = u16(d, pos + 32);
  const std::uint64_t total = kCentralSize + nameLen + extraLen + commentLen;
  if (!fits(pos, total, end)) return fail(kBadDirectory);

  entry.creatorHost = static_cast<std::uint8_t>(u16(d, pos + 4) >> 8);
  entry.flags = u16(d, pos + 8);
  entry.method = u16(d, pos + 10);
  entry.crc32 = u32(d, pos + 16);
  entry.compressedSize = u32(d, pos + 20);
  entry.uncompressedSize = u32(d, pos + 24);
  std::uint64_t diskStart = u16(d, pos + 34);
  entry.externalAttributes = u32(d, pos + 38);
  entry.localHeaderOffset = u32(d, pos + 42);
  entry.name.assign(d.substr(pos + kCentralSize, nameLen));

  const bool marked[4] = {entry.uncompressedSize == kSentinel32,
                          entry.compressedSize == kSentinel32,
                          entry.localHeaderOffset == kSentinel32, diskStart == kSentinel16};
  if (marked[0] || marked[1] || marked[2] || marked[3]) {
    std::uint64_t* const targets[4] = {&entry.uncompressedSize, &entry.compressedSize,
                                       &entry.localHeaderOffset, &diskStart};
    const auto field = findZip64Extra(d.substr(pos + kCentralSize + nameLen, extraLen));
    if (!applyZip64(field, targets, marked, 4)) return fail(kBadDirectory);
  }
  if (diskStart != 0) return fail(kMultiDisk);
  return total;
}

/// Checks the local header of `entry` against its central record and sets `dataOffset`.
/// Everything the local header and data occupy must lie before the central directory.
Status checkLocal(const ZipSource& src, std::uint64_t cdOffset, ZipEntry& entry) {
  const std::uint64_t pos = entry.localHeaderOffset;
  Window fixed;
  if (!fits(pos, kLocalSize, cdOffset) || !readWindow(src, pos, kLocalSize, fixed, kBadDirectory) ||
      u32(fixed.view(), 0) != kLocalSig) {
    return fail(named(kBadLocalHeader, entry.name));
  }
  std::string_view d = fixed.view();
  const std::uint16_t flags = u16(d, 6);
  const std::uint16_t method = u16(d, 8);
  const std::uint32_t crc = u32(d, 14);
  std::uint64_t compressed = u32(d, 18);
  std::uint64_t uncompressed = u32(d, 22);
  const std::uint16_t nameLen = u16(d, 26);
  const std::uint16_t extraLen = u16(d, 28);
  const std::uint64_t header = kLocalSize + nameLen + extraLen;
  if (!fits(pos, header, cdOffset)) return fail(named(kBadLocalHeader, entry.name));
  Window whole;
  if (!readWindow(src, pos, header, whole, kBadDirectory)) {
    return fail(named(kBadLocalHeader, entry.name));
  }
  d = whole.view();

  const auto name = d.substr(kLocalSize, nameLen);
  const std::uint16_t sharedFlags = kFlagEncrypted | kFlagDataDescriptor;
  if (name != entry.name || method != entry.method ||
      (flags & sharedFlags) != (entry.flags & sharedFlags)) {
    return fail(named(kLocalMismatch, entry.name));
  }
  if ((flags & kFlagDataDescriptor) == 0) {
    // Zip64 local headers must carry both sizes, but writers differ in whether both appear
    // when only one overflows; accept either form.
    if (uncompressed == kSentinel32 || compressed == kSentinel32) {
      const auto field = findZip64Extra(d.substr(kLocalSize + nameLen, extraLen));
      if (field.size() >= 16) {
        uncompressed = u64(field, 0);
        compressed = u64(field, 8);
      } else {
        std::uint64_t* const targets[2] = {&uncompressed, &compressed};
        const bool marked[2] = {uncompressed == kSentinel32, compressed == kSentinel32};
        if (!applyZip64(field, targets, marked, 2)) {
          return fail(named(kBadLocalHeader, entry.name));
        }
      }
    }
    if (crc != entry.crc32 || compressed != entry.compressedSize ||
        uncompressed != entry.uncompressedSize) {
      return fail(named(kLocalMismatch, entry.name));
    }
  }
  entry.dataOffset = pos + header;
  if (!fits(entry.dataOffset, entry.compressedSize, cdOffset)) {
    return fail(named(kBadLocalHeader, entry.name));
  }
  return ok();
}

/// Refuses entries whose local header plus data share bytes with another entry's.
Status checkOverlap(const std::vector<ZipEntry>& entries) {
  std::vector<std::pair<std::uint64_t, std::size_t>> starts;
  starts.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    starts.emplace_back(entries[i].localHeaderOffset, i);
  }
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const ZipEntry& before = entries[starts[i - 1].second];
    // dataOffset + compressedSize was range-checked by checkLocal.
    if (before.dataOffset + before.compressedSize > starts[i].first) {
      return fail(formatMessage(kOverlap, {before.name + ", " + entries[starts[i].second].name}));
    }
  }
  return ok();
}

/// Inflates the raw deflate data at [offset, offset + length) of `src`, read a chunk at a time,
/// handing each piece of output to `take` as it comes; stops early when `take` fails.
Status inflateRaw(const ZipSource& src, std::uint64_t offset, std::uint64_t length,
                  const ZipEntry& entry, const std::function<Status(std::string_view)>& take) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail(named(kBadData, entry.name));
  std::string input;
  auto chunk = std::make_unique<unsigned char[]>(kInflateChunk);
  std::uint64_t consumed = 0;
  Status status = ok();
  bool damaged = false;
  for (;;) {
    if (zs.avail_in == 0 && consumed < length) {
      const std::uint64_t step = std::min<std::uint64_t>(length - consumed, kInflateChunk);
      if (!src.read(offset + consumed, static_cast<std::size_t>(step), input)) {
        damaged = true;
        break;
      }
      zs.next_in = reinterpret_cast<Bytef*>(input.data());
      zs.avail_in = static_cast<uInt>(step);
      consumed += step;
    }
    zs.next_out = chunk.get();
    zs.avail_out = static_cast<uInt>(kInflateChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = kInflateChunk - zs.avail_out;
    if (produced > 0) {
      status = take(std::string_view(reinterpret_cast<const char*>(chunk.get()), produced));
      if (!status) break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with output room left means the input ran out before the stream ended.
    damaged = true;
    break;
  }
  inflateEnd(&zs);
  if (!status) return status;
  if (damaged) return fail(named(kBadData, entry.name));
  return ok();
}

class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  Status read(std::uint64_t offset, std::size_t count, std::string& out) const override {
    if (!fits(offset, count, data_.size())) return fail(kNotZip);
    out.assign(data_.substr(static_cast<std::size_t>(offset), count));
    return ok();
  }

 private:
  std::string_view data_;
};

}  // namespace

Result<ZipArchive> ZipArchive::open(std::string_view data) {
  return open(std::make_unique<MemorySource>(data));
}

Result<ZipArchive> ZipArchive::open(std::unique_ptr<ZipSource> source) {
  const ZipSource& src = *source;
  auto dir = readDirectoryLocation(src);
  if (!dir) return fail(dir.error());
  Window directory;
  if (auto st = readWindow(src, dir->offset, dir->size, directory, kBadDirectory); !st) {
    return fail(st.error());
  }
  ZipArchive archive;
  archive.entries_.reserve(static_cast<std::size_t>(dir->count));
  const std::string_view data = directory.view();
  const std::uint64_t end = dir->size;
  std::uint64_t pos = 0;  // within the directory
  for (std::uint64_t i = 0; i < dir->count; ++i) {
    ZipEntry entry;
    auto length = readCentral(data, pos, end, entry);
    if (!length) return fail(length.error());
    pos += *length;
    archive.entries_.push_back(std::move(entry));
  }
  if (pos != end) return fail(kBadDirectory);  // the count and the size must tell one story
  for (ZipEntry& entry : archive.entries_) {
    if (auto st = checkLocal(src, dir->offset, entry); !st) return fail(st.error());
  }
  if (auto st = checkOverlap(archive.entries_); !st) return fail(st.error());
  archive.source_ = std::move(source);
  return archive;
}

Status ZipArchive::readTo(const ZipEntry& entry, std::uint64_t cap,
                          const std::function<Status(std::string_view)>& sink) const {
  if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) {
    return fail(named(kEncrypted, entry.name));
  }
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return fail(formatMessage(kMethod, {std::to_string(entry.method), entry.name}));
  }
  if (!fits(entry.dataOffset, entry.compressedSize, source_->size())) {
    return fail(named(kBadLocalHeader, entry.name));
  }
  // Only bytes within both the declared size and the cap reach the sink; the first byte beyond
  // either ends the read with the rule it broke.
  const std::uint64_t accepted = std::min(entry.uncompressedSize, cap);
  std::uint64_t produced = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto take = [&](std::string_view piece) -> Status {
    if (piece.size() > accepted - produced) {
      return fail(named(produced + piece.size() > entry.uncompressedSize ? kTooLong : kOverCap,
                        entry.name));
    }
    produced += piece.size();
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    return sink(piece);
  };

  if (entry.method == kMethodStored) {
    std::string piece;
    for (std::uint64_t at = 0; at < entry.compressedSize;) {
      const auto step = static_cast<std::size_t>(
          std::min<std::uint64_t>(entry.compressedSize - at, kInflateChunk));
      if (auto st = source_->read(entry.dataOffset + at, step, piece); !st) return fail(st.error());
      if (auto st = take(piece); !st) return st;
      at += step;
    }
  } else if (auto st = inflateRaw(*source_, entry.dataOffset, entry.compressedSize, entry, take);
             !st) {
    return st;
  }
  if (produced < entry.uncompressedSize) return fail(named(kTooShort, entry.name));
  if (static_cast<std::uint32_t>(crc) != entry.crc32) return fail(named(kChecksum, entry.name));
  return ok();
}

Result<std::string> ZipArchive::read(const ZipEntry& entry, std::uint64_t cap) const {
  std::string out;
  // Reserved up front only as far as deflate can make of the compressed bytes at most.
  std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
  if (entry.compressedSize <= bound / kMaxDeflateRatio - 1) {
    bound = (entry.compressedSize + 1) * kMaxDeflateRatio;
  }
  out.reserve(static_cast<std::size_t>(
      std::min({entry.uncompressedSize, cap, bound,
                static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 2)})));
  auto st = readTo(entry, cap, [&](std::string_view piece) {
    out.append(piece);
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace lumaret
