// What lumaret-publish refuses, and how it says so.
//
// Two kinds of rule meet here. The helpers' own rules are never restated: the tool runs the
// helper's functions (download policy, feed verification, unpack, folder validation, the
// installer's permission test) and, when one refuses, explainHelperRefusal turns the helper's
// user text into the rule a publisher can act on, quoting the text helpers would show. The
// rules only the tool adds, because the browser (not the helper) enforces them, are the
// functions below (version syntax, files the manifest refers to); each refusal is one
// Refusal, rendered by refusalMessage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lumaret::publish {

/// One broken rule: what must hold, where it failed and with which value, and the text that
/// helpers would show users for it (empty when no helper would notice, only the browser).
struct Refusal {
  std::string rule;
  std::string where;  ///< file, field or option
  std::string value;
  std::string helpersWouldShow;
};

/// "<rule>: <where> is <value>", and on its own line "helpers would show: <text>" when set.
std::string refusalMessage(const Refusal& r);
inline Error refused(Refusal r) { return Error(refusalMessage(r)); }

/// The refusal behind a helper function's error: the rule that helper text stands for, with
/// `where` and `value` as the caller knows them (an empty value takes the detail after the
/// helper text, such as the path of an unsafe entry). An error that carries no helper text
/// (a file that cannot be read, say) comes back unchanged.
Error explainHelperRefusal(const Error& e, std::string where, std::string value = {});

/// The browser's version syntax: one to four dot-separated integers, each 0 to 65535, no
/// leading zeros. A manifest that breaks it does not load at all.
Status checkVersionSyntax(std::string_view version);

/// One file that manifest.json refers to.
struct ManifestReference {
  std::string field;  ///< e.g. content_scripts[0].js[1]
  std::string path;   ///< relative to the extension folder, "/"-separated, as written
};
/// Every file path the browser resolves from `manifest` (worker, content scripts and styles,
/// pages, icons, web-accessible resources, rule files, the default locale's messages).
std::vector<ManifestReference> manifestReferences(const json::Value& manifest);

/// Every reference lies inside the managed entries and names a regular file below `tree`
/// (wildcard resources: only their folder is checked). The first failure is refused by name.
Status checkReferencedFiles(const json::Value& manifest, const std::string& tree);

}  // namespace lumaret::publish
