// The state directory, the Config record and the durable file primitives.
#include "folder/durable.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/crypto.h"
#include "core/path.h"
#include "core/texts.h"

namespace lumaret {

namespace {
constexpr std::string_view kStateFolderName = "Lumaret Updater";
// atomicWrite and folderLockPath build names from these two, and isTempFileName and
// isFolderLockName recognise them by the same constants. After a change, files left under the old
// names are no longer recognised.
constexpr std::string_view kTempPrefix = ".write-";
constexpr std::string_view kLockSuffix = ".lock";
constexpr unsigned kStateDirMode = 0700;
constexpr unsigned kDataFileMode = 0600;
}  // namespace

// When expectObject reports no object without an error, `out` keeps what it held and the call
// succeeds.
Status configFromJson(const json::Value& v, Config& out) {
  auto isObject = json::expectObject(v, "Config");
  if (!isObject) return fail(isObject.error());
  if (!*isObject) return ok();
  return json::readStringMap(v, "roots", out.roots);
}

json::Value configToJson(const Config& c) {
  json::Value obj = json::Value::object();
  // An absent map is written as null and an empty one as {}, so the two stay distinct in the file.
  if (!c.roots) {
    obj["roots"] = nullptr;
    return obj;
  }
  json::Value roots = json::Value::object();
  for (const auto& [id, folder] : *c.roots) roots[id] = folder;  // std::map: sorted keys
  obj["roots"] = std::move(roots);
  return obj;
}

Result<std::string> stateDirPath(std::string_view stateDirOverride) {
  if (!stateDirOverride.empty()) {
    return std::string(stateDirOverride);  // exactly as written: not cleaned, not absolute
  }
  // A relative base would put the state wherever the program happens to be started (the
  // browser's folder, a terminal's), and the next run from elsewhere would not find it.
  const std::string base = platform::defaultStateBase();
  if (!isAbsolutePath(base)) {
    return fail(kNativePathStyle == PathStyle::kWindows ? text::kStateDirUnknownWindows
                                                        : text::kStateDirUnknownPosix);
  }
  return joinPath(base, kStateFolderName);
}

StateDir stateDir(std::string_view stateDirOverride) {
  StateDir out;
  auto path = stateDirPath(stateDirOverride);
  if (!path) {
    out.error = path.error();
    return out;
  }
  out.path = std::move(*path);
  // The path is already stored, so a caller must check `error` even when `path` is not empty.
  if (auto st = platform::makeDirs(out.path, kStateDirMode); !st) out.error = st.error();
  return out;
}

// `decode` runs only once the file has been read and parsed; it may still have filled part of its
// target when it returns an error.
Status readJSON(std::string_view path, const std::function<Status(const json::Value&)>& decode) {
  auto data = platform::readFile(path);
  if (!data) return fail(data.error());
  auto value = json::parse(*data);
  if (!value) return fail(value.error());
  return decode(*value);
}

Status atomicJSON(std::string_view path, const json::Value& value) {
  return atomicWrite(path, json::encode(value, true), kDataFileMode);
}

Status atomicWrite(std::string_view path, std::string_view data, unsigned mode) {
  // The temporary shares the target's directory so that the final move stays within one file
  // system, where a rename can replace the target in one step.
  auto temp = platform::createTempFile(dirName(path), kTempPrefix);
  if (!temp) return fail(temp.error());
  platform::TempFile& file = **temp;

  // Each step runs only if the ones before it succeeded, and the first error is the one returned.
  // The mode is set before the data goes in, so the content never sits in the file under other
  // permissions.
  Status result = file.setMode(mode);
  if (result) result = file.write(data);
  // The data must be on disk before the name moves, or a crash could leave the target name on
  // incomplete content.
  if (result) result = file.sync();
  // Closes after a failure too, before the file is moved or removed; a close error counts only
  // when nothing failed earlier.
  Status closed = file.close();
  if (result && !closed) result = closed;
  if (result) result = platform::replaceFile(file.path(), path);
  // After the move the temporary name no longer exists (even when the move's flush failed); on
  // any earlier failure it goes.
  if (!result && !result.error().isUnconfirmed()) (void)platform::removePath(file.path());
  return result;
}

Status replaceFile(std::string_view source, std::string_view target) {
  return platform::replaceFile(source, target);
}

Result<Unlock> lockFile(std::string_view path) { return platform::lockFile(path); }

// Hashing gives a name of fixed length without separators, whatever the folder is called. The hash
// covers the exact bytes, so two spellings of one folder give two different locks; callers must
// pass the same form each time.
std::string folderLockPath(std::string_view stateDirectory, std::string_view folder) {
  return joinPath(stateDirectory, sha256Hex(folder) + std::string(kLockSuffix));
}

bool isFolderLockName(std::string_view name) {
  constexpr std::size_t kHexDigits = 64;
  // The exact length, 64 + 5 = 69, is checked first, which also keeps the iterator range below
  // within the name.
  if (name.size() != kHexDigits + kLockSuffix.size() || !name.ends_with(kLockSuffix)) {
    return false;
  }
  return std::all_of(name.begin(), name.begin() + kHexDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isTempFileName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  const std::string_view digits = name.substr(kTempPrefix.size());
  constexpr std::size_t kMaxDigits = 10;  // 4294967295
  // Ten digits at most keep the sum below far from overflowing 64 bits, so the final comparison is
  // exact: 4294967295 passes, 4294967296 does not.
  if (digits.empty() || digits.size() > kMaxDigits) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= 0xffffffffu;
}

}  // namespace lumaret
