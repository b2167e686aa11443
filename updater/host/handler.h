// The request handler: status, check and update on one extension folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/messages.h"

namespace lumaret {

/// What the handler needs from the build: the compiled-in values, passed in by main.
struct HostSettings {
  std::string releaseHost;
  std::string feedPublicKey;
  std::string stateDirOverride;
};

/// Handles one request; every way out releases the lock and removes the staging folder.
Status handle(const HostSettings& settings, std::string_view folder, std::string_view action,
              std::string_view backup, const Emit& emit);

}  // namespace lumaret
