// keygen and pubkey. File access is POSIX: the private key must be created exclusively
// with mode 0600 from the first byte, which standard C++ streams cannot express.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding.h"
#include "publish_commands.h"
#include "publish_keys.h"

namespace lumaret::publish {
namespace {

/// A key file is 45 bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// errno is copied before anything else, because building the message strings may change it; call
// this right after the failed system call. ENOENT alone becomes kNotFound.
Error systemError(std::string_view operation, const std::string& path) {
  int code = errno;
  return Error::system(std::string(operation) + " " + path + ": " + std::strerror(code),
                       code == ENOENT ? SysKind::kNotFound : SysKind::kOther, code);
}

// Sole owner of a descriptor: the destructor closes it on every return path, and a negative value
// means there is nothing to close. Copies are deleted because two owners would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// Reads a whole regular file of at most `maxBytes` bytes.
Result<std::string> readLimited(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat", path));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + path);
  // An early refusal from the recorded size. The read loop checks again, since the file may grow
  // after fstat.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return fail(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read", path));
    if (n == 0) break;
    // Tested before the append, so data never holds more than maxBytes.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
      return fail(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data, so each round drops what was written and goes on with
  // the rest. Empty data returns ok without a call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("write", path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

/// Creates `path`, which must not exist yet (a link there is refused too), with exactly `mode`.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(systemError("create", path));
  if (::fchmod(fd.get(), mode) != 0) return fail(systemError("chmod", path));  // umask aside
  if (auto s = writeAll(fd.get(), data, path); !s) return s;
  if (::fsync(fd.get()) != 0) return fail(systemError("sync", path));
  // close can report a late write error, so its result is checked here. release() first empties
  // the Fd, or its destructor would close the same number again.
  if (::close(fd.release()) != 0) return fail(systemError("close", path));
  return ok();
}

Result<std::string> readSeed(const std::string& path) {
  auto text = readLimited(path, kMaxKeyFileBytes);
  if (!text) return fail(text.error());
  auto seed = decodeKeyFile(*text);
  if (!seed) return fail(Error::wrap(path + ": %w", seed.error()));
  return seed;
}

Status printPublicKey(std::string_view seed) {
  auto publicKey = publicKeyOf(seed);
  if (!publicKey) return fail(publicKey.error());
  std::string line = encodeBase64(*publicKey) + "\n";
  // fwrite may only fill the stdio buffer; the flush brings out an error, such as a full disk,
  // while it can still become a failed Status.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout)) {
    return fail("cannot write to standard output");
  }
  return ok();
}

}  // namespace

// The key file is written and synced before the public key is printed, so a printed key has its
// private key on disk. args[0] is read without a count check: the caller must pass at least one
// argument.
Status runKeygen(const Args& args) {
  auto seed = generateSeed();
  if (!seed) return fail(seed.error());
  if (auto s = writeNewFile(args[0], encodeKeyFile(*seed), 0600); !s) return s;
  return printPublicKey(*seed);
}

Status runPubkey(const Args& args) {
  auto seed = readSeed(args[0]);
  if (!seed) return fail(seed.error());
  return printPublicKey(*seed);
}

}  // namespace lumaret::publish
