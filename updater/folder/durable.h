// The state directory, the Config record and the durable file primitives.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "platform/platform.h"

namespace lumaret {

/// `config.json`: extension ID -> canonical extension folder.
struct Config {
  std::optional<std::map<std::string, std::string>> roots;
};
Status configFromJson(const json::Value& v, Config& out);
json::Value configToJson(const Config& c);

/// Resolves and creates (with parents, 0700) the state directory: `stateDirOverride` exactly as
/// written when non-empty, else LOCALAPPDATA (Windows) or XDG_DATA_HOME / ~/.local/share (POSIX)
/// joined with "Lumaret Updater". The path comes back together with any creation error. Without
/// an override, a base that is not an absolute path is an error (the texts kStateDirUnknown*),
/// and the path is then empty.
struct StateDir {
  std::string path;
  std::optional<Error> error;
};
StateDir stateDir(std::string_view stateDirOverride);
/// The path stateDir resolves, or its error, without creating anything.
Result<std::string> stateDirPath(std::string_view stateDirOverride);

/// Reads a whole file and decodes it leniently with `decode`. A read failure keeps its system
/// cause (so isNotFound() works); an empty file is a decode error.
Status readJSON(std::string_view path, const std::function<Status(const json::Value&)>& decode);
/// Indented encoding, then atomicWrite with 0600.
Status atomicJSON(std::string_view path, const json::Value& value);
/// Replaces `path` with exactly `data` through a ".write-<digits>" temporary in the same
/// directory: create exclusively, set mode, write, flush, close, replaceFile. On failure the
/// target is unchanged and the temporary is gone, except after an error of kind
/// SysKind::kUnconfirmed: then the target holds `data` already, but the flush of its directory
/// failed, so a crash may still bring back the old content. Callers that answer for what is
/// on disk must tell the two apart.
Status atomicWrite(std::string_view path, std::string_view data, unsigned mode);
/// Durable replacing move; SysKind::kUnconfirmed as for atomicWrite.
Status replaceFile(std::string_view source, std::string_view target);

/// Held lock; `unlock` runs on destruction.
using Unlock = std::unique_ptr<platform::FileLock>;
Result<Unlock> lockFile(std::string_view path);

/// "<64 lowercase hex of SHA-256(folder)>.lock" joined to the state directory.
std::string folderLockPath(std::string_view stateDirectory, std::string_view folder);
/// True exactly for the names folderLockPath gives: 64 lowercase hex digits, then ".lock".
bool isFolderLockName(std::string_view name);
/// True exactly for the names of atomicWrite's temporary files: ".write-" and the decimal form
/// of a 32-bit unsigned number.
bool isTempFileName(std::string_view name);

}  // namespace lumaret
