// Building a Windows command line from separate arguments. Pure text work, kept out of the
// Windows sources so that it is tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaret::platform {

/// One argument quoted so that CommandLineToArgvW (and the C runtime's argv parser) gives it
/// back unchanged: left alone when non-empty and free of space, tab, line feed, vertical tab
/// and '"'; otherwise put in quotes, with every '"' preceded by a backslash and each run of
/// backslashes that comes before a '"' or the closing quote doubled.
inline std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

/// The whole command line: the program name first (quoted when it holds a space or tab; the
/// first element is parsed without backslash escapes and can hold no '"' on Windows), then
/// each argument quoted by quoteWindowsArgument, separated by single spaces.
inline std::string buildWindowsCommandLine(std::string_view program,
                                           const std::vector<std::string>& args) {
  std::string line;
  bool quote = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
  if (quote) line += '"';
  line.append(program);
  if (quote) line += '"';
  for (const std::string& a : args) {
    line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace lumaret::platform
