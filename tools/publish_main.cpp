// lumaret-publish: the publisher's tool. It makes the release feed's keys and signs feeds; it
// never ships with the updater.
//
//   lumaret-publish <command> <arguments...>
//
// Exit status: 0 on success, 1 when the command failed or refused a release (message on
// standard error), 2 for a usage error (unknown command or wrong number of arguments).
// --help (or -h) prints the usage on standard output and exits 0.
// docs/publishing.md walks through a release from keygen to the live feed.
#include <cstdio>
#include <string>
#include <string_view>

#include "publish_commands.h"

namespace {

using lumaret::Status;
using lumaret::publish::Args;

struct Command {
  std::string_view name;
  std::string_view arguments;  ///< shown in the usage text
  std::size_t argumentCount;   ///< exact number of words after the command name
  Status (*run)(const Args&);
  bool optionsFollow = false;  ///< argumentCount is a minimum; the command reads the rest
};

// One row per command.
constexpr Command kCommands[] = {
    {"keygen", "<private-key-file>", 1, lumaret::publish::runKeygen},
    {"pubkey", "<private-key-file>", 1, lumaret::publish::runPubkey},
    {"sign",
     "<private-key-file> <release.json> <feed-out.json> --host HOST --expect-key BASE64 "
     "[--expect-key BASE64 --key FILE]... [--package FILE] [--previous FEED] "
     "[--allow-permission-change] [--ca-file PEM]"
     " [--first-release] [--drop-helper] [--test-feed]",
     3, lumaret::publish::runSign, true},
    {"package", "<extension-folder> <out.zip> [--versioned-worker]", 2,
     lumaret::publish::runPackage, true},
    {"release",
     "<extension-folder> <package-url> <private-key-file> <out-dir> --host HOST "
     "--expect-key BASE64 [--expect-key BASE64 --key FILE]... --note <text>... "
     "[--helper FILE]... [--versioned-worker] [--previous FEED] [--allow-permission-change] "
     "[--ca-file PEM]"
     " [--first-release] [--drop-helper] [--test-feed] [--revoke KEY]...",
     4, lumaret::publish::runRelease, true},
};

/// The usage text: on standard error for a usage error (status 2), on standard output when
/// asked for with --help (status 0).
int usage(bool asked = false) {
  std::FILE* out = asked ? stdout : stderr;
  std::fputs("usage:\n", out);
  for (const Command& c : kCommands) {
    std::fprintf(out, "  lumaret-publish %.*s %.*s\n", static_cast<int>(c.name.size()),
                 c.name.data(), static_cast<int>(c.arguments.size()), c.arguments.data());
  }
  std::fputs(
      "release and sign need --previous FEED (the live feed), or --first-release for the "
      "very first release.\nThe guide: docs/publishing.md\n",
      out);
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  if (argc == 2 && (name == "--help" || name == "-h")) return usage(/*asked=*/true);
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    Args args(argv + 2, argv + argc);
    if (c.optionsFollow ? args.size() < c.argumentCount : args.size() != c.argumentCount) {
      return usage();
    }
    Status status = c.run(args);
    if (!status) {
      std::fprintf(stderr, "lumaret-publish %s: %s\n", argv[1], status.error().message().c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
