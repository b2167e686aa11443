// The caller check of host mode.
#include "host/origin.h"

namespace lumaret {

std::optional<std::string> extensionIdFromOrigin(std::string_view origin) {
  std::string_view id = origin;
  if (id.starts_with(kOriginPrefix)) id.remove_prefix(kOriginPrefix.size());
  if (id.ends_with('/')) id.remove_suffix(1);
  // Both tests, as stated: the rebuilt origin must be the argument byte for byte (so the prefix
  // and exactly one "/" were there), and the ID must be 32 letters a-p.
  std::string rebuilt(kOriginPrefix);
  rebuilt.append(id).push_back('/');
  if (rebuilt != origin || !extensionIDPattern.matches(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace lumaret
