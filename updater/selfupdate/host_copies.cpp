/*
 * Works out from the files alone which host copy is registered, and provides the edits that bring
 * manifests and copies into line with it. The central step gathers manifest paths from the record,
 * the browser folders and the state directory, reads the program each one names, lists the copies
 * present and picks the registered one. The check for unfinished work and the removal of old
 * copies each take a fresh snapshot this way and put the same question to it for every copy. Any
 * doubt about a manifest is carried in the snapshot as a flag that blocks removal.
 */
#include "selfupdate/host_copies.h"

#include "core/json.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "platform/platform.h"
#include "release/feed.h"

namespace lumaret {
namespace {

constexpr unsigned kManifestMode = 0600;
constexpr std::string_view kCopyStem = "lumaret-updater-";
constexpr std::string_view kCopySuffix = kNativePathStyle == PathStyle::kWindows ? ".exe" : "";

// Compares resolved paths, so two spellings of one file match. When either path cannot be resolved
// the answer is false.
bool sameFile(std::string_view a, std::string_view b) {
  auto ca = platform::canonicalPath(a);
  auto cb = platform::canonicalPath(b);
  return ca && cb && *ca == *cb;
}

}  // namespace

Result<std::string> browserConfigHome() {
  // A value that is not absolute is passed over without an error, and HOME gets its turn.
  if (std::string xdg = platform::envVar("XDG_CONFIG_HOME"); isAbsolutePath(xdg)) return xdg;
  const std::string home = platform::envVar("HOME");
  if (!isAbsolutePath(home)) return fail(text::kNoBrowserConfigHome);
  return joinPath(home, ".config");
}

std::string browserManifestPath(std::string_view configHome, const ConfigBrowser& browser) {
  return joinPath(joinPath(joinPath(configHome, browser.folder), "NativeMessagingHosts"),
                  std::string(kNativeHostName) + ".json");
}

std::string stateManifestPath(std::string_view stateDirectory) {
  return joinPath(stateDirectory, std::string(kNativeHostName) + ".json");
}

bool copyableVersion(std::string_view version) { return plainVersion(version); }

std::string hostCopyName(std::string_view version) {
  std::string name(kCopyStem);
  name += version;
  name += kCopySuffix;
  return name;
}

std::optional<std::string> copyVersion(std::string_view name) {
  // Undoes hostCopyName: "lumaret-updater-1.4.0" gives "1.4.0", while "lumaret-updater" lacks the
  // final hyphen and gives none. The stem ends in a hyphen and the Windows suffix starts with a
  // dot, so the two cannot overlap and cutting both never runs past the name.
  if (!name.starts_with(kCopyStem) || !name.ends_with(kCopySuffix)) return std::nullopt;
  std::string_view version = name.substr(kCopyStem.size());
  version.remove_suffix(kCopySuffix.size());
  if (!copyableVersion(version)) return std::nullopt;
  return std::string(version);
}

bool isHostCopyName(std::string_view name) {
  return name == kUnversionedCopyName || copyVersion(name).has_value();
}

Result<std::string> manifestProgram(std::string_view manifestPath) {
  auto text = platform::readFile(manifestPath);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  // The type tests run before the value is taken, so a manifest with a missing or non-string path
  // ends in an error text that names the file.
  if (!value->is_object() || !value->contains("path") || !(*value)["path"].is_string()) {
    return fail(formatMessage(text::kHostManifestUnreadableFormat, {manifestPath}));
  }
  return (*value)["path"].get<std::string>();
}

namespace {

std::string recordPath(std::string_view stateDirectory) {
  return joinPath(stateDirectory, kRegistrationRecordName);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

/// Orders copy names by the version they carry; the unversioned copy and other names below
/// every versioned one.
bool copyNewer(std::string_view a, std::string_view b) {
  // Two names without a version compare false both ways, so a search for the newest keeps the one
  // it met first.
  const auto va = copyVersion(a);
  const auto vb = copyVersion(b);
  if (!va) return false;
  if (!vb) return true;
  return versionAbove(*va, *vb);
}

}  // namespace

Result<RegistrationRecord> readRegistrationRecord(std::string_view stateDirectory) {
  const std::string path = recordPath(stateDirectory);
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  const auto unreadable = [&path] {
    return fail(formatMessage(text::kHostManifestUnreadableFormat, {path}));
  };
  if (!value->is_object() || !value->contains("program") || !(*value)["program"].is_string() ||
      !value->contains("manifests") || !(*value)["manifests"].is_array()) {
    return unreadable();
  }
  RegistrationRecord record;
  record.program = (*value)["program"].get<std::string>();
  for (const json::Value& m : (*value)["manifests"]) {
    // One bad element rejects the whole record. Dropping it would hide a manifest, and the copy
    // that manifest names might then look unused.
    if (!m.is_string()) return unreadable();
    record.manifests.push_back(m.get<std::string>());
  }
  return record;
}

Status writeRegistrationRecord(std::string_view stateDirectory, const RegistrationRecord& record) {
  json::Value value = json::Value::object();
  value["program"] = record.program;
  value["manifests"] = json::Value::array();
  for (const std::string& m : record.manifests) value["manifests"].push_back(m);
  return atomicWrite(recordPath(stateDirectory), json::encode(value, /*indented=*/true),
                     kManifestMode);
}

bool Registration::manifestsAgree() const {
  // With a registered copy but no readable manifest in the list, the loop finds nothing that
  // disagrees and the answer is true.
  if (!registered || unreadable) return false;
  const std::string name = baseName(*registered);
  for (const NamedProgram& n : named) {
    if (baseName(n.program) != name) return false;
  }
  return true;
}

bool Registration::removable(std::string_view name) const {
  // Every manifest protects the copy it names, not just the registered one. If 1.3.0 is registered
  // while one browser still names 1.2.0, both stay until that manifest is repointed.
  if (!installed || unreadable) return false;
  if (registered && baseName(*registered) == name) return false;
  for (const NamedProgram& n : named) {
    if (baseName(n.program) == name) return false;
  }
  return true;
}

Registration inspectRegistration(std::string_view stateDirectory) {
  Registration out;
  out.stateDirectory = std::string(stateDirectory);
  // If the path cannot be made absolute, the spelling the caller gave is kept. The reference below
  // is taken to the final value.
  if (auto absolute = platform::absolutePath(stateDirectory)) out.stateDirectory = *absolute;
  const std::string& state = out.stateDirectory;
  const std::string stateManifest = stateManifestPath(state);

  std::vector<std::string> candidates;
  if (auto record = readRegistrationRecord(state)) {
    out.record = std::move(*record);
    // Copied, not moved: the record is kept whole in the result, and the loop below moves strings
    // out of the candidates.
    candidates = out.record->manifests;
  } else if (!record.error().isNotFound()) {
    // A record that cannot be read may list manifests that nothing else finds.
    out.unreadable = true;
  }
  // The manifests visible through this environment count too when they name a copy of this
  // state directory (an installation from before the record, or one the record misses).
  bool visibleUnlisted = false;
  if constexpr (kNativePathStyle != PathStyle::kWindows) {
    if (auto config = browserConfigHome()) {
      for (const ConfigBrowser& browser : kConfigBrowsers) {
        std::string manifest = browserManifestPath(*config, browser);
        // A path the record already lists must not be added twice, nor make the record look
        // incomplete.
        if (contains(candidates, manifest)) continue;
        auto program = manifestProgram(manifest);
        // A manifest that names a program in another folder belongs to a different installation
        // and is left out. One that cannot be read is passed over here too, since nothing ties it
        // to this state directory; only candidates set the unreadable flag.
        if (!program || !sameFile(dirName(*program), state)) continue;
        candidates.push_back(std::move(manifest));
        visibleUnlisted = true;
      }
    }
  }
  out.recordComplete = out.record && !visibleUnlisted;
  // Added after the record's completeness is decided, because the record does not list this
  // manifest, and last to keep the order promised for the result.
  candidates.push_back(stateManifest);

  for (std::string& manifest : candidates) {
    auto program = manifestProgram(manifest);
    if (!program) {
      if (program.error().isNotFound()) continue;  // removed (by the user or an uninstall)
      out.unreadable = true;
      out.manifests.push_back(manifest);
      continue;
    }
    // This comparison and the copy on the next line must come before the path is moved into the
    // named list.
    if (manifest == stateManifest) out.installed = true;
    out.manifests.push_back(manifest);
    out.named.push_back({std::move(manifest), std::move(*program)});
  }
  if (!out.installed) {
    // The state manifest may exist without being readable. Looking at the name itself, links not
    // followed, still counts that as installed.
    out.installed = platform::fileKind(stateManifest, /*followLinks=*/false).has_value();
  }

  // If the listing fails, no copy counts as present, so no registered copy is found either.
  // Folders and links that bear a copy's name are not counted.
  if (auto entries = platform::listDir(state)) {
    for (const platform::DirEntry& entry : *entries) {
      if (entry.kind == platform::FileKind::kRegular && isHostCopyName(entry.name)) {
        out.copies.push_back(entry.name);
      }
    }
  }
  const auto present = [&out](std::string_view name) { return contains(out.copies, name); };

  // Only the file name is taken from the record and joined to this state directory, so another
  // spelling of the folder in the record does no harm.
  if (out.record && present(baseName(out.record->program))) {
    out.registered = joinPath(state, baseName(out.record->program));
  } else {
    for (const NamedProgram& n : out.named) {
      const std::string name = baseName(n.program);
      // A named copy that is gone cannot win: with 1.2.0, 1.3.0 and 1.4.0 named but 1.4.0 missing,
      // 1.3.0 is registered.
      if (!present(name)) continue;
      if (!out.registered || copyNewer(name, baseName(*out.registered))) {
        out.registered = joinPath(state, name);
      }
    }
  }
  return out;
}

bool registrationUnfinished(std::string_view stateDirectory) {
  const Registration reg = inspectRegistration(stateDirectory);
  if (!reg.installed || reg.unreadable || !reg.registered) return false;
  if (!reg.manifestsAgree()) return true;
  auto self = platform::executablePath();
  const std::string own = self ? baseName(*self) : std::string();
  // With 1.3.0 registered and 1.2.0 running, those two copies alone are no unfinished work; an
  // unused 1.1.0 beside them is.
  for (const std::string& copy : reg.copies) {
    if (copy != own && reg.removable(copy)) return true;
  }
  return false;
}

Status repointManifest(std::string_view manifestPath, std::string_view program) {
  auto text = platform::readFile(manifestPath);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  // Every failure up to here returns before the write, so the manifest on disk is unchanged.
  if (!value->is_object()) {
    return fail(formatMessage(text::kHostManifestUnreadableFormat, {manifestPath}));
  }
  (*value)["path"] = std::string(program);
  return atomicWrite(manifestPath, json::encode(*value, /*indented=*/true), kManifestMode);
}

std::vector<std::string> removeUnusedCopies(std::string_view stateDirectory) {
  std::vector<std::string> removed;
  // One snapshot serves the whole loop, since removing a copy changes no manifest and so no later
  // answer.
  const Registration reg = inspectRegistration(stateDirectory);
  auto self = platform::executablePath();
  for (const std::string& name : reg.copies) {
    if (!reg.removable(name)) continue;
    const std::string path = joinPath(reg.stateDirectory, name);
    // Deleting the running program would only be refused (after the hold retries).
    if (kNativePathStyle == PathStyle::kWindows && self && sameFile(*self, path)) continue;
    // A failed removal is not reported; the name is just absent from the result.
    if (platform::removePath(path)) removed.push_back(name);
  }
  return removed;
}

}  // namespace lumaret
