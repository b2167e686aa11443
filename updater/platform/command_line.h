// Building a Windows command line from separate arguments, and splitting one. Pure text work,
// kept out of the Windows sources so that it is tested on every platform.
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

/// The arguments of a whole Windows command line after the program name, split as
/// CommandLineToArgvW splits them (the program reads its own command line this way, so that
/// the shell's library is not loaded for it):
/// - the program name runs to the next space or tab, or, when it starts with '"', to the next
///   '"'; it has no escapes;
/// - arguments are separated by runs of spaces and tabs outside quotes;
/// - 2n backslashes before a '"' give n backslashes, and the '"' opens or closes a quoted part;
///   2n+1 backslashes before a '"' give n backslashes and a literal '"'; backslashes elsewhere
///   are literal;
/// - in a run of quotes, every third quote counted from the state before the run (1 inside a
///   quoted part, else 0) is a literal '"'; so "" inside a quoted part gives a '"' and closes
///   it, and "" outside one is an empty quoted part.
/// Works on UTF-8: every character the rules look at is ASCII.
inline std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const auto blank = [&line](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', 1);
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !blank(i)) ++i;
  }
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) return args;
    std::string arg;
    int quotes = 0;  // 1 inside a quoted part
    while (i < line.size() && (quotes == 1 || !blank(i))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i >= line.size() || line[i] != '"') {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quotes == 1 || !blank(i))) arg += line[i++];
        continue;
      }
      arg.append(backslashes / 2, '\\');
      ++i;
      if (backslashes % 2 == 1) {
        arg += '"';
        continue;
      }
      ++quotes;
      while (i < line.size() && line[i] == '"') {
        ++i;
        if (++quotes == 3) {
          arg += '"';
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace lumaret::platform
