// Asking the user where to install.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// What the folder question tells the user (the Windows dialog's description; the terminal
/// prompt shows it too).
inline constexpr std::string_view kDialogDescription =
    "Choose installation location. A Lumaret folder will be created. Existing users: choose the "
    "original extension folder.";

/// Longest answer accepted on the terminal.
inline constexpr std::size_t kMaxTerminalAnswer = 32 * 1024;

/// Asks for the installation folder and returns the answer with surrounding white space
/// removed. Windows: the folder-browser dialog of powershell.exe, starting at Documents.
/// POSIX: `zenity --file-selection --directory` when a display is set and zenity can be
/// started, otherwise a prompt on the terminal answered by one line of standard input.
/// A dialog that cannot start, is cancelled or answers nothing, and an end of input before any
/// answer, fail with "已取消选择安装位置": an empty answer never means the current directory.
Result<std::string> askInstallDirectory();

/// The terminal form alone: prints the prompt and reads one line (up to a line feed or the end
/// of input) from standard input.
Result<std::string> askOnTerminal();

}  // namespace lumaret
