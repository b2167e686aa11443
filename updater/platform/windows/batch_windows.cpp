// Batches of new files that reach stable storage together, on Windows.
#include <windows.h>

#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

using win::Handle;
using win::lastError;
using win::sysError;
using win::toSystemPath;

// Windows offers no unprivileged flush of a whole volume, so each file is flushed before it is
// closed, while its handle is at hand. The folders need nothing of their own: NTFS logs their
// changes in order, and flushing a file forces the log up to that point.
class WindowsFileBatch final : public FileBatch {
 public:
  Status writeFileFrom(std::string_view path, unsigned mode,
                       const std::function<Status(const Sink&)>& produce) override {
    std::wstring w;
    if (!toSystemPath(path, w)) return fail(win::invalidArgument("open", path));
    mutationPoint("create", path);
    DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    Handle h(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, attributes, nullptr));
    if (!h.valid()) return fail(lastError("open", path));
    mutationPoint("write", path);
    Status produced = produce([&](std::string_view piece) -> Status {
      if (DWORD code = win::writeAllHandle(h.get(), piece); code != ERROR_SUCCESS) {
        return fail(sysError("write", path, code));
      }
      return ok();
    });
    if (!produced) return produced;
    mutationPoint("sync", path);
    if (!FlushFileBuffers(h.get())) return fail(lastError("sync", path));
    if (!CloseHandle(h.release())) return fail(lastError("close", path));
    return ok();
  }

  Status sync() override { return ok(); }
};

}  // namespace

Result<std::unique_ptr<FileBatch>> startFileBatch(std::string_view) {
  return std::unique_ptr<FileBatch>(new WindowsFileBatch());
}

}  // namespace lumaret::platform
