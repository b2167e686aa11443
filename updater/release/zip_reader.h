// A ZIP reader over bytes in memory (zip64 included), written for hostile input: every offset
// and length is checked against the buffer, no allocation follows a declared size unbounded,
// and local headers or data that disagree with the central directory are refused.
//
// Accepted layout: one disk, no bytes before the first local header that the offsets do not
// account for, every entry's local header and data before the central directory, and no two
// entries sharing any byte of their local header or data (which rules out the overlapping
// "zip bomb" in which many entries inflate the same compressed stream).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumaret {

struct ZipEntry {
  std::string name;              ///< as stored, "/" separated
  std::uint8_t creatorHost = 0;  ///< high byte of "version made by"
  std::uint32_t externalAttributes = 0;
  std::uint64_t uncompressedSize = 0;  ///< declared
  // Internal: where the data lie, as open() checked them.
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  ///< general purpose bit flags of the central header
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint64_t dataOffset = 0;  ///< first byte of the entry's (compressed) data
};

/// Where an archive's bytes come from: memory, or a file read piece by piece.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  /// Exactly `count` bytes from `offset`, which the caller checked against size(); a shorter
  /// read (the file changed meanwhile) is an error.
  virtual Status read(std::uint64_t offset, std::size_t count, std::string& out) const = 0;
};

class ZipArchive {
 public:
  /// Reads the archive from `source` as open(data) does from memory: only the end records, the
  /// central directory, the local headers and, in read(), the entry being read are fetched, in
  /// pieces, so memory does not grow with the archive.
  static Result<ZipArchive> open(std::unique_ptr<ZipSource> source);

  /// Parses the central directory of `data` (which must outlive the archive) and checks every
  /// entry's local header against it. Fails with a "zip: ..." text when the bytes are not a
  /// single-disk ZIP archive, when a record runs past the buffer or past the central directory,
  /// when a local header disagrees with its central entry (name, method; CRC-32 and sizes unless
  /// a data descriptor follows the data), or when two entries' ranges overlap. Entries are kept
  /// in central-directory order.
  static Result<ZipArchive> open(std::string_view data);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  /// Reads one entry of this archive whole. Produces at most min(declared size, `cap`) + 1
  /// bytes, growing the buffer only as data arrive. Fails for methods other than stored (0) and
  /// deflated (8), for encrypted entries, on damaged data, when the data turn out longer or
  /// shorter than the declared size, when they would exceed `cap`, and on a CRC-32 mismatch.
  Result<std::string> read(const ZipEntry& entry, std::uint64_t cap) const;

  /// read() without holding the entry: hands its bytes to `sink` in pieces of at most 64 KiB as
  /// they are inflated, so memory does not grow with the entry. Bytes reach the sink only while
  /// they are within the declared size and `cap`; the checks that need the whole entry (too
  /// short, CRC-32) come after the last piece, so on failure the sink has had bytes that must be
  /// thrown away. A failure of the sink ends the read with that failure.
  Status readTo(const ZipEntry& entry, std::uint64_t cap,
                const std::function<Status(std::string_view)>& sink) const;

 private:
  std::unique_ptr<ZipSource> source_;
  std::vector<ZipEntry> entries_;
};

}  // namespace lumaret
