// Late, system-folder-only loading of every DLL that is not a known DLL (and of advapi32, a known
// DLL that only the installer's registry work needs, so that a host's start maps less), and the
// process entry that shuts the program's own folder out of every later DLL search.
//
// Each function in the table below is defined here, in assembly, twice over: as the import slot
// "__imp_<name>" that code compiled against the system headers calls through, and as "<name>",
// a jump through that slot, for code that calls the function directly. The slot starts out
// pointing at a resolver stub; the first call loads the DLL, looks the function up, stores its
// address in the slot and goes on to it with the caller's arguments untouched. The static
// libraries linked in (the crypto library's entropy gathering uses the user interface and its
// helper library sockets) bind to these definitions as well: this object is linked before them.
//
// Adding a function is one line in the table. A function that is not in it and lives in a DLL
// outside the known DLLs shows up in the import table and fails the import check.
//
// Two threads resolving the same slot at once (a download's proxy look-up runs on a thread of its
// own) store the same address, in one aligned pointer-sized write.
#include "platform/windows/system_libraries.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/texts.h"
#include "platform/windows/win_util.h"

// Library numbers, as the assembly below needs them (the SystemLibrary values).
#define LUMARET_LIB_WINHTTP 0
#define LUMARET_LIB_BCRYPT 1
#define LUMARET_LIB_USER32 2
#define LUMARET_LIB_WS2_32 3
#define LUMARET_LIB_ADVAPI32 4

// What a function returns when its DLL or the function cannot be found.
#define LUMARET_FAIL_ZERO 0       // FALSE, NULL: the last error tells why
#define LUMARET_FAIL_MINUS_ONE 1  // SOCKET_ERROR, INVALID_SOCKET
#define LUMARET_FAIL_NTSTATUS 2   // STATUS_DLL_NOT_FOUND
#define LUMARET_FAIL_CODE 3       // the system's error code itself (registry functions)

// library, function, failure value
#define LUMARET_LATE_IMPORTS(X)                           \
  X(WINHTTP, WinHttpCloseHandle, ZERO)                    \
  X(WINHTTP, WinHttpConnect, ZERO)                        \
  X(WINHTTP, WinHttpGetIEProxyConfigForCurrentUser, ZERO) \
  X(WINHTTP, WinHttpGetProxyForUrl, ZERO)                 \
  X(WINHTTP, WinHttpOpen, ZERO)                           \
  X(WINHTTP, WinHttpOpenRequest, ZERO)                    \
  X(WINHTTP, WinHttpQueryAuthSchemes, ZERO)               \
  X(WINHTTP, WinHttpQueryDataAvailable, ZERO)             \
  X(WINHTTP, WinHttpQueryHeaders, ZERO)                   \
  X(WINHTTP, WinHttpReadData, ZERO)                       \
  X(WINHTTP, WinHttpReceiveResponse, ZERO)                \
  X(WINHTTP, WinHttpSendRequest, ZERO)                    \
  X(WINHTTP, WinHttpSetCredentials, ZERO)                 \
  X(WINHTTP, WinHttpSetOption, ZERO)                      \
  X(WINHTTP, WinHttpSetStatusCallback, ZERO)              \
  X(WINHTTP, WinHttpSetTimeouts, ZERO)                    \
  X(BCRYPT, BCryptGenRandom, NTSTATUS)                    \
  X(USER32, GetActiveWindow, ZERO)                        \
  X(USER32, GetCapture, ZERO)                             \
  X(USER32, GetCaretPos, ZERO)                            \
  X(USER32, GetClipboardOwner, ZERO)                      \
  X(USER32, GetClipboardViewer, ZERO)                     \
  X(USER32, GetCursorPos, ZERO)                           \
  X(USER32, GetDesktopWindow, ZERO)                       \
  X(USER32, GetFocus, ZERO)                               \
  X(USER32, GetInputState, ZERO)                          \
  X(USER32, GetMessagePos, ZERO)                          \
  X(USER32, GetMessageTime, ZERO)                         \
  X(USER32, GetOpenClipboardWindow, ZERO)                 \
  X(USER32, GetProcessWindowStation, ZERO)                \
  X(WS2_32, closesocket, MINUS_ONE)                       \
  X(WS2_32, connect, MINUS_ONE)                           \
  X(WS2_32, htons, ZERO)                                  \
  X(WS2_32, inet_addr, MINUS_ONE)                         \
  X(WS2_32, ioctlsocket, MINUS_ONE)                       \
  X(WS2_32, recv, MINUS_ONE)                              \
  X(WS2_32, send, MINUS_ONE)                              \
  X(WS2_32, socket, MINUS_ONE)                            \
  X(ADVAPI32, GetUserNameW, ZERO)                         \
  X(ADVAPI32, RegCloseKey, CODE)                          \
  X(ADVAPI32, RegDeleteKeyW, CODE)                        \
  X(ADVAPI32, RegOpenKeyExA, CODE)                        \
  X(ADVAPI32, RegOpenKeyExW, CODE)                        \
  X(ADVAPI32, RegQueryInfoKeyW, CODE)                     \
  X(ADVAPI32, RegQueryValueExA, CODE)                     \
  X(ADVAPI32, RegQueryValueExW, CODE)

#define LUMARET_STR2(x) #x
#define LUMARET_STR(x) LUMARET_STR2(x)

// The slot, the name for GetProcAddress, the direct-call entry and the resolver stub of one
// function. The stub hands the common resolver the slot (rax), the name (r10) and the library
// with the failure kind (r11d); argument registers are left as the caller set them.
#define LUMARET_STUB(lib, fn, failure) \
  ".data\n"                                                                                \
  ".p2align 3\n"                                                                           \
  ".globl __imp_" #fn "\n"                                                                 \
  "__imp_" #fn ":\n"                                                                       \
  "  .quad lumaret_resolve_" #fn "\n"                                                      \
  ".section .rdata,\"dr\"\n"                                                               \
  "lumaret_name_" #fn ":\n"                                                                \
  "  .asciz \"" #fn "\"\n"                                                                 \
  ".text\n"                                                                                \
  ".globl " #fn "\n"                                                                       \
  #fn ":\n"                                                                                \
  "  jmp *__imp_" #fn "(%rip)\n"                                                           \
  "lumaret_resolve_" #fn ":\n"                                                             \
  "  leaq __imp_" #fn "(%rip), %rax\n"                                                     \
  "  leaq lumaret_name_" #fn "(%rip), %r10\n"                                              \
  "  movl $(" LUMARET_STR(LUMARET_LIB_##lib) " + (" LUMARET_STR(LUMARET_FAIL_##failure) \
  " << 8)), %r11d\n"                                                                       \
  "  jmp lumaret_resolve_common\n"

// Saves the argument registers (four integer, four vector), calls lumaretResolveImport with
// slot, name and code, restores them and jumps to the address it returned. The stack is kept
// 16-byte aligned at the call, with the 32 bytes of home space the callee may use.
asm(".text\n"
    ".p2align 4\n"
    "lumaret_resolve_common:\n"
    "  pushq %rcx\n"
    "  pushq %rdx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  subq $0x68, %rsp\n"
    "  movdqu %xmm0, 0x20(%rsp)\n"
    "  movdqu %xmm1, 0x30(%rsp)\n"
    "  movdqu %xmm2, 0x40(%rsp)\n"
    "  movdqu %xmm3, 0x50(%rsp)\n"
    "  movq %rax, %rcx\n"
    "  movq %r10, %rdx\n"
    "  movl %r11d, %r8d\n"
    "  call lumaretResolveImport\n"
    "  movdqu 0x20(%rsp), %xmm0\n"
    "  movdqu 0x30(%rsp), %xmm1\n"
    "  movdqu 0x40(%rsp), %xmm2\n"
    "  movdqu 0x50(%rsp), %xmm3\n"
    "  addq $0x68, %rsp\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rdx\n"
    "  popq %rcx\n"
    "  jmp *%rax\n" LUMARET_LATE_IMPORTS(LUMARET_STUB) ".text\n");

namespace lumaret::platform::win {
namespace {

static_assert(static_cast<int>(SystemLibrary::kWinHttp) == LUMARET_LIB_WINHTTP);
static_assert(static_cast<int>(SystemLibrary::kBcrypt) == LUMARET_LIB_BCRYPT);
static_assert(static_cast<int>(SystemLibrary::kUser32) == LUMARET_LIB_USER32);
static_assert(static_cast<int>(SystemLibrary::kWs2_32) == LUMARET_LIB_WS2_32);
static_assert(static_cast<int>(SystemLibrary::kAdvapi32) == LUMARET_LIB_ADVAPI32);

struct Library {
  const wchar_t* file;
  const char* name;  // for messages
  int loadFirst;     // the index of a library loaded before this one, or -1
};
// WinHTTP's TLS stack loads bcrypt.dll late, by name. Loaded here first, from the system folder,
// it is found among the loaded modules whatever path that later load searches. (Windows applies
// the default directories set at entry to such loads; Wine's own DLLs do not, and search the
// program's folder first.)
constexpr Library kLibraries[] = {
    {L"winhttp.dll", "winhttp.dll", LUMARET_LIB_BCRYPT},
    {L"bcrypt.dll", "bcrypt.dll", -1},
    {L"user32.dll", "user32.dll", -1},
    {L"ws2_32.dll", "ws2_32.dll", -1},
    {L"advapi32.dll", "advapi32.dll", -1},
};
constexpr unsigned kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];

HMODULE gModules[kLibraryCount] = {};
DWORD gLastFailure = ERROR_MOD_NOT_FOUND;  // what a failed stub reports through GetLastError

/// The module, loaded on first use from the system folder only; null with the system's code in
/// `code` when that fails. A failure is not remembered: the next use tries again.
HMODULE module(unsigned index, DWORD& code) {
  if (gModules[index] == nullptr) {
    if (kLibraries[index].loadFirst >= 0) {
      DWORD ignored = 0;  // this library's own load reports what matters
      module(static_cast<unsigned>(kLibraries[index].loadFirst), ignored);
    }
    gModules[index] = LoadLibraryExW(kLibraries[index].file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (gModules[index] == nullptr) code = GetLastError();
  }
  return gModules[index];
}

extern "C" std::intptr_t lumaretImportFailedZero() {
  SetLastError(gLastFailure);
  return 0;
}

extern "C" std::intptr_t lumaretImportFailedMinusOne() {
  SetLastError(gLastFailure);
  return -1;
}

extern "C" long lumaretImportFailedCode() {
  return static_cast<long>(gLastFailure);
}

extern "C" long lumaretImportFailedNtStatus() {
  return static_cast<long>(0xC0000135);  // STATUS_DLL_NOT_FOUND
}

}  // namespace

Status loadSystemLibrary(SystemLibrary library) {
  const auto index = static_cast<unsigned>(library);
  DWORD code = ERROR_MOD_NOT_FOUND;
  if (module(index, code) != nullptr) return ok();
  return fail(
      formatMessage(text::kSystemLibraryFormat, {kLibraries[index].name, systemText(code)}));
}

}  // namespace lumaret::platform::win

/// Called by the resolver stubs: the address of `name` in library `code & 0xff`, stored in
/// `slot` for later calls; or, when the DLL or the function cannot be found, a stand-in that
/// fails the way the function's callers expect (`code >> 8`), leaving the slot as it was.
extern "C" void* lumaretResolveImport(void** slot, const char* name, unsigned code) {
  using namespace lumaret::platform::win;
  DWORD error = ERROR_MOD_NOT_FOUND;
  const unsigned index = code & 0xff;
  HMODULE dll = index < kLibraryCount ? module(index, error) : nullptr;
  FARPROC proc = nullptr;
  if (dll != nullptr) {
    proc = GetProcAddress(dll, name);
    if (proc == nullptr) error = GetLastError();
  }
  if (proc != nullptr) {
    *slot = reinterpret_cast<void*>(proc);
    return *slot;
  }
  gLastFailure = error;
  switch (code >> 8) {
    case LUMARET_FAIL_MINUS_ONE:
      return reinterpret_cast<void*>(&lumaretImportFailedMinusOne);
    case LUMARET_FAIL_NTSTATUS:
      return reinterpret_cast<void*>(&lumaretImportFailedNtStatus);
    case LUMARET_FAIL_CODE:
      return reinterpret_cast<void*>(&lumaretImportFailedCode);
    default:
      return reinterpret_cast<void*>(&lumaretImportFailedZero);
  }
}

extern "C" int mainCRTStartup();
extern "C" void lumaretDrawStackGuard();  // platform/windows/stack_guard.c

/// The process entry (the linker's -e): before the C runtime starts, and so before any static
/// constructor or library could load a DLL, every later load is confined to the system folder.
/// The program's own folder and the current folder are never searched again. (The loader has
/// mapped the import table already, which is why it names known DLLs only; TLS callbacks of the
/// C runtime run earlier still, and load nothing.) Then the stack protector's value is drawn:
/// this function has no protected frame of its own, and every protected frame starts after it.
extern "C" [[gnu::no_stack_protector]] int lumaretEntry() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  lumaretDrawStackGuard();
  return mainCRTStartup();
}
