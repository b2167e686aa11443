// The program started in a console window of its own (as Explorer starts it) waits for Enter
// after its last line; started inside another program's console (as from a terminal), with
// redirected input, or in host mode, it ends at once.
//
//   console_pause_test <lumaret-updater.exe> <empty folder for LOCALAPPDATA>
//
// A real console for the child: CREATE_NEW_CONSOLE. This program attaches to that console to
// read its screen and to put an Enter key press into its input, as a user would. The program
// (a test build) sets the event named by LUMARET_PAUSE_EVENT when it starts waiting.
// Exit status: 0 all passed, 1 a failure, 77 the waiting cases cannot run here (skipped).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 30'000;  // every wait below ends by itself
constexpr int kSkipped = 77;       // CTest's SKIP_RETURN_CODE for this test
int failures = 0;
HANDLE waiting = nullptr;  // set by the program when it starts waiting for Enter

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

struct Child {
  PROCESS_INFORMATION pi{};
  bool started = false;
  ~Child() {
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  DWORD waitExit(DWORD ms) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
};

bool start(Child& child, const std::wstring& commandLine, DWORD flags, HANDLE input) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (input != nullptr) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                      0, nullptr);
    si.hStdOutput = nul;
    si.hStdError = nul;
  }
  std::wstring line = commandLine;
  child.started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, input != nullptr, flags,
                                 nullptr, nullptr, &si, &child.pi) != FALSE;
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  return child.started;
}

/// The text on the attached console's screen.
std::wstring screen() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return L"";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring text;
  if (GetConsoleScreenBufferInfo(out, &info)) {
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * (info.dwCursorPosition.Y + 1);
    text.resize(cells);
    DWORD read = 0;
    ReadConsoleOutputCharacterW(out, text.data(), cells, COORD{0, 0}, &read);
    text.resize(read);
  }
  CloseHandle(out);
  return text;
}

bool pressEnter() {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  INPUT_RECORD keys[2] = {};
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
  }
  DWORD written = 0;
  const bool ok = WriteConsoleInputW(in, keys, 2, &written) && written == 2;
  CloseHandle(in);
  return ok;
}

const wchar_t kPrompt[] = L"\x6309\x56DE\x8F66\x952E\x5173\x95ED\x7A97\x53E3\x3002";  // the prompt
const wchar_t kUsageStart[] = L"\x8BF7\x8FD0\x884C";                                  // usage line

/// Starts the program in a console of its own and checks that it waits for Enter after
/// `lastLine`, and only then ends with `status`.
void ownConsoleWaits(const std::wstring& commandLine, const wchar_t* lastLine, const char* what,
                     DWORD status = 1) {
  Child child;
  if (!start(child, commandLine, CREATE_NEW_CONSOLE, nullptr)) {
    check(false, what);
    return;
  }
  // Attaching makes the console shared, which is just what the program looks for; so this
  // test attaches only once the program has decided and is waiting.
  ResetEvent(waiting);
  const HANDLE either[2] = {waiting, child.pi.hProcess};
  check(WaitForMultipleObjects(2, either, FALSE, kWaitMs) == WAIT_OBJECT_0,
        "waiting for Enter (signalled before it ended)");
  FreeConsole();
  check(AttachConsole(child.pi.dwProcessId) != FALSE, "attached to the child's own console");
  std::wstring text = screen();
  const std::size_t prompt = text.find(kPrompt);
  check(prompt != std::wstring::npos, "prompt shown in the program's own window");
  check(text.find(lastLine) != std::wstring::npos && text.find(lastLine) < prompt,
        "the last line stands above the prompt");
  check(pressEnter(), "Enter pressed");
  check(child.waitExit(kWaitMs) == status, "ended with its status after Enter");
  FreeConsole();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: console_pause_test <lumaret-updater.exe> <folder>\n");
    return 2;
  }
  const std::wstring program = L"\"" + std::wstring(argv[1]) + L"\"";
  SetEnvironmentVariableW(L"LOCALAPPDATA", argv[2]);  // the installer's state goes there
  const std::wstring eventName = L"lumaret-pause-test-" + std::to_wstring(GetCurrentProcessId());
  waiting = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  if (waiting == nullptr || !SetEnvironmentVariableW(L"LUMARET_PAUSE_EVENT", eventName.c_str())) {
    std::fprintf(stderr, "cannot make the waiting event\n");
    return 2;
  }

  // Wine without a display makes consoles whose input answers no console call (GetConsoleMode
  // fails): a program there never sees its standard input as a console. The waiting cases need
  // a working console (Windows, or Wine with a display); elsewhere they are reported as skipped
  // and only "ends by itself" is checked for them.
  FreeConsole();
  bool workingConsole = false;
  if (AllocConsole()) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    workingConsole = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    FreeConsole();
  }
  if (workingConsole) {
    std::printf("-- usage, console of its own\n");
    ownConsoleWaits(program, kUsageStart, "usage");
    std::printf("-- installer failing, console of its own\n");
    ownConsoleWaits(program + L" --install", L"\x5B89\x88C5\x672A\x5B8C\x6210", "installer");
    std::printf("-- uninstall with nothing installed, console of its own\n");
    ownConsoleWaits(program + L" --uninstall", L"\x672A\x53D1\x73B0", "uninstall", 0);
  } else {
    std::printf("skipped: waiting in a console of its own (console input does not work here)\n");
    for (const wchar_t* args : {L"", L" --install"}) {
      Child child;
      check(start(child, program + args, CREATE_NEW_CONSOLE, nullptr), "started");
      check(child.waitExit(kWaitMs) == 1, "ended by itself with status 1");
    }
  }

  std::printf("-- host mode, console of its own: no pause\n");
  {
    Child child;
    check(start(child, program + L" chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
                CREATE_NEW_CONSOLE, nullptr),
          "started");
    check(child.waitExit(kWaitMs) == 1, "ended by itself with status 1");
  }
  std::printf("-- console of its own, input redirected: no pause\n");
  {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    Child child;
    check(start(child, program, CREATE_NEW_CONSOLE, nul), "started");
    check(child.waitExit(kWaitMs) == 1, "ended by itself with status 1");
    CloseHandle(nul);
  }
  std::printf("-- started inside this program's console, as from a terminal: no pause\n");
  {
    FreeConsole();
    check(AllocConsole() != FALSE, "a console of the test's own");
    Child child;
    check(start(child, program, 0, nullptr), "started");
    check(child.waitExit(kWaitMs) == 1, "ended by itself with status 1");
    check(screen().find(kPrompt) == std::wstring::npos, "no prompt");
    FreeConsole();
  }
  std::printf(failures == 0 ? "all passed\n" : "%d failed\n", failures);
  if (failures != 0) return 1;
  return workingConsole ? 0 : kSkipped;
}
