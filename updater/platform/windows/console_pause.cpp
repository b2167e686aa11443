// Keeping a console window open that was made for this process alone.
#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/platform.h"

namespace lumaret::platform {

void pauseIfOwnConsole(std::string_view prompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  // A terminal (cmd.exe, PowerShell, Windows Terminal's shell) shares its console with the
  // programs it starts; a window that Explorer or a shortcut opened holds this process alone.
  DWORD processes[2] = {};
  if (GetConsoleProcessList(processes, 2) != 1) return;

  printErr(std::string(prompt) + "\n");
  FlushConsoleInputBuffer(in);  // keys pressed while the program ran do not close the window
  SetConsoleMode(in, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
#ifdef LUMARET_TEST_HOOKS
  // Test builds tell a watching test that the prompt is shown and the wait begins, by setting
  // the event it names, so that the test needs no guess at how long the program takes.
  wchar_t event[128];
  const DWORD n = GetEnvironmentVariableW(L"LUMARET_PAUSE_EVENT", event, 128);
  if (n > 0 && n < 128) {
    if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, event)) {
      SetEvent(e);
      CloseHandle(e);
    }
  }
#endif
  wchar_t line[256];
  for (;;) {  // ends at Enter, or when the console goes away
    DWORD got = 0;
    if (!ReadConsoleW(in, line, 256, &got, nullptr) || got == 0) break;
    if (std::wmemchr(line, L'\r', got) != nullptr || std::wmemchr(line, L'\n', got) != nullptr) {
      break;
    }
  }
  SetConsoleMode(in, mode);
}

}  // namespace lumaret::platform
