#include "install/dialog.h"

#include "core/path.h"
#include "core/text.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

/// The folder-browser dialog. It exits with status 1 unless the user confirms with OK, and
/// switches its output to UTF-8 so that non-ASCII paths arrive intact.
std::string powershellScript() {
  return "Add-Type -AssemblyName System.Windows.Forms; "
         "$d=New-Object System.Windows.Forms.FolderBrowserDialog; $d.Description='" +
         std::string(kDialogDescription) +
         "'; $d.SelectedPath=[Environment]::GetFolderPath('MyDocuments'); "
         "if($d.ShowDialog() -ne 'OK'){exit 1}; "
         "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Write-Output $d.SelectedPath";
}

/// The dialog's answer: cancelled unless it ran, ended with status 0 and named something.
Result<std::string> dialogAnswer(const Result<platform::ProcessResult>& ran) {
  if (!ran || ran->exitCode != 0) return fail(text::kDialogCancelled);
  std::string answer = trimSpace(ran->output);
  if (answer.empty()) return fail(text::kDialogCancelled);
  return answer;
}

Result<std::string> askWithPowershell() {
  platform::ProcessOptions options;
  options.captureStdout = true;
  options.discardStderr = true;
  return dialogAnswer(platform::runProcess(
      "powershell.exe", {"-NoProfile", "-STA", "-Command", powershellScript()}, options));
}

/// zenity when a display is there; nothing (not an error) when it cannot be started.
std::optional<Result<std::string>> askWithZenity() {
  if (platform::envVar("DISPLAY").empty() && platform::envVar("WAYLAND_DISPLAY").empty()) {
    return std::nullopt;
  }
  std::vector<std::string> args = {"--file-selection", "--directory",
                                   "--title=" + std::string(kDialogDescription)};
  if (const std::string home = platform::envVar("HOME"); !home.empty()) {
    args.push_back("--filename=" + joinPath(home, "") + "/");
  }
  platform::ProcessOptions options;
  options.captureStdout = true;
  options.discardStderr = true;
  auto ran = platform::runProcess("zenity", args, options);
  if (!ran) return std::nullopt;
  return dialogAnswer(ran);
}

}  // namespace

Result<std::string> askOnTerminal() {
  platform::printOut(std::string(kDialogDescription) + "\n> ");
  std::string line;
  bool ended = false;
  char byte = 0;
  // One byte at a time: nothing after the line is taken from standard input.
  while (!ended) {
    auto n = platform::readStdin(&byte, 1);
    if (!n) return fail(text::kDialogCancelled);
    if (*n == 0) break;
    if (byte == '\n') {
      ended = true;
    } else if (line.size() >= kMaxTerminalAnswer) {
      return fail(text::kDialogCancelled);
    } else {
      line.push_back(byte);
    }
  }
  if (!ended) platform::printOut("\n");
  std::string answer = trimSpace(line);
  if (answer.empty()) return fail(text::kDialogCancelled);
  return answer;
}

Result<std::string> askInstallDirectory() {
  if constexpr (kNativePathStyle == PathStyle::kWindows) {
    return askWithPowershell();
  } else {
    if (auto answer = askWithZenity()) return std::move(*answer);
    return askOnTerminal();
  }
}

}  // namespace lumaret
