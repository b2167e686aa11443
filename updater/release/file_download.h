// Downloads of signed files (the package, the helper program) to disk, resumable across calls.
//
// The body is written to one partial file as it arrives and hashed on the way. A call that ends
// early for any reason keeps the partial; the next call for the same signed record asks for the
// rest with a Range request and appends only what a 206 answer proves to be the rest of this
// very file. The whole file is checked against the record's size and SHA-256 before it is
// handed out, so a damaged or foreign partial costs a retry, never a wrong file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "release/download.h"

namespace lumaret {

/// Called with the bytes of the file on disk and the record's size: once when the download
/// starts (received above 0 when it resumes), at most every kProgressInterval while it runs, and
/// once when the file is complete.
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;
inline constexpr std::chrono::milliseconds kProgressInterval{250};

/// One signed file to fetch.
struct FileDownload {
  std::string url;
  std::int64_t size = 0;  ///< the record's size
  std::string sha256;     ///< the record's digest, hexadecimal
  std::string folder;     ///< an existing folder that holds the partial
  /// The partial is `folder`/`prefix``record`".part"; every other file of `folder` whose name
  /// starts with `prefix` and ends in ".part" belongs to another record and is removed before
  /// this download begins, so a folder holds at most one partial of a kind.
  std::string prefix;
  std::string record;         ///< names the signed record (see partialRecordName)
  DownloadProgress progress;  ///< may be empty
};

/// Prefixes of the partials that the state directory may hold: the helper program's (self-update)
/// and the installer's package (a fresh folder).
inline constexpr std::string_view kHelperPartialPrefix = "helper-";
inline constexpr std::string_view kInstallPartialPrefix = "install-";
/// True for the name of a partial that the state directory may hold (uninstall removes them).
bool isStatePartialName(std::string_view name);

/// A name for a signed record, fit for a file name: the version, the revision and the digest.
std::string partialRecordName(std::string_view version, std::int64_t revision,
                              std::string_view sha256);

/// Path of the partial of `download`.
std::string partialPath(const FileDownload& download);

/// Fetches `download` under the download policy (admitted URL, no redirects, the time limit of
/// `settings` over the whole call) into its partial and returns the partial's path once it holds
/// exactly the record's size and digest; the caller removes it after use. Within the time limit
/// a connection that drops while the body flows is tried again from where it stopped (at most
/// kDownloadAttempts exchanges, with short pauses between them). Answers to a Range request:
/// 206 whose Content-Range starts where the partial ends and names the record's size as total
/// is appended; 200 starts again from zero; anything else discards the partial and starts
/// again from zero. Errors: those of getBytes; more bytes than the record's size
/// (text::kDownloadTooLarge, partial removed); a complete file of another digest
/// (text::kPackageDigest, partial removed); the time limit reached with bytes kept
/// (text::kDownloadTimeoutKeptFormat, partial kept).
Result<std::string> downloadFile(const DownloadSettings& settings, const FileDownload& download);

inline constexpr int kDownloadAttempts = 6;

/// The replaceable module-level operation through which the package and the helper program are
/// fetched; it holds downloadFile with downloadSettings() from start-up.
using FileFetcher = std::function<Result<std::string>(const FileDownload& download)>;
FileFetcher& fetchFile();

/// A FileFetcher that takes the whole body from `whole` (a stand-in for getBytes) and writes it
/// as the partial, then checks it as downloadFile does. No resume and no progress calls: for
/// tests that serve bytes from memory.
FileFetcher wholeBodyFileFetcher(Fetcher whole);

/// "12.3 MB" (1 MB = 1,048,576 bytes, one decimal), as the download texts show sizes.
std::string megabytes(std::int64_t bytes);

}  // namespace lumaret
