/*
 * Picks the bytes that identify an extension, the decoded key or else its folder path, hashes them
 * and spells the front of the digest in letters.
 */
#include "install/identity.h"

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"

namespace lumaret {
namespace {

std::string windowsPathBytes(std::string_view folder) {
  std::string path(folder);
  // Only a lower-case ASCII drive letter changes: "c:\Ext" becomes "C:\Ext", and the rest keeps
  // its case.
  if (path.size() > 1 && path[1] == ':' && path[0] >= 'a' && path[0] <= 'z') {
    path[0] = static_cast<char>(path[0] - 'a' + 'A');
  }
  std::u16string units = utf8ToUtf16(path);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t unit : units) {
    // Low byte first whatever the machine's own order: 'C' gives the bytes 43 00.
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

}  // namespace

Result<std::string> extensionID(std::string_view folder, std::string_view key,
                                std::string_view platform) {
  std::string hashed;
  if (!key.empty()) {
    auto decoded = decodeBase64(key);
    if (!decoded) return fail(decoded.error());
    hashed = std::move(*decoded);
  } else if (platform == "windows") {
    hashed = windowsPathBytes(folder);
  } else {
    hashed.assign(folder);
  }
  std::string digest = sha256(hashed);
  std::string id;
  id.reserve(kExtensionIdLength);
  for (std::size_t i = 0; i < kExtensionIdLength / 2; ++i) {
    // Unsigned, or a byte from 0x80 up could shift as a negative number; 0x3f gives "dp".
    auto byte = static_cast<unsigned char>(digest[i]);
    id.push_back(static_cast<char>('a' + (byte >> 4)));
    id.push_back(static_cast<char>('a' + (byte & 0x0f)));
  }
  return id;
}

}  // namespace lumaret
