// Lexical path handling. The rules are those of the usual "clean" algorithm: they never touch
// the file system, and for Windows paths they keep a volume ("C:" or "\\server\share") in
// front untouched except that "/" becomes "\".
#include "core/path.h"

#include <string>

namespace lumaret {
namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

char separatorOf(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

}  // namespace

std::size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows || path.size() < 2) return 0;
  char c = path[0];
  if (path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  std::size_t l = path.size();
  if (l >= 5 && isSeparator(path[0], style) && isSeparator(path[1], style) &&
      !isSeparator(path[2], style) && path[2] != '.') {
    // "\\" then a server name, one separator, then a share name.
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (isSeparator(path[n], style)) {
        ++n;
        if (isSeparator(path[n], style) || path[n] == '.') return 0;
        while (n < l && !isSeparator(path[n], style)) ++n;
        return n;
      }
    }
  }
  return 0;
}

namespace {

std::string fromSlash(std::string text, PathStyle style) {
  if (style == PathStyle::kWindows) {
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
  }
  return text;
}

std::string clean(std::string_view original, PathStyle style) {
  const std::size_t volume = volumeLength(original, style);
  const std::string_view path = original.substr(volume);
  const char sep = separatorOf(style);
  if (path.empty()) {
    if (volume > 1 && isSeparator(original[0], style))
      return fromSlash(std::string(original), style);
    return std::string(original) + ".";
  }
  const bool rooted = isSeparator(path[0], style);
  const std::size_t n = path.size();
  std::string out;  // the cleaned part after the volume
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] cannot be removed by ".."
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || isSeparator(path[r + 2], style))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(out[w], style)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      // A relative Windows path whose first element holds ':' would turn into a volume
      // ("a/../c:" into "c:"); ".\" in front keeps it relative.
      if (style == PathStyle::kWindows && out.empty() && volume == 0 && r != 0) {
        for (std::size_t i = r; i < n && !isSeparator(path[i], style); ++i) {
          if (path[i] == ':') {
            out.push_back('.');
            out.push_back(sep);
            break;
          }
        }
      }
      std::size_t e = r;
      while (e < n && !isSeparator(path[e], style)) ++e;
      out.append(path.data() + r, e - r);
      r = e;
    }
  }
  if (out.empty()) out.push_back('.');
  if (volume == 0) return fromSlash(std::move(out), style);
  return fromSlash(std::string(original.substr(0, volume)) + out, style);
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) { return clean(path, style); }

std::string cleanSlashPath(std::string_view path) { return clean(path, PathStyle::kPosix); }

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b, style);
  if (b.empty()) return clean(a, style);
  std::string joined(a);
  if (style == PathStyle::kWindows) {
    char last = a.back();
    if (isSeparator(last, style)) {
      // Leading separators of b would otherwise make "\\" and so a UNC volume.
      while (!b.empty() && isSeparator(b.front(), style)) b.remove_prefix(1);
    } else if (last != ':') {  // "C:" joined with "x" stays relative to the drive: "C:x"
      joined.push_back('\\');
    }
  } else {
    joined.push_back('/');
  }
  joined += b;
  return clean(joined, style);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  std::size_t volume = volumeLength(path, style);
  if (volume == 0) return false;
  if (isSeparator(path[0], style) && isSeparator(path[1], style)) return true;  // UNC
  return path.size() > volume && isSeparator(path[volume], style);
}

std::string baseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(volumeLength(path, style));
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, separatorOf(style));
  return std::string(path);
}

std::string dirName(std::string_view path, PathStyle style) {
  std::size_t volume = volumeLength(path, style);
  // Trailing separators are ignored, except one that is the root itself.
  while (path.size() > volume + 1 && isSeparator(path.back(), style)) path.remove_suffix(1);
  std::size_t i = path.size();
  while (i > volume && !isSeparator(path[i - 1], style)) --i;
  std::string dir = clean(path.substr(volume, i - volume), style);
  std::string vol = fromSlash(std::string(path.substr(0, volume)), style);
  if (dir == "." && volume > 2) return vol;  // a UNC volume alone
  return vol + dir;
}

namespace {

constexpr std::string_view kExtendedPrefix = "\\\\?\\";
constexpr std::string_view kExtendedUncPrefix = "\\\\?\\UNC\\";

// "\\?\", "\\.\" (either separator) or "\??\": the system takes the rest as it is.
bool inDeviceNamespace(std::string_view path) {
  constexpr PathStyle w = PathStyle::kWindows;
  if (path.size() >= 4 && isSeparator(path[0], w) && isSeparator(path[1], w) &&
      (path[2] == '?' || path[2] == '.') && isSeparator(path[3], w)) {
    return true;
  }
  return path.starts_with("\\??\\");
}

bool sameDriveLetter(char a, char b) { return (a | 0x20) == (b | 0x20); }

// An absolute Windows path (drive or share) in the "\\?\" form, from its cleaned text.
std::string extendedAbsolute(std::string_view path) {
  std::string cleaned = clean(path, PathStyle::kWindows);
  if (cleaned.starts_with("\\\\")) {
    return std::string(kExtendedUncPrefix) + cleaned.substr(2);
  }
  return std::string(kExtendedPrefix) + cleaned;
}

}  // namespace

std::string extendedLengthPath(std::string_view path, std::string_view currentDir) {
  constexpr PathStyle w = PathStyle::kWindows;
  if (path.empty() || inDeviceNamespace(path)) return std::string(path);
  if (isAbsolutePath(path, w)) return extendedAbsolute(path);
  // "\\server" without a share, or "\\" alone: nothing sensible to build.
  if (path.size() >= 2 && isSeparator(path[0], w) && isSeparator(path[1], w)) {
    return std::string(path);
  }
  const std::string current = withoutExtendedPrefix(currentDir);
  if (!isAbsolutePath(current, w)) return std::string(path);
  const std::size_t currentVolume = volumeLength(current, w);
  if (isSeparator(path[0], w)) {  // rooted on the current volume
    return extendedAbsolute(std::string(current.substr(0, currentVolume)) + std::string(path));
  }
  if (volumeLength(path, w) == 2) {  // "C:x": relative to that drive's own current folder
    if (currentVolume != 2 || !sameDriveLetter(path[0], current[0])) return std::string(path);
    path.remove_prefix(2);
  }
  return extendedAbsolute(joinPath(current, path, w));
}

std::string withoutExtendedPrefix(std::string_view path) {
  if (path.starts_with(kExtendedUncPrefix)) {
    return "\\\\" + std::string(path.substr(kExtendedUncPrefix.size()));
  }
  if (path.starts_with(kExtendedPrefix)) return std::string(path.substr(kExtendedPrefix.size()));
  return std::string(path);
}

}  // namespace lumaret
