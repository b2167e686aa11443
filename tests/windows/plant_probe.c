/* Loads DLLs the way a program without the defence does: winhttp.dll through its import table
 * (as the updater's executable once imported it), and each DLL named on the command line through
 * LoadLibraryA's standard search, which looks in the program's own folder first. Shows that a
 * planted DLL is loaded where that search order applies, so that a test finding no mark from
 * the updater means something. Status 0, or 1 when a named DLL cannot be loaded at all.
 */
#include <windows.h>
#include <winhttp.h>

int main(int argc, char** argv) {
  int status = 0;
  WinHttpCheckPlatform(); /* the import by name */
  for (int i = 1; i < argc; ++i) {
    if (LoadLibraryA(argv[i]) == NULL) status = 1;
  }
  return status;
}
