// The DLLs the program loads itself, late and from the system folder only.
//
// The executable imports by name only DLLs that Windows always maps from its own folder (the
// "known DLLs"); any other DLL named in the import table would be looked up in the program's
// folder first, where a file planted beside a downloaded installer would run before main. The
// functions of every other DLL are defined in system_libraries.cpp as small forwarding stubs:
// the first call loads the DLL with LOAD_LIBRARY_SEARCH_SYSTEM32, looks the function up and
// patches the stub's slot, so later calls cost one indirect jump. Call sites use the functions as
// declared in the system headers; a request that never calls them never loads the DLL.
#pragma once

#include "core/error.h"

namespace lumaret::platform::win {

enum class SystemLibrary {
  kWinHttp,  ///< downloads
  kBcrypt,   ///< random numbers for temporary names
  kUser32,   ///< the crypto library's entropy gathering
  kWs2_32,   ///< sockets the crypto library's helper library can use (this program does not)
  kAdvapi32,  ///< the registry (installer, uninstaller; the crypto libraries' settings)
};

/// Loads `library` from the system folder unless it is loaded already. The error names the DLL
/// and the system's reason. A caller that can report such an error calls this before the first
/// use of the library's functions; a stub whose library cannot be loaded makes its function
/// fail with ERROR_MOD_NOT_FOUND (or ERROR_PROC_NOT_FOUND) instead.
Status loadSystemLibrary(SystemLibrary library);

}  // namespace lumaret::platform::win
