/*
 * Turns a broken publishing rule into one message a publisher can act on, from two directions.
 * Errors raised by helper functions are matched by text against a fixed table and reworded, while
 * the version syntax and the files named by the manifest are tested here directly. For the file
 * test, the manifest is first flattened into a list of field and path pairs, which is then walked
 * in order until one fails. Both directions end in a Refusal, which becomes plain text inside an
 * Error. No state is kept between calls, so the checks may run in any order.
 */
#include "publish_rules.h"

#include <algorithm>
#include <charconv>

#include "core/path.h"
#include "core/texts.h"
#include "folder/validate.h"
#include "platform/platform.h"

namespace lumaret::publish {
namespace {

/// The helpers' texts and the rule each stands for. A text with "%s" matches up to it; the
/// rest of the message is the detail (a path).
struct HelperRule {
  // The part before "%s" must not be empty: an empty search text is found at position 0 of any
  // message, so such a row would claim every error that reaches it.
  std::string_view text;
  std::string_view rule;
};

// Rows are tried from top to bottom and the first text found in the message wins, so a text that
// contains another row's text must stand above it. The limits in the rule column are prose for the
// publisher, and nothing here enforces them: when a limit changes where it is enforced, its
// sentence has to be changed by hand.
constexpr HelperRule kHelperRules[] = {
    {text::kUrlNotOfficial,
     "the package URL must pass the helpers' download policy for --host: https, the host "
     "exactly as --host (no other port, case or trailing dot), no user name, a path below "
     "/extensions/, no query and no fragment"},
    {text::kSignatureInvalid,
     "the feed must be signed with the private key of --expect-key, the key built into helpers"},
    {text::kSignedByUnknownKey,
     "the feed must be signed with the private key of --expect-key, the key built into helpers "
     "(helpers that know none of its keys ask their users to reinstall)"},
    {text::kReleaseInvalid,
     "the release must meet the feed rules: schema 1, channel \"offline\", revision above 0, "
     "sha256 of 64 lowercase hex digits, size from 1 to 33554432 bytes, at least one note"},
    {text::kPackageDigest,
     "the package's size and SHA-256 must equal the size and sha256 of the release"},
    {text::kTooManyEntries, "a package holds at most 1000 entries, folders included"},
    {text::kUnsafePathFormat,
     "every packaged path must lie inside the managed entries (src, icons, 安装说明.html, "
     "使用说明.html, manifest.json) and be clean: no '.', '..', '\\', ':', leading or doubled "
     "'/', no link"},
    {text::kDuplicatePath, "no two packaged paths may differ in letter case only"},
    {text::kSpecialFile, "a package holds only regular files and folders"},
    {text::kUnpackedTooLarge, "the package's files may add up to at most 104857600 bytes"},
    {text::kIdentityMismatch,
     "manifest.json's version must equal the release's version, and an update must keep the "
     "live release's key and not lower its version"},
    {text::kPermissionsChanged,
     "an update must keep permissions and host_permissions exactly as in the live release "
     "(same entries, same order; absent differs from empty)"},
    {text::kRevisionMismatch, "src/update/revision.json must hold the release's revision"},
    {text::kNotOfflineEdition,
     "manifest.json's name must be \"卢玛瑞 Lumaret\" and its version_name the version followed "
     "by \"-offline\""},
    {text::kLinkOrSpecialFormat,
     "the managed entries may hold only regular files and folders: no links, no special files"},
    {text::kInvalidPath, "the extension folder must be given as a plain folder path"},
    {text::kFolderIsLink, "the extension folder must exist and not be a link"},
    {text::kNoNativeMessaging,
     "manifest.json's permissions must include \"nativeMessaging\" (exactly so written)"},
    {text::kDowngrade, "a release must not lower the live release's revision or version"},
};

// Without a "%s", find gives npos and substr returns the whole text. The result is therefore
// shorter than its input exactly when there is a placeholder, which explainHelperRefusal uses to
// tell whether a detail follows.
std::string_view beforePlaceholder(std::string_view text) {
  return text.substr(0, text.find("%s"));
}

// The empty test is needed because all_of is true for an empty range. Signs and spaces fail too.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value of another JSON type is skipped without an error, so callers can pass on whatever they
// find, null included.
void addString(std::vector<ManifestReference>& out, const json::Value& v, std::string field) {
  if (v.is_string()) out.push_back({std::move(field), v.get<std::string>()});
}

void addStrings(std::vector<ManifestReference>& out, const json::Value& v,
                const std::string& field) {
  if (!v.is_array()) return;
  // The index counts skipped entries too, so the field names the real position: in [1, "a.js"] the
  // path is reported as [1].
  for (std::size_t i = 0; i < v.size(); ++i) {
    addString(out, v[i], field + "[" + std::to_string(i) + "]");
  }
}

/// An icon set: one path, or an object of size -> path.
void addIcons(std::vector<ManifestReference>& out, const json::Value& v, const std::string& field) {
  if (v.is_string()) addString(out, v, field);
  if (!v.is_object()) return;
  for (const auto& [size, path] : v.items()) addString(out, path, field + "." + size);
}

// Null when v is not an object or lacks the name, which lets callers chain lookups without type
// checks. The pointer refers into v and is valid only while v lives unchanged. A member that holds
// JSON null still gives a non-null pointer.
const json::Value* member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

// The parts are joined as they are, so quotes around a value must already be in r.value.
std::string refusalMessage(const Refusal& r) {
  std::string message = r.rule + ": " + r.where + " is " + r.value;
  if (!r.helpersWouldShow.empty()) message += "\n  helpers would show: " + r.helpersWouldShow;
  return message;
}

Error explainHelperRefusal(const Error& e, std::string where, std::string value) {
  const std::string& message = e.message();
  for (const HelperRule& h : kHelperRules) {
    const std::string_view start = beforePlaceholder(h.text);
    // The text may start anywhere in the message. Whatever precedes it is dropped from the quoted
    // helper text below.
    const std::size_t at = message.find(start);
    if (at == std::string::npos) continue;
    // Only an empty value is filled in. For a text "bad path: %s" and the message "bad path:
    // a/../b", the value becomes "a/../b" in quotes; a text without a placeholder has no detail to
    // show, so the value is the bare word refused.
    if (value.empty()) {
      value = start.size() < h.text.size() ? "\"" + message.substr(at + start.size()) + "\""
                                           : "refused";
    }
    return refused({std::string(h.rule), std::move(where), std::move(value), message.substr(at)});
  }
  // A managed entry that is missing fails the helpers' walk with the system's not-found error.
  if (e.isNotFound()) {
    return refused(
        {"every managed entry must exist: src, icons, 安装说明.html, 使用说明.html, "
         "manifest.json",
         std::move(where), "\"" + message + "\"", message});
  }
  return e;
}

Status checkVersionSyntax(std::string_view version) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    // For the last part dot is npos, and the huge count that results is cut by substr to the end
    // of the text.
    const std::string_view part = version.substr(start, dot - start);
    unsigned value = 0;
    // The order matters: isDigits rules out an empty part before part[0] is read, and five digits
    // (at most 99999) cannot overflow value. So "0" and "65535" pass, while "65536", "01" and ""
    // fail.
    const bool number =
        isDigits(part) && part.size() <= 5 &&
        std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc{} &&
        value <= 65535 && (part.size() == 1 || part[0] != '0');
    // parts grows only for a valid number, so "1.2.3.4.5" is refused at its fifth part.
    if (!number || ++parts > 4) {
      return fail(
          refused({"the browser loads only a version of one to four dot-separated "
                   "integers, each 0 to 65535, without leading zeros",
                   "manifest.json version", "\"" + std::string(version) + "\"", ""}));
    }
    if (dot == std::string_view::npos) return ok();
    // After a trailing dot, start equals the length, which find and substr both accept. The next
    // round then sees an empty part, so "1.2." is refused.
    start = dot + 1;
  }
}

// The order of the blocks is the order of the result, and so decides which of several bad
// references checkReferencedFiles reports. Paths are collected as written, repeats included, and
// missing or wrongly typed fields add nothing.
std::vector<ManifestReference> manifestReferences(const json::Value& manifest) {
  std::vector<ManifestReference> out;
  if (!manifest.is_object()) return out;
  if (auto* b = member(manifest, "background")) {
    if (auto* w = member(*b, "service_worker")) addString(out, *w, "background.service_worker");
    if (auto* s = member(*b, "scripts")) addStrings(out, *s, "background.scripts");
    if (auto* p = member(*b, "page")) addString(out, *p, "background.page");
  }
  if (auto* scripts = member(manifest, "content_scripts"); scripts && scripts->is_array()) {
    for (std::size_t i = 0; i < scripts->size(); ++i) {
      const std::string field = "content_scripts[" + std::to_string(i) + "]";
      if (auto* js = member((*scripts)[i], "js")) addStrings(out, *js, field + ".js");
      if (auto* css = member((*scripts)[i], "css")) addStrings(out, *css, field + ".css");
    }
  }
  for (std::string_view action : {"action", "browser_action", "page_action"}) {
    if (auto* a = member(manifest, action)) {
      if (auto* popup = member(*a, "default_popup")) {
        addString(out, *popup, std::string(action) + ".default_popup");
      }
      if (auto* icon = member(*a, "default_icon")) {
        addIcons(out, *icon, std::string(action) + ".default_icon");
      }
    }
  }
  if (auto* icons = member(manifest, "icons")) addIcons(out, *icons, "icons");
  if (auto* page = member(manifest, "options_page")) addString(out, *page, "options_page");
  if (auto* ui = member(manifest, "options_ui")) {
    if (auto* page = member(*ui, "page")) addString(out, *page, "options_ui.page");
  }
  if (auto* page = member(manifest, "devtools_page")) addString(out, *page, "devtools_page");
  if (auto* panel = member(manifest, "side_panel")) {
    if (auto* page = member(*panel, "default_path")) {
      addString(out, *page, "side_panel.default_path");
    }
  }
  if (auto* overrides = member(manifest, "chrome_url_overrides");
      overrides && overrides->is_object()) {
    for (const auto& [name, page] : overrides->items()) {
      addString(out, page, "chrome_url_overrides." + name);
    }
  }
  if (auto* sandbox = member(manifest, "sandbox")) {
    if (auto* pages = member(*sandbox, "pages")) addStrings(out, *pages, "sandbox.pages");
  }
  if (auto* dnr = member(manifest, "declarative_net_request")) {
    if (auto* rules = member(*dnr, "rule_resources"); rules && rules->is_array()) {
      for (std::size_t i = 0; i < rules->size(); ++i) {
        if (auto* path = member((*rules)[i], "path")) {
          addString(out, *path,
                    "declarative_net_request.rule_resources[" + std::to_string(i) + "].path");
        }
      }
    }
  }
  if (auto* resources = member(manifest, "web_accessible_resources");
      resources && resources->is_array()) {
    for (std::size_t i = 0; i < resources->size(); ++i) {
      const std::string field = "web_accessible_resources[" + std::to_string(i) + "]";
      const json::Value& entry = (*resources)[i];
      // The two shapes exclude each other: member returns null for a string entry.
      if (entry.is_string()) addString(out, entry, field);  // the older list of paths
      if (auto* list = member(entry, "resources")) addStrings(out, *list, field + ".resources");
    }
  }
  // This path is built, not read: "en" gives "_locales/en/messages.json", and the refusal will
  // quote that path rather than the "en" in the manifest.
  if (auto* locale = member(manifest, "default_locale"); locale && locale->is_string()) {
    out.push_back({"default_locale", "_locales/" + locale->get<std::string>() + "/messages.json"});
  }
  return out;
}

Status checkReferencedFiles(const json::Value& manifest, const std::string& tree) {
  for (const ManifestReference& ref : manifestReferences(manifest)) {
    std::string path = ref.path;
    if (path.starts_with('/')) path.erase(0, 1);  // the browser reads "/x" as "x"
    // A wildcard resource names files by pattern: only its fixed folder part is checked.
    const std::size_t wildcard = path.find('*');
    const std::string fixed =
        wildcard == std::string::npos ? path : path.substr(0, path.rfind('/', wildcard) + 1);
    const std::string where = "manifest.json " + ref.field;
    // Quotes the path as written, with any leading slash, so that it can be found in the manifest.
    const std::string value = "\"" + ref.path + "\"";
    const std::string top = fixed.substr(0, fixed.find('/'));
    if (fixed.empty() && wildcard != std::string::npos) continue;  // "*" matches what exists
    // Decided on the text alone, before the disk is touched. The search for ".." also refuses a
    // name that merely contains it, such as "src/a..b.js".
    if (!isManagedEntry(top) || fixed.find("..") != std::string::npos ||
        fixed.find('\\') != std::string::npos) {
      return fail(
          refused({"every file the manifest refers to must lie inside the managed "
                   "entries (src, icons, 安装说明.html, 使用说明.html, manifest.json): "
                   "nothing else is packaged, and the released extension would not load",
                   where, value, ""}));
    }
    // A pattern is done here: its folder part was judged by name, and nothing is looked up below
    // tree.
    if (wildcard != std::string::npos) continue;
    auto kind = platform::fileKind(joinPath(tree, path), /*followLinks=*/false);
    // A failed lookup counts as a missing file, and since links are not followed, a link to a
    // regular file is refused as well.
    if (!kind || *kind != platform::FileKind::kRegular) {
      return fail(
          refused({"every file the manifest refers to must be in the package, or the "
                   "released extension would not load",
                   where, value, ""}));
    }
  }
  return ok();
}

}  // namespace lumaret::publish
