// The host replacing itself with a newer helper program that the signed feed names.
//
// Order of writes, each step durable before the next:
//   1. "<state>/lumaret-updater-<version>" written through a temporary (create exclusively,
//      write, flush, rename, flush the folder): a name never holds a partial program;
//   2. that copy started once with --version (time-limited); it must answer its own version;
//   3. every browser's host manifest (POSIX), then the state directory's, replaced atomically
//      to name the new copy;
//   4. copies that no manifest names removed (one that still runs stays on Windows).
// A kill or power cut anywhere leaves every manifest naming a complete, flushed copy, old or
// new; an interrupted run is finished by the next one, which finds the copy in place and checks
// its SHA-256 before using it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
};

inline constexpr std::string_view kReplaceLockName = "host-replace.lock";

/// How long the installer and the uninstaller wait for a replacement that runs now.
inline constexpr std::chrono::milliseconds kReplaceLockWait{60'000};

/// The replacement's lock, for the installer and the uninstaller, which write and remove host
/// copies and manifests too: taken as soon as no replacement holds it, waiting at most
/// kReplaceLockWait (then the error of the last attempt).
Result<Unlock> waitForReplaceLock(std::string_view stateDirectory);

enum class Replacement {
  kNotNewer,           ///< the offer is not above the running program
  kBusy,               ///< another replacement runs now; the next request tries again
  kNotInstalled,       ///< no host manifest in the state directory: nothing to repoint
  kAlreadyRegistered,  ///< the registered copy is the offered version or newer
  kReplaced,           ///< the offered copy is registered now
};

/// Makes the offered program the registered host when its version is above both the running
/// program's and the registered copy's, under an exclusive non-waiting lock on
/// "<state>/host-replace.lock" (held: kBusy). The program is downloaded with fetch() capped at
/// the offered size and must match its size and SHA-256 exactly; it must start and print
/// "lumaret-updater <version>" within the time limit. Any failure leaves the manifests as they
/// were and returns the error; an unchecked copy is removed again. `signers`, the keys that
/// verified the feed naming the offer, are recorded as the copy's origin (selfupdate/
/// feed_trust.h) before the copy is written; without them no origin is recorded, and an
/// installer older than the copy will not keep it.
Result<Replacement> replaceHost(const ReplacementSettings& settings, const HelperOffer& offer,
                                const std::vector<std::string>& signers = {});

/// What a replacement run that reads the feed itself needs.
struct FeedSettings {
  std::string releaseHost;
  std::vector<std::string> feedPublicKeys;
};

/// Fetches and verifies the feed (with the revocations recorded in the state directory, and
/// recording those it carries), and when it names a helper program for this platform, runs
/// replaceHost with it and the feed's signers. No record for this platform: kNotNewer.
/// `offeredVersion`, when given, receives the version of the record (empty without one).
Result<Replacement> replaceFromFeed(const ReplacementSettings& settings, const FeedSettings& feed,
                                    std::string* offeredVersion = nullptr);

/// The hidden mode that the host starts, detached, once its request is answered:
/// replaceFromFeed, then (unless another replacement holds the lock) the removal of the copies
/// that nothing names, with nothing written to any stream. Returns the exit status (0: done or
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
