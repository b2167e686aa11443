// The commands of lumaret-publish. Each command is one function taking its arguments (the words
// after the command name) and returning a Status; on success it has written its own output.
// publish_main.cpp holds the table that maps names to these functions.
//
// To add a command: declare its function here, implement it in its own publish_<topic>.cpp
// (tools/CMakeLists.txt picks the file up), and add one row to kCommands in publish_main.cpp.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace lumaret::publish {

using Args = std::vector<std::string>;

/// keygen <private-key-file>: writes a new private key to a file that must not exist yet
/// (mode 0600) and prints the public key as 44 characters of base64 and a line feed.
Status runKeygen(const Args& args);

/// pubkey <private-key-file>: prints the public key of an existing private key.
Status runPubkey(const Args& args);

/// sign <private-key-file> <release.json> <feed-out.json> --host HOST --expect-key BASE64
/// [--expect-key BASE64 --key FILE]... [--package FILE] [--previous FEED]
/// [--allow-permission-change] [--ca-file PEM]: signs the Release file's bytes as they are
/// (release.json as release writes it, notes edited, say) and writes the feed, after every check
/// that release makes of the same Release, its package (by default the file beside release.json
/// that the URL names) and the helper programs it names (beside release.json).
///
/// Signing keys: the private-key argument signs for the first --expect-key ("signature", the
/// member every helper reads); each --key FILE for the next --expect-key ("signatures"). Every
/// --expect-key must verify the feed on its own, as a helper that trusts only that key would.
Status runSign(const Args& args);

/// package <extension-folder> <out.zip> [--versioned-worker]: the release package of the
/// folder's managed entries (deflated, Unix modes, paths in byte order), written only when the
/// updater would install it.
///
/// When the manifest's background.service_worker does not contain the manifest's version, the
/// browser would keep running the old cached script after an update: the command warns on
/// standard error and still succeeds. --versioned-worker instead packages a copy of the worker
/// beside it with the version before its extension (src/bg.js -> src/bg-1.5.0.js) and a
/// manifest that names the copy; the extension folder itself is never changed.
Status runPackage(const Args& args);

/// release <extension-folder> <package-url> <private-key-file> <out-dir> --host HOST
/// --expect-key BASE64 [--expect-key BASE64 --key FILE]... --note <text>... [--helper FILE]...
/// [--versioned-worker] [--previous FEED] [--allow-permission-change] [--ca-file PEM]: writes
/// the helper programs, the package (named as the URL ends, built as by package, warning
/// included), release.json and the signed feed lumaret-offline-update.json into out-dir, and
/// prints what to upload where, in which order. Keys as for sign.
///
/// --helper FILE (one per platform) adds a helper record: platform and version read from the
/// program, its size and SHA-256, and the URL lumaret-updater-<version>-<platform>[.exe] in the
/// package URL's folder. The program must be built for HOST and trust one of the --expect-key
/// keys, be at most 8 MiB, and with --previous have a version above the live feed's record for
/// its platform.
///
/// Nothing is written unless helpers built for HOST with feed key BASE64 would install the
/// release: the URL passes their download policy, the key file is the private key of BASE64,
/// the package unpacks as a fresh install unpacks it and loads in the browser, and with
/// --previous (the live feed, a file with its package beside it, or its https address) the
/// release is a valid update of the live one. --allow-permission-change accepts a changed key
/// or permissions, which users then apply by hand once. --ca-file trusts one more CA when
/// fetching --previous.
Status runRelease(const Args& args);

}  // namespace lumaret::publish
