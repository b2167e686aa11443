// A ZIP writer for tests that can produce sound archives and deliberately broken ones: chosen
// names, creator host and attributes, methods, declared sizes that differ from the data, bad
// CRC-32, zip64 records, data descriptors, local headers that disagree with the central
// directory, redirected local-header offsets, and the overlapping-entry bomb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret::testzip {

/// Creator hosts ("version made by" high byte).
inline constexpr std::uint8_t kHostDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
inline constexpr std::uint8_t kHostNtfs = 11;
inline constexpr std::uint8_t kHostVfat = 14;
inline constexpr std::uint8_t kHostOsx = 19;

/// External attributes holding a Unix mode in the upper 16 bits.
constexpr std::uint32_t unixAttributes(std::uint32_t mode) { return mode << 16; }

struct Entry {
  std::string name;
  std::string data;          ///< the content this entry stands for
  std::uint16_t method = 8;  ///< 0 stored, 8 deflated; any other value stores `data` as it is
  std::uint8_t creatorHost = kHostUnix;
  std::uint32_t externalAttributes = unixAttributes(0100644);

  // Variants and deliberate faults.
  std::optional<std::uint64_t> declaredSize;  ///< uncompressed size written in both headers
  std::optional<std::uint32_t> crc;           ///< CRC-32 written in both headers
  std::optional<std::uint64_t> declaredCompressedSize;  ///< written in both headers
  std::optional<std::string> compressed;                ///< stored as the entry's data instead
  bool dataDescriptor = false;  ///< CRC and sizes after the data; local fields zero
  bool zip64 = false;           ///< sizes and offset through zip64 extra fields in both headers
  std::optional<std::string> localName;        ///< local header name differs
  std::optional<std::uint16_t> localMethod;    ///< local header method differs
  std::optional<std::uint64_t> localSize;      ///< local header uncompressed size differs
  std::optional<std::uint64_t> centralOffset;  ///< central record points here instead
};

struct Options {
  bool zip64End = false;  ///< zip64 end record and locator, classic end record all sentinels
  std::optional<std::uint64_t> declaredCount;  ///< entry count written in the end record(s)
  std::optional<std::uint64_t> declaredDirectorySize;
  std::string comment;
};

/// Raw deflate (no zlib header), as ZIP method 8 stores it.
std::string deflateRaw(std::string_view data, int level = 9);
std::uint32_t crc32Of(std::string_view data);

/// Builds the archive: local headers and data in order, then the central directory and the end
/// records.
std::string build(const std::vector<Entry>& entries, const Options& options = {});

/// A regular file (Unix mode 0644) and a directory (0755, name as given).
Entry file(std::string name, std::string data, std::uint16_t method = 8);
Entry directory(std::string name);

/// The non-recursive overlap bomb: `files` entries whose data overlap, each one's deflate data
/// quoting the next one's local header in a stored block and all of them ending in one shared
/// kernel of `kernelBytes` zero bytes. Every entry alone has consistent sizes and CRC-32, so a
/// reader without an overlap check would inflate about files * kernelBytes bytes. Names are
/// "src/0", "src/1", ...
std::string overlapBomb(int files, std::size_t kernelBytes);

}  // namespace lumaret::testzip
