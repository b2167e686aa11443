// Helper programs in a release: the files given with --helper (or named by release.json for
// sign), read and checked the way helpers will judge the records, and the records themselves.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "protocol/messages.h"

namespace lumaret::publish {

/// One helper program to publish: its record and its bytes.
struct HelperFile {
  HelperProgram record;
  std::string bytes;
  std::string source;    ///< the file as given
  std::string fileName;  ///< the name it is uploaded under (the URL's last segment)
  bool carried = false;  ///< the live feed's record, carried into the new feed unchanged
};

/// What a helper program given to the tool may be.
struct HelperPolicy {
  std::string host;                     ///< --host: compared with the program's host exactly
  std::vector<std::string> expectKeys;  ///< the program must trust one of them
  std::vector<std::string> revokeKeys;  ///< --revoke: the program must trust none of them
  /// --test-feed: a build with test settings is accepted (a rehearsal or test host on loopback).
  bool testFeed = false;
};

/// The file name of a helper program: lumaret-updater-<version>-<platform>, with ".exe" for
/// Windows.
std::string helperFileName(const HelperProgram& record);

/// Reads each file and makes its record: platform and version from the program itself, size and
/// SHA-256 of its bytes, the URL beside the package URL under helperFileName. Refuses a file
/// above kMaxHelperBytes, one that is not a helper program, two files for one platform, a
/// program whose version record names another release host than the policy's (compared
/// exactly) or no host, one built with test settings (unless the policy allows them), one that
/// trusts none of the keys, one that trusts a key being revoked (every user it replaced would
/// trust the revoked key again), and a URL that helpers would not download.
Result<std::vector<HelperFile>> readHelperFiles(const std::vector<std::string>& files,
                                                const std::string& packageUrl,
                                                const HelperPolicy& policy);

/// The records of release.json (sign), each with the file beside `releaseFile` that its URL
/// names, checked as readHelperFiles checks a file, and against the record itself.
Result<std::vector<HelperFile>> readRecordedHelpers(const json::Value& payload,
                                                    const std::string& releaseFile,
                                                    const HelperPolicy& policy);

/// Refuses a program whose version is below the one that the live release names for its
/// platform, or equal to it with other bytes (one version, one file: helpers that replaced
/// themselves with the live file would never take the other). The same file again is allowed.
Status checkHelpersAgainstLive(const std::vector<HelperFile>& helpers, const Release& live,
                               const std::string& host);

/// The file of a live helper record with its bytes checked against the record (size, SHA-256)
/// and as readHelperFiles checks a program; `bytes` is what the release host (or the live
/// output folder) serves for it.
Result<HelperFile> carriedHelper(const HelperProgram& record, std::string bytes,
                                 const std::string& where, const HelperPolicy& policy);

/// The "helpers" member of the payload.
json::Value helpersToJson(const std::vector<HelperFile>& helpers);

}  // namespace lumaret::publish
