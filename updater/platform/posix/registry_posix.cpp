// POSIX has no registry: browsers find the host through manifest files instead.
#include "platform/platform.h"

namespace lumaret::platform {

Result<UserRegistryKey> userRegistryKey(std::string_view) { return UserRegistryKey{}; }

Result<bool> removeEmptyUserRegistryKey(std::string_view) { return false; }

}  // namespace lumaret::platform
