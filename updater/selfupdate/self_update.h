// The host replacing itself with a newer helper program that the signed feed names.
//
// Order of writes, each step durable before the next:
//   1. "<state>/lumaret-updater-<version>" written through a temporary (create exclusively,
//      write, flush, rename, flush the folder): a name never holds a partial program;
//   2. that copy started once with --version (time-limited); it must answer its own version;
//   3. the registration record (host_copies.h) names the new copy and every manifest to repoint;
//   4. every browser's host manifest (POSIX, the record's list), then the state directory's,
//      replaced atomically to name the new copy;
//   5. copies that no manifest names removed (one that still runs stays on Windows).
// A kill or power cut anywhere leaves every manifest naming a complete, flushed copy, old or
// new. Cut before 3, the new copy is unnamed: the next run checks its SHA-256 against the offer
// and uses it, or removes it. Cut after 3, the record names the new copy, which is then the
// registered one for every mode: the next run, whatever program a manifest starts, repoints the
// rest in the same order, and an installer keeps the newer copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "folder/durable.h"
#include "protocol/messages.h"

namespace lumaret {

/// What the signed feed says about the helper program for this platform.
using HelperOffer = HelperProgram;

/// What the replacement needs from the build and the caller.
struct ReplacementSettings {
  std::string stateDirectory;  ///< resolved and existing
  std::string programVersion;  ///< the running program's version
  /// How long the new copy may take to answer --version.
  std::chrono::milliseconds startLimit{15'000};
  /// How long a replaced copy stays after the manifests were repointed (POSIX only): a browser
  /// that read a manifest just before starts the copy it named a moment later, and a POSIX
  /// system, unlike Windows, lets the name of a program go before anything runs it.
  std::chrono::milliseconds replacedCopyGrace{1'000};
  /// Told the bytes of the helper's download as they arrive (received, total), as downloadFile
  /// tells them; empty: nobody shows them (the replacement a request starts runs detached).
  std::function<void(std::int64_t, std::int64_t)> downloadProgress;
};

inline constexpr std::string_view kReplaceLockName = "host-replace.lock";

/// How long the installer waits for a replacement that runs now.
inline constexpr std::chrono::milliseconds kReplaceLockWait{60'000};
/// The longest a replacement holds its lock: the download's limit (90 s), the start check's
/// (15 s), the grace before old copies go (1 s), and room for the writes and flushes. The
/// uninstaller waits this long, so that no replacement writes after it reported success.
inline constexpr std::chrono::milliseconds kReplaceLongest{120'000};

/// The replacement's lock, for the installer and the uninstaller, which write and remove host
/// copies and manifests too: taken as soon as no replacement holds it, waiting at most `wait`
/// (then the error of the last attempt).
Result<Unlock> waitForReplaceLock(std::string_view stateDirectory,
                                  std::chrono::milliseconds wait = kReplaceLockWait);

enum class Replacement {
  kNotNewer,           ///< the offer is not above the running program
  kBusy,               ///< another replacement runs now; the next request tries again
  kNotInstalled,       ///< no host manifest in the state directory: nothing to repoint
  kAlreadyRegistered,  ///< the registered copy is the offered version or newer
  kReplaced,           ///< the offered copy is registered now
  kCompleted,          ///< an interrupted replacement was finished: every manifest names the
                       ///< registered copy now
};

/// Under an exclusive non-waiting lock on "<state>/host-replace.lock" (held: kBusy), with
/// the installation present (else kNotInstalled, and no lock file is made):
///  - when `offer` is above both the running program's version and the registered copy's
///    (inspectRegistration), downloads it with fetch() capped at the offered size; it must
///    match its size and SHA-256 exactly, and start and print "lumaret-updater <version>"
///    within the time limit; it is the copy to register then;
///  - else the registered copy is;
/// then the registration record, every browser's manifest and the state directory's are made
/// to name that copy (in that order, each durable before the next, each only while the
/// installation exists), and the copies nothing names are removed. So an interrupted run,
/// whatever the offer is now, is finished by the next. Any failure leaves every manifest
/// naming a complete copy and returns the error; an unchecked copy is removed again.
/// `registeredVersion`, when given, receives the version registered (kReplaced, kCompleted).
/// `signers`, the keys that verified the feed naming the offer, are recorded as the copy's
/// origin (selfupdate/feed_trust.h) before the copy is written; without them no origin is
/// recorded, and an installer older than the copy will not keep it.
Result<Replacement> replaceHost(const ReplacementSettings& settings,
                                const std::optional<HelperOffer>& offer,
                                std::string* registeredVersion = nullptr,
                                const std::vector<std::string>& signers = {});

/// What a replacement run that reads the feed itself needs.
struct FeedSettings {
  std::string releaseHost;
  std::vector<std::string> feedPublicKeys;
};

/// Fetches and verifies the feed (with the revocations recorded in the state directory, and
/// recording those it carries) and runs replaceHost with its helper record for this platform
/// (none: no offer) and the feed's signers. A feed that fails still lets replaceHost finish an
/// interrupted run; its error is returned afterwards.
Result<Replacement> replaceFromFeed(const ReplacementSettings& settings, const FeedSettings& feed,
                                    std::string* registeredVersion = nullptr);

/// The hidden mode that the host starts, detached, once its request is answered:
/// replaceFromFeed, with nothing written to any stream. Returns the exit status (0: done or
/// nothing to do; 1: a failure, retried at the next request).
int runHostReplacement(const ReplacementSettings& settings, const FeedSettings& feed);
/// Its command-line argument, the only one.
inline constexpr std::string_view kReplaceHostArgument = "--replace-host";

/// The line a helper of `version` prints for --version, without its line feed.
std::string versionLine(std::string_view version);

/// How the host asks for a replacement (or for the removal of copies nothing uses any more)
/// once its request is answered. Does nothing until the program installs its starter (main
/// starts its own hidden mode kReplaceHostArgument, detached, so that the browser ending the
/// host does not end the replacement); tests install their own.
using ReplacementStarter = std::function<void()>;
ReplacementStarter& replacementStarter();

}  // namespace lumaret
