// Lexical path handling for both path styles. Paths are UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace lumaret {

enum class PathStyle { kPosix, kWindows };

/// The style of the platform the program is built for (set by the build, not by #ifdef).
inline constexpr PathStyle kNativePathStyle =
    LUMARET_WINDOWS_PATHS ? PathStyle::kWindows : PathStyle::kPosix;

/// Lexical cleaning with the usual rules: repeated separators collapse, "." components go, a
/// ".." removes the component before it (never above the root or volume), no trailing separator
/// except at the root, the empty path becomes ".". Windows style also accepts "/" as separator,
/// writes "\", and keeps a volume ("C:" or "\\server\share") in front untouched. Details of the
/// Windows style: a bare drive "C:" becomes "C:." (the current folder of that drive), and a
/// relative path whose first element would read as a drive gets ".\" in front ("a/../c:" gives
/// ".\c:"), so cleaning never turns a relative path into one with a volume.
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);

/// Joins two elements with the style's separator and cleans the result; an empty element is
/// skipped (so joining "" and "x" gives "x", and two empty elements give ""). Windows style:
/// "C:" joined with "x" gives "C:x" (relative to that drive), and leading separators of `b`
/// after a trailing one of `a` are dropped, so a join never forms a UNC volume.
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kNativePathStyle);

/// Forward-slash cleaning for archive entry names (no volumes, "/" only).
std::string cleanSlashPath(std::string_view path);

/// Length of the volume at the start of a path: for Windows style 2 for "C:" and the length of
/// "\\server\share" for a UNC path; 0 otherwise, and always 0 for POSIX style.
std::size_t volumeLength(std::string_view path, PathStyle style = kNativePathStyle);

/// POSIX: a leading "/". Windows: a drive letter, ':' and a separator, or a UNC path "\\h\s".
bool isAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);

/// The last element and everything before it (lexical; trailing separators ignored).
/// baseName: "." for an empty path, the separator for a root or a volume alone.
/// dirName: cleaned; "." when there is no separator; a volume keeps its root ("C:\x" gives
/// "C:\", "\\h\s\x" gives "\\h\s\").
std::string baseName(std::string_view path, PathStyle style = kNativePathStyle);
std::string dirName(std::string_view path, PathStyle style = kNativePathStyle);

/// Windows: the form of `path` that the system's file calls take without the 260-character
/// limit. "\\?\" turns off the system's own normalisation, so the path is cleaned here first:
/// - a drive path "C:\..." (either separator) gives "\\?\" and the cleaned path;
/// - a share "\\server\share\..." gives "\\?\UNC\server\share\..." from the cleaned path;
/// - a path already in a device namespace ("\\?\", "\\.\", "\??\") is returned unchanged;
/// - a relative path is made absolute against `currentDir` (lexically: "x" and ".\x" join it,
///   "\x" takes its volume, "C:x" only when `currentDir` lies on drive C:) and then converted;
///   without a usable `currentDir` (empty, or not absolute), and for the empty path and
///   "\\server" without a share, the path is returned unchanged for the system to resolve.
/// Pure text: the result is never shown, recorded or compared; see withoutExtendedPrefix.
std::string extendedLengthPath(std::string_view path, std::string_view currentDir);

/// Windows: `path` without a leading "\\?\" ("\\?\UNC\server\..." gives "\\server\...");
/// any other path is returned unchanged. For paths that the system hands back.
std::string withoutExtendedPrefix(std::string_view path);

}  // namespace lumaret
