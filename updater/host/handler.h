// The request handler: status, check and update on one extension folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "folder/journal.h"
#include "protocol/messages.h"

namespace lumaret {

/// What the handler needs from the build: the compiled-in values, passed in by main.
struct HostSettings {
  std::string releaseHost;
  std::vector<std::string> feedPublicKeys;  ///< the trusted feed keys (release/feed.h)
  std::string stateDirOverride;
  std::string programVersion;  ///< the running program's version, as --version prints it
};

/// What a request asks for beyond its action.
struct RequestOptions {
  /// "progress": "bytes": while the package downloads, further `downloading` frames carry
  /// `received` and `total` (release/file_download.h says when). Without it the frames are
  /// exactly those of a request that knows nothing of byte progress.
  bool byteProgress = false;
};

/// Handles one request; every way out releases the lock and removes the staging folder.
/// `backup` is the request's backup text; no value means that no user data comes with this
/// request at all (the command-line update), which apply records as such. After a successful
/// update, once its answer is out, the code copies of old backups are pruned (a failure there
/// changes nothing in the outcome). Once a feed was verified, whatever the request's outcome,
/// replacementStarter() is called after the folder lock is released when the feed names a
/// helper program for this platform above `programVersion`, or when the state directory holds
/// a host copy that neither runs here nor is registered (the outcome is returned unchanged).
///
/// The package is downloaded into one partial file in the folder's working folder, named by
/// the signed record, and kept there when the request ends before it is complete; the next
/// `update` for the same record continues it (release/file_download.h). Once extracted, or
/// refused by the extraction, the complete file is removed.
Status handle(const HostSettings& settings, std::string_view folder, std::string_view action,
              std::optional<BackupText> backup, const Emit& emit,
              const RequestOptions& options = {});

}  // namespace lumaret
