// Writes the guide page of one folder to a file, for looking at it in a real browser.
//   guide_render <folder> <fresh: 1|0> <output file>
#include <string>

#include "install/guide.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace lumaret;
  const auto args = platform::commandLineArguments(argc, argv);
  if (args.size() != 3) {
    platform::printErr("usage: guide_render <folder> <fresh: 1|0> <output file>\n");
    return 2;
  }
  auto page = installGuide(args[0], args[1] == "1");
  if (!page) {
    platform::printErr(page.error().message() + "\n");
    return 1;
  }
  if (Status written = platform::writeFile(args[2], *page, 0600); !written) {
    platform::printErr(written.error().message() + "\n");
    return 1;
  }
  return 0;
}
