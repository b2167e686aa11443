// Files, folders and paths on Windows, through the wide-character API.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/texts.h"
#include "platform/hold_retry.h"
#include "platform/hooks_common.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

using win::Handle;
using win::lastError;
using win::sysError;
using win::toSystemPath;
using win::writeAllHandle;

// The longest path the system takes, in UTF-16 units, "\\?\" prefix included.
constexpr std::size_t kMaxSystemPathChars = 32'767;

// Attempts at a fresh random name before giving up.
constexpr int kMaxNameAttempts = 10'000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A reparse point is a link only when it is a plain symbolic link; junctions, mount points and
// every other tag count as irregular entries. Wine shows a Unix symbolic link as a reparse point
// without a tag (0, a value Windows never uses): that is a link too.
FileKind kindFromAttributes(DWORD attributes, DWORD reparseTag) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == 0) ? FileKind::kSymlink
                                                                     : FileKind::kOther;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kRegular;
}

// The reparse tag of the entry itself, as its directory lists it.
DWORD reparseTagOf(const std::wstring& w) {
  WIN32_FIND_DATAW data;
  HANDLE find =
      FindFirstFileExW(w.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

// Sets or clears the read-only attribute from the owner-write bit, the only part of a mode
// that Windows files have.
bool applyMode(HANDLE h, unsigned mode) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return false;
  DWORD attributes = info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  if (mode & 0200) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  FILE_BASIC_INFO change{};  // zero times: left as they are
  change.FileAttributes = attributes;
  return SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) != 0;
}

class WindowsTempFile final : public TempFile {
 public:
  WindowsTempFile(std::string path, Handle h) : path_(std::move(path)), h_(std::move(h)) {}
  ~WindowsTempFile() override { (void)close(); }

  const std::string& path() const override { return path_; }

  Status setMode(unsigned mode) override {
    if (!h_.valid()) return fail(sysError("chmod", path_, ERROR_INVALID_HANDLE));
    mutationPoint("chmod", path_);
    if (!applyMode(h_.get(), mode)) return fail(lastError("chmod", path_));
    return ok();
  }
  Status write(std::string_view data) override {
    if (!h_.valid()) return fail(sysError("write", path_, ERROR_INVALID_HANDLE));
    mutationPoint("write", path_);
    if (DWORD code = writeAllHandle(h_.get(), data); code != ERROR_SUCCESS) {
      return fail(sysError("write", path_, code));
    }
    return ok();
  }
  Status sync() override {
    if (!h_.valid()) return fail(sysError("sync", path_, ERROR_INVALID_HANDLE));
    mutationPoint("sync", path_);
    if (!FlushFileBuffers(h_.get())) return fail(lastError("sync", path_));
    return ok();
  }
  Status close() override {
    if (!h_.valid()) return ok();
    HANDLE h = h_.release();
    if (!CloseHandle(h)) return fail(lastError("close", path_));
    return ok();
  }

 private:
  std::string path_;
  Handle h_;
};

// Deletes a file or link; a read-only file loses that attribute first, as removal of an entry
// the program owns must not depend on it.
DWORD deleteFile(const std::wstring& w) {
  if (DeleteFileW(w.c_str())) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(w.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      if (DeleteFileW(w.c_str())) return ERROR_SUCCESS;
      code = GetLastError();
      SetFileAttributesW(w.c_str(), attributes);
    }
  }
  return code;
}

// Whether `w` still names something. A file that was deleted while another program had it open
// lingers until that handle closes and answers "access denied" meanwhile: it counts as there.
bool pathPresent(const std::wstring& w) {
  if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

// What a failed move or removal of `subject` means for retrying. Sharing and lock violations
// come from another program's open handle. "Access denied" comes from one too when it refuses
// to rename a folder holding an open file, or to replace or remove a file being deleted; while
// the path is there it may pass, once it is gone nothing will change.
AttemptOutcome outcomeOf(DWORD code, const std::wstring& subject) {
  switch (code) {
    case ERROR_SUCCESS:
      return AttemptOutcome::kDone;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return AttemptOutcome::kHeld;
    case ERROR_ACCESS_DENIED:
      return pathPresent(subject) ? AttemptOutcome::kHeld : AttemptOutcome::kFailed;
    default:
      return AttemptOutcome::kFailed;
  }
}

// The last code of a retried step, and whether it was still held when the budget ran out.
struct StepResult {
  DWORD code = ERROR_SUCCESS;
  bool held = false;
};

// Runs `step` (ERROR_SUCCESS or the code of its failure, having changed nothing) until it is
// done, fails for good, or is still held after kHoldRetryBudget. `classify` turns a code into
// an outcome. Nothing waits when nothing holds the file.
template <class Step, class Classify>
StepResult retryClassified(Step&& step, Classify&& classify) {
  StepResult result;
  const AttemptOutcome last = retryWhileHeld(
      [&] {
        result.code = step();
        return classify(result.code);
      },
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      },
      [](std::chrono::milliseconds wait) { Sleep(static_cast<DWORD>(wait.count())); });
  result.held = last == AttemptOutcome::kHeld;
  return result;
}

template <class Step>
StepResult retryStep(Step&& step, const std::wstring& subject) {
  return retryClassified(std::forward<Step>(step),
                         [&](DWORD code) { return outcomeOf(code, subject); });
}

// "<op> <operands>: <system text>", or, when another program still held `heldPath` at the end
// of the retries, the user's message naming it, followed by that text.
Error stepError(std::string_view op, std::string_view operands, std::string_view heldPath,
                const StepResult& step) {
  Error error = sysError(op, operands, step.code);
  if (!step.held) return error;
  return Error::system(formatMessage(text::kFileInUseFormat, {heldPath, error.message()}),
                       error.kind(), error.code());
}

// End offsets of the components after the volume of `path` ("C:", "\\server\share"): path[0,
// end) is each ancestor in turn, the last the path itself without trailing separators.
std::vector<std::size_t> componentEnds(std::string_view path) {
  std::vector<std::size_t> ends;
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  for (std::size_t i = volumeLength(path); i < path.size(); ++i) {
    if (!separator(path[i]) && (i + 1 == path.size() || separator(path[i + 1]))) {
      ends.push_back(i + 1);
    }
  }
  return ends;
}

// What `path` names, when it is not a directory to enter: a file, or a link or junction,
// which goes itself and never what it points to.
Status removeEntry(const std::string& path, const std::wstring& w, DWORD attributes) {
  mutationPoint("remove", path);
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const StepResult step = retryStep(
      [&]() -> DWORD {
        if (!directory) return deleteFile(w);
        return RemoveDirectoryW(w.c_str()) ? ERROR_SUCCESS : GetLastError();
      },
      w);
  if (step.code == ERROR_SUCCESS || (!directory && step.code == ERROR_FILE_NOT_FOUND)) return ok();
  return fail(stepError("remove", path, path, step));
}

// A directory whose entries were all just removed: "not empty" there means that one of them was
// open in another program with delete sharing and lingers until it is closed, so it is held too.
StepResult removeEmptiedDirectory(const std::wstring& w) {
  return retryClassified(
      [&]() -> DWORD { return RemoveDirectoryW(w.c_str()) ? ERROR_SUCCESS : GetLastError(); },
      [&](DWORD code) {
        return code == ERROR_DIR_NOT_EMPTY ? AttemptOutcome::kHeld : outcomeOf(code, w);
      });
}

// One directory of a tree being removed.
struct PendingDir {
  std::string path;
  std::vector<DirEntry> entries;
  std::size_t next = 0;
  bool failed = false;  // something below stayed, so this directory stays too
};

// Removes `path` if it is a file or a link, or lists it onto `pending` if it is a directory to
// enter. Nothing there is success.
Status removeOrEnter(const std::string& path, std::vector<PendingDir>& pending) {
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument("remove", path));
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ok();
    return fail(sysError("remove", path, code));
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!directory || link) return removeEntry(path, w, attributes);
  auto entries = listDir(path);
  if (!entries) return fail(entries.error());
  pending.push_back(PendingDir{path, std::move(*entries)});
  return ok();
}

// Without recursion: the depth of a tree may come from a package or from the user. An entry
// that cannot be removed keeps its ancestors, its siblings still go, and the first error is
// returned.
Status removeTree(const std::string& root) {
  std::vector<PendingDir> pending;
  if (auto st = removeOrEnter(root, pending); !st) return st;
  std::optional<Error> first;
  while (!pending.empty()) {
    const std::size_t top = pending.size() - 1;
    if (pending[top].next < pending[top].entries.size()) {
      const std::string child =
          joinPath(pending[top].path, pending[top].entries[pending[top].next++].name);
      if (auto st = removeOrEnter(child, pending); !st) {
        if (!first) first = st.error();
        pending[top].failed = true;
      }
      continue;
    }
    PendingDir done = std::move(pending[top]);
    pending.pop_back();
    bool removed = false;
    if (!done.failed) {
      std::wstring w;
      mutationPoint("remove", done.path);
      if (!toSystemPath(done.path, w)) {
        if (!first) first = win::invalidArgument("remove", done.path);
      } else if (StepResult step = removeEmptiedDirectory(w); step.code == ERROR_SUCCESS) {
        removed = true;
      } else if (!first) {
        first = stepError("remove", done.path, done.path, step);
      }
    }
    if (!removed && !pending.empty()) pending.back().failed = true;
  }
  if (first) return fail(*first);
  return ok();
}

std::string moveOperands(std::string_view from, std::string_view to) {
  return std::string(from) + " " + std::string(to);
}

// Moves `from` onto `to` (replacing a file there), retrying while another program holds either.
// Every move writes through: a later record (the journal, the Config) vouches for it, and the
// log order that makes an NTFS rename durable before a later flush does not hold on FAT32 or
// exFAT (USB sticks, SD cards), nor across two volumes.
Status moveRetrying(std::string_view from, const std::wstring& wf, std::string_view to,
                    const std::wstring& wt) {
  const StepResult step = retryClassified(
      [&]() -> DWORD {
        return MoveFileExW(wf.c_str(), wt.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? ERROR_SUCCESS
                   : GetLastError();
      },
      [&](DWORD code) {
        // A directory in the way is refused with "access denied" too, and stays in the way.
        if (code == ERROR_ACCESS_DENIED) {
          const DWORD attributes = GetFileAttributesW(wt.c_str());
          if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return AttemptOutcome::kFailed;
          }
        }
        return outcomeOf(code, wf);
      });
  if (step.code == ERROR_SUCCESS) return ok();
  if (!step.held) return fail(sysError("rename", moveOperands(from, to), step.code));
  // Name the operand that is held: a file open without delete sharing cannot be opened for
  // deletion. A folder whose file is open (which Windows will not rename) opens, and is named.
  Handle target(CreateFileW(wt.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  const bool targetHeld = !target.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
  return fail(stepError("rename", moveOperands(from, to), targetHeld ? to : from, step));
}

}  // namespace

Result<FileKind> fileKind(std::string_view path, bool followLinks) {
  const char* op = followLinks ? "stat" : "lstat";
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument(op, path));
  if (!followLinks) {
    // The attributes of the entry itself: a link is not followed.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
      return fail(lastError(op, path));
    }
    DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOf(w) : 0;
    return kindFromAttributes(data.dwFileAttributes, tag);
  }
  Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(lastError(op, path));
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return FileKind::kOther;
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) {
    return fail(lastError(op, path));
  }
  return kindFromAttributes(info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT),
                            0);
}

Result<std::vector<DirEntry>> listDir(std::string_view path) {
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
  std::wstring pattern = w;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // No entry at all (not even "." and ".."): only possible for an empty volume root.
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (code == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return out;
    }
    if (code == ERROR_DIRECTORY ||
        (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))) {
      code = ERROR_DIRECTORY;  // a file where a directory was expected
    }
    return fail(sysError("open", path, code));
  }
  for (;;) {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
      out.push_back(DirEntry{win::fromWide(name), kindFromAttributes(data.dwFileAttributes, tag)});
    }
    if (!FindNextFileW(find, &data)) {
      DWORD code = GetLastError();
      FindClose(find);
      if (code != ERROR_NO_MORE_FILES) return fail(sysError("readdir", path, code));
      break;
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> readFile(std::string_view path) {
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
  Handle h(CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(lastError("open", path));
  std::string data;
  LARGE_INTEGER size;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31)) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
      return fail(sysError("read", path, code));
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  return data;
}

Status writeFile(std::string_view path, std::string_view data, unsigned mode) {
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
  mutationPoint("create", path);
  DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Handle h(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       CREATE_ALWAYS, attributes, nullptr));
  if (!h.valid()) return fail(lastError("open", path));
  mutationPoint("write", path);
  if (DWORD code = writeAllHandle(h.get(), data); code != ERROR_SUCCESS) {
    return fail(sysError("write", path, code));
  }
  if (!CloseHandle(h.release())) return fail(lastError("close", path));
  return ok();
}

Status makeDir(std::string_view path, unsigned) {
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument("mkdir", path));
  mutationPoint("mkdir", path);
  if (!CreateDirectoryW(w.c_str(), nullptr)) return fail(lastError("mkdir", path));
  return ok();
}

Status makeDirs(std::string_view path, unsigned) {
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument("mkdir", path));
  // Windows refuses paths beyond this length even in the extended form; refusing here, before
  // the first level is created, also ends a deep path from a package at once where the system
  // would only refuse at the bottom (Wine never does).
  if (w.size() > kMaxSystemPathChars) {
    return fail(sysError("mkdir", path, ERROR_FILENAME_EXCED_RANGE));
  }
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ok();
    return fail(sysError("mkdir", path, ERROR_DIRECTORY));
  }
  // Down from the volume, without recursion: the depth of the path may come from a package.
  // The ancestors that are directories are passed; from the first one that is not, each is
  // created, until the system refuses one (a path too long, say) or the whole path exists.
  bool creating = false;
  for (std::size_t end : componentEnds(path)) {
    const std::string ancestor(path.substr(0, end));
    std::wstring wa;
    (void)toSystemPath(ancestor, wa);  // a part of a path that converted
    if (!creating) {
      attributes = GetFileAttributesW(wa.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        continue;
      }
      creating = true;
    }
    mutationPoint("mkdir", ancestor);
    if (!CreateDirectoryW(wa.c_str(), nullptr)) {
      DWORD code = GetLastError();
      attributes = GetFileAttributesW(wa.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return fail(sysError("mkdir", ancestor, code));
      }
      // made by someone else in between
    }
  }
  if (!creating) return fail(sysError("mkdir", path, ERROR_PATH_NOT_FOUND));
  return ok();
}

Result<std::string> makeUniqueDir(std::string_view parent, std::string_view prefix, unsigned) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = joinPath(parent, std::string(prefix) + std::to_string(randomU32()));
    std::wstring w;
    if (!toSystemPath(path, w)) return fail(win::invalidArgument("mkdir", path));
    mutationPoint("mkdir", path);
    if (CreateDirectoryW(w.c_str(), nullptr)) return path;
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return fail(sysError("mkdir", path, code));
  }
  return fail(sysError("mkdir", joinPath(parent, std::string(prefix) + "*"), ERROR_ALREADY_EXISTS));
}

Result<std::unique_ptr<TempFile>> createTempFile(std::string_view dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + std::to_string(randomU32()));
    std::wstring w;
    if (!toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
    mutationPoint("create", path);
    Handle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) return std::unique_ptr<TempFile>(new WindowsTempFile(path, std::move(h)));
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return fail(sysError("open", path, code));
    }
  }
  return fail(sysError("open", joinPath(dir, std::string(prefix) + "*"), ERROR_FILE_EXISTS));
}

Status renamePath(std::string_view from, std::string_view to) {
  std::wstring wf, wt;
  if (!toSystemPath(from, wf) || !toSystemPath(to, wt)) {
    return fail(win::invalidArgument("rename", moveOperands(from, to)));
  }
  if (auto st = detail::injectedRenameFailure(from, to); !st) return st;
  mutationPoint("rename", from, to);
  return moveRetrying(from, wf, to, wt);
}

Status replaceFile(std::string_view source, std::string_view target) {
  std::wstring ws, wt;
  if (!toSystemPath(source, ws) || !toSystemPath(target, wt)) {
    return fail(win::invalidArgument("rename", moveOperands(source, target)));
  }
  if (auto st = detail::injectedRenameFailure(source, target); !st) return st;
  mutationPoint("replace", source, target);
  if (auto st = moveRetrying(source, ws, target, wt); !st) return st;
  // The move writes through; should its flush fail after the move (as the test hooks can make
  // it), the target is replaced already and the error must say so.
  if (auto st = detail::injectedSyncDirFailure(target, dirName(target)); !st) {
    return fail(Error::system(st.error().message(), SysKind::kUnconfirmed, st.error().code()));
  }
  return ok();
}

Status syncDirectory(std::string_view path) { return detail::injectedSyncDirFailure(path, path); }

Status removePath(std::string_view path) {
  std::wstring w;
  if (!toSystemPath(path, w)) return fail(win::invalidArgument("remove", path));
  mutationPoint("remove", path);
  const StepResult step = retryStep(
      [&]() -> DWORD {
        const DWORD fileCode = deleteFile(w);
        if (fileCode == ERROR_SUCCESS || RemoveDirectoryW(w.c_str())) return ERROR_SUCCESS;
        const DWORD dirCode = GetLastError();
        // RemoveDirectory of a file says ERROR_DIRECTORY: then the file's own error is the
        // real one.
        return dirCode == ERROR_DIRECTORY ? fileCode : dirCode;
      },
      w);
  if (step.code == ERROR_SUCCESS) return ok();
  return fail(stepError("remove", path, path, step));
}

Status removeAll(std::string_view path) {
  if (path.empty()) return ok();
  return removeTree(std::string(path));
}

Result<std::string> absolutePath(std::string_view path) {
  std::wstring w;
  if (!win::toWide(path.empty() ? std::string_view(".") : path, w)) {
    return fail(win::invalidArgument("abs", path));
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return fail(lastError("abs", path));
    if (n < buf.size()) {
      buf.resize(n);
      // A "\\?\" path comes back with its prefix, which callers must never see.
      return cleanPath(withoutExtendedPrefix(win::fromWide(buf)));
    }
    buf.resize(n);
  }
}

Result<std::string> canonicalPath(std::string_view path) {
  std::wstring w;
  if (!toSystemPath(path.empty() ? std::string_view(".") : path, w)) {
    return fail(win::invalidArgument("realpath", path));
  }
  Handle h(CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h.valid()) return fail(lastError("realpath", path));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(lastError("realpath", path));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = withoutExtendedPrefix(win::fromWide(buf));
  if (out.size() >= 2 && out[1] == ':' && out[0] >= 'a' && out[0] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  return out;
}

}  // namespace lumaret::platform
