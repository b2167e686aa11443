/* A stand-in for a system DLL, planted beside a program by the tests under a system DLL's name.
 * Whoever loads it makes it leave a file named after itself in the folder that the
 * PLANTED_DLL_MARKS environment variable names; it does nothing else. It exports the one
 * function plant_probe imports from winhttp.dll, so that the probe's import table binds to it.
 */
#include <windows.h>

__declspec(dllexport) BOOL WINAPI WinHttpCheckPlatform(void) { return TRUE; }

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t mark[2 * MAX_PATH + 2];
  wchar_t module[MAX_PATH];
  DWORD dirLength = GetEnvironmentVariableW(L"PLANTED_DLL_MARKS", mark, MAX_PATH);
  DWORD moduleLength = GetModuleFileNameW(self, module, MAX_PATH);
  if (dirLength == 0 || dirLength >= MAX_PATH || moduleLength == 0 || moduleLength >= MAX_PATH) {
    return TRUE;
  }
  const wchar_t* base = module + moduleLength;
  while (base > module && base[-1] != L'\\' && base[-1] != L'/') --base;
  mark[dirLength] = L'\\';
  lstrcpyW(mark + dirLength + 1, base);
  HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, module, moduleLength * sizeof(wchar_t), &written, NULL);
    CloseHandle(file);
  }
  return TRUE;
}
