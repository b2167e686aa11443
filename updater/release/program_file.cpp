// Reading a helper program's platform and version from its file (release/program_file.h).
#include "release/program_file.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "release/feed.h"

namespace lumaret {
namespace {

// Assembles the value from the highest byte down, so the bytes 64 86 (hex) give 0x8664. The caller
// must have checked that offset + width lies within bytes, and a width above 4 would push the
// upper bytes out of the 32-bit result.
std::uint32_t littleEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// The 64-byte minimum covers the fixed offsets read below, the last being 18 and 19. nullopt means
// "not this format", which lets identifyProgram go on to pePlatform.
std::optional<std::string_view> elfPlatform(std::string_view bytes) {
  constexpr std::size_t kHeaderBytes = 64;
  constexpr unsigned char kClass64 = 2;
  constexpr unsigned char kLittleEndian = 1;
  constexpr std::uint32_t kTypeExecutable = 2;
  constexpr std::uint32_t kTypeShared = 3;  // position-independent executables
  constexpr std::uint32_t kMachineX86_64 = 62;
  // The literal is in two pieces because a hex escape takes in every hex digit that follows: in
  // one piece, the E would become part of it.
  if (bytes.size() < kHeaderBytes || !bytes.starts_with("\x7f"
                                                        "ELF"))
    return std::nullopt;
  if (bytes[4] != kClass64 || bytes[5] != kLittleEndian) return std::nullopt;
  const std::uint32_t type = littleEndian(bytes, 16, 2);
  if (type != kTypeExecutable && type != kTypeShared) return std::nullopt;
  if (littleEndian(bytes, 18, 2) != kMachineX86_64) return std::nullopt;
  return kPlatformLinuxX64;
}

std::optional<std::string_view> pePlatform(std::string_view bytes) {
  constexpr std::size_t kNewHeaderOffsetAt = 0x3c;
  constexpr std::uint32_t kMachineAmd64 = 0x8664;
  constexpr std::uint32_t kExecutableImage = 0x0002;
  constexpr std::uint32_t kDll = 0x2000;
  constexpr std::uint32_t kPe32Plus = 0x20b;
  if (bytes.size() < kNewHeaderOffsetAt + 4 || !bytes.starts_with("MZ")) return std::nullopt;
  // This offset comes from the file and may be any 32-bit value. Testing it against the size
  // before subtracting keeps the unsigned difference from wrapping. With pe = 128 the file needs
  // at least 154 bytes: machine at 132, characteristics at 150, magic at 152.
  const std::size_t pe = littleEndian(bytes, kNewHeaderOffsetAt, 4);
  // Signature (4), file header (20), the optional header's magic (2).
  if (pe > bytes.size() || bytes.size() - pe < 26) return std::nullopt;
  // The explicit length keeps the two NULs in the comparison; without it the view would end after
  // "PE".
  if (bytes.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  if (littleEndian(bytes, pe + 4, 2) != kMachineAmd64) return std::nullopt;
  const std::uint32_t characteristics = littleEndian(bytes, pe + 22, 2);
  if ((characteristics & kExecutableImage) == 0 || (characteristics & kDll) != 0) {
    return std::nullopt;
  }
  if (littleEndian(bytes, pe + 24, 2) != kPe32Plus) return std::nullopt;
  return kPlatformWindowsX64;
}

/// The text of `field` at `at` up to its NUL; nullopt when the field is not there.
std::optional<std::string_view> fieldAt(std::string_view bytes, std::size_t at,
                                        std::string_view field) {
  // A host with its port, or a build kind naming every test setting, is far below this.
  constexpr std::size_t kMaxFieldBytes = 512;
  // `at` may equal the size, which yields an empty piece and so no match, but substr throws beyond
  // that. Both calls pass the position just after a NUL that was found, so they stay within this
  // bound.
  if (bytes.substr(at, field.size()) != field) return std::nullopt;
  const std::size_t start = at + field.size();
  const std::size_t end = bytes.find('\0', start);
  if (end == std::string_view::npos || end - start > kMaxFieldBytes) return std::nullopt;
  return bytes.substr(start, end - start);
}

}  // namespace

std::vector<std::string> ProgramIdentity::testSettings() const {
  std::vector<std::string> settings;
  if (!buildKind.starts_with(kTestBuildPrefix)) return settings;
  std::string_view rest = std::string_view(buildKind).substr(kTestBuildPrefix.size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Empty items are skipped: "a,,b" after the prefix gives "a" and "b". Without a comma, npos
    // makes substr take the whole rest.
    if (comma != 0) settings.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return settings;
}

// The record must start with the prefix, which is cut off by length without being compared. The
// result points into `record` and ends at its first NUL, so it excludes any fields stored after
// the version.
std::string_view versionOfRecord(const char* record) {
  return std::string_view(record).substr(kVersionRecordPrefix.size());
}

Result<ProgramIdentity> identifyProgram(std::string_view bytes) {
  auto platform = elfPlatform(bytes);
  if (!platform) platform = pePlatform(bytes);
  if (!platform) return fail("not an x86-64 Linux or Windows executable");

  // A plain version is at most 4 parts of 9 digits and 3 dots.
  constexpr std::size_t kMaxVersionBytes = 39;
  std::optional<std::string_view> version;
  std::string_view host;
  std::string_view kind;
  for (std::size_t at = bytes.find(kVersionRecordPrefix); at != std::string_view::npos;
       at = bytes.find(kVersionRecordPrefix, at + 1)) {
    const std::size_t start = at + kVersionRecordPrefix.size();
    const std::size_t end = bytes.find('\0', start);
    // An occurrence of the prefix without a usable version after it is passed over, not treated as
    // an error.
    if (end == std::string_view::npos || end == start || end - start > kMaxVersionBytes) continue;
    const std::string_view text = bytes.substr(start, end - start);
    if (!plainVersion(text)) continue;
    // A second plain version fails even when it equals the first.
    if (version) return fail("more than one version record");
    version = text;
    // Both build fields or neither: a record with a host and no kind was cut short.
    auto hostField = fieldAt(bytes, end + 1, kHostField);
    // A record without the host field is still accepted, leaving host and kind empty.
    if (hostField) {
      auto kindField =
          fieldAt(bytes, end + 1 + kHostField.size() + hostField->size() + 1, kBuildField);
      if (!kindField || hostField->empty() || kindField->empty()) {
        return fail("a version record whose release host or build kind is cut short");
      }
      host = *hostField;
      kind = *kindField;
    }
  }
  if (!version) return fail("no version record (not a build of this helper)");
  return ProgramIdentity{std::string(*platform), std::string(*version), std::string(host),
                         std::string(kind)};
}

}  // namespace lumaret
