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

/// sign <private-key-file> <release.json> <feed-out.json>: signs the release file's bytes as
/// they are and writes the feed. The result is verified like the updater does before it is
/// written, so a release the updater would refuse is never published.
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

/// release <extension-folder> <package-url> <private-key-file> <out-dir> --note <text>...
/// [--versioned-worker]: writes the package (named as the URL ends, built as by package,
/// warning included), release.json and the signed feed lumaret-offline-update.json into out-dir,
/// each checked as the updater checks it.
Status runRelease(const Args& args);

}  // namespace lumaret::publish
