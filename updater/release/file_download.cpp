#include "release/file_download.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPartialSuffix = ".part";
constexpr std::size_t kHashChunk = 1 << 20;
constexpr std::chrono::milliseconds kFirstPause{200};
constexpr std::chrono::milliseconds kLongestPause{2'000};

std::string lowerHex(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// "bytes <first>-<last>/<total>" with decimal numbers; false for anything else (a "*" total,
/// several ranges, signs, white space inside the numbers).
bool parseContentRange(std::string_view text, std::int64_t& first, std::int64_t& last,
                       std::int64_t& total) {
  auto number = [&text](char end, std::int64_t& out) {
    const std::size_t stop = end == '\0' ? text.size() : text.find(end);
    if (stop == 0 || stop == std::string_view::npos || stop > 18) return false;
    out = 0;
    for (char c : text.substr(0, stop)) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    text.remove_prefix(stop == text.size() ? stop : stop + 1);
    return true;
  };
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  return number('-', first) && number('/', last) && number('\0', total) && first <= last &&
         last < total;
}

/// The partial on disk, with the digest of its bytes so far.
class Partial {
 public:
  Partial(std::string path, std::unique_ptr<platform::DataFile> file)
      : path_(std::move(path)), file_(std::move(file)), hash_(std::make_unique<Sha256Stream>()) {}

  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }

  /// Takes in what the file already holds, hashing it from disk.
  Status load() {
    auto size = file_->size();
    if (!size) return fail(size.error());
    std::string chunk;
    for (std::int64_t at = 0; at < *size; at += static_cast<std::int64_t>(chunk.size())) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kHashChunk, *size - at));
      if (auto st = file_->readAt(at, want, chunk); !st) return st;
      if (chunk.empty()) break;
      hash_->update(chunk);
    }
    size_ = *size;
    return ok();
  }

  Status append(std::string_view piece) {
    if (auto st = file_->append(piece); !st) return st;
    hash_->update(piece);
    size_ += static_cast<std::int64_t>(piece.size());
    return ok();
  }

  Status restart() {
    hash_ = std::make_unique<Sha256Stream>();
    size_ = 0;
    return file_->truncate(0);
  }

  std::string finishHex() { return hash_->finishHex(); }

  /// Closes and deletes the file; a failure is ignored (the next call replaces it anyway).
  void discard() {
    file_.reset();
    (void)platform::removePath(path_);
  }

 private:
  std::string path_;
  std::unique_ptr<platform::DataFile> file_;
  std::unique_ptr<Sha256Stream> hash_;
  std::int64_t size_ = 0;
};

/// Removes the partials of other records from the download's folder.
void removeOtherPartials(const FileDownload& d, std::string_view own) {
  auto entries = platform::listDir(d.folder);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.name != own && e.kind == platform::FileKind::kRegular && e.name.starts_with(d.prefix) &&
        e.name.ends_with(kPartialSuffix)) {
      (void)platform::removePath(joinPath(d.folder, e.name));
    }
  }
}

/// The download's own partial, opened (made when missing) once every partial of another record
/// has left its folder: a folder never holds two.
Result<Partial> openPartial(const FileDownload& d) {
  std::string path = partialPath(d);
  removeOtherPartials(d, baseName(path));
  auto file = platform::openDataFile(path, /*writable=*/true);
  if (!file) return fail(file.error());
  return Partial(std::move(path), std::move(*file));
}

/// Progress calls at most every kProgressInterval, plus the first and the last.
class Reporter {
 public:
  Reporter(const DownloadProgress& progress, std::int64_t total)
      : progress_(progress), total_(total) {}
  void start(std::int64_t received) { send(received); }
  void tick(std::int64_t received) {
    if (progress_ && Clock::now() - last_ >= kProgressInterval) send(received);
  }
  void finish(std::int64_t received) {
    if (received != sent_) send(received);
  }

 private:
  void send(std::int64_t received) {
    if (!progress_) return;
    last_ = Clock::now();
    sent_ = received;
    progress_(received, total_);
  }
  const DownloadProgress& progress_;
  std::int64_t total_;
  Clock::time_point last_{};
  std::int64_t sent_ = -1;
};

/// Why one exchange ended, as the loop of downloadFile needs it.
struct Attempt {
  enum class End { kComplete, kRetry, kRestart, kFailed } end = End::kFailed;
  std::optional<Error> error;  ///< kFailed: the error to return; kRetry: the last error
};

Attempt failedWith(Error e) {
  Attempt a;
  a.end = Attempt::End::kFailed;
  a.error = std::move(e);
  return a;
}

/// One GET for what the partial still lacks.
Attempt exchangeOnce(const DownloadSettings& settings, const FileDownload& d, Partial& partial,
                     Reporter& reporter, Clock::time_point deadline) {
  const std::int64_t start = partial.size();
  platform::HttpsRequest request;
  request.url = d.url;
  request.headers = {{"Cache-Control", "no-cache"}};
  if (start > 0) {
    request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
    request.acceptPartial = true;
  }
  request.timeout =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
               std::chrono::milliseconds(1));
  // One byte beyond the record tells "too large"; the sink enforces the exact bound.
  request.readCap = d.size + 1;
  request.extraCaFile = settings.extraCaFile;
  request.abandon = settings.abandon;

  enum class Verdict { kUnjudged, kAppend, kRestarted, kRefused, kTooLarge, kWriteFailed };
  Verdict verdict = Verdict::kUnjudged;
  std::optional<Error> writeError;
  request.sink = [&](int status, std::string_view range, std::string_view piece) {
    if (verdict == Verdict::kUnjudged) {
      std::int64_t first = 0, last = 0, total = 0;
      if (status == 200) {
        if (start > 0) {
          if (auto st = partial.restart(); !st) {
            writeError = st.error();
            verdict = Verdict::kWriteFailed;
            return false;
          }
        }
        verdict = Verdict::kRestarted;
      } else if (status == 206 && parseContentRange(range, first, last, total) && first == start &&
                 total == d.size) {
        verdict = Verdict::kAppend;
      } else {
        verdict = Verdict::kRefused;
        return false;
      }
    }
    if (partial.size() + static_cast<std::int64_t>(piece.size()) > d.size) {
      verdict = Verdict::kTooLarge;
      return false;
    }
    if (auto st = partial.append(piece); !st) {
      writeError = st.error();
      verdict = Verdict::kWriteFailed;
      return false;
    }
    reporter.tick(partial.size());
    return true;
  };

  platform::HttpsOutcome outcome = platform::httpsGet(request);
  if (verdict == Verdict::kWriteFailed) return failedWith(std::move(*writeError));
  if (verdict == Verdict::kTooLarge) {
    partial.discard();
    return failedWith(Error(std::string(text::kDownloadTooLarge)));
  }
  if (verdict == Verdict::kRefused) {
    Attempt a;
    a.end = Attempt::End::kRestart;
    return a;
  }
  const bool tookBytes = partial.size() > start;
  switch (outcome.kind) {
    case platform::HttpsOutcome::Kind::kExchangeFailed: {
      // Given up on purpose (an uninstall): no further attempt.
      if (outcome.cause == platform::kAbandonedCause) {
        return failedWith(Error(quoteUrlError(d.url, outcome.cause)));
      }
      Attempt a;
      a.end = Attempt::End::kRetry;
      a.error = Error(quoteUrlError(d.url, outcome.cause));
      return a;
    }
    case platform::HttpsOutcome::Kind::kReadFailed: {
      Attempt a;
      a.end = Attempt::End::kRetry;
      a.error = Error(std::move(outcome.cause));
      return a;
    }
    case platform::HttpsOutcome::Kind::kAnswer:
      break;
  }
  if (isRedirectStatus(outcome.status) && outcome.location && !outcome.location->empty()) {
    if (start > 0) partial.discard();
    return failedWith(Error(quoteUrlError(*outcome.location, text::kRedirectRefused)));
  }
  if (outcome.status != 200 && !(start > 0 && outcome.status == 206)) {
    // Any other answer to a Range request discards the partial and starts again from zero.
    if (start > 0) {
      Attempt a;
      a.end = Attempt::End::kRestart;
      return a;
    }
    return failedWith(
        Error(formatMessage(text::kHttpStatusFormat, {std::to_string(outcome.status)})));
  }
  if (partial.size() == d.size) {
    Attempt a;
    a.end = Attempt::End::kComplete;
    return a;
  }
  // The answer ended cleanly before the file did: ask for the rest while it keeps coming.
  Attempt a;
  a.end = tookBytes ? Attempt::End::kRetry : Attempt::End::kFailed;
  a.error = Error(std::string(text::kPackageDigest));
  return a;
}

/// The complete partial checked against the record; removed when it is not the file.
Result<std::string> checked(Partial& partial, const FileDownload& d) {
  if (partial.size() != d.size || partial.finishHex() != lowerHex(d.sha256)) {
    partial.discard();
    return fail(text::kPackageDigest);
  }
  return partial.path();
}

}  // namespace

bool isStatePartialName(std::string_view name) {
  return name.ends_with(".part") &&
         (name.starts_with(kHelperPartialPrefix) || name.starts_with(kInstallPartialPrefix));
}

std::string partialRecordName(std::string_view version, std::int64_t revision,
                              std::string_view sha256) {
  std::string name(version);
  name += '-';
  name += std::to_string(revision);
  name += '-';
  name += lowerHex(sha256);
  // Only characters that every file system takes: the feed's checks admit dotted numbers and
  // hexadecimal digits here, but a file name must not depend on that.
  for (char& c : name) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '-';
    if (!plain) c = '_';
  }
  return name;
}

std::string partialPath(const FileDownload& download) {
  return joinPath(download.folder, download.prefix + download.record + std::string(kPartialSuffix));
}

std::string megabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

Result<std::string> downloadFile(const DownloadSettings& settings, const FileDownload& d) {
  if (!urlAdmitted(d.url, settings.releaseHost)) return fail(text::kUrlNotOfficial);
  if (d.size < 0) return fail(text::kPackageDigest);
  const auto deadline = Clock::now() + settings.timeout;

  auto opened = openPartial(d);
  if (!opened) return fail(opened.error());
  Partial& partial = *opened;
  if (auto st = partial.load(); !st) return fail(st.error());
  if (partial.size() > d.size) {
    if (auto st = partial.restart(); !st) return fail(st.error());
  }

  Reporter reporter(d.progress, d.size);
  reporter.start(partial.size());
  std::optional<Error> last;
  auto pause = kFirstPause;
  for (int attempt = 0; partial.size() < d.size && attempt < kDownloadAttempts; ++attempt) {
    if (attempt > 0 && Clock::now() >= deadline) break;
    const std::int64_t before = partial.size();
    Attempt a = exchangeOnce(settings, d, partial, reporter, deadline);
    if (a.end == Attempt::End::kFailed) return fail(std::move(*a.error));
    if (a.end == Attempt::End::kRestart) {
      if (auto st = partial.restart(); !st) return fail(st.error());
      continue;
    }
    if (a.end == Attempt::End::kComplete) break;
    last = std::move(a.error);
    // A dropped connection is tried again only when this link has carried bytes in this call:
    // an exchange that never got going (no such host, a refused certificate) fails the same
    // way the next time.
    const bool moved = partial.size() > before;
    if (!moved && attempt == 0) break;
    if (Clock::now() + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  if (partial.size() < d.size) {
    // The client's own clock ends an exchange a little before ours does: with less time left
    // than the shortest pause, it was the limit that ended the download.
    const bool timeUp = Clock::now() + kFirstPause >= deadline;
    if (timeUp && partial.size() > 0) {
      return fail(formatMessage(text::kDownloadTimeoutKeptFormat,
                                {megabytes(partial.size()), megabytes(d.size)}));
    }
    if (last) return fail(std::move(*last));
    return fail(text::kPackageDigest);
  }
  reporter.finish(partial.size());
  return checked(partial, d);
}

FileFetcher& fetchFile() {
  static FileFetcher fetcher = [](const FileDownload& download) {
    return downloadFile(downloadSettings(), download);
  };
  return fetcher;
}

FileFetcher wholeBodyFileFetcher(Fetcher whole) {
  return [whole = std::move(whole)](const FileDownload& d) -> Result<std::string> {
    auto body = whole(d.url, d.size);
    if (!body) return fail(body.error());
    auto opened = openPartial(d);
    if (!opened) return fail(opened.error());
    Partial& partial = *opened;
    if (auto st = partial.restart(); !st) return fail(st.error());
    if (auto st = partial.append(*body); !st) return fail(st.error());
    return checked(partial, d);
  };
}

}  // namespace lumaret
