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
};

/// The file name of a helper program: lumaret-updater-<version>-<platform>, with ".exe" for
/// Windows.
std::string helperFileName(const HelperProgram& record);

/// Reads each file and makes its record: platform and version from the program itself, size and
/// SHA-256 of its bytes, the URL beside the package URL under helperFileName. Refuses a file
/// above kMaxHelperBytes, one that is not a helper program, two files for one platform, a
/// program that is not built for `host` or trusts none of `expectKeys`, a program that trusts
/// one of `revokeKeys` (every user it replaced would trust the revoked key again), and a URL
/// that helpers would not download.
Result<std::vector<HelperFile>> readHelperFiles(const std::vector<std::string>& files,
                                                const std::string& packageUrl,
                                                const std::string& host,
                                                const std::vector<std::string>& expectKeys,
                                                const std::vector<std::string>& revokeKeys);

/// The records of release.json (sign), each with the file beside `releaseFile` that its URL
/// names, checked as readHelperFiles checks a file, and against the record itself.
Result<std::vector<HelperFile>> readRecordedHelpers(const json::Value& payload,
                                                    const std::string& releaseFile,
                                                    const std::string& host,
                                                    const std::vector<std::string>& expectKeys,
                                                    const std::vector<std::string>& revokeKeys);

/// Refuses a program whose version is not above the one that the live release names for its
/// platform.
Status checkHelpersAboveLive(const std::vector<HelperFile>& helpers, const Release& live,
                             const std::string& host);

/// The "helpers" member of the payload.
json::Value helpersToJson(const std::vector<HelperFile>& helpers);

}  // namespace lumaret::publish
