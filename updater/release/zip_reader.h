// A ZIP reader over bytes in memory (zip64 included), written for hostile input: every offset
// and length is checked against the buffer, no allocation follows a declared size unbounded,
// and local headers or data that disagree with the central directory are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumaret {

struct ZipEntry {
  std::string name;                  ///< as stored, "/" separated
  std::uint8_t creatorHost = 0;      ///< high byte of "version made by"
  std::uint32_t externalAttributes = 0;
  std::uint64_t uncompressedSize = 0;  ///< declared
  // Internal: where the data lie.
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
};

class ZipArchive {
 public:
  /// Parses the central directory of `data` (which must outlive the archive).
  static Result<ZipArchive> open(std::string_view data);
  const std::vector<ZipEntry>& entries() const { return entries_; }
  /// Reads one entry whole, stopping at `cap` bytes; fails for methods other than stored and
  /// deflated, on a size or CRC-32 mismatch, and on damaged data.
  Result<std::string> read(const ZipEntry& entry, std::uint64_t cap) const;

 private:
  std::string_view data_;
  std::vector<ZipEntry> entries_;
};

}  // namespace lumaret
